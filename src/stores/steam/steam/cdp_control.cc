// The Steam client's run status, its DevTools port and its start with one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "stores/client_status/client_status.h"
#include "stores/steam/steam/internal/steam_internal.h"

namespace lumora::stores::steam {
namespace internal {
namespace {

using namespace std::chrono_literals;

// Shared by both polling loops below; it bounds how late they notice a port that has come up.
constexpr auto kPollInterval = 200ms;

// Separate from StartMu, so the limits can be read while a start holds that one.
std::mutex g_limits_mu;
std::chrono::nanoseconds g_start_wait = 60s;  // guarded by g_limits_mu
std::chrono::nanoseconds g_status_wait = 5s;  // guarded by g_limits_mu

std::chrono::nanoseconds StartWait() {
  std::lock_guard lock(g_limits_mu);
  return g_start_wait;
}
std::chrono::nanoseconds StatusWait() {
  std::lock_guard lock(g_limits_mu);
  return g_status_wait;
}

// Wraps runtime detection in the shared status cache, turning its result into the cache's own
// type. Never destroyed, so late calls during exit still work.
client_status::ClientStatusCache& Cache() {
  static auto* cache = client_status::NewApplicationCache("Steam", [] {
    RuntimeStatus rs = DetectSteamRuntimeStatus();
    return client_status::Detected{rs.status, rs.port, rs.err};
  });
  return *cache;
}

// One start at a time. A second caller waits, then reads the status that the first one stored and
// gets its port instead of launching another client.
std::mutex& StartMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Port 0 means that no helper names a DevTools port. An error can come with running set, when the
// client was found but the helper lookup failed.
struct CEFStatus {
  bool running = false;
  int port = 0;
  Error err;
};

// Without a client process the helpers are not looked at. Among the helpers, one with a port and
// no "type" argument wins at once; otherwise the first port seen on a typed helper is used. With
// helpers (type, 8080) and (no type, 8081) the answer is 8081; with the first alone it is 8080.
CEFStatus SteamCEFStatusFor(std::string_view client, std::string_view helper) {
  CEFStatus out;
  auto clients = platform::procx::FindByExeName(client);
  if (!clients) {
    out.err = errors::Wrap(clients.error(), "find Steam process");
    return out;
  }
  if (clients->empty()) return out;
  out.running = true;
  auto helpers = platform::procx::FindByExeName(helper);
  if (!helpers) {
    out.err = errors::Wrap(helpers.error(), "find Steam web helper process");
    return out;
  }
  int fallback = 0;
  for (const auto& h : *helpers) {
    const std::vector<std::string> args = cdpclient::ProcessArgs(h);
    const std::optional<int> port = RemoteDebuggingPortFromArgs(args);
    if (!port) continue;
    if (!HasProcessTypeArg(args)) {
      out.port = *port;
      return out;
    }
    if (fallback == 0) fallback = *port;
  }
  out.port = fallback;
  return out;
}

// Uses stat, so a link to a regular file counts; an empty path does not.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path of a running client comes first, then the known runtime folders. A failed process
// lookup is not an error here, it just leaves the folders.
Result<std::string> SteamDarwinExecutable() {
  if (auto running = platform::procx::FindByExeName(kClientExecutable); running) {
    for (const auto& p : *running) {
      const std::string exe(TrimSpace(p.Exe));
      if (IsRegularFile(exe)) return exe;
    }
  }
  for (const std::string& dir : RuntimeDirectories()) {
    const std::string exe = dir + "/" + std::string(kClientExecutable);
    if (IsRegularFile(exe)) return exe;
  }
  return Fail(errors::New("Steam executable was not found"));
}

// Tells a timeout from a cancellation, since the two are reported differently.
bool DeadlineExceeded(const Context& ctx) {
  return ctx.Done() && errors::Is(ctx.Err(), context::ErrDeadlineExceeded);
}

// Polls the client's helpers until the chosen port answers as Steam.
Error WaitForSteamCDPPort(const Context& ctx, int chosen) {
  // The latest reason for not being ready. A round that finds no port leaves it alone, so the
  // final message names the last real failure, or the context's error if there was none.
  Error current;
  while (true) {
    CEFStatus st = SteamCEFStatusFor(kClientExecutable, kHelperProcess);
    if (st.err) {
      current = st.err;
    } else if (st.port == chosen) {
      Error err = VerifySteamCDP(ctx, chosen);
      if (!err) return nullptr;
      current = err;
    } else if (st.port > 0) {
      // Another port is final: more polling would not move the client to the chosen one, so this
      // fails at once.
      return errors::Newf("Steam CDP started on port {} instead of {}", st.port, chosen);
    }
    if (ctx.WaitFor(kPollInterval)) {
      Error last = current ? current : ctx.Err();
      if (DeadlineExceeded(ctx)) {
        // Carries both errors as causes, so errors::Is finds ErrCDPUnavailable as well as the last
        // failure.
        return Error(std::make_shared<errors::ErrorInfo>(
            fmt::format("wait for Steam CDP on port {}: {}: {}", chosen,
                        ErrCDPUnavailable.message(), last.message()),
            std::vector<Error>{ErrCDPUnavailable, last}));
      }
      return errors::Wrapf(last, "wait for Steam CDP on port {}", chosen);
    }
  }
}

// Call with StartMu held. A client that already runs with a port is a success that starts nothing;
// one without a port is refused, not restarted. The port is written only on success.
Error StartWithCDPLocked(const Context& ctx, const cdptracking::Operation& op, int* port_out) {
  op.Stage("detect_process", "start");
  auto status = GetClientStatus();
  if (!status) return status.error();
  if (status->Status != kClientNotInstalled) {
    op.Stage("detect_process", "success", {{"client_status", status->Status}});
  }
  if (status->Status == kClientRunning) {
    if (status->CDPPort > 0) {
      *port_out = status->CDPPort;
      return nullptr;
    }
    // Opens the stage under which ClassifySteamCDPError files the error returned next, so the
    // tracked failure has a matching start.
    op.Stage("resolve_port", "start");
    return ErrAlreadyRunningWithoutCDP;
  }
  if (status->Status == kClientNotInstalled) return ErrClientNotInstalled;
  if (ctx.Done()) return ctx.Err();

  ASSIGN_OR_RETURN(std::string exe, SteamDarwinExecutable());
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  // The marker goes into the executable's own folder and has to be there before the process
  // starts.
  if (Error err = EnsureCEFRemoteDebuggingFlag(dir); err) {
    return errors::Wrap(err, "enable Steam CEF remote debugging");
  }
  op.Stage("resolve_port", "start");
  ASSIGN_OR_RETURN(int port, ChooseSteamCDPPort());
  op.Stage("resolve_port", "success");

  op.Stage("start_process", "start");
  // The proof runs under its own context, limited by the start wait, and succeeds only when the
  // chosen port answers as Steam.
  cdpclient::StartOutcome started = cdpclient::StartAndProve(
      ctx, op,
      {.exe = exe,
       .args = {"-devtools-port", std::to_string(port)},
       .dir = dir,
       .start_error = "start Steam with CEF remote debugging",
       .wait = StartWait(),
       .prove = [port](const Context& wait_ctx) { return WaitForSteamCDPPort(wait_ctx, port); }});
  if (started.start) return started.start;
  if (Error err = started.prove; err) {
    // The process may be up even though the proof failed, so a stored "not running" can no longer
    // be relied on.
    InvalidateClientStatusCache();
    // If the caller's own context ended, that is the reason to report, not the failed proof it
    // caused.
    if (ctx.Done()) return ctx.Err();
    return err;
  }
  op.Stage("verify_endpoint", "success");
  // Stored while StartMu is still held, so the next caller sees the running client and its port.
  CacheClientStatus(kClientRunning, port, nullptr);
  *port_out = port;
  return nullptr;
}

}  // namespace

// Gives the path without checking that it exists; callers filter with ExistingDirectories. No home
// directory means no roots.
std::vector<std::string> DiscoverRoots() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return {std::string(home) + "/Library/Application Support/Steam"};
}

std::vector<std::string> RuntimeDirectories() {
  std::vector<std::string> dirs;
  for (const std::string& root : DiscoverRoots()) {
    dirs.push_back(root + "/Steam.AppBundle/Steam/Contents/MacOS");
  }
  return ExistingDirectories(dirs);
}

Result<bool> GetClientInstalled() { return Cache().Installed(); }

Result<ClientStatus> GetClientStatus() { return Cache().Get(); }

void CacheClientStatus(std::string_view status, int port, Error err) {
  Cache().Put(status, port, std::move(err));
}

void InvalidateClientStatusCache() { Cache().Invalidate(); }

// Failed process lookups give "unknown" with the error, no client gives "not running", and a
// client without a port gives "running" with port 0. A port found in the arguments still has to
// answer within the status wait; if it does not, the client is reported as running with that port
// and an error.
RuntimeStatus DetectSteamRuntimeStatusForCDP(const Context& ctx) {
  CEFStatus st = SteamCEFStatusFor(kClientExecutable, kHelperProcess);
  if (st.err) return {std::string(kClientUnknown), 0, st.err};
  if (!st.running) return {std::string(kClientNotRunning), 0, nullptr};
  if (st.port == 0) return {std::string(kClientRunning), 0, nullptr};
  auto [wait_ctx, cancel] = context::WithTimeout(ctx, StatusWait());
  Error err = WaitForSteamCDPEndpoint(wait_ctx, st.port);
  cancel();
  if (!err) return {std::string(kClientRunning), st.port, nullptr};
  // The caller's own end is returned plainly, so it is not mistaken for an unreachable endpoint.
  if (ctx.Done()) return {std::string(kClientRunning), st.port, ctx.Err()};
  return {std::string(kClientRunning), st.port, SteamCDPConnectionError(st.port, err)};
}

// An endpoint that does not answer is turned into "running" with port 0 and no error, so ordinary
// status callers see a client without DevTools and not a failure. Other errors pass through.
RuntimeStatus DetectSteamRuntimeStatus() {
  RuntimeStatus rs = DetectSteamRuntimeStatusForCDP(Context::Background());
  if (rs.err && errors::Is(rs.err, ErrCDPUnavailable) && rs.status == kClientRunning) {
    return {std::string(kClientRunning), 0, nullptr};
  }
  return rs;
}

// Keeps the cause and ErrCDPUnavailable both findable with errors::Is; DetectSteamRuntimeStatus
// depends on the second. A null cause is printed as "<nil>".
Error SteamCDPConnectionError(int port, Error cause) {
  return Error(std::make_shared<errors::ErrorInfo>(
      fmt::format("Steam CDP endpoint on port {} is unavailable: {}", port,
                  cause ? cause.message() : std::string("<nil>")),
      std::vector<Error>{cause, ErrCDPUnavailable}));
}

// Looks for either option name; the second is the one StartWithCDPLocked passes to the client.
std::optional<int> RemoteDebuggingPortFromArgs(const std::vector<std::string>& args) {
  return cdpclient::PortFromArgs(args, {"remote-debugging-port", "devtools-port"});
}

bool HasProcessTypeArg(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return AsciiLower(cdpclient::SplitArg(a).first) == "type";
  });
}

