#include "minigame/minigame_grpc/minigame_grpc.h"

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "core/tasks/executor.h"
#include "core/tasks/handover.h"
#include "core/version/version.h"
#include "lumsdk/achievement/achievement.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "minigame/api/api.grpc.pb.h"
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"
#include "minigame/minigame.grpc.pb.h"
#include "minigame/minigame_grpc/internal/handlers.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/sign.h"
#include "settings/settings/settings.h"
#include "track/track/track.h"
#include "ui_api/ws/hub.h"

namespace lumora::minigame::minigame_grpc {
namespace {

namespace pb = ::minigame;
namespace stream_ns = minigame_stream;

const grpc::Status& Untrusted() {
  static const grpc::Status* s =
      new grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "untrusted minigame client");
  return *s;
}

track::RawEvents ToRaw(const std::vector<EventFields>& events) {
  track::RawEvents out;
  out.reserve(events.size());
  for (const EventFields& f : events) {
    track::RawEvent e;
    e.fields = f;
    out.push_back(std::move(e));
  }
  return out;
}

// The writer half of one WatchCommands call, shared between the reactor and
// the command stream. The reactor's operations run under `mu`, which is
// recursive because gRPC may complete a write on the thread that started it.
class WatchReactor;
class Link final : public stream_ns::Writer {
 public:
  explicit Link(WatchReactor* r) : reactor_(r) {}
  Error Write(const stream_ns::Command& command) override;
  void WriteDone(bool ok);
  void Finish(const grpc::Status& status);
  void Close();

 private:
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  WatchReactor* reactor_;                 // guarded by mu_; null once the call is done
  bool finished_ = false;                 // guarded by mu_
  bool pending_ = false;                  // guarded by mu_: a write is outstanding
  bool last_ok_ = false;                  // guarded by mu_
  std::optional<grpc::Status> deferred_;  // guarded by mu_: a Finish waiting for the write
  pb::GameCommand message_;               // guarded by mu_; alive until its write is done
};

// The reactor of one WatchCommands call, in the call's own memory
// (lumsdk/lumsdk_grpc/reactors.h): what is ours is in `parts_`, which OnDone
// deletes.
class WatchReactor final : public grpc::ServerWriteReactor<pb::GameCommand> {
 public:
  static WatchReactor* New(grpc::CallbackServerContext* sc, const pb::WatchCommandsRequest* request,
                           stream_ns::CommandStream& stream) {
    auto* reactor = lumsdk::lumsdk_grpc::NewReactor<WatchReactor>(sc);
    reactor->parts_ = new Parts();
    reactor->parts_->link = std::make_shared<Link>(reactor);
    reactor->Start(sc, request, stream);
    core::tasks::HandOver(reactor);
    return reactor;
  }

  void OnWriteDone(bool ok) override {
    core::tasks::TakeOver(this);
    parts_->link->WriteDone(ok);
    core::tasks::HandOver(this);
  }
  void OnCancel() override {
    core::tasks::TakeOver(this);
    parts_->cancel_call();
    core::tasks::HandOver(this);
  }
  void OnDone() override {
    core::tasks::TakeOver(this);
    parts_->done.Reset();
    parts_->link->Close();
    parts_->session.reset();
    parts_->cancel_call();
    delete parts_;
    core::tasks::HandOver(lumsdk::lumsdk_grpc::CallsEnded());
  }

  WatchReactor() = default;  // NewReactor's

 private:
  // New and the reactions run on gRPC's threads one after the other, in an
  // order gRPC keeps inside its library: each hands the reactor over
  // (core/tasks/handover.h).
  struct Parts {
    std::shared_ptr<Link> link;
    context::CancelFunc cancel_call;
    std::unique_ptr<stream_ns::Session> session;
    context::Registration done;
  };

