// The feature services of the SDK server. Cloud saves are not offered to
// games (every call answers SdkFailed and does nothing else); compliance is
// answered by lumsdk/compliance, products by lumsdk/product (the calls that
// ask the server on the platform pool, OnPool); achievements,
// leaderboards and relations are bound in files of their own
// (feature_bindings.h).
#include <grpcpp/server_builder.h>

#include <memory>
#include <mutex>
#include <vector>

#include "lumsdk/cloudsave/cloudsave.grpc.pb.h"
#include "lumsdk/compliance/compliance.grpc.pb.h"
#include "lumsdk/compliance/compliance.h"
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/feature_bindings.h"
#include "lumsdk/product/product.grpc.pb.h"
#include "lumsdk/product/product.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {
namespace {

namespace cs = ::lumsdk::cloudsave;
namespace prod = ::lumsdk::product;
namespace cmp = ::lumsdk::compliance;
using lumsdk_session::Status;

// These strings are the full proto service names, package then service. RunUnary and OnPool
// receive them with a bare method name, as in kCloudSave with "List". The compiler doesn't tie
// them to the generated classes, so a rename in a .proto file has to be repeated here by hand.
constexpr std::string_view kCloudSave = "lumsdk.cloudsave.CloudSave";
constexpr std::string_view kProduct = "lumsdk.product.Product";
constexpr std::string_view kCompliance = "lumsdk.compliance.Compliance";

// Response is deduced from the caller's `resp`, so one body serves all six cloud save calls. It
// needs only a `set_result` that takes cs::SdkFailed. The request is passed to RunUnary as a plain
// Message, since no field of it is read here.
template <class Response>
grpc::ServerUnaryReactor* SdkFailed(grpc::CallbackServerContext* sc, std::string_view name,
                                    const google::protobuf::Message& req, Response* resp) {
  // RunUnary is evaluated first, and Answer turns what it returns into the reactor that gRPC gets
  // back.
  return Answer(sc, RunUnary(sc, kCloudSave, name, req, *resp, [resp](const Context&) {
                  resp->set_result(cs::SdkFailed);
                  // The failure travels in `result`, so the Status stays the default one.
                  return Status{};
                }));
}

// Each method is overridden even though it only refuses: one left to the generated base would
// answer gRPC's UNIMPLEMENTED, and the game would get no `result`.
class CloudSaveService final : public cs::CloudSave::CallbackService {
 public:
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* sc, const cs::ListRequest* req,
                                 cs::ListResponse* resp) override {
    return SdkFailed(sc, "List", *req, resp);
  }
  grpc::ServerUnaryReactor* Create(grpc::CallbackServerContext* sc, const cs::CreateRequest* req,
                                   cs::CreateResponse* resp) override {
    return SdkFailed(sc, "Create", *req, resp);
  }
  grpc::ServerUnaryReactor* Update(grpc::CallbackServerContext* sc, const cs::UpdateRequest* req,
                                   cs::UpdateResponse* resp) override {
    return SdkFailed(sc, "Update", *req, resp);
  }
  grpc::ServerUnaryReactor* Delete(grpc::CallbackServerContext* sc, const cs::DeleteRequest* req,
                                   cs::DeleteResponse* resp) override {
    return SdkFailed(sc, "Delete", *req, resp);
  }
  grpc::ServerUnaryReactor* GetData(grpc::CallbackServerContext* sc, const cs::GetDataRequest* req,
                                    cs::GetDataResponse* resp) override {
    return SdkFailed(sc, "GetData", *req, resp);
  }
  grpc::ServerUnaryReactor* GetCover(grpc::CallbackServerContext* sc,
                                     const cs::GetCoverRequest* req,
                                     cs::GetCoverResponse* resp) override {
    return SdkFailed(sc, "GetCover", *req, resp);
  }
};

class ProductService final : public prod::Product::CallbackService {
 public:
  grpc::ServerUnaryReactor* QueryDetails(grpc::CallbackServerContext* sc,
                                         const prod::QueryDetailsRequest* req,
                                         prod::QueryDetailsResponse* resp) override {
    // The lambda copies the two pointers because it runs on the pool, possibly after this method
    // has returned; capturing by reference would leave it with dead parameters. The messages
    // themselves belong to gRPC and last until the call is finished.
    return OnPool(sc, kProduct, "QueryDetails", *req, resp,
                  [req, resp](const Context& ctx) { product::QueryDetails(ctx, *req, resp); });
  }
};

