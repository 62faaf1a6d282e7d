/*
 * Carries a game's identity requests to the desktop user interface and brings the answers back as
 * events on the game's stream. Start checks the caller, records a flow in the table that mu guards
 * and pushes a command; FinishAuthorize or FinishRealName later takes that flow out, judges the
 * answer against it and sends the event. Opening a page leaves nothing in the table and shares
 * only the leaderboard lookup slot, which has its own mutex. Initialize has to run for a closing
 * stream to drop its flows.
 */
#include "lumsdk/sdk_ui/sdk_ui.h"

#include <google/protobuf/util/message_differencer.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apis/lumpc/lumsdk/lumsdk.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "lumsdk/compliance/compliance.pb.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "server_api/server_api/deps.h"
#include "server_api/server_api/identity.h"
#include "settings/account_repo/account_repo.h"
#include "settings/account_repo/errors.h"
#include "track/sdk_observation/sdk_observation.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::sdk_ui {
namespace {

namespace pb = ::lumsdk;
namespace cpb = ::lumsdk::compliance;
namespace ui = ::apis::lumpc::lumsdk;
namespace wsm = ::apis::lumpc::m::ws;
namespace obs = track::sdk_observation;
namespace repo = settings::account_repo;
namespace session = lumsdk_session;
using session::SessionPtr;

// Allocated once and never freed, so code that still logs while the process exits never meets a
// destroyed logger.
const logging::Logger& PageLog() {
  static const auto* log = new logging::Logger(logging::Named("sdk_ui.page"));
  return *log;
}

// What one identity request needs between its push and its answer. Exactly one of auth and
// real_name is set, matching kind, and it is a copy because the caller's request need not outlive
// Start. Start fills everything in before the flow enters the table and nothing changes it later,
// so holders of a FlowPtr read it without mu.
struct Flow {
  SessionPtr session;
  // The account reference as it was when the flow started; the finish functions test it again,
  // because the account may have changed while the user was answering.
  repo::Reference credential;
  std::string kind;
  std::string id;
  std::string operation_id;
  std::unique_ptr<pb::AuthorizeRequest> auth;
  std::unique_ptr<cpb::EnsureRealNameRequest> real_name;
};
using FlowPtr = std::shared_ptr<Flow>;

std::mutex mu;
// The mutex must be held for as long as the returned reference or an iterator from it is in use,
// not just during this call.
std::map<std::string, FlowPtr>& Pending() {  // guarded by mu
  static auto* pending = new std::map<std::string, FlowPtr>();
  return *pending;
}

std::mutex lookup_mu;
LeaderboardLookup& LookupSlot() {  // guarded by lookup_mu
  static auto* slot = new LeaderboardLookup();
  return *slot;
}

// Start and Take both build keys here, so an answer finds its flow only if both sides pass the
// same three parts. Session "s1", kind "realname" and suffix "t9:42" give "s1:realname:t9:42".
std::string Key(std::string_view session_id, std::string_view kind, std::string_view suffix) {
  return fmt::format("{}:{}:{}", session_id, kind, suffix);
}

// The flow under `key` when it is still `flow`, removed.
void RemoveIf(const std::string& key, const FlowPtr& flow) {
  std::lock_guard lock(mu);
  auto it = Pending().find(key);
  // The pointer is compared as well as the key: an answer may have taken this flow already and a
  // new Start may have put another one under the same key, which must stay.
  if (it != Pending().end() && it->second == flow) Pending().erase(it);
}

// Finding and erasing happen under one lock, so when two answers arrive for the same key one gets
// the flow and the other gets null.
FlowPtr Take(std::string_view session_id, std::string_view kind, std::string_view suffix) {
  std::lock_guard lock(mu);
  auto it = Pending().find(Key(session_id, kind, suffix));
  if (it == Pending().end()) return nullptr;
  FlowPtr flow = std::move(it->second);
  Pending().erase(it);
  return flow;
}

// Compares the object and not just the id, so another session registered under the same id does
// not count as this one.
bool SessionAlive(const SessionPtr& s) { return session::Get(s->SessionId) == s; }

// Both the dispatch and the completion observation are built here, so they carry the same flow_id
// and can be paired.
obs::Operation OperationOf(const Flow& flow) {
  obs::SessionInfo info{flow.session->SessionId, flow.session->InstanceID, flow.session->ClientId,
                        flow.session->AppId, flow.session->AccountUserID};
  obs::Operation op = obs::ForSession(&info, flow.operation_id, flow.kind);
  op.flow_id = flow.id;
  return op;
}

void ObserveCompletion(const Flow& flow, std::string_view label) {
  obs::Emit("ui_completed", label,
            nlohmann::json{{"actual_user_id", std::to_string(flow.session->AccountUserID)}},
            OperationOf(flow));
}

// Two nulls are equal and one null is not. Start relies on this: flows of one kind both lack the
// other kind's request, so that comparison passes.
bool Equal(const google::protobuf::Message* a, const google::protobuf::Message* b) {
  if (!a || !b) return a == b;
  return google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

std::string ActionName(int action) {
  const google::protobuf::EnumValueDescriptor* v =
      pb::OpenUIRequest_Action_descriptor()->FindValueByNumber(action);
  // A number the enum does not know has no descriptor and is given in decimal instead.
  return v ? v->name() : std::to_string(action);
}

// `address` with its "game_hwnd" query value set to `hwnd`, the query in key
// order; the address unchanged when either is empty or it does not parse.
std::string AppendReturnWindow(const std::string& address, std::string_view hwnd) {
  if (address.empty() || hwnd.empty()) return address;
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return address;
  // The multimap sorts by key and keeps repeated keys in their first order. With hwnd "5", the
  // query "b=2&game_hwnd=9&a=1" becomes "a=1&b=2&game_hwnd=5"; a bare key "x" comes out as "x=".
  std::multimap<std::string, std::string> values;
  for (auto p : parsed->params()) {
    // An old window value is dropped, so the result names exactly one.
    if (p.key == "game_hwnd") continue;
    values.emplace(std::string(p.key), p.has_value ? std::string(p.value) : std::string());
  }
  values.emplace("game_hwnd", std::string(hwnd));
  std::string query;
  for (const auto& [k, v] : values) {
    if (!query.empty()) query += '&';
    query += core::textx::QueryEscape(k);
    query += '=';
    query += core::textx::QueryEscape(v);
  }
  // Copying the parsed address keeps its other parts, such as path and fragment. The query was
  // escaped piece by piece above, so it goes in through the encoded setter.
  boost::urls::url out(*parsed);
  out.set_encoded_query(query);
  return std::string(out.buffer());
}

// The first value of a query key of `u`; "" when absent.
std::optional<std::string> FirstValue(const boost::urls::url_view& u, std::string_view key) {
  for (auto p : u.params()) {
    if (p.key == key) return p.has_value ? std::string(p.value) : std::string();
  }
  // A missing key gives nullopt, while a key present without a value gives an empty string;
  // ValidCallback treats the two alike.
  return std::nullopt;
}

// A callback must pass three tests in turn: it points to an accepted place, it repeats the stored
// state, and it has a non-empty code or error. With stored state "x", the query "code=abc&state=x"
// passes, while "code=abc" and "state=x" alone both fail.
bool ValidCallback(const pb::AuthorizeRequest& stored, const std::string& callback) {
  auto cb = boost::urls::parse_uri_reference(callback);
  auto redirect = boost::urls::parse_uri_reference(stored.redirect_uri());
  if (!cb || !redirect) return false;
  const std::string cb_scheme = core::textx::AsciiLower(cb->scheme());
  const bool fixed = cb_scheme == "lumoauth" && cb->encoded_host() == "authorize";
  bool located = fixed;
  // A relative redirect has no scheme to compare, so for such a request only the fixed form above
  // can match.
  if (!located && redirect->has_scheme()) {
    located = cb_scheme == core::textx::AsciiLower(redirect->scheme()) &&
              cb->encoded_host() == redirect->encoded_host() && cb->path() == redirect->path();
  }
  if (!located) return false;
  // A request that had no state skips this test, whatever the callback carries.
  if (!stored.state().empty() && FirstValue(*cb, "state").value_or("") != stored.state()) {
    return false;
  }
  if (!FirstValue(*cb, "code").value_or("").empty()) return true;
  std::optional<std::string> error = FirstValue(*cb, "error");
  return error && !error->empty();
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // The whole text has to be one number: "42x" stops before the end, "+42" and "" do not parse,
  // and a value beyond 64 bits sets ec. "-5" is accepted.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The checks come before the table, so a refused call leaves nothing pending. The suffix matters
// only for authorize; real-name flows derive theirs from the request.
Error Start(const Context& ctx, std::string_view kind, std::string_view suffix,
            std::string_view game_hwnd, const pb::AuthorizeRequest* auth,
            const cpb::EnsureRealNameRequest* real_name) {
  // 1. Identity.
  SessionPtr s = session::FromContext(ctx);
  std::optional<std::uint64_t> user = server_api::PinnedUserID(ctx);
  // Zero is refused by itself, since a session whose account id is also 0 would otherwise match.
  if (!s || !user || *user == 0 || *user != s->AccountUserID) {
    return errors::New("missing bound SDK identity");
  }
  const bool authorize = kind == kKindAuthorize;
  // An unknown kind ends here too, with the same error as a missing request.
  if ((authorize && !auth) || (!authorize && (kind != kKindRealName || !real_name))) {
    return errors::New("missing bound SDK identity");
  }
  // 2. Account.
  repo::Reference ref;
  // A reference carried by the context wins over the repository's answer for the user. Either one
  // must then belong to this user and still be current.
  if (std::optional<repo::Reference> bound = server_api::ReferenceFromContext(ctx)) {
    ref = *bound;
  } else {
    ref = repo::Default().ReferenceForUser(*user);
  }
  if (ref.UserID() != *user || !repo::Default().IsCredentialCurrent(ref))
    return repo::ErrNoCredential;

  // 3. The flow.
  auto flow = std::make_shared<Flow>();
  flow->session = s;
  flow->credential = ref;
  flow->kind = std::string(kind);
  std::string key_suffix(suffix);
  if (authorize) {
    flow->auth = std::make_unique<pb::AuthorizeRequest>(*auth);
    flow->operation_id = key_suffix;
  } else {
    flow->real_name = std::make_unique<cpb::EnsureRealNameRequest>(*real_name);
    // FinishRealName formats its answer's trace id and request id in the same way; changing one
    // without the other would leave answers without a flow.
    key_suffix = fmt::format("{}:{}", real_name->trace_id(), real_name->req_id());
    flow->operation_id = real_name->trace_id();
  }
  flow->id = Key(s->SessionId, kind, key_suffix);

  // 4. The table.
  {
    std::unique_lock lock(mu);
    if (auto it = Pending().find(flow->id); it != Pending().end()) {
      // This copy keeps the earlier flow alive after the unlock, even if an answer takes it out of
      // the table during the comparison.
      FlowPtr existing = it->second;
      lock.unlock();
      if (Equal(existing->auth.get(), flow->auth.get()) &&
          Equal(existing->real_name.get(), flow->real_name.get())) {
        // A repeat counts as success without a new push. The window handle is not compared, so a
        // different game_hwnd alone is still a repeat.
        return nullptr;
      }
      return errors::New("SDK UI operation parameters changed");
    }
    // The key includes the suffix, so a lookup cannot find a sibling and the table is scanned.
    // With "s1:authorize:a" pending, "s1:authorize:b" is refused.
    for (const auto& [key, other] : Pending()) {
      if (other->session == s && other->kind == flow->kind) {
        lock.unlock();
        return ErrInFlight;
      }
    }
    // Inserted under the same lock as the scan, so two concurrent calls cannot both pass it, and
    // before the push, so a very quick answer already finds its flow.
    Pending().emplace(flow->id, flow);
  }

  // 5. The push.
  const std::string user_text = std::to_string(*user);
  const server_api::Deps deps = server_api::CurrentDeps();
  // The hook may be unset; the field is then sent empty.
  const std::string xua = deps.xua_for_user ? deps.xua_for_user(user_text) : std::string();
  const std::string credential_id = ref.CredentialID();
  std::unique_ptr<google::protobuf::Message> record;
  wsm::Command command;
  if (authorize) {
    auto m = std::make_unique<wsm::Message_LUMSDK_AUTHORIZE>();
    m->set_game_type(wsm::PC);
    m->set_scope(auth->scope());
    m->set_response_type(auth->response_type());
    m->set_redirect_uri(auth->redirect_uri());
    m->set_code_challenge(auth->code_challenge());
    m->set_code_challenge_method(auth->code_challenge_method());
    m->set_state(auth->state());
    m->set_info(auth->info());
    m->set_version(auth->version());
    m->set_client_id(s->ClientId);
    m->set_sdk_ua(auth->sdk_ua());
    m->set_session_id(auth->session_id());
    m->set_game_hwnd(std::string(game_hwnd));
    m->set_source_user_id(user_text);
    m->set_source_instance_id(s->InstanceID);
    m->set_credential_id(credential_id);
    m->set_xua(xua);
    record = std::move(m);
    command = wsm::LUMSDK_AUTHORIZE;
  } else {
    auto m = std::make_unique<wsm::Message_LUMSDK_REAL_NAME_AUTH>();
    m->set_game_type(wsm::PC);
    m->set_lumsdk_trace_id(real_name->trace_id());
    m->set_lumsdk_req_id(real_name->req_id());
    m->set_game_hwnd(std::string(game_hwnd));
    m->set_source_user_id(user_text);
    m->set_source_instance_id(s->InstanceID);
    m->set_credential_id(credential_id);
    m->set_xua(xua);
    m->set_lumsdk_req_id_text(std::to_string(real_name->req_id()));
    record = std::move(m);
    command = wsm::LUMSDK_REAL_NAME_AUTH;
  }

  // 6. Observation, 7. the send. The flow waits for the user interface's
  // answer with no time limit: a push that is never acknowledged leaves it
  // pending until its session closes.
  obs::Emit("ui_dispatched", "accepted", nullptr, OperationOf(*flow));
  if (Error err = ui_api::ws::Send(session::WithSession(ctx, s), command, record.get()); err) {
    // Without this the session would get ErrInFlight for other requests of this kind until its
    // stream closed.
    RemoveIf(flow->id, flow);
    return err;
  }
  // 9. A session that ended meanwhile keeps no flow.
  if (!SessionAlive(s)) RemoveIf(flow->id, flow);
  return nullptr;
}

// The flow is taken before anything is judged, so even an answer that is turned into a failure
// ends it, and a second answer finds nothing.
void FinishAuthorize(const ui::FinishAuthorizeRequest& req) {
  FlowPtr flow = Take(req.lumsdk_session_id(), kKindAuthorize, req.session_id());
  if (!flow || !SessionAlive(flow->session)) return;
  pb::AuthorizeFinishedEvent ev;
  ev.set_session_id(flow->auth->session_id());
  ev.set_is_cancel(req.is_cancel());
  ev.set_callback_uri(req.callback_uri());
  ev.set_error(req.error());
  // Only a claimed success has its callback checked; a cancel or an error carries no result to
  // verify.
  const bool checked =
      req.is_cancel() || !req.error().empty() || ValidCallback(*flow->auth, req.callback_uri());
  // A credential that is no longer current overrides everything, a cancel included: the game then
  // gets an error and no callback address.
  if (!repo::Default().IsCredentialCurrent(flow->credential) || !checked) {
    ev.set_is_cancel(false);
    ev.set_callback_uri("");
    ev.set_error(std::string(kAuthorizationFailed));
  }
  // Read from the event after the override, so the observation agrees with what the game is told.
  // Cancel wins when an error is set as well.
  const char* label = ev.is_cancel() ? "cancel" : (!ev.error().empty() ? "error" : "success");
  ObserveCompletion(*flow, label);
  lumsdk_stream::SendToSessionEx(flow->session->SessionId, pb::EventId_AuthorizeFinished,
                                 flow->auth->session_id(), 0, &ev);
}

void FinishRealName(const ui::FinishRealNameAuthRequest& req) {
  std::int64_t req_id = req.lumsdk_req_id();
  // The text form wins when present. It is exact for every 64-bit id, whereas a number that passes
  // through a double is exact only up to 2^53.
  if (!req.lumsdk_req_id_text().empty()) {
    std::optional<std::int64_t> parsed = ParseDecimal(req.lumsdk_req_id_text());
    // Returning before Take leaves the flow pending, so a well-formed answer can still finish it.
    if (!parsed) return;
    req_id = *parsed;
  }
  FlowPtr flow = Take(req.lumsdk_session_id(), kKindRealName,
                      fmt::format("{}:{}", req.lumsdk_trace_id(), req_id));
  if (!flow || !SessionAlive(flow->session)) return;
  cpb::EnsureRealNameResult result;
  const char* label = "error";
  // Tested before the reported status, so a SUCCESS for an outdated credential is still sent as a
  // failure.
  if (!repo::Default().IsCredentialCurrent(flow->credential)) {
    result.set_status(cpb::EnsureRealNameResult::STATUS_FAILED);
  } else if (req.status() == ui::FinishRealNameAuthRequest::SUCCESS) {
    result.set_status(cpb::EnsureRealNameResult::STATUS_SUCCESS);
    label = "success";
  } else if (req.status() == ui::FinishRealNameAuthRequest::CANCEL) {
    result.set_status(cpb::EnsureRealNameResult::STATUS_CANCEL);
    label = "cancel";
  } else {
    // Every status other than SUCCESS and CANCEL lands here and keeps the initial "error" label.
    result.set_status(cpb::EnsureRealNameResult::STATUS_FAILED);
  }
  ObserveCompletion(*flow, label);
  lumsdk_stream::SendToSessionEx(flow->session->SessionId, pb::EventId_ComplianceEnsureRealName,
                                 flow->real_name->trace_id(), flow->real_name->req_id(), &result);
}

Error Validate(const pb::OpenUIRequest* req) {
  // The range test relies on SHOW_STORE and INVITE_TEAM being the lowest and highest action
  // numbers; an action added outside them needs a new bound here.
  if (!req || req->action() < pb::OpenUIRequest::SHOW_STORE ||
      req->action() > pb::OpenUIRequest::INVITE_TEAM) {
    return errors::New("invalid SDK UI action");
  }
  // size() counts bytes, not characters: 100 two-byte UTF-8 characters make 200 bytes and exceed a
  // limit of 128.
  if (req->operation_id().size() > 128 || req->team_id().size() > 1024 ||
      req->dlc_id().size() > 128 || req->leaderboard_id().size() > 128 ||
      req->open_id().size() > 256 || req->union_id().size() > 256) {
    return errors::New("SDK UI parameter too long");
  }
  if (req->action() == pb::OpenUIRequest::SHOW_STORE && req->dlc_id().empty()) {
    return errors::New("missing DLC ID");
  }
  return nullptr;
}

// A context without a session is accepted: the identity fields stay empty and the page is still
// pushed.
void OpenPage(const Context& ctx, const pb::OpenUIRequest& req, std::string_view game_hwnd) {
  SessionPtr s = session::FromContext(ctx);
  wsm::Message_LUMSDK_OPEN_UI page;
  page.set_operation_id(req.operation_id());
  if (s) {
    page.set_sdk_session_id(s->SessionId);
    page.set_instance_id(s->InstanceID);
    page.set_user_id(std::to_string(s->AccountUserID));
    page.set_app_id(std::to_string(s->AppId));
    page.set_client_id(s->ClientId);
  }
  page.set_action(ActionName(req.action()));
  page.set_game_hwnd(std::string(game_hwnd));
  auto& params = *page.mutable_params();
  params["dlc_id"] = req.dlc_id();
  params["open_id"] = req.open_id();
  params["union_id"] = req.union_id();
  params["team_id"] = req.team_id();
  params["leaderboard_id"] = req.leaderboard_id();
  params["collection"] = std::to_string(req.collection());
  PageLog().Infow("SDK page request accepted", "operation_id", req.operation_id(), "sdk_session_id",
                  page.sdk_session_id(), "source_instance_id", page.instance_id(), "source_user_id",
                  page.user_id(), "action", page.action());

  // Stays empty for actions other than the two below, and AppendReturnWindow passes an empty
  // address through, so those pushes have no page_url.
  std::string address;
  if (req.action() == pb::OpenUIRequest::SHOW_ACHIEVEMENTS) {
    if (s) address = s->AchievementURL;
  } else if (req.action() == pb::OpenUIRequest::SHOW_LEADERBOARDS) {
    LeaderboardLookup lookup;
    {
      std::lock_guard lock(lookup_mu);
      // Copied under the lock and called outside it, since a lookup may take up to
      // kLeaderboardLookupLimit and would otherwise block SetLeaderboardLookup and other pages.
      lookup = LookupSlot();
    }
    // The default result is non-zero, so with no lookup installed the failure branch below is
    // taken.
    LeaderboardURL found;
    if (lookup) {
      auto [limited, cancel] = context::WithTimeout(ctx, kLeaderboardLookupLimit);
      found = lookup(limited, req.operation_id(), req.leaderboard_id(), req.collection());
      cancel();
    }
    if (found.result != 0) {
      // The page is still sent, with this code and no address, so the user interface learns of the
      // failure.
      page.set_error_code("leaderboard_url_failed");
      PageLog().Warnw("SDK leaderboard URL lookup failed", "sdk_result",
                      static_cast<std::int64_t>(found.result));
    } else {
      address = found.url;
    }
  }
  page.set_page_url(AppendReturnWindow(address, game_hwnd));
  if (Error err = ui_api::ws::Send(ctx, wsm::LUMSDK_OPEN_UI, &page); err) {
    PageLog().WithError(err).Warn("SDK page notification failed");
    return;
  }
  PageLog().Info("SDK page notification queued");
}

void SetLeaderboardLookup(LeaderboardLookup lookup) {
  std::lock_guard lock(lookup_mu);
  // An empty function uninstalls the lookup. A call that copied the old one earlier may still be
  // running it afterwards.
  LookupSlot() = std::move(lookup);
}

void OnStreamClosed(const SessionPtr& closed) {
  if (!closed) return;
  std::vector<FlowPtr> gone;  // released outside the lock
  {
    std::lock_guard lock(mu);
    for (auto it = Pending().begin(); it != Pending().end();) {
      if (it->second->session == closed) {
        // The move leaves a null pointer in the map, and the scans dereference each entry, so the
        // entry must be erased before the lock is released.
        gone.push_back(std::move(it->second));
        it = Pending().erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Initialize() {
  static std::once_flag once;
  // Guarded because a second registration would add the handler again.
  std::call_once(once, [] { lumsdk_stream::AddStreamClosedHandler(OnStreamClosed); });
}

namespace testing {
std::size_t PendingFlows() {
  std::lock_guard lock(mu);
  return Pending().size();
}
void Clear() {
  // Declared before the lock so that it is destroyed after the unlock; the flows are then released
  // outside mu.
  std::map<std::string, FlowPtr> gone;
  std::lock_guard lock(mu);
  gone.swap(Pending());
}
}  // namespace testing

}  // namespace lumora::lumsdk::sdk_ui