  void Start(grpc::CallbackServerContext* sc, const pb::WatchCommandsRequest* request,
             stream_ns::CommandStream& stream) {
    Parts& p = *parts_;
    auto [call, cancel] = context::WithCancel(Context());
    p.cancel_call = cancel;
    const Context c = core::ipc::WithConnInfo(call, core::ipc::GetConnInfoFromPeer(sc->peer()));
    Result<std::unique_ptr<stream_ns::Session>> s = stream.Accept(c, request->auth_token(), p.link);
    if (!s) {
      p.link->Finish(Untrusted());
      return;
    }
    p.session = std::move(*s);
    // Tells the runtime that its stream was accepted.
    StartSendInitialMetadata();
    // Ends the call once the stream is replaced or the call's context ends.
    p.done = p.session->ctx().OnDone([link = p.link] {
      link->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "minigame stream ended"));
    });
  }

  Parts* parts_ = nullptr;  // made by New
};

Error Link::Write(const stream_ns::Command& command) {
  std::unique_lock lock(mu_);
  if (reactor_ == nullptr || finished_) return errors::New("minigame stream closed");
  if (pending_) return errors::New("minigame stream busy: an earlier command is still in flight");
  pending_ = true;
  message_.set_type(command.type);
  message_.set_app_id(command.app_id);
  reactor_->StartWrite(&message_);
  if (!cv_.wait_for(lock, stream_ns::kWriteLimit, [&] { return !pending_; })) {
    return errors::New("minigame stream write timed out");
  }
  return last_ok_ ? nullptr : errors::New("minigame stream write failed: the call has ended");
}

void Link::WriteDone(bool ok) {
  std::lock_guard lock(mu_);
  pending_ = false;
  last_ok_ = ok;
  if (deferred_ && !finished_ && reactor_ != nullptr) {
    finished_ = true;
    reactor_->Finish(*deferred_);
  }
  cv_.notify_all();
}

void Link::Finish(const grpc::Status& status) {
  std::lock_guard lock(mu_);
  if (finished_ || reactor_ == nullptr) return;
  if (pending_) {
    deferred_ = status;
    return;
  }
  finished_ = true;
  reactor_->Finish(status);
}

void Link::Close() {
  std::lock_guard lock(mu_);
  reactor_ = nullptr;
  finished_ = true;
  // A write still outstanding here never reached the runtime.
  if (pending_) last_ok_ = false;
  pending_ = false;
  cv_.notify_all();
}

// A unary call whose handler waits (for the mini-game server, the manager or
// the user interface). Its context ends when the runtime cancels the call or
// the call's deadline passes, and with the call; the handler runs on a
// bounded executor and finishes the call from there.
//
// It lives in the call's own memory (lumsdk/lumsdk_grpc/reactors.h): OnDone
// ends only its members.
class WaitingCall final : public lumsdk::lumsdk_grpc::SelfBoundUnaryReactor {
 public:
  static WaitingCall* New(grpc::CallbackServerContext* sc,
                          std::function<void()> on_done = nullptr) {
    auto* call = lumsdk::lumsdk_grpc::NewReactor<WaitingCall>(sc);
    call->Start(sc, std::move(on_done));
    return call;
  }

  const Context& ctx() const { return ctx_; }
  const internal::Caller& caller() const { return caller_; }

  void OnCancel() override {
    core::tasks::TakeOver(this);
    cancel_();
    core::tasks::HandOver(this);
  }
  void OnDone() override {
    core::tasks::TakeOver(this);
    WaitCompletedAndBound();
    cancel_();
    if (cancel_limit_) cancel_limit_();
    if (on_done_) on_done_();
    std::destroy_at(&on_done_);
    std::destroy_at(&cancel_limit_);
    std::destroy_at(&cancel_);
    std::destroy_at(&ctx_);
    std::destroy_at(&caller_);
    core::tasks::HandOver(lumsdk::lumsdk_grpc::CallsEnded());
  }

  WaitingCall() = default;  // NewReactor's

