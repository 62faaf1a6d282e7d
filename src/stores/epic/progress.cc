// What the launcher's store page shows of its downloads, merged into the
// listings; and the opening of its download manager.

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"
#include "remote_config/page_scripts/page_scripts.h"
#include "stores/epic/internal/epic_internal.h"

namespace lumora::stores::epic::internal {
namespace {

using namespace std::chrono_literals;
using core::textx::AsciiLower;
using core::textx::TrimSpace;

// One budget for the whole probe: endpoint check, listing, connect and script. The probe runs with
// the cache's mutex held, so this also limits how long it can keep other callers waiting.
constexpr auto kProbeBound = 900ms;
// Counted from the end of a probe. Failed probes are kept for this long too, so a dead endpoint is
// not asked again on every call.
constexpr auto kProgressTTL = 1s;
constexpr auto kLoginGrace = 2s;
constexpr auto kOpenDownloadsBound = 15s;
constexpr std::size_t kWatcherWriteBuffer = 8192;

// The last probe's states with the error handed out, and since when a port
// shows only the sign-in page.
struct ProgressState {
  // Keyed by NormalizeAppRef, so a lookup has to normalise its reference the same way.
  std::map<std::string, cdpgamestate::Game> states;
  // Null during the sign-in grace even though the probe failed.
  Error err;
};
// The sign-in fields sit outside the cached value because they have to outlast it: the value
// expires after one second, while the grace spans two.
struct ProgressCache : cdpclient::PortCache<ProgressState> {
  // Zero means that no sign-in spell is running.
  int login_port = 0;       // guarded by mu
  TimePoint login_since{};  // guarded by mu
};
// Allocated once and not deleted, so the cache stays usable while other statics are destroyed at
// exit.
ProgressCache& ProgressCacheSlot() {
  static auto* cache = new ProgressCache;
  return *cache;
}

cdpclient::ProgressSink& Sink() {
  static auto* sink = new cdpclient::ProgressSink("epic");
  return *sink;
}

// Taken while the cache's mutex is already held, in that order. Both hooks run under this lock, so
// a hook that calls one of the setters below would deadlock.
std::mutex g_progress_hooks_mu;
std::function<ScriptFacts()> g_script;  // guarded
std::function<TimePoint()> g_now;       // guarded

TimePoint ProgressNow() {
  std::lock_guard lock(g_progress_hooks_mu);
  return g_now ? g_now() : std::chrono::steady_clock::now();
}

// The inner block releases the hook lock before the built-in script is rendered.
ScriptFacts ProgressScript() {
  {
    std::lock_guard lock(g_progress_hooks_mu);
    if (g_script) return g_script();
  }
  remote_config::page_scripts::RenderedScript r =
      remote_config::page_scripts::Epic_CDPProgressScript();
  return {r.script, r.tracking.source, r.tracking.sha256, r.tracking.fallback_used,
          r.tracking.error};
}

bool IsProgressDeadline(const Error& err) { return errors::Is(err, context::ErrDeadlineExceeded); }

bool ValidTriple(const cdpgamestate::GameID& id) {
  return !ValidateAppRef(AppRef{id.Namespace, id.CatalogItemID, id.ArtifactID});
}

// A missing bridge throws, so it reaches the caller as a failed evaluation and not as an odd
// answer. The returned word must stay equal to the one OpenDownloadsWithCDP compares with.
constexpr std::string_view kOpenDownloads = R"JS((async () => {
  const bridge = globalThis.ue && globalThis.ue.downloadmanager;
  if (!bridge || typeof bridge.openwindow !== 'function') {
    throw new Error('Epic download manager bridge is unavailable');
  }
  await bridge.openwindow();
  return 'opened';
})())JS";

}  // namespace

std::string_view OpenDownloadsScript() { return kOpenDownloads; }

void ResetProgressCacheForTesting() {
  ProgressCache& c = ProgressCacheSlot();
  std::lock_guard lock(c.mu);
  c.ResetLocked();
  c.login_port = 0;
  c.login_since = TimePoint{};
  Sink().ResetReporterForTesting();
}

void SetProgressObserverForTesting(
    std::function<void(const cdptracking::ProgressObservation&)> fn) {
  Sink().SetObserverForTesting(std::move(fn));
}
void SetProgressScriptForTesting(std::function<ScriptFacts()> fn) {
  std::lock_guard lock(g_progress_hooks_mu);
  g_script = std::move(fn);
}
void SetNowForTesting(std::function<TimePoint()> now) {
  std::lock_guard lock(g_progress_hooks_mu);
  g_now = std::move(now);
}

