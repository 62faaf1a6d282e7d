// What the running Steam client shows of its downloads, read from its
// SharedJSContext page over DevTools.

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"
#include "platform/devtoolsnet/devtoolsnet.h"
#include "remote_config/page_scripts/page_scripts.h"
#include "stores/steam/steam/internal/steam_internal.h"

namespace lumora::stores::steam::internal {
namespace {

using namespace std::chrono_literals;

// Limit for a whole cached read: endpoint check, target list and evaluation share one context of
// this length. It also limits the dial, and is the evaluation's deadline when the context has
// none.
constexpr auto kReadLimit = 900ms;
// Counted from the end of a read, so a read that took 800 ms is still kept for a full second.
// Failed reads are kept just as long.
constexpr auto kProgressTTL = 1s;

// Built on the first call and never deleted, so a caller running while the process exits still
// finds a live cache and mutex.
cdpclient::PortCache<DownloadMap>& ProgressCacheSlot() {
  static auto* cache = new cdpclient::PortCache<DownloadMap>;
  return *cache;
}

cdpclient::ProgressSink& Sink() {
  static auto* sink = new cdpclient::ProgressSink("steam");
  return *sink;
}

// Turns a JSON library exception into an error value, so callers only have to look at the Result.
Error Decoded(const nlohmann::json::exception& e) { return errors::New(e.what()); }

// The id of one DevTools reply decoded as the record it is: a signed 64-bit
// "id" (absent or null reads 0) and an "error" that is absent, null or a
// record whose "message" is absent, null or a text. Anything else is a
// decoding error.
Result<std::int64_t> MessageID(const nlohmann::json& msg) {
  // A bare null counts as id 0, which the wait for id 1 passes over like an event.
  if (msg.is_null()) return std::int64_t{0};
  if (!msg.is_object()) return Fail(errors::New("decode Steam CDP message: not an object"));
  std::int64_t id = 0;
  if (auto it = msg.find("id"); it != msg.end() && !it->is_null()) {
    // is_number_integer also holds for unsigned values, so the upper bound needs its own check:
    // 18446744073709551615 would otherwise convert to -1 instead of being refused.
    const bool fits = it->is_number_integer() &&
                      (!it->is_number_unsigned() ||
                       it->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
      return Fail(
          errors::Newf("decode Steam CDP message: id {} is not a 64-bit integer", it->dump()));
    }
    id = it->get<std::int64_t>();
  }
  // Checked whatever the id is, so a malformed error in a reply to another request also ends the
  // read. After this check, an error that is present and not null is known to be an object.
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    if (!e->is_object())
      return Fail(errors::New("decode Steam CDP message: error is not an object"));
    if (auto m = e->find("message"); m != e->end() && !m->is_null() && !m->is_string()) {
      return Fail(errors::New("decode Steam CDP message: error message is not a text"));
    }
  }
  return id;
}

}  // namespace

// Returns the first match in list order. Titles are compared trimmed and in lower case, so "
// sharedjscontext " matches; a page without a socket address is passed over because there is
// nothing to dial.
std::optional<CDPTarget> SteamSharedContextTarget(const std::vector<CDPTarget>& targets) {
  for (const CDPTarget& t : targets) {
    if (t.Type != "page" || t.WebSocketDebugger.empty()) continue;
    if (AsciiLower(TrimSpace(t.Title)) == "sharedjscontext") return t;
  }
  return std::nullopt;
}

cdptracking::ErrorInfo SteamProgressErrorInfo(const Error& err, std::string_view stage,
                                              std::string_view code) {
  return cdpclient::ProgressErrorInfo(err, stage, code, "not steam", true);
}

// Opens a socket for one request and closes it again on every return. The script has to produce a
// text; a number, object or missing value is an error, even when the evaluation itself succeeded.
Result<std::string> EvaluateSteamCDP(const Context& ctx, const std::string& ws_url,
                                     const std::string& script) {
  ASSIGN_OR_RETURN(std::unique_ptr<platform::devtoolsnet::WebSocket> ws,
                   platform::devtoolsnet::Dial(ctx, ws_url, kReadLimit, kMaxCDPBody));
  // Declared after ws and therefore run before ws is destroyed, which keeps the raw pointer valid
  // during Close.
  core::scopex::ScopeExit closer{[w = ws.get()] { (void)w->Close(); }};
  // One fixed point in time for the write and all reads. Skipped messages do not extend it, so a
  // page that keeps sending events cannot hold the loop open.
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
      ASSIGN_OR_RETURN(const std::int64_t id, MessageID(msg));
      // Events carry no id and read as 0; they and replies to other ids are dropped until ours
      // arrives or a read fails.
      if (id != 1) continue;
      reply = std::move(msg);
      break;
    } catch (const nlohmann::json::exception& e) {
      return Fail(Decoded(e));
    }
  }
  try {
    // The order of the checks matters: a protocol error comes without a result, and a script that
    // threw may still come with one. Testing the value first would hide both behind a decoding
    // error.
    if (auto e = reply.find("error"); e != reply.end() && !e->is_null()) {
      std::string message;
      if (auto m = e->find("message"); m != e->end() && m->is_string())
        message = m->get<std::string>();
      return Fail(errors::Newf("Steam CDP evaluation failed: {}", message));
    }
    const nlohmann::json result = reply.value("result", nlohmann::json::object());
    if (!result.is_object())
      return Fail(errors::New("Steam CDP evaluation result is not an object"));
    if (auto ex = result.find("exceptionDetails"); ex != result.end() && !ex->is_null()) {
      return Fail(errors::Newf("Steam CDP page evaluation failed: {}", ex->dump()));
    }
    const nlohmann::json inner = result.value("result", nlohmann::json::object());
    // value() throws when "type" is present but not a text; the handler below turns that into an
    // error as well.
    if (inner.is_object() && inner.value("type", std::string()) == "undefined") {
      return Fail(errors::New("Steam CDP page evaluation returned undefined"));
    }
    nlohmann::json value;
    if (inner.is_object()) {
      if (auto v = inner.find("value"); v != inner.end()) value = *v;
    }
    // A missing "value" leaves the null from above, so it is reported as "cannot decode null into
    // a text".
    if (!value.is_string()) {
      return Fail(errors::Wrap(errors::Newf("cannot decode {} into a text",
                                            value.is_null() ? "null" : value.type_name()),
                               "decode Steam CDP evaluation result"));
    }
    return value.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Decoded(e));
  }
}