 private:
  void Start(grpc::CallbackServerContext* sc, std::function<void()> on_done) {
    caller_ = core::ipc::GetConnInfoFromPeer(sc->peer());
    on_done_ = std::move(on_done);
    auto [ctx, cancel] = context::WithCancel(Context());
    cancel_ = cancel;
    ctx_ = ctx;
    const auto deadline = sc->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto [limited, cancel_limit] =
          context::WithTimeout(ctx_, deadline - std::chrono::system_clock::now());
      ctx_ = limited;
      cancel_limit_ = cancel_limit;
    }
    core::tasks::HandOver(this);
  }

  // New, OnCancel and OnDone run on gRPC's threads one after the other, in
  // an order gRPC keeps inside its library: each hands the call over
  // (core/tasks/handover.h). The work reaches the call through its executor
  // and finishes it with Complete; the bind is the reactor's own
  // (lumsdk/lumsdk_grpc/reactors.h).
  internal::Caller caller_;
  Context ctx_;
  context::CancelFunc cancel_;
  context::CancelFunc cancel_limit_;
  std::function<void()> on_done_;
};

// The workers of the waiting calls. The proxy's calls are capped below the
// executor's room (kMaxProxyCalls), so it never refuses them; navigation and
// the achievement page refuse with Unavailable when it is full.
core::tasks::Executor& ProxyWork() {
  static auto* e = new core::tasks::Executor(
      "minigame-proxy",
      {internal::kMaxProxyCalls, internal::kMaxProxyCalls, std::chrono::seconds(30)});
  return *e;
}
core::tasks::Executor& HostWork() {
  static auto* e = new core::tasks::Executor("minigame-host", {4, 64, std::chrono::seconds(30)});
  return *e;
}
const grpc::Status& HostBusy() {
  static const grpc::Status* s =
      new grpc::Status(grpc::StatusCode::UNAVAILABLE, "minigame host is busy, try again later");
  return *s;
}

// Runs `fn` (returning the call's status) for a call on the host's workers.
template <class Fn>
grpc::ServerUnaryReactor* RunWaiting(grpc::CallbackServerContext* sc, Fn fn) {
  auto* call = WaitingCall::New(sc);
  if (!HostWork().Post([call, fn = std::move(fn)]() mutable { call->Complete(fn(*call)); })) {
    call->Complete(HostBusy());
  }
  return call;
}

