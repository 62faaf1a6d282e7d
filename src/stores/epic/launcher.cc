// The launcher's processes, its DevTools port, its start, stop and restart
// with a port, its page targets and the classification of their failures.

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/digest/digest.h"
#include "core/textx/textx.h"
#include "platform/execx/app_bundle.h"
#include "platform/execx/command.h"
#include "stores/epic/internal/epic_internal.h"

namespace lumora::stores::epic::internal {
namespace {

using namespace std::chrono_literals;
using core::textx::AsciiLower;
using core::textx::TrimSpace;

// Finds the launcher, starts or stops it, proves its DevTools endpoint and picks the page to work
// with. For a start, the gate is taken, the cached status decides between reuse, refusal and
// launch, and the gate is released once the outcome is known. A port read from a process's
// arguments counts only after its endpoint has been verified. The polling loops look first and
// then sleep, mostly with the context as their bound. Failures are classified partly by message
// text, so changing a wrap prefix can change the stage and code that get reported.
constexpr auto kPoll = 200ms;
// Bounds the check of one candidate port in CurrentEpicCDPPort, so a port that does not answer
// holds up the next by no more than this.
constexpr auto kPortCheck = 500ms;
constexpr auto kFrontFor = 5s;

std::mutex g_limits_mu;
Limits g_limits;  // guarded by g_limits_mu
// Hands out a copy, so the lock is not held during the long waits that use these values.
Limits CurrentLimits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}

std::mutex g_activate_mu;
// Empty means that the built-in activation call is used.
std::function<bool(int)> g_activate;  // guarded by g_activate_mu

// The one-slot start gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};
// Created on first use and never deleted, so the mutex and condition variable stay valid for
// threads still running while the process exits.
Gate& StartGate() {
  static auto* gate = new Gate;
  return *gate;
}

bool IsDeadline(const Error& err) { return errors::Is(err, context::ErrDeadlineExceeded); }

// Anything that exists and is not a directory passes. stat follows links, so a link to the binary
// counts as well.
bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Host (lower-cased, without port and user) and path of an address; nothing
// when it does not parse as "<scheme>://<host>...".
struct ParsedURL {
  std::string scheme, host, path;
};
std::optional<ParsedURL> ParseURL(std::string_view raw) {
  std::string_view url = TrimSpace(raw);
  const std::size_t sep = url.find("://");
  // A separator at position 0 would leave an empty scheme, which is refused like a missing one.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedURL out;
  out.scheme = AsciiLower(url.substr(0, sep));
  for (char c : out.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these characters. When none is present the tail is set
  // empty by hand, because substr with npos as its start would throw.
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Must come before the port is cut: in "me:pw@Shop:443" the first colon belongs to the user
  // part. Dropping everything up to the last '@' leaves "Shop:443", which ends as host "shop".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 address contains colons of its own, so it is kept up to the closing bracket
  // instead of being cut at the first colon.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority = authority.substr(0, close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  out.host = AsciiLower(authority);
  // The path stops before a query or fragment, so the login check sees neither.
  const std::size_t q = tail.find_first_of("?#");
  out.path = std::string(tail.substr(0, q));
  return out;
}

// Exact equality, so a subdomain does not match. The parsed host is lower-cased, which means
// `host` must be given in lower case.
bool HostIs(std::string_view url, std::string_view host) {
  auto u = ParseURL(url);
  return u && u->host == host;
}

// A page without a WebSocket address cannot be dialled, so it is passed over as if it were not
// listed.
bool UsablePage(const CDPTarget& t) { return t.Type == "page" && !t.WebSocketDebugger.empty(); }

constexpr auto* Make = &cdpclient::Classify;

}  // namespace

void SetLimitsForTesting(const Limits& limits) {
  std::lock_guard lock(g_limits_mu);
  g_limits = limits;
}

void SetActivateForTesting(std::function<bool(int)> activate) {
  std::lock_guard lock(g_activate_mu);
  g_activate = std::move(activate);
}

Result<std::vector<platform::procx::Info>> FindEpicLauncherProcesses() {
  return platform::procx::FindByExeName(kLauncherExecutable);
}

Result<std::string> EpicLauncherExecutable() {
  // The order is the preference. Paths of running processes come first, so a copy installed
  // elsewhere is found while it runs. A failed process search is not an error here; the fixed
  // paths are still tried.
  std::vector<std::string> candidates;
  if (auto running = FindEpicLauncherProcesses(); running) {
    for (const auto& p : *running) candidates.emplace_back(TrimSpace(p.Exe));
  }
  candidates.emplace_back(kSystemInstallPath);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    candidates.push_back(std::string(home) +
                         "/Applications/Epic Games Launcher.app/Contents/MacOS/" +
                         std::string(kLauncherExecutable));
  }
  for (const std::string& c : candidates) {
    if (IsFile(c)) return c;
  }
  // The word "executable" in this text is what ClassifyEpicCDPError looks for at its end to report
  // start_process instead of execute_script.
  return Fail(errors::New("Epic Games Launcher executable was not found"));
}