bool IsEpicProgressPageURL(std::string_view url) {
  // The store host, any scheme and path.
  const std::string_view u = TrimSpace(url);
  const std::size_t sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view rest = u.substr(sep + 3);
  // Cutting at the first delimiter keeps an '@' or ':' in the path or query from being read as
  // part of the host. With no delimiter the whole rest is the authority.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Must come before the port cut: in "u:p@host" the first colon belongs to the user part, and
  // cutting there would leave "u".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return AsciiLower(authority) == kStoreHost;
}

// The first match in listing order wins. A page without a socket address is passed over, since the
// probe could not connect to it.
std::optional<CDPTarget> CurrentEpicStoreTarget(const std::vector<CDPTarget>& targets) {
  for (const CDPTarget& t : targets) {
    if (t.Type == "page" && !t.WebSocketDebugger.empty() && IsEpicProgressPageURL(t.URL)) return t;
  }
  return std::nullopt;
}

// The code passed in is a default that the classification can replace: a wrong user agent arrives
// as cdp_endpoint_unreachable and comes out as cdp_endpoint_mismatch.
cdptracking::ErrorInfo EpicProgressErrorInfo(const Error& err, std::string_view stage,
                                             std::string_view code) {
  return cdpclient::ProgressErrorInfo(err, stage, code, "not epic games launcher", false);
}

ProbeResult ReadEpicCDPSnapshotWithTracking(const Context& ctx, int port) {
  ProbeResult out;
  // The info is built before the error is moved away. The result is captured by reference, so
  // script facts gathered before the failure are returned with it.
  auto fail = [&](Error err, std::string_view stage, std::string_view code) {
    out.facts.info = EpicProgressErrorInfo(err, stage, code);
    out.err = std::move(err);
    return out;
  };
  // Runs before the listing, so an endpoint that is not the launcher is not asked for its pages.
  if (Error err = VerifyEpicCDP(ctx, port); err) {
    return fail(err, "verify_endpoint", "cdp_endpoint_unreachable");
  }
  auto targets = ListTargets(ctx, port);
  if (!targets) return fail(targets.error(), "list_targets", "cdp_target_list_failed");
  const std::optional<CDPTarget> target = CurrentEpicStoreTarget(*targets);
  if (!target) {
    // Reached only without a usable store page, so a sign-in page open beside one does not count
    // as being logged out.
    bool login = false;
    for (const CDPTarget& t : *targets)
      login = login || (t.Type == "page" && IsEpicLoginPageURL(t.URL));
    return fail(login ? ErrNotLoggedIn : errors::New("Epic CDP has no current Store page target"),
                "select_target", "cdp_target_not_found");
  }
  // The facts are stored before connecting, so that connection, execution and decoding failures
  // still say which script was meant to run.
  const ScriptFacts script = ProgressScript();
  out.facts.script_source = script.source;
  out.facts.script_sha256 = script.sha256;
  out.facts.fallback_used = script.fallback_used;
  out.facts.fallback_error = script.error;
  auto client = DialCDPWithWriteBuffer(ctx, target->WebSocketDebugger,
                                       EpicCDPEvaluateWriteBufferSize(script.script));
  if (!client) return fail(client.error(), "connect_websocket", "cdp_websocket_connect_failed");
  auto text = (*client)->Evaluate(ctx, script.script);
  (void)(*client)->Close();
  if (!text) {
    // Emptiness is looked at after the evaluation has failed, to file the failure under rendering
    // and not execution.
    if (script.script.empty()) return fail(text.error(), "render_script", "cdp_script_empty");
    return fail(text.error(), "execute_script", "cdp_script_execution_failed");
  }
  auto snapshot = cdpgamestate::Decode(*text);
  if (!snapshot) {
    return fail(snapshot.error(), "validate_result", "cdp_script_result_decode_failed");
  }
  // An unsupported snapshot is no error at this level; CurrentEpicCDPStates turns it into one.
  out.supported = snapshot->Supported;
  out.entries = std::move(snapshot->Games);
  return out;
}