// minigame.MiniGame: the plain calls on the synchronous server, the command
// stream as a callback method (it holds no thread while open).
class Service final
    : public pb::MiniGame::WithCallbackMethod_Navigate<
          pb::MiniGame::WithCallbackMethod_OpenAchievementPage<
              pb::MiniGame::WithCallbackMethod_WatchCommands<pb::MiniGame::Service>>> {
 public:
  explicit Service(Deps deps)
      : deps_(std::move(deps)),
        referrers_(deps_.clock != nullptr ? *deps_.clock : core::clock::Real()) {}

  grpc::Status CloudSaveConfig(grpc::ServerContext* sc, const pb::CloudSaveConfigRequest* r,
                               pb::CloudSaveConfigResponse* out) override {
    return internal::CloudSaveConfig(deps_, Peer(sc), *r, out);
  }
  grpc::Status AchievementHostContext(grpc::ServerContext* sc,
                                      const pb::AchievementHostContextRequest* r,
                                      pb::AchievementHostContextResponse* out) override {
    return internal::AchievementHostContext(deps_, Peer(sc), *r, out);
  }
  grpc::ServerUnaryReactor* OpenAchievementPage(grpc::CallbackServerContext* sc,
                                                const pb::OpenAchievementPageRequest* r,
                                                pb::OpenAchievementPageResponse*) override {
    return RunWaiting(sc, [this, r](const WaitingCall& call) {
      return internal::OpenAchievementPage(deps_, call.ctx(), call.caller(), *r);
    });
  }
  grpc::ServerUnaryReactor* Navigate(grpc::CallbackServerContext* sc, const pb::NavigateRequest* r,
                                     pb::NavigateResponse* out) override {
    return RunWaiting(sc, [this, r, out](const WaitingCall& call) {
      return internal::Navigate(deps_, referrers_, call.ctx(), call.caller(), *r, out);
    });
  }
  grpc::Status GetNavigateReferrer(grpc::ServerContext* sc, const pb::GetNavigateReferrerRequest* r,
                                   pb::GetNavigateReferrerResponse* out) override {
    return internal::GetNavigateReferrer(deps_, referrers_, Peer(sc), *r, out);
  }
  grpc::Status CreateDesktopShortcut(grpc::ServerContext* sc,
                                     const pb::CreateDesktopShortcutRequest* r,
                                     pb::CreateDesktopShortcutResponse*) override {
    return internal::CreateDesktopShortcut(deps_, Peer(sc), *r);
  }
  grpc::Status GetDesktopShortcutStatus(grpc::ServerContext* sc,
                                        const pb::GetDesktopShortcutStatusRequest* r,
                                        pb::GetDesktopShortcutStatusResponse* out) override {
    return internal::GetDesktopShortcutStatus(deps_, Peer(sc), *r, out);
  }

  grpc::Status HealthCheck(grpc::ServerContext*, const pb::HealthCheckRequest*,
                           pb::HealthCheckResponse*) override {
    return grpc::Status::OK;
  }

  grpc::Status GameLifecycle(grpc::ServerContext* sc, const pb::GameLifecycleRequest* r,
                             pb::GameLifecycleResponse*) override {
    static const logging::Logger& log =
        *new logging::Logger(logging::Named("MiniGame.GameLifecycle"));
    const std::optional<core::ipc::ConnInfo> info = core::ipc::GetConnInfoFromPeer(sc->peer());
    if (!Trusted(info)) {
      lifecycle_refusals_.Note(Clock(), "app_id", r->app_id(), "pid",
                               std::uint64_t{info ? info->process_id : 0});
      return Untrusted();
    }
    log.Infow("received", "app_id", r->app_id(), "miniapp_id", r->miniapp_id(), "status",
              r->status());
    if (deps_.game_lifecycle) {
      deps_.game_lifecycle(core::ipc::WithConnInfo(Context(), info), r->app_id(), r->miniapp_id(),
                           r->status());
    }
    return grpc::Status::OK;
  }

  grpc::ServerWriteReactor<pb::GameCommand>* WatchCommands(
      grpc::CallbackServerContext* sc, const pb::WatchCommandsRequest* r) override {
    return WatchReactor::New(sc, r, *deps_.stream);
  }

  grpc::Status UploadEvents(grpc::ServerContext* sc, const pb::MiniGameUploadEventsRequest* r,
                            pb::MiniGameUploadEventsResponse*) override {
    static const logging::Logger& log =
        *new logging::Logger(logging::Named("MiniGame.UploadEvents"));
    const std::optional<core::ipc::ConnInfo> info = core::ipc::GetConnInfoFromPeer(sc->peer());
    if (!Trusted(info)) {
      event_refusals_.Note(Clock(), "pid", std::uint64_t{info ? info->process_id : 0});
      return Untrusted();
    }
    const auto& upload = r->sink() == pb::APM ? deps_.upload_apm : deps_.upload_track;
    for (const pb::MiniGameEvent& e : r->events()) {
      auto action = e.fields().find("action");
      log.Infow("uploading event", "action",
                action == e.fields().end() ? std::string() : action->second);
      if (!upload) continue;
      std::vector<EventFields> one(1);
      one[0].insert(e.fields().begin(), e.fields().end());
      upload(one);
    }
    return grpc::Status::OK;
  }

  const Deps& deps() const { return deps_; }

 private:
  const core::clock::Clock& Clock() const {
    return deps_.clock != nullptr ? *deps_.clock : core::clock::Real();
  }
  bool Trusted(const std::optional<core::ipc::ConnInfo>& info) const {
    if (!info || info->process_id == 0) return false;
    if (deps_.stream->IsTrustedConnection({info->process_id, info->connection_id})) return true;
    return deps_.is_tracked_process && deps_.is_tracked_process(static_cast<int>(info->process_id));
  }

  static internal::Caller Peer(grpc::ServerContext* sc) {
    return core::ipc::GetConnInfoFromPeer(sc->peer());
  }

  Deps deps_;
  ReferrerStore referrers_;
  internal::RefusalLog lifecycle_refusals_{logging::Named("MiniGame.GameLifecycle"),
                                           "refused lifecycle reports of an untrusted caller"};
  internal::RefusalLog event_refusals_{logging::Named("MiniGame.UploadEvents"),
                                       "refused events of an untrusted caller"};
};