// Blocks the calling thread for up to about 5 s while it waits for a launcher process that can be
// activated, and gives up without reporting anything.
void BringEpicLauncherToFront() {
  std::function<bool(int)> activate;
  {
    // Copied under the lock and called outside it, so the callback may set a new one without
    // deadlock.
    std::lock_guard lock(g_activate_mu);
    activate = g_activate;
  }
  if (!activate) activate = [](int pid) { return lumora_epic_activate_application(pid) == 1; };
  const TimePoint end = std::chrono::steady_clock::now() + kFrontFor;
  while (true) {
    if (auto procs = FindEpicLauncherProcesses(); procs) {
      for (const auto& p : *procs) {
        if (p.PID > 0 && activate(p.PID)) return;
      }
    }
    // Tests whether the next pause would run past the end, so the loop stops early instead of
    // oversleeping.
    if (std::chrono::steady_clock::now() + kPoll > end) return;
    (void)Context::Background().WaitFor(kPoll);
  }
}

// Reads back the argument that StartEpicWithCDPLocked puts on the command line as
// "-cefdebug=<port>".
std::optional<int> CDPPortFromProcess(const platform::procx::Info& info) {
  return cdpclient::PortFromArgs(cdpclient::ProcessArgs(info), {"cefdebug"});
}

namespace {
struct RunningPort {
  int port = 0;
  bool running = false;
  Error err;
};
RunningPort RunningEpicCDPPort() {
  auto procs = FindEpicLauncherProcesses();
  if (!procs) return {0, false, errors::Wrap(procs.error(), "find Epic Launcher process")};
  if (procs->empty()) return {0, false, nullptr};
  // Several processes can name the same port. Each port is tried once, so a dead one costs its
  // wait only once.
  std::set<int> tried;
  // The bound applies per port: two different ports that do not answer take about 10 s at the
  // default 5 s.
  const auto wait = CurrentLimits().status_wait;
  for (const auto& p : *procs) {
    auto port = CDPPortFromProcess(p);
    if (!port || !tried.insert(*port).second) continue;
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), wait);
    Error err = WaitForEpicCDP(ctx, *port);
    cancel();
    if (!err) return {*port, true, nullptr};
  }
  // Processes exist but no port answered. The pair of running and port 0 is what leads
  // EnsureEpicCDPLocked to refuse or restart.
  return {0, true, nullptr};
}
}  // namespace

RuntimeStatus DetectClientRuntimeStatus() {
  RunningPort rp = RunningEpicCDPPort();
  if (rp.err) return {std::string(kClientUnknown), 0, rp.err};
  if (!rp.running) return {std::string(kClientNotRunning), 0, nullptr};
  return {std::string(kClientRunning), rp.port, nullptr};
}

