/*
 * Decides through the server whether a player may play or pay, and tells the game by events and
 * responses. EnableAntiAddiction fetches access and texts, sends the session a list of actions,
 * and for a minor with time left starts or joins a countdown. There is one countdown per owner,
 * shared by that owner's sessions; when it expires, Fire sends each of them an alert and an exit.
 * OnStreamClosed takes a session out and cancels the countdown once nobody is left, which needs
 * Initialize to have registered it. The timer table is guarded by timer_mu, and events are sent
 * outside that lock.
 */
#include "lumsdk/compliance/compliance.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "apis/lumsdk/compliance/compliance.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/context/without_cancel.h"
#include "core/logging/logging.h"
#include "core/safemap/safemap.h"
#include "core/tasks/tasks.h"
#include "lumsdk/common/common.h"
#include "lumsdk/compliance/compliance.pb.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/lumsdk_stream/session_call.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/sdk_ui/sdk_ui.h"
#include "settings/account_repo/account_repo.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::compliance {
namespace {

namespace core_pb = ::lumsdk;
namespace srv = ::apis::lumsdk::compliance;
namespace wsm = ::apis::lumpc::m::ws;
namespace session = lumsdk_session;
using session::SessionPtr;
using Action = pb::ComplianceAction;

// The hash signs and spaces belong to the placeholder, so they disappear from the text along with
// the name.
constexpr std::string_view kPlaceholder = "# ${remaining} #";

// ---------------------------------------------------------------- state

struct OpenSession {
  std::string client_id;
  std::uint64_t user_id = 0;
};
// Session id -> its open compliance session.
core::safemap::SafeMap<std::string, OpenSession>& OpenGames() {
  // Allocated once and not freed, so a task still running while the process exits doesn't meet a
  // destroyed map. Timers() does the same.
  static auto* m = new core::safemap::SafeMap<std::string, OpenSession>();
  return *m;
}

// One game session waiting for the countdown; trace_id is that of the request that joined it, and
// the expiry event is sent under it.
struct TimerSession {
  std::string session_id;
  std::string trace_id;
};
struct TimerState {
  core::clock::Alarm alarm;
  // Client id -> the sessions that joined, in order.
  std::map<std::string, std::vector<TimerSession>> clients;
  // Copied from the session that started the countdown. It isn't changed once the state is in the
  // table, so Fire can read it without the lock, and later joiners get its texts too.
  srv::GetGlobalConfigResponse config;
};
using TimerPtr = std::shared_ptr<TimerState>;

// The timers by owner. A plain mutex: joining, leaving and firing each test
// and change the table in one step.
std::mutex timer_mu;
std::map<std::uint64_t, TimerPtr>& Timers() {  // guarded by timer_mu
  static auto* m = new std::map<std::uint64_t, TimerPtr>();
  return *m;
}

std::mutex clock_mu;
core::clock::Clock* clock_slot = nullptr;  // guarded by clock_mu; null: the real clock
// The lock covers only the choice of clock, not its use, so a replaced clock must live as long as
// anyone may still be using it.
core::clock::Clock& TimerClock() {
  std::lock_guard lock(clock_mu);
  return clock_slot ? *clock_slot : core::clock::Real();
}

// Key of both tables' ownership. Without multi-account support it is 0 for every session, so all
// games share a single countdown.
std::uint64_t OwnerOf(const session::Session& s) {
  return buildinfo::SupportsMultiAccount() ? s.AccountUserID : 0;
}

// ---------------------------------------------------------------- helpers

const logging::Logger& Log() { return logging::Global(); }

// Goes from error to SDK code to RequestResult: NetworkError, for instance, has code 10 and
// becomes 8.
int ResultOf(const Error& err) { return common::RequestResultForCode(common::SdkCode(err)); }

// Takes the description separately from the text so that the caller can pass one with the
// remaining minutes filled in; the overload below uses the text's own.
void AddText(pb::ComplianceActions& out, Action::ActionType type, const srv::UiText& text,
             std::string description) {
  Action* a = out.add_actions();
  a->set_action_type(type);
  a->set_title(text.title());
  a->set_description(std::move(description));
  a->set_display_duration_seconds(kDisplayDurationSeconds);
}
void AddText(pb::ComplianceActions& out, Action::ActionType type, const srv::UiText& text) {
  AddText(out, type, text, text.description());
}
void AddExit(pb::ComplianceActions& out) {
  out.add_actions()->set_action_type(Action::ACTIONTYPE_EXIT);
}

void AddOpenGame(const session::Session& s) {
  // A session lacking any of these ids is silently not recorded, so GetComplianceOpenClientIds
  // won't report it.
  if (s.ClientId.empty() || s.SessionId.empty() || s.AppId == 0) return;
  OpenGames().Set(s.SessionId, OpenSession{s.ClientId, OwnerOf(s)});
}

void Fire(std::uint64_t owner, const TimerPtr& state) {
  std::map<std::string, std::vector<TimerSession>> clients;
  {
    std::lock_guard lock(timer_mu);
    auto it = Timers().find(owner);
    // The owner may have no countdown by now, or a newer one started after this one was cancelled.
    // Comparing the pointer keeps a late expiry from ending the newer countdown.
    if (it == Timers().end() || it->second != state) return;
    // The sessions are moved out and the entry erased in one locked step, so a session enabling
    // compliance from here on starts a fresh countdown instead of joining an expired one.
    clients = std::move(it->second->clients);
    Timers().erase(it);
  }
  pb::ComplianceActions actions;
  AddText(actions, Action::ACTIONTYPE_ALERT, state->config.minor_unplayable());
  AddExit(actions);
  for (const auto& [client_id, sessions] : clients) {
    for (const TimerSession& ts : sessions) {
      lumsdk_stream::SendToSessionEx(ts.session_id, core_pb::EventId_ComplianceActionsEvent,
                                     ts.trace_id, 0, &actions);
      // An expired session no longer counts as open, although its stream may still be connected.
      OpenGames().Del(ts.session_id);
    }
  }
}

void StartOrJoin(const SessionPtr& s, const std::string& trace_id, std::uint32_t seconds,
                 const srv::GetGlobalConfigResponse& config) {
  // Zero seconds means there is nothing to count down, so no timer is made.
  if (!s || s->ClientId.empty() || s->SessionId.empty() || seconds == 0) return;
  const std::uint64_t owner = OwnerOf(*s);
  std::lock_guard lock(timer_mu);
  // A running countdown is joined as it stands: the new seconds and config are ignored. If the
  // first session started with 1800 seconds and another joins 600 seconds later, both are told to
  // exit 1200 seconds after the join.
  if (auto it = Timers().find(owner); it != Timers().end()) {
    std::vector<TimerSession>& list = it->second->clients[s->ClientId];
    for (const TimerSession& ts : list) {
      // A session that enables compliance twice keeps its first entry and trace id, and so gets
      // one expiry event.
      if (ts.session_id == s->SessionId) return;
    }
    list.push_back({s->SessionId, trace_id});
    return;
  }
  auto state = std::make_shared<TimerState>();
  state->clients[s->ClientId].push_back({s->SessionId, trace_id});
  state->config = config;
  Timers()[owner] = state;
  // The alarm only posts the expiry to a task of its own.
  std::weak_ptr<TimerState> weak = state;
  state->alarm = TimerClock().After(std::chrono::seconds(seconds), [owner, weak] {
    if (TimerPtr st = weak.lock()) {
      // Fire takes timer_mu, which is held while the alarm is being set. Handing it to a task
      // keeps the clock's callback from waiting on that lock.
      tasks::Go("compliance-timer", [owner, st] { Fire(owner, st); });
    }
  });
}

template <class Response, class Request>
Result<std::unique_ptr<Response>> Call(const Context& ctx, const pcsdk_api::MethodDesc& desc,
                                       const Request& req, const session::Session& s) {
  return pcsdk_api::sendRequest<Response>(ctx, desc, &req,
                                          pcsdk_api::WithCommonParams({s.ClientId}));
}

}  // namespace