// Holds the cache lock from the freshness check to the store, so callers arriving together for one
// port wait for a single probe and share its result.
StatesResult CurrentEpicCDPStates(int port) {
  ProgressCache& c = ProgressCacheSlot();
  std::lock_guard lock(c.mu);
  const TimePoint now = ProgressNow();
  if (c.FreshLocked(port, now)) return {c.value.states, c.value.err};

  // Measured on the real clock, not ProgressNow, so the reported duration stays true when a test
  // replaces the time.
  const auto started = std::chrono::steady_clock::now();
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), kProbeBound);
  ProbeResult probe = ReadEpicCDPSnapshotWithTracking(ctx, port);
  cancel();
  const auto took = std::chrono::steady_clock::now() - started;

  Error handed = probe.err;
  if (errors::Is(probe.err, ErrNotLoggedIn)) {
    // A spell starts at the first sign-in page seen on a port, and a change of port starts a new
    // one. Probes at 0 s and 1 s hand out no error; at 2 s the difference is no longer below the
    // grace and the error goes out.
    if (c.login_port != port || c.login_since == TimePoint{}) {
      c.login_port = port;
      c.login_since = ProgressNow();
    }
    if (ProgressNow() - c.login_since < kLoginGrace) handed = nullptr;
  } else {
    // Any other outcome, success or a different failure, ends the spell, so the next sign-in page
    // gets the full grace again.
    c.login_port = 0;
    c.login_since = TimePoint{};
  }

  std::map<std::string, cdpgamestate::Game> states;
  cdptracking::ProgressObservation obs =
      cdpclient::Observation("epic_download_progress", "epic_store_page", probe.facts, took);
  // Tests the probe's own error, not the one handed out, so a failure hidden by the grace is still
  // observed as failed.
  if (probe.err) {
    obs.State = "failed";
    obs.Err = probe.err;
    obs.Info = probe.facts.info;
  } else if (!probe.supported) {
    handed = NewRemoteProgressError(errors::New("Epic download progress snapshot is unsupported"),
                                    false);
    obs.State = "unsupported";
    obs.Info = cdpclient::UnsupportedInfo();
  } else {
    obs.State = "available";
    for (const cdpgamestate::Game& g : probe.entries) {
      if (g.Platform != "epic" || !ValidTriple(g.ID)) continue;
      // A later entry for the same normalised reference replaces the earlier one.
      states[NormalizeAppRef(AppRef{g.ID.Namespace, g.ID.CatalogItemID, g.ID.ArtifactID})] = g;
    }
  }
  obs.ActiveDownloadCount = static_cast<std::int64_t>(states.size());
  Sink().Observe(obs);
  // The clock is read again so that a slow probe does not use up its own lifetime. The states are
  // copied here, which has to happen before the return moves them.
  c.KeepLocked(port, ProgressNow() + kProgressTTL, {states, handed});
  return {std::move(states), handed};
}

// An unknown word yields nothing, and the caller then leaves the app's status alone.
std::optional<std::string> EpicStatusFromCDP(std::string_view status) {
  if (status == "paused") return std::string(kAppPaused);
  if (status == "installing" || status == "queued") return std::string(kAppInstalling);
  if (status == "installed") return std::string(kAppInstalled);
  if (status == "not_installed") return std::string(kAppNotInstalled);
  return std::nullopt;
}

void SupplementEpicApp(App& app, const cdpgamestate::Game& entry) {
  if (app.Status == kAppPlaying) return;
  if (auto status = EpicStatusFromCDP(entry.Status)) {
    // "Not installed" is accepted only for an app that was installing or paused, as when a
    // download is cancelled. It does not override an app listed as installed.
    const bool apply =
        *status != kAppNotInstalled || app.Status == kAppInstalling || app.Status == kAppPaused;
    if (apply) {
      app.Status = *status;
      if (*status == kAppInstalled || *status == kAppNotInstalled) app.Progress.reset();
    }
  }
  // Reads the status as just updated: an installed app whose entry is queued is installing by now
  // and gets its progress here.
  if (entry.Progress && (app.Status == kAppInstalling || app.Status == kAppPaused)) {
    if (!app.Progress) app.Progress.emplace();
    const double pct = entry.Progress->Percent;
    // 150 becomes 100; a negative or non-finite value leaves the percent untouched. The remaining
    // time is taken over either way.
    if (std::isfinite(pct) && pct >= 0) app.Progress->CDPPercent = std::min(pct, 100.0);
    app.Progress->CDPRemainingSeconds = entry.Progress->RemainingSeconds;
  }
}

std::vector<Game> SupplementGamesWithRuntime(std::vector<Game> games) {
  std::map<std::string, cdpgamestate::Game> states;
  // No known status or no port means no probe, and the listings go back unchanged.
  if (auto status = GetClientStatusCached(); status && status->CDPPort > 0) {
    states = CurrentEpicCDPStates(status->CDPPort).states;
  }
  if (states.empty()) return games;
  for (Game& g : games) {
    for (App& app : g.Apps) {
      if (auto it = states.find(NormalizeAppRef(app.Ref)); it != states.end()) {
        SupplementEpicApp(app, it->second);
      }
    }
  }
  return games;
}