// Prefers a verified port other than `previous`, because a launcher that has restarted may answer
// on a new one, and falls back to `previous` last.
Result<int> CurrentEpicCDPPort(const Context& ctx, int previous) {
  auto procs = FindEpicLauncherProcesses();
  if (!procs) return Fail(errors::Wrap(procs.error(), "find Epic Launcher process"));
  std::vector<int> ports;
  for (const auto& p : *procs) {
    auto port = CDPPortFromProcess(p);
    if (!port || *port == previous) continue;
    // A vector with a search keeps the order of the process list, which then is the order of the
    // checks.
    if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
  }
  for (int port : ports) {
    auto [c, cancel] = context::WithTimeout(ctx, kPortCheck);
    Error err = VerifyEpicCDP(c, port);
    cancel();
    if (!err) return port;
  }
  // The old port is checked even if no process names it any more. If that check fails too, its
  // error is the one returned.
  if (previous > 0) {
    auto [c, cancel] = context::WithTimeout(ctx, kPortCheck);
    Error err = VerifyEpicCDP(c, previous);
    cancel();
    if (err) return Fail(err);
    return previous;
  }
  return Fail(errors::New("Epic Launcher has no usable CDP port"));
}

// Repeats the whole search each time, so processes that appear during the wait are seen.
Result<int> WaitForEpicCDPPort(const Context& ctx, int previous) {
  Error last;
  while (true) {
    auto port = CurrentEpicCDPPort(ctx, previous);
    if (port && *port > 0) return *port;
    // Kept so that the end of the wait reports why the last search failed; the context's own error
    // is used only when there is none.
    if (!port) last = port.error();
    if (ctx.WaitFor(kPoll)) return Fail(last ? last : ctx.Err());
  }
}

Result<int> ChooseCDPPort() { return cdpclient::ChoosePort("Epic"); }

Result<std::string> GetCDPJSON(const Context& ctx, int port, std::string_view path) {
  return cdpclient::GetBody(ctx, port, path, kEpicEndpoint);
}

Result<std::vector<CDPTarget>> DecodeTargets(std::string_view text) {
  auto targets = cdpclient::DecodeTargets(text, "not an array");
  // The classifier matches "decode epic cdp" in this prefix and files the failure under
  // validate_result.
  if (!targets) return Fail(errors::Wrap(targets.error(), "decode Epic CDP targets"));
  return targets;
}

Result<std::vector<CDPTarget>> ListTargets(const Context& ctx, int port) {
  ASSIGN_OR_RETURN(std::string body, GetCDPJSON(ctx, port, "/json/list"));
  return DecodeTargets(body);
}

Error VerifyEpicCDP(const Context& ctx, int port) {
  return cdpclient::Verify(ctx, port, kEpicEndpoint);
}

Error WaitForEpicCDP(const Context& ctx, int port) {
  Error last;
  while (true) {
    Error err = VerifyEpicCDP(ctx, port);
    if (!err) return nullptr;
    // An attempt that the wait's own end cut short says less than the one
    // before it (the endpoint's real answer), so that one is reported.
    if (!last || !ctx.Done()) last = std::move(err);
    // This prefix marks the failure as an endpoint timeout for the classifier, which then looks in
    // the wrapped text to tell a wrong endpoint from an unreachable one.
    if (ctx.WaitFor(kPoll)) return errors::Wrapf(last, "wait for Epic CDP on port {}", port);
  }
}

Error AcquireEpicCDPStart(const Context& ctx) {
  Gate& g = StartGate();
  std::unique_lock lock(g.mu);
  // Checked again after each wake, because another waiter may have taken the gate first. wait_for
  // gives up the mutex while it sleeps, so the holder can release.
  while (g.held) {
    if (ctx.Done()) return ctx.Err();
    // Wakes on a release, or every poll to see the context.
    g.cv.wait_for(lock, kPoll);
  }
  // The gate may come free just as the context ends. It is then left free for others, since the
  // caller will not release after an error.
  if (ctx.Done()) return ctx.Err();
  g.held = true;
  return nullptr;
}

// For the holder only: nothing here checks who took the gate.
void ReleaseEpicCDPStart() {
  Gate& g = StartGate();
  {
    std::lock_guard lock(g.mu);
    g.held = false;
  }
  // Notified after the mutex is free, so the woken thread can lock it at once. One wake is enough
  // because only one waiter can take the gate.
  g.cv.notify_one();
}

