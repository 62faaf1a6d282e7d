// The leaderboard service on the SDK server: each method answers the
// RequestResult (or, ShowLeaderboards, the reply) of lumsdk/leaderboard and
// never a gRPC error of its own.
#include "lumsdk/leaderboard/leaderboard.grpc.pb.h"
#include "lumsdk/leaderboard/leaderboard.h"
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/feature_bindings.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {
namespace {

namespace lb = ::lumsdk::leaderboard;
using lumsdk_session::Status;

// Puts the leaderboard calls of the game SDK on a gRPC server: each override hands its request,
// its reply message and its own method name, with this service name, to a shared helper, and the
// work itself is done by the functions of the leaderboard module.
constexpr std::string_view kLeaderboardService = "lumsdk.leaderboard.Leaderboard";

// Holds no fields, so calls that gRPC runs at the same time share nothing here; a field added
// later would need its own locking. A method of the proto service left without an override is
// answered UNIMPLEMENTED by the generated base class.
class LeaderboardService final : public lb::Leaderboard::CallbackService {
 public:
  grpc::ServerUnaryReactor* SubmitScores(grpc::CallbackServerContext* sc,
                                         const lb::SubmitScoresRequest* req,
                                         lb::SubmitScoresResponse* resp) override {
    // The qualifier matters: a bare SubmitScores would name this member function instead of the
    // module's function.
    return ReplyResult(sc, kLeaderboardService, "SubmitScores", req, resp,
                       leaderboard::SubmitScores);
  }
  grpc::ServerUnaryReactor* LoadScores(grpc::CallbackServerContext* sc,
                                       const lb::LoadScoresRequest* req,
                                       lb::LoadScoresResponse* resp) override {
    return ReplyResult(sc, kLeaderboardService, "LoadScores", req, resp, leaderboard::LoadScores);
  }
  grpc::ServerUnaryReactor* LoadMyScores(grpc::CallbackServerContext* sc,
                                         const lb::LoadMyScoresRequest* req,
                                         lb::LoadMyScoresResponse* resp) override {
    return ReplyResult(sc, kLeaderboardService, "LoadMyScores", req, resp,
                       leaderboard::LoadMyScores);
  }
  grpc::ServerUnaryReactor* LoadMyCenteredScores(grpc::CallbackServerContext* sc,
                                                 const lb::LoadMyCenteredScoresRequest* req,
                                                 lb::LoadMyCenteredScoresResponse* resp) override {
    return ReplyResult(sc, kLeaderboardService, "LoadMyCenteredScores", req, resp,
                       leaderboard::LoadMyCenteredScores);
  }
  // Unlike the score methods, this one passes a lambda that returns nothing, so the outcome can
  // only reach the game through resp. The lambda copies the two pointers, not references to this
  // function's parameters, because it may run after this function has returned; gRPC keeps both
  // messages alive until the call is finished.
  grpc::ServerUnaryReactor* ShowLeaderboards(grpc::CallbackServerContext* sc,
                                             const lb::ShowLeaderboardsRequest* req,
                                             lb::ShowLeaderboardsResponse* resp) override {
    // The page's address is asked for in the call: on the platform pool.
    return OnPool(sc, kLeaderboardService, "ShowLeaderboards", *req, resp,
                  [req, resp](const Context& c) { leaderboard::ShowLeaderboards(c, *req, resp); });
  }
};

}  // namespace

// Must run before the builder's BuildAndStart, since a service cannot be added to a server already
// built.
void AddLeaderboardService(grpc::ServerBuilder& builder) {
  // The builder keeps only a pointer to a registered service, so the instance has to outlive the
  // server.
  RegisterForTheProcess<LeaderboardService>(builder);
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