Error OpenDownloadsWithCDP(int port) {
  cdptracking::Operation op = cdptracking::NewOperation("epic", "open_downloads");
  auto info = [](std::string_view stage, std::string_view code, bool timeout) {
    cdptracking::ErrorInfo i;
    i.Source = "cdp";
    i.Stage = std::string(stage);
    i.Code = std::string(code);
    i.Retryable = true;
    i.Timeout = timeout;
    return i;
  };
  if (port <= 0) {
    op.Stage("resolve_port", "start");
    const auto i = info("resolve_port", "client_running_without_cdp", false);
    op.Stage("resolve_port", "failed", {}, ErrAlreadyRunningWithoutCDP, i);
    op.Result("blocked", {}, ErrAlreadyRunningWithoutCDP, i);
    return ErrAlreadyRunningWithoutCDP;
  }
  // Set up after the port check, so a blocked call does not raise the launcher, while every later
  // return does, failures included.
  core::scopex::ScopeExit front{[] { BringEpicLauncherToFront(); }};
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), kOpenDownloadsBound);
  core::scopex::ScopeExit guard{[cancel = cancel] { cancel(); }};
  // A step can fail with an error of its own when the time runs out, so the context is asked as
  // well.
  auto timed = [&ctx = ctx](const Error& err) {
    return IsProgressDeadline(err) || IsProgressDeadline(ctx.Err());
  };
  auto failed = [&](std::string_view stage, std::string_view code, const Error& err, bool timeout,
                    const cdptracking::Fields& fields = {}) {
    const auto i = info(stage, code, timeout);
    const char* state = timeout ? "timeout" : "failed";
    op.Stage(stage, state, fields, err, i);
    op.Result(state, {}, err, i);
    return err;
  };

  op.Stage("list_targets", "start");
  auto found = FindEpicDownloadManagerTargetWithError(ctx, port);
  if (found && *found) {
    op.Stage("list_targets", "success", {{"download_target_present", 1}});
    op.Result("success");
    return nullptr;
  }
  // A failed listing is recorded but does not end the operation; the library page is still tried.
  if (!found) {
    op.Stage("list_targets", "failed", {}, found.error(),
             info("list_targets", "cdp_target_list_failed", false));
  } else {
    op.Stage("list_targets", "success", {{"download_target_present", 0}});
  }

  op.Stage("select_target", "start");
  TargetAndPort library = WaitForLibraryTargetWithWake(ctx, port, nullptr, nullptr);
  if (library.err) {
    return failed("select_target", "cdp_target_not_found", library.err, timed(library.err));
  }
  op.Stage("select_target", "success");

  op.Stage("connect_websocket", "start");
  auto client = DialCDPWithWriteBuffer(ctx, library.target.WebSocketDebugger, kWatcherWriteBuffer);
  if (!client) {
    return failed("connect_websocket", "cdp_websocket_connect_failed", client.error(),
                  timed(client.error()));
  }
  op.Stage("connect_websocket", "success");

  const cdptracking::Fields script_fields =
      BuiltInEpicScriptFields("epic_open_downloads", kOpenDownloads, 1);
  op.Stage("execute_script", "start", script_fields);
  auto answer = (*client)->Evaluate(ctx, kOpenDownloads);
  (void)(*client)->Close();
  if (!answer) {
    Error err = errors::Wrap(answer.error(), "open Epic download manager via CDP");
    return failed("execute_script", "cdp_script_execution_failed", err, timed(answer.error()),
                  script_fields);
  }
  op.Stage("execute_script", "success", script_fields);

  op.Stage("validate_result", "start");
  // The answer is dumped as JSON, so the message shows it quoted and with control characters
  // escaped.
  if (*answer != "opened") {
    Error err = errors::Newf("open Epic download manager via CDP returned {}",
                             nlohmann::json(*answer).dump());
    return failed("validate_result", "cdp_state_not_observed", err, false);
  }
  op.Stage("validate_result", "success");

  op.Stage("observe_platform_state", "start");
  // The script's answer shows only that the bridge call returned. Success is reported once the
  // window's target is found, within what is left of the shared 15 seconds.
  auto manager = WaitForEpicDownloadManagerTarget(ctx, port);
  if (!manager) {
    return failed("observe_platform_state", "cdp_state_not_observed", manager.error(),
                  timed(manager.error()));
  }
  op.Stage("observe_platform_state", "success");
  op.Result("success");
  return nullptr;
}

}  // namespace lumora::stores::epic::internal