// minigame.ApiService: the server-call proxy, a raw callback method so that
// the answer's body goes to gRPC as it was read. At most kMaxProxyCalls calls
// are held at once (process-wide); one more is answered at once with the
// answer `error` kProxyBusy, like every other failure of the proxy.
class ApiService final
    : public pb::ApiService::WithRawCallbackMethod_Request<pb::ApiService::Service> {
 public:
  explicit ApiService(const Deps& deps) : deps_(deps) {}
  grpc::ServerUnaryReactor* Request(grpc::CallbackServerContext* sc,
                                    const grpc::ByteBuffer* request,
                                    grpc::ByteBuffer* response) override {
    // A caller that is not the runtime is refused before it takes a place
    // among the held calls: a flood of them cannot make the runtime's busy.
    {
      internal::ProxyAnswer refused;
      if (internal::RefuseUntrustedProxyCaller(deps_, core::ipc::GetConnInfoFromPeer(sc->peer()),
                                               refusals_, &refused)) {
        *response = std::move(refused).Encode();
        auto* call = WaitingCall::New(sc);
        call->Complete(grpc::Status::OK);
        return call;
      }
    }
    static std::atomic<std::size_t> in_flight{0};
    if (in_flight.fetch_add(1) >= internal::kMaxProxyCalls) {
      in_flight.fetch_sub(1);
      refusals_.busy.Note(Clock(), "limit", static_cast<std::uint64_t>(internal::kMaxProxyCalls));
      internal::ProxyAnswer busy;
      busy.meta.set_error(internal::kProxyBusy);
      *response = std::move(busy).Encode();
      auto* call = WaitingCall::New(sc);
      call->Complete(grpc::Status::OK);
      return call;
    }
    auto* call = WaitingCall::New(sc, [] { in_flight.fetch_sub(1); });
    grpc::ByteBuffer in(*request);  // shares the request's slices
    const bool posted = ProxyWork().Post([this, call, in, response]() mutable {
      internal::ProxyAnswer answer;
      pb::ApiRequestRequest r;
      if (!grpc::SerializationTraits<pb::ApiRequestRequest>::Deserialize(&in, &r).ok()) {
        answer.meta.set_error("invalid request message");
      } else {
        internal::ServeRequest(deps_, call->ctx(), call->caller(), r, refusals_, &answer);
      }
      *response = std::move(answer).Encode();
      call->Complete(grpc::Status::OK);
    });
    if (!posted) {
      internal::ProxyAnswer busy;
      busy.meta.set_error(internal::kProxyBusy);
      *response = std::move(busy).Encode();
      call->Complete(grpc::Status::OK);
    }
    return call;
  }

 private:
  const core::clock::Clock& Clock() const {
    return deps_.clock != nullptr ? *deps_.clock : core::clock::Real();
  }
  const Deps& deps_;  // the game service's, which outlives this one
  internal::ProxyRefusals refusals_;
};