// Runs the steps in order and stops at the first failure, leaving its stage and code in
// tracking->info. tracking must not be null; it is filled along the way, so after an error it
// still holds what was learned before.
Result<std::vector<cdpgamestate::Game>> ReadSteamCDPDownloadsWithTracking(const Context& ctx,
                                                                          int port,
                                                                          ReadTracking* tracking) {
  // The info is built from err before err is moved into the result.
  auto fail = [&](Error err, std::string_view stage, std::string_view code) {
    tracking->info = SteamProgressErrorInfo(err, stage, code);
    return Fail(std::move(err));
  };
  // An Error that tests true is a failure. Checking first means a port held by another program is
  // not asked for its targets.
  if (Error err = VerifySteamCDP(ctx, port); err) {
    return fail(err, "verify_endpoint", "cdp_endpoint_unreachable");
  }
  auto body = cdpclient::GetBody(ctx, port, "/json/list", kSteamEndpoint);
  if (!body) return fail(body.error(), "list_targets", "cdp_target_list_failed");
  auto targets = cdpclient::DecodeTargets(*body, "target list is not an array");
  if (!targets) return fail(targets.error(), "list_targets", "cdp_target_list_failed");
  const std::optional<CDPTarget> target = SteamSharedContextTarget(*targets);
  if (!target) {
    return fail(errors::New("Steam CDP has no SharedJSContext target"), "select_target",
                "cdp_target_not_found");
  }
  remote_config::page_scripts::RenderedScript rendered =
      remote_config::page_scripts::Steam_CDPDownloadOverviewScript();
  // Copied before the evaluation so that a failed run is still reported with the script it used.
  tracking->script_source = rendered.tracking.source;
  tracking->script_sha256 = rendered.tracking.sha256;
  tracking->fallback_used = rendered.tracking.fallback_used;
  tracking->fallback_error = rendered.tracking.error;
  auto answer = EvaluateSteamCDP(ctx, target->WebSocketDebugger, rendered.script);
  if (!answer) {
    // An empty script is sent all the same; only when that evaluation fails is the failure put
    // down to rendering instead of execution.
    if (rendered.script.empty()) return fail(answer.error(), "render_script", "cdp_script_empty");
    return fail(answer.error(), "execute_script", "cdp_script_execution_failed");
  }
  auto snapshot = cdpgamestate::Decode(*answer);
  if (!snapshot) {
    return fail(errors::Wrap(snapshot.error(), "decode Steam CDP snapshot"), "validate_result",
                "cdp_script_result_decode_failed");
  }
  tracking->supported = snapshot->Supported;
  // An unsupported page is a success with no games. Only tracking->supported tells it apart from a
  // client with nothing to download.
  if (!snapshot->Supported) return std::vector<cdpgamestate::Game>{};
  return std::move(snapshot->Games);
}

// Holds the lock for the whole read, so callers arriving together wait for one read and share its
// answer instead of each opening a socket. A failure gives an empty map; the reason goes only to
// the sink.
DownloadMap CurrentSteamCDPDownloads(int port) {
  cdpclient::PortCache<DownloadMap>& c = ProgressCacheSlot();
  std::lock_guard lock(c.mu);
  const TimePoint now = std::chrono::steady_clock::now();
  if (c.FreshLocked(port, now)) return c.value;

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
      // The key is copied out first because g, which owns it, is moved in the same call. If an id
      // comes twice, the later record wins.
      std::string id = g.ID.AppID;
      downloads.insert_or_assign(std::move(id), std::move(g));
    }
  }
  cdptracking::ProgressObservation obs =
      cdpclient::Observation("steam_download_overview", "steam_shared_js_context", tracking,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
  // tracking.supported has meaning only when the read succeeded, so failure is tested first.
  obs.State = !games ? "failed" : (tracking.supported ? "available" : "unsupported");
  // Counts what the filter kept: four records, of which one is from another platform and one has
  // id "0", give 2.
  obs.ActiveDownloadCount = static_cast<std::int64_t>(downloads.size());
  if (!games) {
    obs.Err = games.error();
    obs.Info = tracking.info;
  } else if (!tracking.supported) {
    obs.Info = cdpclient::UnsupportedInfo();
  }
  // Reached only after a real read; answers from the cache return earlier and add no observation.
  // The cache lock is still held here.
  Sink().Observe(obs);
  // Takes a new clock reading, since now was taken before the read and would shorten the time
  // kept.
  c.KeepLocked(port, std::chrono::steady_clock::now() + kProgressTTL, downloads);
  return downloads;
}

// Takes the same lock as a read, so it waits for one in progress and then drops what that read
// stored.
void ResetProgressCache() {
  cdpclient::PortCache<DownloadMap>& c = ProgressCacheSlot();
  std::lock_guard lock(c.mu);
  c.ResetLocked();
}

void SetProgressObserverForTesting(
    std::function<void(const cdptracking::ProgressObservation&)> fn) {
  Sink().SetObserverForTesting(std::move(fn));
}

}  // namespace lumora::stores::steam::internal