// Lists and kills again on each pass, which also catches processes started meanwhile. Only an
// empty list counts as stopped, since a signal that was sent does not prove that the process has
// gone.
Error StopEpicLauncher(const Context& ctx) {
  Error kill_err;
  while (true) {
    auto procs = FindEpicLauncherProcesses();
    if (!procs) return errors::Wrap(procs.error(), "find Epic Launcher process while restarting");
    if (procs->empty()) {
      // Recorded at once, so that later readers of the cache do not get the port of the launcher
      // just killed.
      CacheClientStatus(kClientNotRunning, 0, nullptr);
      return nullptr;
    }
    for (const auto& p : *procs) {
      // Needed for more than tidiness: kill with 0 signals the caller's own process group, and
      // with a negative number a group or many processes.
      if (p.PID <= 0) continue;
      // ESRCH means that the process ended between the listing and the signal, which is the wanted
      // outcome. Any other error is kept for the final report while the loop goes on.
      if (::kill(p.PID, SIGKILL) != 0 && errno != ESRCH) kill_err = errors::FromErrno(errno);
    }
    if (ctx.WaitFor(kPoll)) {
      return errors::Wrap(kill_err ? kill_err : ctx.Err(), "stop Epic Launcher while restarting");
    }
  }
}

// Expects the start gate to be held and no launcher to be running. The port is chosen before the
// launch because it goes onto the command line.
Result<int> StartEpicWithCDPLocked(const Context& ctx, const cdptracking::Operation& op) {
  if (ctx.Done()) return Fail(ctx.Err());
  op.Stage("resolve_port", "start");
  ASSIGN_OR_RETURN(int port, ChooseCDPPort());
  op.Stage("resolve_port", "success");
  op.Stage("start_process", "start");
  ASSIGN_OR_RETURN(std::string exe, EpicLauncherExecutable());
  // Looked at again because the steps above take time, and this is the last point at which a
  // cancelled request leaves no new process behind.
  if (ctx.Done()) return Fail(ctx.Err());
  cdpclient::StartOutcome started = cdpclient::StartAndProve(
      ctx, op,
      {.exe = exe,
       .args = {"-cefdebug=" + std::to_string(port)},
       .dir = std::filesystem::path(exe).parent_path().string(),
       .start_error = "start Epic Launcher with CDP",
       .wait = CurrentLimits().start_wait,
       .prove = [port](const Context& wait_ctx) { return WaitForEpicCDP(wait_ctx, port); }});
  if (started.start) return Fail(started.start);
  // The launch went through but the endpoint was not proved. The process may still be running, so
  // the cached status is dropped and the next caller has to detect it anew.
  if (Error err = started.prove; err) {
    InvalidateClientStatusCache();
    return Fail(err);
  }
  op.Stage("verify_endpoint", "success");
  // Lets the next EnsureEpicCDPLocked return this port without another launch.
  CacheClientStatus(kClientRunning, port, nullptr);
  return port;
}

Result<int> RestartEpicCDPLocked(const Context& ctx, const cdptracking::Operation& op) {
  // The stop has its own bound inside the caller's context, so a slow stop cannot use up the time
  // meant for the start, which gets `ctx` itself.
  auto [stop_ctx, cancel] = context::WithTimeout(ctx, CurrentLimits().stop_wait);
  Error err = StopEpicLauncher(stop_ctx);
  cancel();
  if (err) return Fail(err);
  return StartEpicWithCDPLocked(ctx, op);
}