Deps WithDefaults(Deps d) {
  if (d.stream == nullptr) d.stream = &stream_ns::Default();
  if (!d.game_lifecycle) {
    d.game_lifecycle = [](const Context& ctx, std::uint64_t app, const std::string& id,
                          const std::string& status) {
      miniapp_gamemgr::Default().HandleGameLifecycle(ctx, app, id, status);
    };
  }
  if (!d.is_tracked_process) {
    d.is_tracked_process = [](int pid) { return miniapp_gamemgr::Default().IsTrackedProcess(pid); };
  }
  if (!d.upload_track) {
    d.upload_track = [](const std::vector<EventFields>& e) {
      (void)track::UploadRawEvents(ToRaw(e));
    };
  }
  if (!d.upload_apm) {
    d.upload_apm = [](const std::vector<EventFields>& e) {
      (void)track::UploadRawAPMEvents(ToRaw(e));
    };
  }
  using records::game_repo::DefaultStore;
  if (!d.miniapp_id) {
    d.miniapp_id = [](const Context&, std::uint64_t app) -> Result<std::string> {
      ASSIGN_OR_RETURN(records::game_repo::MiniappGamePtr g, DefaultStore().GetMiniapp(app));
      return g->MiniappId();
    };
  }
  if (!d.miniapp_games) {
    d.miniapp_games =
        [](const Context&) -> Result<std::vector<std::pair<std::uint64_t, std::string>>> {
      ASSIGN_OR_RETURN(std::vector<records::game_repo::GamePtr> games, DefaultStore().List());
      std::vector<std::pair<std::uint64_t, std::string>> out;
      for (const records::game_repo::GamePtr& g : games) {
        if (g->HasMiniappGame()) out.emplace_back(g->AppID(), g->Miniapp()->MiniappId());
      }
      return out;
    };
  }
  if (!d.access_token) d.access_token = [] { return settings::Default().AccessToken(); };
  if (!d.user_id) d.user_id = [] { return settings::Default().UserID(); };
  if (!d.credential_snapshot && buildinfo::SupportsMultiAccount()) {
    d.credential_snapshot = [] { return settings::account_repo::Default().ActiveSnapshot(); };
  }
  if (!d.region) d.region = [] { return lumsdk::common::LumSdkCppRegion(); };
  if (!d.data_dir) {
    d.data_dir = [] {
      return (std::filesystem::path(core::version::AppDataDir()) / "minigame" / "cloudsave")
          .string();
    };
  }
  if (!d.client_id) d.client_id = [] { return settings::Default().ClientID(); };
  if (!d.client_token) d.client_token = [] { return server_api::GetSignSecret(); };
  if (!d.user_agent) d.user_agent = [] { return "LumSDK-CPP/" + buildinfo::Get().version; };
  if (!d.xua) d.xua = [] { return settings::Default().XUA(); };
  if (!d.xua_for_user) {
    d.xua_for_user = [](const std::string& user) { return settings::Default().XUAForUser(user); };
  }
  if (!d.language) d.language = [] { return settings::Default().Lang(); };
  if (!d.miniapp_host) d.miniapp_host = [] { return settings::Default().MiniappHost(); };
  if (!d.open_url) {
    d.open_url = [](const Context& ctx, const std::string& url) {
      apis::lumpc::m::ws::Message_CUSTOM_URL_SCHEME_OPEN push;
      push.set_url(url);
      return ui_api::ws::SendAndWait(ctx, apis::lumpc::m::ws::CUSTOM_URL_SCHEME_OPEN, &push);
    };
  }
  if (!d.play) {
    d.play = [](const Context& ctx, std::uint64_t app, const std::string& id,
                const std::string& track) {
      return miniapp_gamemgr::Default().Play(ctx, app, id, track);
    };
  }
  if (!d.shortcut_supported) d.shortcut_supported = [] { return false; };
  if (!d.send_unlock) {
    d.send_unlock = [](const Context& ctx, const std::string& name, bool platinum,
                       std::uint64_t app) {
      lumsdk::achievement::SendUnlockNotification(ctx, name, platinum, {{app, "", "", 0}});
    };
  }
  if (d.store_host.empty()) d.store_host = WebStoreHost();
  return d;
}

}  // namespace

const std::string& WebStoreHost() {
  static const std::string* host = new std::string(LUMORA_WEB_STORE_HOST);
  return *host;
}

std::unique_ptr<grpc::Server> New() { return New(Deps{}); }

std::unique_ptr<grpc::Server> New(Deps deps) {
  // Services must outlive their server; they are kept for the process.
  struct Services {
    std::unique_ptr<Service> game;
    std::unique_ptr<ApiService> api;
  };
  static std::mutex mu;
  static std::vector<Services>* kept = new std::vector<Services>();
  std::lock_guard lock(mu);
  auto game = std::make_unique<Service>(WithDefaults(std::move(deps)));
  auto api = std::make_unique<ApiService>(game->deps());
  kept->push_back({std::move(game), std::move(api)});
  grpc::ServerBuilder builder;
  builder.RegisterService(kept->back().game.get());
  builder.RegisterService(kept->back().api.get());
  return builder.BuildAndStart();
}

}  // namespace lumora::minigame::minigame_grpc
