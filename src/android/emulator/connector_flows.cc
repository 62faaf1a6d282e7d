// Sign-in, real-name and DLC flows of guest activities, and the user
// interface's answers to them.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <mutex>

#include "accounts/oauth/oauth.h"
#include "android/emulator/connector.h"
#include "android/emulator/engine.h"
#include "android/emulator/internal/connector_flows.h"
#include "android/emulator/orvex_player.h"
#include "apis/clientapi/account/account.pb.h"
#include "apis/clientapi/appproduct/appproduct.pb.h"
#include "apis/clientapi/partner/partner.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/randx/randx.h"
#include "core/safemap/safemap.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "server_api/client_api/client_api.h"
#include "ui_api/ws/hub.h"

namespace lumora::android::emulator {
namespace {

using internal::Json;
namespace ws_pb = ::apis::lumpc::m::ws;
namespace client_api = server_api::client_api;

// Turns activity starts and service calls of a guest game into answers to the guest and pushes to
// the user interface, and turns the interface's replies back into guest answers. The two halves
// share no call stack: a handler puts a session id naming player index and activity into the push,
// and the matching finish function parses that id to find both again. Sign-in also keeps a row in
// a process-wide table between the halves, so HandleSignIn must run before
// SendCommandFinishAuthorize for the same id. Real-name and DLC replies keep no row and ask the
// server afresh.
constexpr char kErrorKey[] = "com.lumora.sdk.response.error";
constexpr char kReturnToGame[] = "返回游戏";
constexpr char kRealNameTitle[] = "实名认证提示";

logging::Logger FlowsLog() { return logging::Named("emulator"); }

// ---- dependencies

std::mutex deps_mu;
std::shared_ptr<const ConnectorDeps> deps_override;  // guarded by deps_mu

// Hands out a copy of the pointer so callers use the set after the lock is released: a lookup
// function may then block or take other locks, and a set removed meanwhile lives until the last
// copy goes.
std::shared_ptr<const ConnectorDeps> Deps() {
  std::lock_guard lock(deps_mu);
  return deps_override;
}

Result<std::shared_ptr<Player>> PlayerByIndex(std::int64_t index) {
  if (auto d = Deps(); d && d->player_by_index) return d->player_by_index(index);
  return Engine().GetPlayerByIndex(Context::Background(), index);
}

// The reference outlives the local copy of the dependencies, so whoever installs an exchanger must
// keep it alive until no sign-in or answer is still using it.
accounts::oauth::Exchanger& OAuth() {
  if (auto d = Deps(); d && d->oauth) return *d->oauth;
  return accounts::oauth::Default();
}

// ---- pending sign-ins

struct LoginSession {
  // Decides how the answer ends: "1" returns the authorization code to the game, other values have
  // it exchanged for a token here.
  std::string login_version;
  std::string client_id;
};

// Keyed by the full connector session id, so equal activity ids of two players stay apart. The
// table is created on first use and never destroyed, so a thread still running at process exit can
// touch it.
core::safemap::SafeMap<std::string, LoginSession>& LoginSessions() {
  static auto* table = new core::safemap::SafeMap<std::string, LoginSession>();
  return *table;
}

// ---- answers

ConnectorOutgoingCommand SetResult(const std::string& activity_id, int code, Json data) {
  // The codes used here are -1 and 0, matching Android's RESULT_OK and RESULT_CANCELED.
  internal::ActivitySetResult r;
  r.activity_id = activity_id;
  r.result_code = code;
  r.result_data = std::move(data);
  return internal::MakeCommand(r);
}

ConnectorOutgoingCommand Dialog(const std::string& activity_id, std::string title,
                                std::string message) {
  internal::ShowDialog d;
  d.activity_id = activity_id;
  d.title = std::move(title);
  d.message = std::move(message);
  d.cancelable = false;
  d.hide_activity_elements = true;
  d.primary_button = internal::DialogButton{kReturnToGame, "RETURN_TO_GAME"};
  return internal::MakeCommand(d);
}

ConnectorOutgoingCommand CertificationUnavailable(const std::string& activity_id) {
  return Dialog(activity_id, kRealNameTitle, "获取实名认证信息失败，请稍后重试");
}

ConnectorOutgoingCommand CertificationMissing(const std::string& activity_id) {
  return Dialog(activity_id, kRealNameTitle,
                "实名认证未完成，请在 Lumora PC 客户端中完成实名认证后重新进入游戏。");
}

Result<::apis::clientapi::account::IdcardCertifyDataResponse> CertifyData() {
  return client_api::Account().IdcardCertifyData(
      Context::Background(), ::apis::clientapi::account::IdcardCertifyDataRequest());
}

// A push with the connector session of the activity in its SDK metadata.
void Push(ws_pb::Command command, const google::protobuf::Message& record,
          const std::string& session_id, std::uint64_t app_id, const std::string& client_id) {
  lumsdk::lumsdk_session::InstallPushMetadata();
  lumsdk::lumsdk_session::Session s;
  s.SessionId = session_id;
  s.AppId = app_id;
  s.ClientId = client_id;
  Context ctx = lumsdk::lumsdk_session::ToContext(Context::Background(), std::move(s));
  if (Error err = ui_api::ws::Send(ctx, command, &record)) {
    FlowsLog().WithError(err).Errorw("connector: push failed", "command", static_cast<int>(command),
                                     "lumsdk_session_id", session_id);
  }
}

// Accepts the permissions as one string, passed on unchanged, or as an array joined with commas.
// Entries that are not strings or are empty are skipped: ["basic", "", 7, "friends"] gives
// "basic,friends". A missing key or another type gives an empty scope.
std::string ScopeOf(const Json& extras) {
  auto it = extras.find("com.lumora.sdk.request.permissions");
  if (it == extras.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::string out;
  for (const Json& e : *it) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) continue;
    if (!out.empty()) out += ',';
    out += e.get<std::string>();
  }
  return out;
}

// An empty track_info gives an empty id silently; text that is not a JSON object is logged first.
// Parsing runs with exceptions off, so bad game input yields a discarded value instead of a throw.
std::string TrackSessionId(const std::string& track_info) {
  if (track_info.empty()) return {};
  Json j = Json::parse(track_info, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    FlowsLog().Warnw("connector: unmarshal track_info failed", "track_info", track_info);
    return {};
  }
  auto it = j.find("session_id");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The DLC result keys of an activity result.
ConnectorOutgoingCommand DLCResult(const std::string& activity_id, int code,
                                   std::string purchase_data) {
  // The outcome travels in RESPONSE_CODE, while the activity result itself is -1 even for
  // failures: 0 comes with a product list, 2 with empty purchase data.
  Json data = {{"RESPONSE_CODE", code},
               {"INAPP_PURCHASE_DATA", std::move(purchase_data)},
               {"INAPP_DATA_SIGNATURE", ""},
               {"LUMORA_CONNECTOR_SERVER", buildinfo::Get().server}};
  return SetResult(activity_id, -1, std::move(data));
}

// Shared by HandleDLCQuery and FinishDLCOrder, so a finished order is answered with a product list
// in the same form as a query. Blocks on the server call, then sends exactly one answer.
void ProductQuery(Player& player, const std::string& activity_id, const std::string& package) {
  ::apis::clientapi::appproduct::ListByMeRequest req;
  req.set_identifier(package);
  auto got = client_api::AppProduct().ListByMe(Context::Background(), req);
  if (!got) {
    FlowsLog().WithError(got.error()).Warnw("connector: ListByMe failed", "package_name", package);
    player.SendCommand({DLCResult(activity_id, 2, "")});
    return;
  }
  Json list = Json::array();
  for (const auto& p : got->list()) {
    // is_bought is sent as false whatever the server lists for the product.
    list.push_back({{"id", p.id()},
                    {"type", p.type()},
                    {"title", p.title()},
                    {"price", p.price()},
                    {"price_currency_code", p.price_currency_code()},
                    {"description", p.description()},
                    {"is_bought", false}});
  }
  Json body = {{"list", std::move(list)}};
  // The list goes out as JSON text inside the answer. The replace handler turns invalid UTF-8 in a
  // title or description into U+FFFD, where the default would throw.
  player.SendCommand(
      {DLCResult(activity_id, 0, body.dump(-1, ' ', false, Json::error_handler_t::replace))});
}

}  // namespace

// ---- entry points of the dispatch

namespace internal {

// Either refuses, or stores a pending row and pushes the authorization request; in the second case
// the guest hears nothing until SendCommandFinishAuthorize runs with the same session id.
void HandleSignIn(OrvexPlayer& player, const ActivityStarted& activity) {
  const Json& extras = activity.intent.extras;
  auto text = [&](std::string_view key) {
    return ExtractMapString(extras, std::string("com.lumora.sdk.request.") + std::string(key));
  };
  const std::string scope = ScopeOf(extras);
  const std::string info = text("info");
  const std::string login_version = text("login_version");
  std::string response_type = text("response_type");
  if (response_type.empty()) response_type = "code";
  std::string redirect_uri = text("redirect_uri");
  if (redirect_uri.empty()) redirect_uri = "lumoauth://authorize";
  const std::string client_id = text("client_id");
  const std::string sdk_version = text("sdk_version");
  // For player 1 and activity act-2 this is "KVR/1:activity:act-2".
  const std::string session_id =
      FormatLumsdkSessionId(player.Index(), kSessionKindActivity, activity.activity_id);

  ::apis::clientapi::partner::CheckRequest check;
  check.set_client_id(client_id);
  check.set_platform("android");
  check.set_version(sdk_version);
  check.set_package_name(activity.intent.package_name);
  check.set_package_sign(activity.intent.package_sign);
  auto matched = client_api::Partner().Check(Context::Background(), check);
  // A failed call is refused just like a mismatch, so no sign-in starts without a positive match;
  // only the failed call is logged.
  if (!matched || !matched->matched()) {
    if (!matched) FlowsLog().WithError(matched.error()).Warn("connector: partner check failed");
    SendCommand(session_id,
                {SetResult(activity.activity_id, 0, {{kErrorKey, "signature not match"}})});
    return;
  }

  std::string challenge;
  std::string method;
  // With version 1 the game brings its own challenge and gets the code back. Otherwise the
  // exchanger makes the PKCE pair under the session id, and TokenByCode later gets the same id so
  // the verifier can be matched to the pushed challenge.
  if (login_version == "1") {
    challenge = text("code_challenge");
    method = text("code_challenge_method");
  } else {
    challenge = OAuth().GeneratePKCE(session_id);
    method = "S256";
  }
  if (challenge.empty()) challenge = core::randx::String(48);
  // Covers version 1 games that send a challenge without naming its method.
  if (method.empty()) method = "S256";
  // Stored before the push, because the interface may answer as soon as the push arrives and would
  // otherwise find no pending sign-in.
  LoginSessions().Set(session_id, LoginSession{login_version, client_id});

  ws_pb::Message_LUMSDK_AUTHORIZE msg;
  msg.set_game_type(ws_pb::ANDROID);
  msg.set_scope(scope);
  msg.set_response_type(response_type);
  msg.set_redirect_uri(redirect_uri);
  msg.set_code_challenge(challenge);
  msg.set_code_challenge_method(method);
  msg.set_state(text("state"));
  msg.set_info(info);
  msg.set_version(sdk_version);
  msg.set_client_id(client_id);
  msg.set_extra(text("extra"));
  msg.set_sdk_ua(info);
  // This field is the game's own tracking session from track_info; the connector session travels
  // in the push metadata instead.
  msg.set_session_id(TrackSessionId(text("track_info")));
  Push(ws_pb::LUMSDK_AUTHORIZE, msg, session_id, player.AppID(), client_id);
}

// Three outcomes: a server failure shows the retry dialog, a certified account is answered at
// once, and otherwise the guest gets a dialog while the interface is asked to certify. The last
// case is completed by FinishRealNameAuth.
void HandleRealName(OrvexPlayer& player, const ActivityStarted& activity) {
  auto data = CertifyData();
  if (!data) {
    FlowsLog().WithError(data.error()).Warn("connector: IdcardCertifyData failed");
    player.SendCommand({CertificationUnavailable(activity.activity_id)});
    return;
  }
  if (data->certified()) {
    player.SendCommand({SetResult(activity.activity_id, -1, {{"DATA", data->encrypted_data()}})});
    return;
  }
  player.SendCommand({CertificationMissing(activity.activity_id)});
  ws_pb::Message_LUMSDK_REAL_NAME_AUTH msg;
  msg.set_game_type(ws_pb::ANDROID);
  Push(ws_pb::LUMSDK_REAL_NAME_AUTH, msg,
       FormatLumsdkSessionId(player.Index(), kSessionKindActivity, activity.activity_id),
       player.AppID(), "");
}

// The service form of the same question. It shows no dialog and pushes nothing; an uncertified
// account gives a reply with neither result nor error set.
void HandleAntiAddictionCall(OrvexPlayer& player, const ServiceAidlCall& call) {
  ServiceAidlReply reply;
  reply.service_id = call.service_id;
  reply.call_id = call.call_id;
  reply.method = call.method;
  auto data = CertifyData();
  if (!data) {
    reply.error = "IdcardCertifyData failed: " + data.error().message();
  } else if (data->certified()) {
    reply.result = {{"DATA", data->encrypted_data()}};
  }
  player.SendCommand({MakeCommand(reply)});
}

void HandleDLCQuery(OrvexPlayer& player, const ActivityStarted& activity) {
  const std::string package = ExtractMapString(activity.intent.extras, "pkg");
  if (package.empty()) {
    player.SendCommand({DLCResult(activity.activity_id, 2, "")});
    return;
  }
  ProductQuery(player, activity.activity_id, package);
}

Result<std::shared_ptr<Player>> ConnectorPlayerByIndex(std::int64_t index) {
  return PlayerByIndex(index);
}

// Asks the interface to sell the item. An activity without a package ends silently, with no dialog
// and no push. Otherwise the guest sees a dialog until FinishDLCOrder answers with a product list.
void HandleDLCOrder(OrvexPlayer& player, const ActivityStarted& activity) {
  const std::string package = ExtractMapString(activity.intent.extras, "pkg");
  if (package.empty()) return;
  player.SendCommand({Dialog(activity.activity_id, "购买商品", "请在 Lumora PC 中完成购买")});
  ws_pb::Message_LUMSDK_DLC_ORDER msg;
  msg.set_game_type(ws_pb::ANDROID);
  msg.set_dlc_id(ExtractMapString(activity.intent.extras, "sku"));
  msg.set_package_name(package);
  Push(ws_pb::LUMSDK_DLC_ORDER, msg,
       FormatLumsdkSessionId(player.Index(), kSessionKindActivity, activity.activity_id),
       player.AppID(), "");
}

}  // namespace internal

// ---- the package-level send and the user interface's answers

void SendCommand(const std::string& lumsdk_session_id,
                 std::vector<ConnectorOutgoingCommand> commands) {
  if (commands.empty()) return;
  // Encoded up front because both failure logs show the commands, and only in masked form: they
  // can carry a sign-in token.
  const std::string text = EncodeConnectorCommands(commands);
  Result<LumsdkSessionId> id = ParseLumsdkSessionId(lumsdk_session_id);
  if (!id) {
    FlowsLog()
        .WithError(id.error())
        .Errorw("connector: invalid lumsdk_session_id", "lumsdk_session_id", lumsdk_session_id,
                "commands", MaskConnectorText(text));
    return;
  }
  Result<std::shared_ptr<Player>> player = PlayerByIndex(id->player_index);
  // The lookup can fail or yield a null pointer; both mean there is nobody to send to, and the
  // commands are dropped.
  if (!player || !*player) {
    FlowsLog().Infow("connector: get player by index failed", "player_index", id->player_index,
                     "commands", MaskConnectorText(text));
    return;
  }
  (*player)->SendCommand(std::move(commands));
}

// Ends a pending sign-in with one answer to the guest. Cancellation outranks an error, and an
// error outranks the callback URI, so cancelled with error "denied" reports just the cancellation.
void SendCommandFinishAuthorize(const std::string& lumsdk_session_id,
                                const std::string& callback_uri, const std::string& error,
                                bool cancelled) {
  Result<LumsdkSessionId> id = ParseLumsdkSessionId(lumsdk_session_id);
  if (!id) {
    FlowsLog()
        .WithError(id.error())
        .Errorw("connector: invalid lumsdk_session_id for FinishAuthorize", "lumsdk_session_id",
                lumsdk_session_id);
    return;
  }
  // Taken out of the table by the one answer that finds it.
  auto [login, found] = LoginSessions().Get(lumsdk_session_id);
  // Two answers may both read the row before either deletes it; the deletion decides, and the
  // loser is treated as not found.
  if (found && !LoginSessions().Del(lumsdk_session_id)) found = false;
  if (!found) {
    FlowsLog().Warnw("connector: login_session not found", "lumsdk_session_id", lumsdk_session_id);
    SendCommand(lumsdk_session_id,
                {SetResult(id->id, 0, {{kErrorKey, "login_session not found"}})});
    return;
  }
  Json data = {{"com.lumora.sdk.response.login_version", login.login_version}};
  // Stays 0 unless the version 1 branch or a successful exchange sets it to -1.
  int code = 0;
  if (cancelled) {
    data["com.lumora.sdk.response.cancel"] = true;
  } else if (!error.empty()) {
    data[kErrorKey] = error;
  } else if (!callback_uri.empty()) {
    auto parsed = boost::urls::parse_uri_reference(callback_uri);
    if (!parsed) {
      FlowsLog().Warnw("connector: parse callback_uri failed", "callback_uri", callback_uri,
                       "lumsdk_session_id", lumsdk_session_id);
      data[kErrorKey] = "invalid callback_uri";
    } else {
      std::string auth_code;
      std::string state;
      bool have_code = false;
      bool have_state = false;
      for (auto param : parsed->params()) {
        if (!have_code && param.key == "code") {
          auth_code = param.has_value ? std::string(param.value) : std::string();
          have_code = true;
        } else if (!have_state && param.key == "state") {
          state = param.has_value ? std::string(param.value) : std::string();
          have_state = true;
        }
      }
      data["com.lumora.sdk.response.state"] = state;
      data["com.lumora.sdk.response.server_uri"] = callback_uri;
      if (login.login_version == "1") {
        data["com.lumora.sdk.response.code"] = auth_code;
        code = -1;
      } else {
        // The client id comes from the stored row, and the session id selects the verifier made in
        // HandleSignIn.
        Result<accounts::oauth::Token> token = OAuth().TokenByCode(
            Context::Background(), login.client_id, auth_code, lumsdk_session_id);
        if (!token) {
          FlowsLog()
              .WithError(token.error())
              .Errorw("connector: TokenByCode failed", "lumsdk_session_id", lumsdk_session_id);
          // Replaces the whole object, so a failed exchange drops the state, URI and login version
          // and leaves just the error.
          data = {{kErrorKey, token.error().message()}};
        } else {
          data[std::string(kConnectorTokenKey)] = accounts::oauth::EncodeToken(*token);
          code = -1;
        }
      }
    }
  } else {
    FlowsLog().Warnw("connector: callback_uri is empty", "lumsdk_session_id", lumsdk_session_id);
    data[kErrorKey] = "callback_uri is empty";
  }
  SendCommand(lumsdk_session_id, {SetResult(id->id, code, std::move(data))});
}

// The interface passes no outcome, so the certification state is read again. The answers are those
// of HandleRealName but without a push: an account still uncertified sees the dialog again.
void FinishRealNameAuth(const std::string& lumsdk_session_id) {
  Result<LumsdkSessionId> id = ParseLumsdkSessionId(lumsdk_session_id);
  if (!id) {
    FlowsLog()
        .WithError(id.error())
        .Errorw("connector: invalid lumsdk_session_id for FinishRealNameAuth", "lumsdk_session_id",
                lumsdk_session_id);
    return;
  }
  Result<std::shared_ptr<Player>> player = PlayerByIndex(id->player_index);
  if (!player || !*player) {
    FlowsLog().Infow("connector: get player by index failed for FinishRealNameAuth", "player_index",
                     id->player_index);
    return;
  }
  auto data = CertifyData();
  if (!data) {
    FlowsLog()
        .WithError(data.error())
        .Errorw("connector: IdcardCertifyData failed in FinishRealNameAuth", "lumsdk_session_id",
                lumsdk_session_id, "activity_id", id->id);
    (*player)->SendCommand({CertificationUnavailable(id->id)});
  } else if (data->certified()) {
    (*player)->SendCommand({SetResult(id->id, -1, {{"DATA", data->encrypted_data()}})});
  } else {
    (*player)->SendCommand({CertificationMissing(id->id)});
  }
}

// Answers an order with the products of the package the interface names, which need not be the
// package in the order.
void FinishDLCOrder(const std::string& lumsdk_session_id, const std::string& package_name) {
  Result<LumsdkSessionId> id = ParseLumsdkSessionId(lumsdk_session_id);
  if (!id) {
    FlowsLog()
        .WithError(id.error())
        .Errorw("connector: invalid lumsdk_session_id for FinishDLCOrder", "lumsdk_session_id",
                lumsdk_session_id);
    return;
  }
  Result<std::shared_ptr<Player>> player = PlayerByIndex(id->player_index);
  if (!player || !*player) {
    FlowsLog().Infow("connector: get player by index failed", "player_index", id->player_index);
    return;
  }
  auto* orvex = dynamic_cast<OrvexPlayer*>(player->get());
  if (!orvex) {
    FlowsLog().Errorw("connector: unsupported player type for FinishDLCOrder", "player_index",
                      id->player_index);
    return;
  }
  ProductQuery(*orvex, id->id, package_name);
}

namespace testing {

// Installs one process-wide set. A second scope replaces the first, and the destructor clears the
// slot instead of restoring what was there, so scopes must not be nested.
ScopedConnectorDeps::ScopedConnectorDeps(ConnectorDeps deps) {
  std::lock_guard lock(deps_mu);
  deps_override = std::make_shared<const ConnectorDeps>(std::move(deps));
}

ScopedConnectorDeps::~ScopedConnectorDeps() {
  std::lock_guard lock(deps_mu);
  deps_override.reset();
}

std::size_t PendingSignIns() { return static_cast<std::size_t>(LoginSessions().Len()); }

}  // namespace testing

}  // namespace lumora::android::emulator