Error VerifySteamCDP(const Context& ctx, int port) {
  return cdpclient::Verify(ctx, port, kSteamEndpoint);
}

// Tries at once, then after each poll interval until the context ends, so the caller must pass one
// that does end. Only a passed deadline adds ErrCDPUnavailable; a cancellation wraps just the last
// failure.
Error WaitForSteamCDPEndpoint(const Context& ctx, int port) {
  Error last;
  while (true) {
    last = VerifySteamCDP(ctx, port);
    if (!last) return nullptr;
    if (ctx.WaitFor(kPollInterval)) {
      if (DeadlineExceeded(ctx)) {
        return Error(std::make_shared<errors::ErrorInfo>(
            fmt::format("wait for Steam CDP endpoint on port {}: {}: {}", port,
                        ErrCDPUnavailable.message(), last.message()),
            std::vector<Error>{ErrCDPUnavailable, last}));
      }
      return errors::Wrapf(last, "wait for Steam CDP endpoint on port {}", port);
    }
  }
}

Error EnsureCEFRemoteDebuggingFlag(const std::string& directory) {
  // Opened without O_TRUNC, so an existing marker keeps its content and repeated calls change
  // nothing.
  const std::string path = directory + "/" + std::string(kMarkerFile);
  // Never through a link: the marker is created here or left as it is.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  if (::close(fd) != 0) return errors::PathErrorFromErrno("close", path, errno);
  return nullptr;
}

