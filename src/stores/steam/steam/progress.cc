// What the running Steam client shows of its downloads, read from its
// SharedJSContext page over DevTools.

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/textx/textx.h"
#include "platform/devtoolsnet/devtoolsnet.h"
#include "remote_config/page_scripts/page_scripts.h"
#include "stores/steam/steam/internal/steam_internal.h"

namespace lumora::stores::steam::internal {
namespace {

using namespace std::chrono_literals;
using core::textx::AsciiLower;
using core::textx::TrimSpace;

constexpr auto kReadLimit = 900ms;
constexpr auto kProgressTTL = 1s;
constexpr auto kHTTPTimeout = 2s;

struct ProgressCache {
  std::mutex mu;
  int port = 0;
  TimePoint expires{};
  DownloadMap downloads;
};
ProgressCache& Cache() {
  static auto* cache = new ProgressCache;
  return *cache;
}

const cdptracking::ProgressReporter& Reporter() {
  static auto* reporter = new cdptracking::ProgressReporter("steam");
  return *reporter;
}

std::mutex g_observer_mu;
std::function<void(const cdptracking::ProgressObservation&)> g_observer;  // guarded

Error Decoded(const nlohmann::json::exception& e) { return errors::New(e.what()); }

Error GetSteamCDPJSON(const Context& ctx, int port, std::string_view path, nlohmann::json* out) {
  auto res = platform::devtoolsnet::Get(ctx, port, path, kHTTPTimeout, kMaxCDPBody);
  if (!res) return res.error();
  if (res->status != 200) return errors::Newf("Steam CDP returned HTTP {}", res->status);
  try {
    *out = nlohmann::json::parse(res->body);
  } catch (const nlohmann::json::exception& e) {
    return Decoded(e);
  }
  return nullptr;
}

Result<std::vector<CDPTarget>> DecodeTargets(const nlohmann::json& doc) {
  std::vector<CDPTarget> targets;
  try {
    if (!doc.is_array()) return Fail(errors::New("target list is not an array"));
    for (const auto& t : doc) {
      CDPTarget target;
      auto text = [&](const char* key) {
        auto it = t.find(key);
        return it == t.end() || it->is_null() ? std::string() : it->get<std::string>();
      };
      target.ID = text("id");
      target.Title = text("title");
      target.Type = text("type");
      target.URL = text("url");
      target.WebSocketDebugger = text("webSocketDebuggerUrl");
      targets.push_back(std::move(target));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Decoded(e));
  }
  return targets;
}

bool DeadlineError(const Error& err) { return errors::Is(err, context::ErrDeadlineExceeded); }

}  // namespace

std::optional<CDPTarget> SteamSharedContextTarget(const std::vector<CDPTarget>& targets) {
  for (const CDPTarget& t : targets) {
    if (t.Type != "page" || t.WebSocketDebugger.empty()) continue;
    if (AsciiLower(TrimSpace(t.Title)) == "sharedjscontext") return t;
  }
  return std::nullopt;
}

cdptracking::ErrorInfo SteamProgressErrorInfo(const Error& err, std::string_view stage,
                                              std::string_view code) {
  cdptracking::ErrorInfo info;
  info.Source = "cdp";
  info.Stage = std::string(stage);
  info.Code = std::string(code);
  info.Retryable = true;
  info.Timeout = DeadlineError(err);
  if (stage == "render_script") {
    info.Retryable = false;
    return info;
  }
  const std::string text = AsciiLower(err ? err.message() : std::string());
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("not steam")) {
    info.Stage = "verify_endpoint";
    info.Code = "cdp_endpoint_mismatch";
  } else if (has("returned undefined")) {
    info.Stage = "execute_script";
    info.Code = "cdp_script_result_undefined";
  } else if (has("page evaluation failed")) {
    info.Stage = "execute_script";
    info.Code = "cdp_script_exception";
  } else if (has("websocket") || has("handshake")) {
    info.Stage = "connect_websocket";
    info.Code = "cdp_websocket_connect_failed";
  }
  return info;
}

Result<std::string> EvaluateSteamCDP(const Context& ctx, const std::string& ws_url,
                                     const std::string& script) {
  ASSIGN_OR_RETURN(std::unique_ptr<platform::devtoolsnet::WebSocket> ws,
                   platform::devtoolsnet::Dial(ctx, ws_url, kReadLimit, kMaxCDPBody));
  struct Closer {
    platform::devtoolsnet::WebSocket* ws;
    ~Closer() { ws->Close(); }
  } closer{ws.get()};
  const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kReadLimit);
  const nlohmann::json request = {
      {"id", 1},
      {"method", "Runtime.evaluate"},
      {"params", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}}}};
  RETURN_IF_ERROR(ws->WriteText(ctx, request.dump(), deadline));
  nlohmann::json reply;
  while (true) {
    ASSIGN_OR_RETURN(std::string text, ws->ReadText(ctx, deadline));
    try {
      nlohmann::json msg = nlohmann::json::parse(text);
      if (!msg.is_object()) return Fail(errors::New("Steam CDP message is not an object"));
      auto id = msg.find("id");
      if (id == msg.end() || !id->is_number_integer() || id->get<std::int64_t>() != 1) continue;
      reply = std::move(msg);
      break;
    } catch (const nlohmann::json::exception& e) {
      return Fail(Decoded(e));
    }
  }
  try {
    if (auto e = reply.find("error"); e != reply.end() && !e->is_null()) {
      std::string message;
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
      return Fail(errors::Newf("Steam CDP evaluation failed: {}", message));
    }
    const nlohmann::json result = reply.value("result", nlohmann::json::object());
    if (!result.is_object()) return Fail(errors::New("Steam CDP evaluation result is not an object"));
    if (auto ex = result.find("exceptionDetails"); ex != result.end() && !ex->is_null()) {
      return Fail(errors::Newf("Steam CDP page evaluation failed: {}", ex->dump()));
    }
    const nlohmann::json inner = result.value("result", nlohmann::json::object());
    if (inner.is_object() && inner.value("type", std::string()) == "undefined") {
      return Fail(errors::New("Steam CDP page evaluation returned undefined"));
    }
    nlohmann::json value;
    if (inner.is_object()) {
      if (auto v = inner.find("value"); v != inner.end()) value = *v;
    }
    if (!value.is_string()) {
      return Fail(errors::Wrap(
          errors::Newf("cannot decode {} into a text", value.is_null() ? "null" : value.type_name()),
          "decode Steam CDP evaluation result"));
    }
    return value.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Decoded(e));
  }
}