// Decides from the cached status. Running with a port returns that port, running without one stops
// the launcher first or refuses, and not installed fails. Any other status goes straight to a
// start.
Result<int> EnsureEpicCDPLocked(const Context& ctx, bool restart,
                                const cdptracking::Operation& op) {
  if (ctx.Done()) return Fail(ctx.Err());
  op.Stage("detect_process", "start");
  ASSIGN_OR_RETURN(ClientStatus status, GetClientStatusCached());
  if (status.Status != kClientNotInstalled) {
    op.Stage("detect_process", "success", {{"client_status", status.Status}});
  }
  if (status.Status == kClientRunning && status.CDPPort > 0) return status.CDPPort;
  if (status.Status == kClientRunning) {
    op.Stage("resolve_port", "start");
    // Comes before anything is stopped, so a caller that did not ask for a restart never loses a
    // running launcher.
    if (!restart) return Fail(ErrAlreadyRunningWithoutCDP);
    if (ctx.Done()) return Fail(ctx.Err());
    op.Stage("start_process", "start");
    auto [stop_ctx, cancel] = context::WithTimeout(ctx, CurrentLimits().stop_wait);
    Error err = StopEpicLauncher(stop_ctx);
    cancel();
    if (err) return Fail(err);
  } else if (status.Status == kClientNotInstalled) {
    return Fail(ErrClientNotInstalled);
  }
  return StartEpicWithCDPLocked(ctx, op);
}

Result<int> StartWithCDPOp(const cdptracking::Operation& op) {
  // A background context sets no deadline, so this call waits for the gate as long as another
  // start holds it.
  const Context ctx = Context::Background();
  if (Error err = AcquireEpicCDPStart(ctx); err) return Fail(err);
  // The result is kept in a variable so that the gate is released on failure too; returning early
  // from here would leave it held and block later starts.
  auto port = EnsureEpicCDPLocked(ctx, false, op);
  ReleaseEpicCDPStart();
  return port;
}

bool IsEpicLoginPageURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->scheme != "https" || u->host != kAccountHost) return false;
  std::string path = AsciiLower(u->path);
  // Taken before the trailing slashes are stripped. "/ID/Login/" is lower-cased and stripped to
  // "/id/login" and matches, "/id/login/x" matches by prefix, and "/id/loginx" matches neither
  // way.
  const bool prefixed = path.rfind("/id/login/", 0) == 0;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path == "/id/login" || prefixed;
}

bool IsEpicStorePageURL(std::string_view url) {
  auto u = ParseURL(url);
  return u && (u->host == kStoreHost || u->host == kDownloadManagerHost);
}

bool IsEpicDownloadManagerPageURL(std::string_view url) {
  return HostIs(url, kDownloadManagerHost);
}

std::optional<CDPTarget> EpicCDPTargetByID(const std::vector<CDPTarget>& targets,
                                           std::string_view id) {
  // Only the wanted id is trimmed; the listed ids are compared as they are.
  const std::string_view want = TrimSpace(id);
  for (const CDPTarget& t : targets) {
    if (t.ID == want && UsablePage(t)) return t;
  }
  return std::nullopt;
}

Result<std::optional<CDPTarget>> FindEpicDownloadManagerTargetWithError(const Context& ctx,
                                                                        int port) {
  ASSIGN_OR_RETURN(std::vector<CDPTarget> targets, ListTargets(ctx, port));
  for (const CDPTarget& t : targets) {
    if (UsablePage(t) && IsEpicDownloadManagerPageURL(t.URL)) return std::optional<CDPTarget>(t);
  }
  return std::optional<CDPTarget>();
}

// A failed listing and a missing page are treated alike, since either can pass while the launcher
// is still loading.
Result<CDPTarget> WaitForEpicDownloadManagerTarget(const Context& ctx, int port) {
  while (true) {
    auto found = FindEpicDownloadManagerTargetWithError(ctx, port);
    if (found && *found) return **found;
    // Both phrases in this error are known to the classifier. "wait for epic download manager" is
    // tested first, so the failure counts as a timeout and not as a missing target.
    if (ctx.WaitFor(kPoll)) {
      return Fail(errors::Wrap(errors::New("Epic CDP has no download manager target"),
                               "wait for Epic download manager"));
    }
  }
}

Result<int> WakeEpicLibraryAndRefreshCDP(const Context& ctx, const OpenURLFn& open_url,
                                         LibraryWakeState* wake, int port) {
  // Set before the attempt, so that a failed opening is not tried again by the same wait.
  wake->sent = true;
  Error err =
      open_url ? open_url(kLibraryWakeURL) : platform::execx::ShellOpenPath(kLibraryWakeURL);
  if (err) return Fail(errors::Wrap(err, "open Epic library via scheme"));
  wake->succeeded = true;
  // Passing the old port as `previous` favours a new one if the wake moved the endpoint, yet still
  // accepts the old one if it answers.
  auto next = WaitForEpicCDPPort(ctx, port);
  if (!next) return Fail(errors::Wrap(next.error(), "wait for Epic CDP after library wake"));
  wake->port = *next;
  return *next;
}