Result<int> ChooseSteamCDPPort() { return cdpclient::ChoosePort("Steam"); }

// Known error values are checked first and the message text only after them, so the order of the
// branches is part of the result. The text checks depend on the wording used in this code:
// changing a message such as "find Steam process" also changes its class.
Classified ClassifySteamCDPError(const Error& err) {
  // Takes the result last, while cdpclient::Classify wants it third; the lambda swaps them.
  auto make = [](std::string stage, std::string code, bool retryable, bool timeout,
                 std::string result) {
    return cdpclient::Classify(std::move(stage), std::move(code), std::move(result), retryable,
                               timeout);
  };
  if (errors::Is(err, ErrCDPUnavailable)) {
    return make("verify_endpoint", "cdp_endpoint_unreachable", false, false, "failed");
  }
  if (errors::Is(err, ErrClientNotInstalled)) {
    return make("detect_process", "client_not_installed", false, false, "blocked");
  }
  if (errors::Is(err, ErrAlreadyRunningWithoutCDP)) {
    return make("resolve_port", "client_running_without_cdp", true, false, "blocked");
  }
  if (errors::Is(err, context::ErrDeadlineExceeded)) {
    return make("verify_endpoint", "cdp_endpoint_unreachable", true, true, "timeout");
  }
  const std::string text = AsciiLower(err ? err.message() : std::string());
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  // Must come before the two single checks, or a wait that ended on a port of another program
  // would be filed as unreachable.
  if (has("wait for steam cdp") && has("not steam")) {
    return make("verify_endpoint", "cdp_endpoint_mismatch", true, true, "timeout");
  }
  if (has("wait for steam cdp")) {
    return make("verify_endpoint", "cdp_endpoint_unreachable", true, true, "timeout");
  }
  if (has("find steam process") || has("find steam web helper process")) {
    return make("detect_process", "cdp_client_status_failed", true, false, "failed");
  }
  if (has("not steam"))
    return make("verify_endpoint", "cdp_endpoint_mismatch", true, false, "failed");
  // "started on port" catches the message from WaitForSteamCDPPort, such as "Steam CDP started on
  // port 8081 instead of 8080".
  if (has("choose steam cdp port") || has("release steam cdp port") || has("started on port")) {
    return make("resolve_port", "cdp_port_unavailable", true, false, "failed");
  }
  if (has("executable") || has("enable steam cef remote debugging")) {
    return make("start_process", "cdp_client_start_failed", true, false, "failed");
  }
  // Anything that does not mention starting Steam counts as an endpoint failure; what remains is a
  // failed start.
  if (!has("start steam")) {
    return make("verify_endpoint", "cdp_endpoint_unreachable", true, false, "failed");
  }
  return make("start_process", "cdp_client_start_failed", true, false, "failed");
}