Result<std::vector<cdpgamestate::Game>> ReadSteamCDPDownloadsWithTracking(const Context& ctx,
                                                                            int port,
                                                                            ReadTracking* tracking) {
  auto fail = [&](Error err, std::string_view stage, std::string_view code) {
    tracking->info = SteamProgressErrorInfo(err, stage, code);
    return Fail(std::move(err));
  };
  if (Error err = VerifySteamCDP(ctx, port); err) {
    return fail(err, "verify_endpoint", "cdp_endpoint_unreachable");
  }
  nlohmann::json doc;
  if (Error err = GetSteamCDPJSON(ctx, port, "/json/list", &doc); err) {
    return fail(err, "list_targets", "cdp_target_list_failed");
  }
  auto targets = DecodeTargets(doc);
  if (!targets) return fail(targets.error(), "list_targets", "cdp_target_list_failed");
  const std::optional<CDPTarget> target = SteamSharedContextTarget(*targets);
  if (!target) {
    return fail(errors::New("Steam CDP has no SharedJSContext target"), "select_target",
                "cdp_target_not_found");
  }
  remote_config::page_scripts::RenderedScript rendered =
      remote_config::page_scripts::Steam_CDPDownloadOverviewScript();
  tracking->script_source = rendered.tracking.source;
  tracking->script_sha256 = rendered.tracking.sha256;
  tracking->fallback_used = rendered.tracking.fallback_used;
  tracking->fallback_error = rendered.tracking.error;
  auto answer = EvaluateSteamCDP(ctx, target->WebSocketDebugger, rendered.script);
  if (!answer) {
    if (rendered.script.empty()) return fail(answer.error(), "render_script", "cdp_script_empty");
    return fail(answer.error(), "execute_script", "cdp_script_execution_failed");
  }
  auto snapshot = cdpgamestate::Decode(*answer);
  if (!snapshot) {
    return fail(errors::Wrap(snapshot.error(), "decode Steam CDP snapshot"), "validate_result",
                "cdp_script_result_decode_failed");
  }
  tracking->supported = snapshot->Supported;
  if (!snapshot->Supported) return std::vector<cdpgamestate::Game>{};
  return std::move(snapshot->Games);
}

DownloadMap CurrentSteamCDPDownloads(int port) {
  ProgressCache& c = Cache();
  std::lock_guard lock(c.mu);
  const TimePoint now = std::chrono::steady_clock::now();
  if (c.port == port && now < c.expires) return c.downloads;

  ReadTracking tracking;
  const TimePoint started = std::chrono::steady_clock::now();
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), kReadLimit);
  auto games = ReadSteamCDPDownloadsWithTracking(ctx, port, &tracking);
  cancel();
  const auto duration = std::chrono::steady_clock::now() - started;

  DownloadMap downloads;
  if (games) {
    for (cdpgamestate::Game& g : *games) {
      if (g.Platform != "steam" || g.ID.AppID.empty() || g.ID.AppID == "0") continue;
      std::string id = g.ID.AppID;
      downloads.insert_or_assign(std::move(id), std::move(g));
    }
  }
  cdptracking::ProgressObservation obs;
  obs.State = !games ? "failed" : (tracking.supported ? "available" : "unsupported");
  obs.ScriptPurpose = "steam_download_overview";
  obs.ScriptSource = tracking.script_source;
  obs.ScriptSHA256 = tracking.script_sha256;
  obs.TargetType = "steam_shared_js_context";
  obs.ActiveDownloadCount = static_cast<std::int64_t>(downloads.size());
  obs.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
  if (!games) {
    obs.Err = games.error();
    obs.Info = tracking.info;
  } else if (!tracking.supported) {
    obs.Info.Source = "cdp";
    obs.Info.Stage = "validate_result";
    obs.Info.Code = "cdp_snapshot_unsupported";
  }
  obs.FallbackUsed = tracking.fallback_used;
  obs.FallbackError = tracking.fallback_error;
  Reporter().Observe(obs);
  {
    std::lock_guard olock(g_observer_mu);
    if (g_observer) g_observer(obs);
  }
  c.port = port;
  c.expires = std::chrono::steady_clock::now() + kProgressTTL;
  c.downloads = downloads;
  return downloads;
}

void ResetProgressCache() {
  ProgressCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.port = 0;
  c.expires = TimePoint{};
  c.downloads.clear();
}

void SetProgressObserverForTesting(
    std::function<void(const cdptracking::ProgressObservation&)> fn) {
  std::lock_guard lock(g_observer_mu);
  g_observer = std::move(fn);
}

}  // namespace lumora::stores::steam::internal