TargetAndPort WaitForLibraryTargetWithWake(const Context& ctx, int port, const OpenURLFn& open_url,
                                           LibraryWakeState* wake) {
  // Holds the reason the latest pass found nothing; the final error wraps it.
  Error pass;
  while (true) {
    auto targets = ListTargets(ctx, port);
    if (targets) {
      // The whole list is read before choosing, because the preference is library, then store,
      // then login, whatever the order of the targets. A login page is therefore returned only
      // when no store page is open.
      std::optional<CDPTarget> login, library, store;
      for (const CDPTarget& t : *targets) {
        if (!UsablePage(t)) continue;
        if (!login && IsEpicLoginPageURL(t.URL)) login = t;
        if (t.URL == kLibraryURL) library = t;
        if (!store && IsEpicStorePageURL(t.URL)) store = t;
      }
      if (library) return {*library, port, nullptr};
      if (store) return {*store, port, nullptr};
      if (login) return {*login, port, nullptr};
      pass = errors::New("Epic CDP has no Epic Store page target");
      // Reached when the endpoint answers but shows no suitable page. After the one wake, the loop
      // goes on polling the port that the wake returned.
      if (wake != nullptr && !wake->sent) {
        auto next = WakeEpicLibraryAndRefreshCDP(ctx, open_url, wake, port);
        if (!next) return {{}, port, next.error()};
        port = *next;
      }
    } else {
      pass = targets.error();
      if (wake != nullptr) {
        if (!wake->sent) {
          auto next = WakeEpicLibraryAndRefreshCDP(ctx, open_url, wake, port);
          if (!next) return {{}, port, next.error()};
          port = *next;
        } else if (wake->succeeded) {
          // After a successful wake the launcher may have moved to another port, so a failed
          // listing prompts a new search. If that finds nothing, the old port is kept and the next
          // pass tries again.
          if (auto next = CurrentEpicCDPPort(ctx, port); next && *next > 0) {
            port = *next;
            wake->port = *next;
          }
        }
      }
    }
    if (ctx.WaitFor(kPoll)) return {{}, port, errors::Wrap(pass, "wait for Epic library page")};
  }
}