Result<int> StartWithCDPContext(const Context& ctx) {
  cdptracking::Operation op = cdptracking::NewOperation("steam", "start_client");
  int port = 0;
  Error err;
  // An ended context fails before queueing for the lock. It is checked again inside, as the wait
  // for another start can be long.
  if (ctx.Done()) {
    err = ctx.Err();
  } else {
    std::lock_guard lock(StartMu());
    err = StartWithCDPLocked(ctx, op, &port);
  }
  if (err) {
    const Classified c = ClassifySteamCDPError(err);
    const char* state = c.info.Timeout ? "timeout" : (c.info.Canceled ? "canceled" : "failed");
    // The failure is reported twice, as the end of its stage and as the outcome of the whole
    // operation. The start lock is already released here.
    op.Stage(c.info.Stage, state, {}, err, c.info);
    op.Result(c.result, {}, err, c.info);
    return Fail(err);
  }
  op.Result("success");
  return port;
}

// The installed flag and the run status are dropped separately, so both calls are needed.
void ResetCachesForTesting() {
  Cache().InvalidateInstalled();
  InvalidateClientStatusCache();
  ResetProgressCache();
}

// Applies to waits that begin afterwards; one already under way keeps the limit it read.
void SetWaitLimitsForTesting(std::chrono::nanoseconds start_wait,
                             std::chrono::nanoseconds status_wait) {
  std::lock_guard lock(g_limits_mu);
  g_start_wait = start_wait;
  g_status_wait = status_wait;
}

}  // namespace internal

// The background context never ends, so only the start wait limits the proof that the port
// answers.
Result<int> StartWithCDP() { return internal::StartWithCDPContext(Context::Background()); }

}  // namespace lumora::stores::steam
