// The console's emulator routes (engine start, instance actions, instance
// views, a simulated guest call) and two fixed answers of this platform
// (process groups, install disk).
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/debugconsole/web.h"
#include "core/ipc/ipc.h"
#include "core/textx/textx.h"

namespace lumora::console {
namespace {

// Serves HTTP requests that drive an emulator engine which the application hands in through
// SetEmulatorEngine. Handlers check the method and the input, take their own reference to the
// engine with Engine(), and answer 503 while none is set. JSON bodies pass through ObjectBody and
// then Member, which keep an absent member (default) apart from one of the wrong kind (400).
// Failures that the engine reports become a 500 with the engine's text. The engine pointer is
// shared between requests; g_engine_mu guards it for the copy or the swap, not during engine
// calls.
std::mutex g_engine_mu;
// Allocated once and not deleted, so the slot stays usable for code that still runs while static
// objects are destroyed at exit.
std::shared_ptr<EmulatorEngine>& EngineSlot() {  // guarded by g_engine_mu
  static auto* slot = new std::shared_ptr<EmulatorEngine>;
  return *slot;
}

}  // namespace

// A null engine is accepted and takes the routes back to the 503 answer. A request already running
// keeps the engine it fetched; the swap affects later Engine() calls.
void SetEmulatorEngine(std::shared_ptr<EmulatorEngine> engine) {
  std::lock_guard<std::mutex> lock(g_engine_mu);
  EngineSlot() = std::move(engine);
}

// A state outside 0 to 3 keeps its number in the text: 7 gives "unknown(7)".
std::string EmulatorStateName(int state) {
  switch (state) {
    case 0: return "not_running";
    case 1: return "starting";
    case 2: return "running";
    case 3: return "exiting";
    default: return "unknown(" + std::to_string(state) + ")";
  }
}

namespace internal {
namespace {

namespace dc = debugconsole;
using ojson = nlohmann::ordered_json;

hs::Response OK() { return hs::Response{200, JSONHeaders(), "{\"ok\":true}\n"}; }
// Returns a copy of the shared pointer, so the lock is released before the engine does any work,
// and the engine outlives the request even when SetEmulatorEngine replaces it meanwhile. Handlers
// call this once and keep the result, since two calls could give two different engines.
std::shared_ptr<EmulatorEngine> Engine() {
  std::lock_guard<std::mutex> lock(g_engine_mu);
  return EngineSlot();
}

hs::Response NoEngine() { return JSONError(503, 1, "emulator engine unavailable"); }

// The body's first JSON value as an object (null: an empty one); none when
// the body does not begin with one.
std::optional<nlohmann::json> ObjectBody(const hs::Request& req) {
  if (req.body_too_large) return std::nullopt;
  std::optional<nlohmann::json> j = FirstJSONValue(req.body);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  if (j->is_null()) return nlohmann::json::object();
  return j;
}

// A member of the expected kind, or the default when absent or null; none
// when it has another kind.
template <typename T>
std::optional<T> Member(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      // The parser stores an integer without a minus sign as unsigned, so 5 passes here while -5
      // and 5.0 do not. The signed case below lets -5 through, and its callers check the range
      // themselves.
      if (!it->is_number_unsigned()) return std::nullopt;
    } else {
      if (!it->is_number_integer()) return std::nullopt;
    }
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The emulator index of a game as the user-interface API's game record
// gives it: an answer that decodes without the member (an error envelope,
// a record without an Android part) reads as 0. None when the call fails or
// its body does not decode (not JSON, or a member of another type).
std::optional<std::int64_t> IndexOfGame(const Context& ctx, std::uint64_t app_id) {
  dc::FetchRequest f;
  f.url = "http://ipc/gamemgr/get?app_id=" + std::to_string(app_id);
  f.unix_socket = core::ipc::SocketPath(kUISocketName);
  f.headers = {"Content-Type: application/json", "User-Agent: Lumora-PC-Console"};
  f.timeout = std::chrono::milliseconds(0);  // bounded by the request's context
  f.max_body = 4u << 20;
  Result<dc::FetchResponse> resp = dc::Fetch(ctx, f);
  if (!resp) return std::nullopt;
  // With exceptions turned off, a malformed body yields a discarded value instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  const nlohmann::json* at = &j;
  // Walks one level down per key. With {"data":{"game":{}}} the step to "android_game" finds
  // nothing and gives 0; with {"data":"x"} the step to "game" meets a text and gives none.
  for (const char* key : {"data", "game", "android_game", "emulator_index"}) {
    if (at->is_null()) return 0;
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return 0;
    at = &*it;
  }
  if (at->is_null()) return 0;
  if (!at->is_number_integer()) return std::nullopt;
  // Values above 9223372036854775807 are held as unsigned and would wrap to a negative index in
  // the conversion below.
  if (at->is_number_unsigned() &&
      at->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return at->get<std::int64_t>();
}

hs::Response EmulatorInit(const hs::Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  auto engine = Engine();
  if (!engine) return NoEngine();
  if (Error err = engine->InitEngine(req.ctx)) return JSONError(500, 1, err.message());
  return OK();
}

hs::Response EmulatorOp(const hs::Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  std::optional<nlohmann::json> body = ObjectBody(req);
  if (!body) return JSONError(400, 1, "invalid json body");
  const auto action = Member<std::string>(*body, "action", "");
  const auto index_in = Member<std::int64_t>(*body, "index", 0);
  const auto name = Member<std::string>(*body, "name", "");
  const auto app_id = Member<std::uint64_t>(*body, "app_id", 0);
  const auto apk_path = Member<std::string>(*body, "apk_path", "");
  const auto package_name = Member<std::string>(*body, "package_name", "");
  // The members are decoded together before the action is looked at, so one of the wrong kind
  // refuses the request even when the action does not use it, for example a numeric "apk_path"
  // sent with "show".
  if (!action || !index_in || !name || !app_id || !apk_path || !package_name) {
    return JSONError(400, 1, "invalid json body");
  }
  auto engine = Engine();
  if (!engine) return NoEngine();
  const std::string act = Lower(core::textx::TrimmedSpace(*action));
  // Creation comes before the index check because a new instance has no index yet; the engine's
  // result supplies it and the answer returns it.
  if (act == "create") {
    std::string n = core::textx::TrimmedSpace(*name);
    if (n.empty()) n = "player";
    Result<int> created = engine->CreatePlayer(req.ctx, n);
    if (!created) return JSONError(500, 1, created.error().message());
    ojson out;
    out["ok"] = true;
    out["index"] = *created;
    return JSONAnswer(200, out.dump(), JSONHeaders());
  }
  std::int64_t index = *index_in;
  // The game look-up is used just for a negative index. An absent "index" has already become 0, so
  // a client that wants the instance found through its game must send, say, -1 along with
  // "app_id".
  if (index < 0 && *app_id != 0) {
    // A record that names no instance gives instance 0; a negative one
    // leaves the index missing.
    if (std::optional<std::int64_t> found = IndexOfGame(req.ctx, *app_id); found && *found >= 0) {
      index = *found;
    }
  }
  // The engine takes an int, so 2147483648 is refused here rather than cut down by the cast. An
  // index that is still negative after the look-up ends here too. This precedes the test for
  // unknown actions, so such an action with index -1 is answered with "missing index".
  if (index < 0 || index > std::numeric_limits<int>::max()) {
    return JSONError(400, 1, "missing index");
  }
  const int i = static_cast<int>(index);
  // Nothing is read back from ShowPlayer here or from StopGame below, so both actions answer ok
  // once the call returns, whatever its effect.
  if (act == "show" || act == "show_player") {
    engine->ShowPlayer(i);
    return OK();
  }
  if (act == "launch" || act == "launch_player") {
    if (Error err = engine->StartPlayer(req.ctx, i)) return JSONError(500, 1, err.message());
    return OK();
  }
  if (act == "shutdown" || act == "shutdown_player") {
    engine->StopGame(i);
    return OK();
  }
  if (act == "launch_app") {
    // An empty package name is passed on to the engine, whereas install_app refuses an empty path
    // itself.
    if (Error err = engine->PlayGame(req.ctx, i, core::textx::TrimmedSpace(*package_name))) {
      return JSONError(500, 1, err.message());
    }
    return OK();
  }
  if (act == "install_app") {
    const std::string path = core::textx::TrimmedSpace(*apk_path);
    if (path.empty()) return JSONError(400, 1, "missing apk_path");
    if (Error err = engine->InstallGame(req.ctx, i, path)) return JSONError(500, 1, err.message());
    return OK();
  }
  return JSONError(400, 1, "invalid action");
}

hs::Response EmulatorPlayers(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  auto engine = Engine();
  if (!engine) return NoEngine();
  ojson players = ojson::array();
  for (int index : engine->PlayerIndexes()) {
    ojson v;
    v["index"] = index;
    Result<EmulatorEngine::Player> p = engine->GetPlayerByIndex(index);
    // A failed look-up does not fail the list. The entry keeps its index with an empty status and
    // code 0; since 0 is also the code of "not_running", the empty text is what tells the two
    // apart.
    v["status"] = p ? EmulatorStateName(p->state) : std::string();
    v["status_code"] = p ? p->state : 0;
    players.push_back(std::move(v));
  }
  ojson out;
  out["players"] = std::move(players);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

hs::Response EmulatorPlayer(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  const std::string text =
      core::textx::TrimmedSpace(dc::QueryValue(dc::ParseQuery(req.query), "index"));
  if (text.empty()) return JSONError(400, 1, "missing index");
  int index = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  // The whole text must be one number that fits an int. "12abc" stops early and leaves `ptr` short
  // of the end, "99999999999" sets `ec`, "+5" is not accepted by from_chars, and "-1" parses but
  // fails the sign test.
  if (ec != std::errc() || ptr != text.data() + text.size() || index < 0) {
    return JSONError(400, 1, "invalid index");
  }
  auto engine = Engine();
  if (!engine) return NoEngine();
  Result<EmulatorEngine::Player> p = engine->GetPlayerByIndex(index);
  if (!p) return JSONError(500, 1, p.error().message());
  ojson v;
  v["index"] = index;
  v["status"] = EmulatorStateName(p->state);
  v["status_code"] = p->state;
  ojson apps = ojson::array();
  for (const EmulatorEngine::App& a : p->installed_apps) {
    ojson app;
    app["package_name"] = a.package_name;
    // Details without a value are left out rather than sent empty, and so is the app list as a
    // whole when it has no entries. Clients must treat these members as optional.
    if (!a.version_name.empty()) app["version_name"] = a.version_name;
    if (a.version_code != 0) app["version_code"] = a.version_code;
    apps.push_back(std::move(app));
  }
  if (!apps.empty()) v["installed_apps"] = std::move(apps);
  ojson out;
  out["player"] = std::move(v);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

hs::Response MockCallHost(const hs::Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  std::optional<nlohmann::json> body = ObjectBody(req);
  if (!body) return JSONError(400, 1, "invalid json body");
  const auto index = Member<std::int64_t>(*body, "index", 0);
  const auto func = Member<std::string>(*body, "func_name", "");
  const auto params = Member<std::string>(*body, "func_params", "");
  if (!index || !func || !params) return JSONError(400, 1, "invalid json body");
  // An absent index has become 0 and passes, so this message in fact answers a negative index or
  // one too large for the int cast below.
  if (*index < 0 || *index > std::numeric_limits<int>::max()) {
    return JSONError(400, 1, "missing index");
  }
  auto engine = Engine();
  if (!engine) return NoEngine();
  // The function name is trimmed and falls back to "send"; the parameters go to the engine exactly
  // as received.
  std::string name = core::textx::TrimmedSpace(*func);
  if (name.empty()) name = "send";
  Result<std::string> result = engine->MockOnAppCallHost(req.ctx, static_cast<int>(*index),
                                                         "connector.lumora", name, *params);
  if (!result) return JSONError(500, 1, result.error().message());
  ojson out;
  out["ok"] = true;
  out["result"] = *result;
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

}  // namespace

void RegisterEmulatorRoutes(Router& router) {
  router.Handle("/api/emulator-init", EmulatorInit);
  router.Handle("/api/emulator-op", EmulatorOp);
  router.Handle("/api/emulator-players", EmulatorPlayers);
  router.Handle("/api/emulator-player", EmulatorPlayer);
  router.Handle("/api/emulator-mock-call-host", MockCallHost);
  router.Handle("/api/process-group-info", [](const hs::Request& req) -> hs::Response {
    if (req.method != "POST") return MethodNotAllowed();
    std::optional<nlohmann::json> body = ObjectBody(req);
    // Tests whether the member decoded, not its value: an absent "app_id" or 0 passes, while a
    // text or a negative number is refused. The id has no influence on the answer.
    if (!body || !Member<std::uint64_t>(*body, "app_id", 0)) {
      return JSONError(400, 1, "invalid json body");
    }
    return hs::Response{200, JSONHeaders(), "{\"runtime\":null}\n"};
  });
  router.Handle("/api/default-install-disk", [](const hs::Request& req) -> hs::Response {
    if (req.method != "GET") return MethodNotAllowed();
    return hs::Response{200, JSONHeaders(), "{\"disk\":\"\"}\n"};
  });
}

}  // namespace internal
}  // namespace lumora::console