// Every method answers its outcome in `result`, never a gRPC error of its own.
// EnsureRealName only starts a flow; the other three ask the server.
class ComplianceService final : public cmp::Compliance::CallbackService {
 public:
  grpc::ServerUnaryReactor* EnsureRealName(grpc::CallbackServerContext* sc,
                                           const cmp::EnsureRealNameRequest* req,
                                           cmp::EnsureRealNameResponse* resp) override {
    return Answer(sc, RunUnary(sc, kCompliance, "EnsureRealName", *req, *resp,
                               [req, resp](const Context& ctx) {
                                 // The cast carries the number over unchanged and maps nothing: a
                                 // returned 1 becomes the RequestResult numbered 1. The two sets
                                 // of values must therefore stay numbered alike.
                                 resp->set_result(static_cast<::lumsdk::RequestResult>(
                                     compliance::EnsureRealName(ctx, *req)));
                                 return Status{};
                               }));
  }
  grpc::ServerUnaryReactor* EnableAntiAddiction(grpc::CallbackServerContext* sc,
                                                const cmp::EnableAntiAddictionRequest* req,
                                                cmp::EnableAntiAddictionResponse* resp) override {
    // Unlike EnsureRealName, the handler returns nothing and gets `resp` to fill in, `result`
    // included.
    return OnPool(
        sc, kCompliance, "EnableAntiAddiction", *req, resp,
        [req, resp](const Context& ctx) { compliance::EnableAntiAddiction(ctx, *req, resp); });
  }
  grpc::ServerUnaryReactor* CheckPaymentLimit(grpc::CallbackServerContext* sc,
                                              const cmp::CheckPaymentLimitRequest* req,
                                              cmp::CheckPaymentLimitResponse* resp) override {
    return OnPool(
        sc, kCompliance, "CheckPaymentLimit", *req, resp,
        [req, resp](const Context& ctx) { compliance::CheckPaymentLimit(ctx, *req, resp); });
  }
  // The class keeps no state between calls, so nothing here requires a CheckPaymentLimit before a
  // payment is submitted.
  grpc::ServerUnaryReactor* SubmitPayment(grpc::CallbackServerContext* sc,
                                          const cmp::SubmitPaymentRequest* req,
                                          cmp::SubmitPaymentResponse* resp) override {
    return OnPool(sc, kCompliance, "SubmitPayment", *req, resp,
                  [req, resp](const Context& ctx) { compliance::SubmitPayment(ctx, *req, resp); });
  }
};

// The services are held by value, so their addresses are fixed for as long as the struct stays
// where it was allocated.
struct FeatureServices {
  CloudSaveService cloudsave;
  ComplianceService compliance;
  ProductService product;
};

}  // namespace

// Call it once per builder, before the server is built. Each call adds a set that is never freed.
void AddFeatureServices(grpc::ServerBuilder& builder) {
  // Services must outlive their server: one set per server built, kept for
  // the life of the process.
  static std::mutex mu;
  // Allocated with `new` and never deleted, so no static destructor can destroy the services at
  // exit while a server still uses them. The vector holds pointers because growing it moves its
  // elements: when a second server adds its set, the first set's registered addresses stay valid.
  static auto* sets = new std::vector<std::unique_ptr<FeatureServices>>();
  // Held to the end of the function, so `back()` below is the set this call pushed. The mutex is
  // not recursive: nothing called from here may call AddFeatureServices again.
  std::lock_guard lock(mu);
  sets->push_back(std::make_unique<FeatureServices>());
  FeatureServices& s = *sets->back();
  // The builder stores the bare pointer and takes no ownership.
  builder.RegisterService(&s.cloudsave);
  AddAchievementService(builder);
  builder.RegisterService(&s.compliance);
  AddLeaderboardService(builder);
  AddRelationService(builder);
  builder.RegisterService(&s.product);
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