std::string ReplaceRemainMinutes(const std::string& description, std::uint32_t seconds) {
  // Minutes are rounded up: 60 seconds give 1, 61 give (61 + 59) / 60 = 2, and 150 give 3. Below
  // 60 the text says "less than 1" instead of a number.
  const std::string minutes =
      seconds < 60 ? std::string("不足1") : std::to_string((seconds + 59) / 60);
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = description.find(kPlaceholder, from);
    if (at == std::string::npos) break;
    out.append(description, from, at - from);
    out += minutes;
    // The search goes on behind the placeholder in the source text, so inserted text is never
    // scanned. A description without a placeholder comes back unchanged.
    from = at + kPlaceholder.size();
  }
  out.append(description, from, std::string::npos);
  return out;
}

int EnsureRealName(const Context& ctx, const pb::EnsureRealNameRequest& req) {
  SessionPtr s = session::FromContext(ctx);
  if (!s) return core_pb::Uninitialized;
  // With multi-account support the request opens an SDK window; otherwise it is pushed to the UI
  // over the web socket. OK means only that the step was started or queued, not that the player
  // has been verified.
  if (buildinfo::SupportsMultiAccount()) {
    Error err = sdk_ui::Start(ctx, sdk_ui::kKindRealName,
                              fmt::format("{}:{}", req.trace_id(), req.req_id()), s->GameHwnd,
                              nullptr, &req);
    return err ? core_pb::SdkFailed : core_pb::OK;
  }
  // The work may run after this call has returned, so it takes a context that the caller's
  // cancellation doesn't reach and its own copy of the request.
  Context detached = context::WithoutCancel(ctx);
  pb::EnsureRealNameRequest copy = req;
  // The push goes out from the SDK calls' bounded pool; a full pool answers
  // the call at once.
  const bool posted = lumsdk_stream::PostCallWork("compliance-real-name", [detached, copy, s] {
    wsm::Message_LUMSDK_REAL_NAME_AUTH push;
    push.set_game_type(wsm::PC);
    push.set_lumsdk_trace_id(copy.trace_id());
    push.set_lumsdk_req_id(copy.req_id());
    if (Error err = ui_api::ws::Send(detached, wsm::LUMSDK_REAL_NAME_AUTH, &push); err) {
      Log().Errorw("compliance: send real name auth notification failed", "error", err.message());
      pb::EnsureRealNameResult failed;
      failed.set_status(pb::EnsureRealNameResult::STATUS_FAILED);
      // The call has already answered OK by then, so a failed push is reported as an event
      // carrying the same trace and request ids.
      lumsdk_stream::SendToSessionEx(s->SessionId, core_pb::EventId_ComplianceEnsureRealName,
                                     copy.trace_id(), copy.req_id(), &failed);
    }
  });
  return posted ? core_pb::OK : core_pb::SdkFailed;
}

