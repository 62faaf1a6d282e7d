/*
 * Opens the debug listeners, serves them on background tasks and keeps each console's registry
 * entry in step with its serving. StartConsole guards StartConsoleListeners with a once flag; that
 * function binds the ports, builds the servers and hands them to ServeInBackground. Two shared
 * records, each under its own mutex, tie this together: Regs holds the instances to register again
 * or close, and Served holds the servers and starts that a stop must await. A stop context marked
 * done before CloseConsoleRegistrations runs keeps late consoles out of the registry.
 */
#include "app/console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "app/console_emulator.h"
#include "app/console_platform_games.h"
#include "console/composer_console/composer_console.h"
#include "console/console/console.h"
#include "console/debugconsole/debugconsole.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/netx/loopback.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/execx/execx.h"
#include "settings/settings/settings.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/lumpc_http/lumpc_http.h"

extern char** environ;

namespace lumora::app {
namespace {

namespace dc = console::debugconsole;

const logging::Logger& CoordLog() {
  // Allocated and never freed, so tasks still running at exit can log.
  static const logging::Logger& l = *new logging::Logger(logging::Named("console.coordination"));
  return l;
}

// The port of the recovery entry in use.
std::string RecoveryPort() {
  // An address that does not split gives an empty port.
  Result<std::pair<std::string, std::string>> hp = netx::SplitHostPort(dc::RecoveryAddress());
  return hp ? hp->second : std::string();
}

// The set of console instances entered in the registry.
struct Registrations {
  std::mutex mu;
  std::vector<std::shared_ptr<dc::Instance>> set;  // guarded by mu
};
Registrations& Regs() {
  static auto* r = new Registrations;
  return *r;
}

// With no context set, StopBegun reports false.
std::mutex g_stop_mu;
std::optional<Context> g_stop_ctx;  // guarded by g_stop_mu

bool StopBegun() {
  std::lock_guard lock(g_stop_mu);
  return g_stop_ctx && g_stop_ctx->Done();
}

std::mutex g_opener_mu;
std::function<Error(const std::string&)> g_opener;  // guarded by g_opener_mu

// Starts the system's handler for a URL ("open <url>", as the desktop does)
// and reaps it in the background.
Error SystemOpen(const std::string& url) {
  pid_t pid = 0;
  std::string prog = "open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  int rc = ::posix_spawnp(&pid, "open", nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself and need not set errno, so rc is what gets
  // wrapped. Success means only that the program was started; its exit status is not looked at.
  if (rc != 0) return errors::Wrap(errors::FromErrno(rc), "open " + url);
  tasks::Go("open-reaper", [pid] {
    int status = 0;
    // Only an interrupted wait is retried; any other failure ends the task.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return nullptr;
}

Error OpenURL(const std::string& url) {
  std::function<Error(const std::string&)> opener;
  {
    // The opener is copied under the lock and called outside it, so a slow opener does not block
    // SetURLOpenerForTesting, nor does one that calls it deadlock.
    std::lock_guard lock(g_opener_mu);
    opener = g_opener;
  }
  return opener ? opener(url) : SystemOpen(url);
}

std::string RealEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// RFC 3339 ("2026-11-25T07:57:06Z", "2026-11-25T15:57:06.5+08:00") in Unix
// milliseconds; none when it does not parse.
std::optional<std::int64_t> ParseRFC3339Millis(const std::string& s) {
  int y, mo, d, h, mi, sec, n = 0;
  // %n gives the number of characters read. Requiring 19 refuses unpadded fields, such as a
  // one-digit month, which %2d alone would accept. The 20th character is needed because a zone
  // must follow.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 ||
      n != 19 || s.size() < 20) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t ms = 0;
  if (s[i] == '.') {
    ++i;
    int digits = 0;
    std::int64_t scale = 100;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // The first digit counts hundreds of milliseconds, so ".5" gives 500. After three digits
      // scale is 0 and further ones add nothing: ".1239" gives 123.
      ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds ahead of UTC: "+08:00" gives 28800, and a zone west of UTC gives a negative number.
    offset = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // Local time minus its offset is UTC, so 15:57:06+08:00 becomes 07:57:06. timegm is used because
  // mktime would apply this machine's own zone.
  const std::int64_t secs = static_cast<std::int64_t>(::timegm(&tm)) - offset;
  return secs * 1000 + ms;
}

// The console's HTTP server with its registry instance.
class RegisteredConsole final : public Server {
 public:
  // instance may be null, in which case the console is served without a registry entry.
  RegisteredConsole(std::unique_ptr<Server> http, std::shared_ptr<dc::Instance> instance)
      : http_(std::move(http)), instance_(std::move(instance)) {}

  // Registers, serves until the HTTP server ends, then withdraws the entry. A failed registration
  // is logged and does not keep the console from being served.
  Error Serve() override {
    if (instance_) {
      Registrations& r = Regs();
      std::lock_guard lock(r.mu);
      // Checked under the registry lock, which CloseConsoleRegistrations also takes. If the stop
      // context is done before that call, a console either is in the set in time to be closed or
      // sees the stop here and does not register.
      if (!StopBegun()) {
        if (Error err = instance_->Register(); err) {
          CoordLog().WithError(err).Warn("Console registration failed");
        } else {
          r.set.push_back(instance_);
        }
      }
    }
    Error result = http_->Serve();
    if (instance_) {
      Registrations& r = Regs();
      std::lock_guard lock(r.mu);
      // Removed and closed under one lock, so EnableConsoleCoordination cannot register an
      // instance again after its server has ended.
      std::erase(r.set, instance_);
      instance_->Close();
    }
    return result;
  }

  // Leaves the registry alone; the entry is withdrawn when Serve returns.
  Error Shutdown(const Context& ctx) override { return http_->Shutdown(ctx); }
  std::string Addr() const override { return http_->Addr(); }

 private:
  std::unique_ptr<Server> http_;
  std::shared_ptr<dc::Instance> instance_;
};

// The debug servers this process serves, each with the end of its serving
// task, and the background starts of the console; the tests' stop ends and
// awaits them all. Once stopped, nothing more is served.
struct Serving {
  std::mutex mu;
  bool stopped = false;                                                          // guarded by mu
  std::vector<std::pair<std::shared_ptr<Server>, core::tasks::Signal>> servers;  // guarded by mu
  std::vector<core::tasks::Signal> starts;                                       // guarded by mu
};
Serving& Served() {
  static auto* s = new Serving;  // read by serving tasks until they end
  return *s;
}

void ServeInBackground(const char* name, std::shared_ptr<Server> s) {
  Serving& reg = Served();
  auto done = std::make_shared<core::tasks::State>();
  bool stopped = false;
  {
    std::lock_guard lock(reg.mu);
    stopped = reg.stopped;
    // The stop flag is tested and the server entered under one lock, so a stop either prevents the
    // serving or finds the server in the list. It may find it before Serve has begun.
    if (!stopped) reg.servers.emplace_back(s, done->Done());
  }
  if (stopped) {
    // The stop came first: the listener is closed and nothing served.
    (void)s->Shutdown(Context());
    return;
  }
  // The task holds its own references, so the server outlives a caller that drops the returned
  // ConsoleStart.
  tasks::Go(name, [s, done] {
    if (Error err = s->Serve(); err) {
      logging::WithError(err).Warnf("debug server on {} ended", s->Addr());
    }
    done->Close();
  });
}

}  // namespace

void SetStopContext(std::optional<Context> ctx) {
  std::lock_guard lock(g_stop_mu);
  g_stop_ctx = std::move(ctx);
}

DebugListenAddrs ResolveDebugListenAddrs(const EnvReader& env) {
  constexpr char kHTTPDefault[] = "127.0.0.1:17109";
  constexpr char kConsoleDefault[] = "127.0.0.1:17108";
  const std::string recovery_default(dc::kRecoveryAddress);
  DebugListenAddrs a{
      LoopbackListenAddr(env, "LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR", kHTTPDefault),
      LoopbackListenAddr(env, "LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR", kConsoleDefault),
      LoopbackListenAddr(env, "LUMORA_MAIN_DEBUG_RECOVERY_LISTEN_ADDR", recovery_default)};
  // Noted before the default is filled in, because StartConsoleListeners falls back to another
  // port only when no console address was given.
  a.console_given = !a.console.empty();
  if (a.http.empty()) a.http = kHTTPDefault;
  if (a.console.empty()) a.console = kConsoleDefault;
  if (!a.recovery.empty()) {
    // Others must find the entry: a port the system would pick is refused.
    Result<std::pair<std::string, std::string>> hp = netx::SplitHostPort(a.recovery);
    int port = 0;
    if (hp) {
      const char* end = hp->second.data() + hp->second.size();
      if (auto [ptr, ec] = std::from_chars(hp->second.data(), end, port);
          ec != std::errc() || ptr != end) {
        // from_chars may have stored a leading number already: "80x" leaves 80 in port. Text after
        // the digits, or a value too large for an int, therefore resets it to 0, which is refused
        // below.
        port = 0;
      }
    }
    if (port <= 0 || port > 65535) {
      logging::Warnw("listen address refused: the recovery entry needs a fixed port", "variable",
                     "LUMORA_MAIN_DEBUG_RECOVERY_LISTEN_ADDR", "address", a.recovery, "using",
                     recovery_default);
      a.recovery.clear();
    }
  }
  if (a.recovery.empty()) a.recovery = recovery_default;
  return a;
}

// Takes the latest of the build time, the executable's time and that of the isolation profile in
// the resources folder beside it. An unreadable build time counts as 0, and without an executable
// path the build time stands alone.
std::int64_t internal::DeploymentTimeFrom(const std::string& build_time,
                                          const Result<std::string>& exe) {
  std::int64_t best = ParseRFC3339Millis(build_time).value_or(0);
  if (!exe) return best;
  const std::filesystem::path path(*exe);
  best = std::max(best, dc::DeploymentTime(path.string()));
  best = std::max(
      best,
      dc::DeploymentTime((path.parent_path() / "resources" / "isolation-profile.json").string()));
  return best;
}

std::int64_t ConsoleDeploymentTime() {
  return internal::DeploymentTimeFrom(buildinfo::Get().build_time, platform::execx::Executable());
}

// Needs a listener that is already bound, since its address goes into the registry instance; it is
// read before the listener is moved away.
std::unique_ptr<Server> NewConsoleServer(std::unique_ptr<netx::Listener> listener) {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  dc::Metadata meta{"regular",
                    "",
                    "",
                    b.version,
                    b.git_commit,
                    b.region,
                    settings::Get(settings::kServerHost),
                    buildinfo::IsStaging(),
                    ConsoleDeploymentTime()};
  std::shared_ptr<dc::Instance> instance;
  if (auto inst = dc::New(listener->Addr(), std::move(meta)); inst) {
    instance = std::move(*inst);
  } else {
    // Not fatal: instance stays null and the console is served unregistered.
    CoordLog().WithError(inst.error()).Warn("Console registration unavailable");
  }
  // The console and the wrapper share one instance, so it is passed here before being moved below.
  std::shared_ptr<ui_api::http_server::Server> http = console::New(instance);
  return std::make_unique<RegisteredConsole>(NewHTTPServer(std::move(listener), std::move(http)),
                                             std::move(instance));
}

// Binds the HTTP and console ports before serving either. Failing to bind the HTTP port only drops
// that server, but without a console port nothing is served and the result is empty.
internal::ConsoleStart internal::StartConsoleListeners(const EnvReader& env) {
  ConsoleStart started;
  ConnectConsoleEpicGames();
  ConnectConsoleEmulator();
  const DebugListenAddrs addrs = ResolveDebugListenAddrs(env);
  logging::Info("start internal debug");

  std::unique_ptr<netx::Listener> http_listener;
  if (auto l = netx::ListenTCP(addrs.http); !l) {
    logging::Infof("listen debug http port: {}", l.error());
  } else {
    http_listener = std::move(*l);
  }

  // Set before the comparison below, which reads the port back through RecoveryPort.
  dc::SetRecoveryAddress(addrs.recovery);
  std::string console_addr = addrs.console;
  if (auto hp = netx::SplitHostPort(addrs.console); hp && hp->second == RecoveryPort()) {
    // Port 0 lets the system choose, which keeps the console off the port of the recovery entry.
    console_addr = "127.0.0.1:0";
  }
  Result<std::unique_ptr<netx::Listener>> console_listener = netx::ListenTCP(console_addr);
  // A default port in use is replaced by one the system picks. An address that was asked for is
  // not replaced, so its failure ends the start.
  if (!console_listener && !addrs.console_given) console_listener = netx::ListenTCP("127.0.0.1:0");
  if (!console_listener) {
    if (http_listener) (void)http_listener->Close();
    logging::Infof("listen debug console port: {}", console_listener.error());
    return started;
  }

  started.console = NewConsoleServer(std::move(*console_listener));
  if (http_listener) {
    started.debug_http = NewHTTPServer(std::move(http_listener), ui_api::lumpc_http::New());
    ServeInBackground("debug-http", started.debug_http);
  }
  ServeInBackground("debug-console", started.console);

  // Optional: if no port can be had, engine_console stays false and the other servers run on. This
  // console is not in the Served list, so a stop has to end it separately.
  if (auto engine = netx::ListenTCP("127.0.0.1:0"); engine) {
    console::composer_console::StartWithListener(std::move(*engine));
    started.engine_console = true;
  }
  return started;
}

void StartConsole() {
  static std::once_flag once;
  // A concurrent caller waits here until the first start has returned. The result can be dropped
  // because the serving tasks keep the servers alive.
  std::call_once(once, [] { (void)internal::StartConsoleListeners(RealEnv); });
}

void StartConsoleInBackground() {
  Serving& reg = Served();
  auto done = std::make_shared<core::tasks::State>();
  {
    std::lock_guard lock(reg.mu);
    if (reg.stopped) return;
    // Entered before the task begins, so a stop that follows knows of this start and waits for it.
    reg.starts.push_back(done->Done());
  }
  tasks::Go("console", [done] {
    StartConsole();
    done->Close();
  });
}

void EnableConsoleCoordination() {
  // Switched on before the loop, so that the instances register again with it in force.
  dc::EnableInternalDebug();
  Registrations& r = Regs();
  std::lock_guard lock(r.mu);
  for (const auto& inst : r.set) {
    if (Error err = inst->Register(); err) {
      CoordLog().WithError(err).Warn("Console registration failed");
    }
  }
}

void CloseConsoleRegistrations() {
  Registrations& r = Regs();
  std::lock_guard lock(r.mu);
  // The instances stay in the set until their Serve returns, which closes them a second time.
  for (const auto& inst : r.set) inst->Close();
}

Error InternalDebug() {
  // The link can come from any web page or any local process. What it
  // switches on is guarded on its own: the debug user-interface API refuses
  // callers outside this process, and the consoles check Host and Origin and
  // hand their token only to this OS user.
  EnableConsoleCoordination();
  // Must precede reading the address below, because the start sets it. If a background start is
  // under way, this waits for it.
  StartConsole();
  return OpenURL("http://" + dc::RecoveryAddress());
}

std::size_t internal::NumConsoleRegistrations() {
  Registrations& r = Regs();
  std::lock_guard lock(r.mu);
  return r.set.size();
}

// Refuses new servers, waits for starts in progress, shuts down every listed server and waits for
// each to end. If ctx ends first, its error is returned and the remaining steps are skipped.
Error internal::StopConsoleForTesting(const Context& ctx) {
  Serving& reg = Served();
  std::vector<core::tasks::Signal> starts;
  {
    std::lock_guard lock(reg.mu);
    reg.stopped = true;
    // Copied so that the waiting happens without the lock, which a start in progress needs in
    // ServeInBackground; holding it would block both.
    starts = reg.starts;
  }
  // A start still in progress finds the stop and serves nothing more; once
  // it has returned the list below is complete.
  for (const core::tasks::Signal& s : starts) {
    if (!s.Wait(ctx)) return ctx.Err();
  }
  std::vector<std::pair<std::shared_ptr<Server>, core::tasks::Signal>> servers;
  {
    std::lock_guard lock(reg.mu);
    servers = reg.servers;
  }
  // Each server's shutdown runs on a task of its own and is not awaited: it
  // waits for the requests in flight. Serving ends as soon as the shutdown has
  // closed the listener.
  for (const auto& [server, done] : servers) {
    tasks::Go("debug-server-shutdown", [server] { (void)server->Shutdown(Context()); });
  }
  for (const auto& [server, done] : servers) {
    if (!done.Wait(ctx)) return ctx.Err();
  }
  return console::composer_console::Stop(ctx);
}

// Meant to follow a completed stop, since it forgets the listed servers without ending them. The
// once flag in StartConsole is not reset, so a later start has to go through
// StartConsoleListeners.
void internal::ReopenConsoleForTesting() {
  Serving& reg = Served();
  std::lock_guard lock(reg.mu);
  reg.stopped = false;
  reg.servers.clear();
  reg.starts.clear();
}

// An empty function brings back the system's handler.
void internal::SetURLOpenerForTesting(std::function<Error(const std::string&)> opener) {
  std::lock_guard lock(g_opener_mu);
  g_opener = std::move(opener);
}

}  // namespace lumora::app
