// The leaderboard service on the SDK server: each method answers the
// RequestResult (or, ShowLeaderboards, the reply) of lumsdk/leaderboard and
// never a gRPC error of its own.
#include <memory>
#include <mutex>
#include <vector>

#include "lumsdk/leaderboard/leaderboard.grpc.pb.h"
#include "lumsdk/leaderboard/leaderboard.h"
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/feature_bindings.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {
namespace {

namespace lb = ::lumsdk::leaderboard;
using lumsdk_session::Status;

constexpr std::string_view kService = "lumsdk.leaderboard.Leaderboard";

// A call whose reply is the RequestResult of `fn`.
template <class Req, class Resp, class Fn>
grpc::ServerUnaryReactor* Reply(grpc::CallbackServerContext* sc, std::string_view name,
                                const Req* req, Resp* resp, Fn fn) {
  return Answer(sc, RunUnary(sc, kService, name, *req, *resp, [req, resp, fn](const Context& c) {
                  resp->set_result(static_cast<::lumsdk::RequestResult>(fn(c, *req)));
                  return Status{};
                }));
}

class LeaderboardService final : public lb::Leaderboard::CallbackService {
 public:
  grpc::ServerUnaryReactor* SubmitScores(grpc::CallbackServerContext* sc,
                                         const lb::SubmitScoresRequest* req,
                                         lb::SubmitScoresResponse* resp) override {
    return Reply(sc, "SubmitScores", req, resp, leaderboard::SubmitScores);
  }
  grpc::ServerUnaryReactor* LoadScores(grpc::CallbackServerContext* sc,
                                       const lb::LoadScoresRequest* req,
                                       lb::LoadScoresResponse* resp) override {
    return Reply(sc, "LoadScores", req, resp, leaderboard::LoadScores);
  }
  grpc::ServerUnaryReactor* LoadMyScores(grpc::CallbackServerContext* sc,
                                         const lb::LoadMyScoresRequest* req,
                                         lb::LoadMyScoresResponse* resp) override {
    return Reply(sc, "LoadMyScores", req, resp, leaderboard::LoadMyScores);
  }
  grpc::ServerUnaryReactor* LoadMyCenteredScores(grpc::CallbackServerContext* sc,
                                                 const lb::LoadMyCenteredScoresRequest* req,
                                                 lb::LoadMyCenteredScoresResponse* resp) override {
    return Reply(sc, "LoadMyCenteredScores", req, resp, leaderboard::LoadMyCenteredScores);
  }
  grpc::ServerUnaryReactor* ShowLeaderboards(grpc::CallbackServerContext* sc,
                                             const lb::ShowLeaderboardsRequest* req,
                                             lb::ShowLeaderboardsResponse* resp) override {
    return Answer(
        sc, RunUnary(sc, kService, "ShowLeaderboards", *req, *resp, [req, resp](const Context& c) {
          leaderboard::ShowLeaderboards(c, *req, resp);
          return Status{};
        }));
  }
};

}  // namespace

void AddLeaderboardService(grpc::ServerBuilder& builder) {
  static std::mutex mu;
  static auto* services = new std::vector<std::unique_ptr<LeaderboardService>>();
  std::lock_guard lock(mu);
  services->push_back(std::make_unique<LeaderboardService>());
  builder.RegisterService(services->back().get());
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
