// POST "/gamemgr/force-stop": ends a game that no longer reacts, when the
// remote switch "force_stop_config" allows it.
//
// A PC game (a non-zero app id, not `all_emulators`) has its process group
// killed and its managed instances stopped (pcgamemgr's PrepareForceStop);
// an Android request with `all_emulators` force-closes every emulator
// process. Every other combination is invalid arguments.
//
// Force stops are keyed by (game type, app id), every Android one by
// (ANDROID, 0): a key that already has one running refuses a second, and at
// most 32 run at once. The preparation runs on the request's task; the stop
// itself on a task of its own under its own 10 s limit, so that the caller,
// who waits at most 10 s, may leave before it ends; its key stays busy until
// the stop has finished.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/internal/compose_routes.h"
#include "gamemgr/handlers/internal/library_routes.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "remote_config/remote_config/remote_config.h"

namespace lumora::gamemgr::handlers {

namespace pb = apis::lumpc::gamemgr;

namespace {

using namespace std::chrono_literals;
constexpr auto kForceStopLimit = 10s;
constexpr std::size_t kMaxForceStops = 32;

using StopOp = std::function<Error(const Context&)>;
using Preparation = std::function<Result<StopOp>()>;

struct Call {
  std::shared_ptr<core::tasks::State> done = std::make_shared<core::tasks::State>();
  Error err;  // written under the table's lock before `done` closes
};

class ForceStops {
 public:
  Error Run(const Context& ctx, int game_type, std::uint64_t app_id, const Preparation& prepare) {
    if (ctx.Done()) return ctx.Err();
    const Key key{game_type, app_id};
    auto call = std::make_shared<Call>();
    {
      std::lock_guard lock(mu_);
      if (active_.count(key)) return errors::New("强制关闭操作正在进行，请稍后重试");
      if (active_.size() >= kMaxForceStops) return errors::New("强制关闭请求过多，请稍后重试");
      active_[key] = call;
    }
    Result<StopOp> stop = prepare();
    if (!stop) {
      Finish(key, call, stop.error());
      return stop.error();
    }
    const bool started = tasks::Go("gamemgr-force-stop", [this, key, call, ctx, op = *stop] {
      auto [sctx, cancel] = context::WithTimeout(Context(), kForceStopLimit);
      Error err = ctx.Done() ? ctx.Err() : op(sctx);
      cancel();
      Finish(key, call, std::move(err));
    });
    if (!started) {
      Error err = errors::New("failed to start the force stop");
      Finish(key, call, err);
      return err;
    }
    if (!call->done->Done().Wait(ctx)) return ctx.Err();
    std::lock_guard lock(mu_);
    return call->err;
  }

  std::size_t Active() const {
    std::lock_guard lock(mu_);
    return active_.size();
  }

 private:
  using Key = std::pair<int, std::uint64_t>;
  void Finish(const Key& key, const std::shared_ptr<Call>& call, Error err) {
    {
      std::lock_guard lock(mu_);
      call->err = std::move(err);
      auto it = active_.find(key);
      if (it != active_.end() && it->second == call) active_.erase(it);
    }
    call->done->Close();
  }

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Call>> active_;  // guarded by mu_
};

ForceStops& Explicit() {
  static ForceStops* f = new ForceStops();
  return *f;
}

bool ForceStopEnabled(const Neighbours& n) {
  if (n.config) return n.config->Gamemgr_ForceStopEnabled();
  return remote_config::Gamemgr_ForceStopEnabled();
}

Error ForceStop(const Context& ctx, const pb::ForceStopRequest& r) {
  const Neighbours n = CurrentNeighbours();
  if (!ForceStopEnabled(n)) return errors::New("强制关闭功能暂未开放");
  std::uint64_t key_id = 0;
  Preparation prepare;
  if (r.game_type() == pb::GAME_TYPE_PC) {
    if (r.app_id() == 0 || r.all_emulators()) return api_errors::ErrInvalidArguments;
    key_id = r.app_id();
    pcgamemgr::Manager* mgr = &ManagerOf(n);
    prepare = [mgr, &ctx, id = r.app_id()] { return mgr->PrepareForceStop(ctx, id); };
  } else if (r.game_type() == pb::GAME_TYPE_ANDROID && r.all_emulators()) {
    prepare = [close = n.emulator_force_close]() -> Result<StopOp> {
      if (!close) return Fail(errors::New("android game manager is not available"));
      return StopOp(close);
    };
  } else {
    return api_errors::ErrInvalidArguments;
  }
  auto [wctx, cancel] = context::WithTimeout(ctx, kForceStopLimit);
  Error err = Explicit().Run(wctx, static_cast<int>(r.game_type()), key_id, prepare);
  cancel();
  if (err && errors::Is(err, context::ErrDeadlineExceeded)) {
    return errors::New("尚未确认强制关闭完成，请稍后检查；仍无响应时请重启 Lumora");
  }
  return err;
}

}  // namespace

void AddForceStopRoute(ui_api::http_service::MethodTable& t) {
  t.On<pb::ForceStopRequest, pb::ForceStopResponse>(
      "ForceStop",
      [](const Context& ctx,
         const pb::ForceStopRequest& r) -> Result<std::unique_ptr<pb::ForceStopResponse>> {
        if (Error err = ForceStop(ctx, r)) return Fail(std::move(err));
        return std::make_unique<pb::ForceStopResponse>();
      });
}

}  // namespace lumora::gamemgr::handlers