// Tests known error values first, then the deadline, then phrases in the lower-cased message. The
// order is part of the result because one message can contain several phrases, so a new test must
// go before any broader one that would catch its text.
Classified ClassifyEpicCDPError(const Error& err) {
  if (errors::Is(err, ErrClientNotInstalled)) {
    return Make("detect_process", "client_not_installed", "blocked", false, false);
  }
  if (errors::Is(err, ErrNotLoggedIn)) {
    return Make("select_target", "epic_not_logged_in", "failed", false, false);
  }
  if (errors::Is(err, ErrAlreadyRunningWithoutCDP)) {
    return Make("resolve_port", "client_running_without_cdp", "blocked", true, false);
  }
  // Comes before the text tests, so an error that carries the deadline gets this class whatever
  // step its message names.
  if (IsDeadline(err)) {
    return Make("observe_platform_state", "cdp_state_not_observed", "timeout", true, true);
  }
  const std::string text = AsciiLower(err ? err.message() : std::string());
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("wait for epic cdp on port")) {
    return Make(
        "verify_endpoint",
        has("not epic games launcher") ? "cdp_endpoint_mismatch" : "cdp_endpoint_unreachable",
        "timeout", true, true);
  }
  if (has("wait for epic library page")) {
    return Make("select_target", "cdp_target_not_found", "timeout", true, true);
  }
  if (has("wait for epic download manager")) {
    return Make("observe_platform_state", "cdp_state_not_observed", "timeout", true, true);
  }
  // Must precede the shorter "while restarting" test, which matches this text too but would report
  // a failure instead of a timeout.
  if (has("stop epic launcher while restarting")) {
    return Make("start_process", "cdp_client_start_failed", "timeout", true, true);
  }
  // Also catches "find Epic Launcher process while restarting", which would otherwise fall to the
  // next test and be reported as detect_process.
  if (has("while restarting"))
    return Make("start_process", "cdp_client_start_failed", "failed", true, false);
  if (has("find epic launcher process")) {
    return Make("detect_process", "cdp_client_status_failed", "failed", true, false);
  }
  // Reached by a mismatch found in a single check; one found during the wait for a port has
  // already matched above as a timeout.
  if (has("not epic games launcher")) {
    return Make("verify_endpoint", "cdp_endpoint_mismatch", "failed", true, false);
  }
  if (has("no epic store page target") || has("no current store page target") ||
      has("no download manager target")) {
    return Make("select_target", "cdp_target_not_found", "failed", true, false);
  }
  if (has("returned undefined")) {
    return Make("execute_script", "cdp_script_result_undefined", "failed", true, false);
  }
  if (has("page evaluation failed")) {
    return Make("execute_script", "cdp_script_exception", "failed", true, false);
  }
  if (has("decode epic cdp")) {
    return Make("validate_result", "cdp_script_result_decode_failed", "failed", true, false);
  }
  if (has("epic cdp install returned")) {
    return Make("validate_result", "cdp_state_not_observed", "failed", true, false);
  }
  if (has("choose epic cdp port") || has("release epic cdp port")) {
    return Make("resolve_port", "cdp_port_unavailable", "failed", true, false);
  }
  if (has("start epic launcher")) {
    return Make("start_process", "cdp_client_start_failed", "failed", true, false);
  }
  // The fallback: text without "executable" is put down to the script. A null error also ends
  // here, because its text is empty.
  if (!has("executable")) {
    return Make("execute_script", "cdp_script_execution_failed", "failed", true, false);
  }
  return Make("start_process", "cdp_client_start_failed", "failed", true, false);
}

// The cause goes in as text only, so errors::Is no longer finds it in the result. Classify the
// original error, not this one.
Error EpicStableCDPError(std::string_view stage, const Error& err) {
  if (!err) return errors::Newf("Epic {} failed", stage);
  return errors::Newf("Epic {} failed: {}", stage, err.message());
}

// Returns the same error that it records, so the caller's report and the tracked stage agree.
Error RecordEpicCDPFailure(const cdptracking::Operation& op, std::string_view stage,
                           std::string_view code, const Error& err) {
  Error built = EpicStableCDPError(stage, err);
  cdptracking::ErrorInfo info;
  info.Source = "cdp";
  info.Stage = std::string(stage);
  info.Code = std::string(code);
  op.Stage(stage, "failed", {}, built, info);
  return built;
}

// The digest is taken over the exact script text, so a change of even one character shows in the
// records.
cdptracking::Fields BuiltInEpicScriptFields(std::string_view purpose, std::string_view script,
                                            std::int64_t attempt) {
  return {{"script_purpose", purpose},
          {"script_source", "built_in"},
          {"script_sha256", core::digest::Sha256Hex(script)},
          {"attempt_index", attempt}};
}

}  // namespace lumora::stores::epic::internal

namespace lumora::stores::epic {

// Wraps the start in a tracked operation. The caller receives the original error and can still
// compare it with values such as ErrAlreadyRunningWithoutCDP.
Result<int> StartWithCDP() {
  cdptracking::Operation op = cdptracking::NewOperation("epic", "start_client");
  auto port = internal::StartWithCDPOp(op);
  if (!port) {
    const internal::Classified c = internal::ClassifyEpicCDPError(port.error());
    // A stage is closed here as either "timeout" or "failed", while the operation's result below
    // takes the class's own outcome, which can also be "blocked".
    op.Stage(c.info.Stage, c.info.Timeout ? "timeout" : "failed", {}, port.error(), c.info);
    op.Result(c.result, {}, port.error(), c.info);
    return Fail(port.error());
  }
  op.Result("success");
  return *port;
}

}  // namespace lumora::stores::epic