// The response says only whether the check could be made. Whether the player may go on is in the
// actions event, so a player who must exit still gets OK.
void EnableAntiAddiction(const Context& ctx, const pb::EnableAntiAddictionRequest& req,
                         pb::EnableAntiAddictionResponse* resp) {
  SessionPtr s = session::FromContext(ctx);
  if (!s) {
    resp->set_result(core_pb::Uninitialized);
    return;
  }
  Result<std::unique_ptr<srv::CheckAccessResponse>> access = Call<srv::CheckAccessResponse>(
      ctx, pcsdk_api::checkAccessMethodDesc, srv::CheckAccessRequest(), *s);
  // If either server call fails, the method returns before any action is sent or any state
  // changes.
  if (!access) {
    Log().Errorw("compliance: check access failed", "error", access.error().message(), "client_id",
                 s->ClientId, "app_id", s->AppId);
    resp->set_result(static_cast<core_pb::RequestResult>(ResultOf(access.error())));
    return;
  }
  Result<std::unique_ptr<srv::GetGlobalConfigResponse>> config = Call<srv::GetGlobalConfigResponse>(
      ctx, pcsdk_api::getGlobalConfigMethodDesc, srv::GetGlobalConfigRequest(), *s);
  if (!config) {
    Log().Errorw("compliance: get global config failed", "error", config.error().message(),
                 "client_id", s->ClientId, "app_id", s->AppId);
    resp->set_result(static_cast<core_pb::RequestResult>(ResultOf(config.error())));
    return;
  }
  const srv::CheckAccessResponse& a = **access;
  const srv::GetGlobalConfigResponse& c = **config;
  pb::ComplianceActions actions;
  // Remembers what to record after the event: nothing for the branches that end in an exit, an
  // open session for an adult, and a countdown as well for a minor with time left.
  enum { kNothing, kOpen, kTimer } then = kNothing;
  if (a.status() == srv::CheckAccessResponse::STATUS_UNKNOWN) {
    AddText(actions, Action::ACTIONTYPE_ALERT, c.unverified());
    AddExit(actions);
  } else if (!a.has_content_rating_check() || !a.content_rating_check().allow()) {
    AddText(actions, Action::ACTIONTYPE_TOAST, c.content_rating_limit());
    AddExit(actions);
  } else if (a.status() == srv::CheckAccessResponse::STATUS_ADULT) {
    AddText(actions, Action::ACTIONTYPE_TOAST, c.adult_playable());
    then = kOpen;
  } else if (a.remain_seconds() > 0) {
    AddText(actions, Action::ACTIONTYPE_ALERT, c.minor_playable(),
            ReplaceRemainMinutes(c.minor_playable().description(), a.remain_seconds()));
    then = kTimer;
  } else {
    AddText(actions, Action::ACTIONTYPE_ALERT, c.minor_unplayable());
    AddExit(actions);
  }
  // Sent before the countdown starts, so that the expiry alert can't be sent ahead of this first
  // message.
  lumsdk_stream::SendToSessionEx(s->SessionId, core_pb::EventId_ComplianceActionsEvent,
                                 req.trace_id(), 0, &actions);
  if (then == kTimer) StartOrJoin(s, req.trace_id(), a.remain_seconds(), c);
  if (then != kNothing) AddOpenGame(*s);
  resp->set_result(core_pb::OK);
}

void CheckPaymentLimit(const Context& ctx, const pb::CheckPaymentLimitRequest& req,
                       pb::CheckPaymentLimitResponse* resp) {
  // Set first so that each early return leaves the payment refused; only a successful answer can
  // change it.
  resp->set_allow(false);
  SessionPtr s = session::FromContext(ctx);
  if (!s) {
    resp->set_result(core_pb::Uninitialized);
    return;
  }
  srv::CheckPaymentLimitRequest out;
  out.set_amount(req.amount());
  Result<std::unique_ptr<srv::CheckPaymentLimitResponse>> got =
      Call<srv::CheckPaymentLimitResponse>(ctx, pcsdk_api::checkPaymentLimitMethodDesc, out, *s);
  if (!got) {
    resp->set_result(static_cast<core_pb::RequestResult>(ResultOf(got.error())));
    return;
  }
  resp->set_result(core_pb::OK);
  resp->set_allow((*got)->allow());
  resp->set_title((*got)->title());
  resp->set_description((*got)->description());
}

void SubmitPayment(const Context& ctx, const pb::SubmitPaymentRequest& req,
                   pb::SubmitPaymentResponse* resp) {
  SessionPtr s = session::FromContext(ctx);
  if (!s) {
    resp->set_result(core_pb::Uninitialized);
    return;
  }
  srv::SubmitPaymentRequest out;
  out.set_amount(req.amount());
  Result<std::unique_ptr<srv::SubmitPaymentResponse>> got =
      Call<srv::SubmitPaymentResponse>(ctx, pcsdk_api::submitPaymentMethodDesc, out, *s);
  // The server's answer carries nothing on to the game; only success or the mapped failure
  // matters.
  resp->set_result(got ? core_pb::OK : static_cast<core_pb::RequestResult>(ResultOf(got.error())));
}

std::vector<std::string> GetComplianceOpenClientIds() {
  // Must follow the same rule as OwnerOf, whose value AddOpenGame stored, or no session would
  // match.
  const std::uint64_t key =
      buildinfo::SupportsMultiAccount() ? settings::account_repo::Default().ActiveUserID() : 0;
  // Two sessions of the same game share a client id; the set reports it once and puts the ids in
  // sorted order.
  std::set<std::string> ids;
  OpenGames().ForEach([&](const std::string&, const OpenSession& open) {
    if (open.user_id == key) ids.insert(open.client_id);
  });
  return {ids.begin(), ids.end()};
}

void OnStreamClosed(const SessionPtr& s) {
  if (!s || s->ClientId.empty()) return;
  OpenGames().Del(s->SessionId);
  // A copy of the alarm is taken out so that Cancel runs after timer_mu has been released.
  core::clock::Alarm stop;
  {
    std::lock_guard lock(timer_mu);
    auto it = Timers().find(OwnerOf(*s));
    if (it == Timers().end()) return;
    TimerState& st = *it->second;
    auto client = st.clients.find(s->ClientId);
    if (client != st.clients.end()) {
      std::erase_if(client->second,
                    [&](const TimerSession& ts) { return ts.session_id == s->SessionId; });
      // Empty lists are removed so that an empty clients map means no session is left; the
      // countdown runs on for the others until then.
      if (client->second.empty()) st.clients.erase(client);
    }
    if (!st.clients.empty()) return;
    stop = st.alarm;
    Timers().erase(it);
  }
  // An expiry already posted finds its state gone and sends nothing.
  (void)stop.Cancel();
}

void Initialize() {
  static std::once_flag once;
  // Repeated calls register the handler once.
  std::call_once(once, [] { lumsdk_stream::AddStreamClosedHandler(OnStreamClosed); });
}

namespace testing {
ScopedClock::ScopedClock(core::clock::Clock& clock) {
  std::lock_guard lock(clock_mu);
  clock_slot = &clock;
}
ScopedClock::~ScopedClock() {
  std::lock_guard lock(clock_mu);
  // Goes back to the real clock, not to one set earlier, so these scopes must not be nested.
  clock_slot = nullptr;
}
void Clear() {
  std::map<std::uint64_t, TimerPtr> gone;
  {
    std::lock_guard lock(timer_mu);
    // Swapping empties the table in one step; an expiry already posted then finds no entry in Fire
    // and sends nothing.
    gone.swap(Timers());
  }
  for (auto& [owner, st] : gone) (void)st->alarm.Cancel();
  OpenGames().Clear();
}
std::size_t RunningTimers() {
  std::lock_guard lock(timer_mu);
  return Timers().size();
}
void JoinTimer(const SessionPtr& session, const std::string& trace_id, std::uint32_t seconds,
               const srv::GetGlobalConfigResponse& config) {
  StartOrJoin(session, trace_id, seconds, config);
}
}  // namespace testing

}  // namespace lumora::lumsdk::compliance
