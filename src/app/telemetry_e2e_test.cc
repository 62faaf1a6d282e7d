// The back end's telemetry at the stop: with the log service out of
// reach (every request hangs at a proxy that never answers), a SIGTERM still
// ends the program with status 0 within its stop limit; the batch a client was
// sending is given up, and the events queued behind it are in the pending
// file, which the next start sends first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/process_test_util.h"
#include "server_api/server_api/client.h"
#include "sls/sls.pb.h"
#include "testing/black_hole/black_hole.h"
#include "testing/sls_stand_in/sls_stand_in.h"
#include "track/sls/sls.h"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
using subprocess::Child;
using testutil::Console;
using testutil::Home;
using testutil::json;
using namespace std::chrono_literals;

// Caps of waits only: a sanitized back end starting and exiting (the leak check
// at exit walks its whole heap) on a loaded machine can take tens of seconds.
constexpr auto kStartLimit = 90s;
constexpr auto kExitLimit = 60s;

// A TCP listener that never accepts: whatever connects to it waits.
using black_hole::BlackHole;

// An HTTPS proxy that never answers: it takes every connection, reads its
// request head (the CONNECT line names the host the client wants) and keeps
// it open, so the request waits until the client gives up, and the test knows
// for which host it waits.
class HoldingProxy {
 public:
  HoldingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingProxy() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
    ::close(listener_);
  }
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits up to `limit` until a request line holding `part` has come.
  bool WaitForRequest(const std::string& part, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const std::string& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  struct Conn {
    int fd;
    std::string head;
    bool seen = false;
  };
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) conns_.push_back({fd, ""});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns_[i - 1];
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        if (c.seen || c.head.size() > 65536) continue;
        c.head.append(buf, static_cast<std::size_t>(n));
        if (const std::size_t eol = c.head.find("\r\n"); eol != std::string::npos) {
          c.seen = true;
          {
            std::lock_guard lock(mu_);
            lines_.push_back(c.head.substr(0, eol));
          }
          cv_.notify_all();
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;  // the serving thread's
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::thread thread_;
};

// The records of a pending file: a little-endian 32-bit length, then an event.
std::vector<::sls::Event> ReadPending(const fs::path& p, bool* well_formed) {
  std::ifstream in(p, std::ios::binary);
  const std::string data(std::istreambuf_iterator<char>(in), {});
  std::vector<::sls::Event> out;
  *well_formed = true;
  for (std::size_t at = 0; at < data.size();) {
    if (data.size() - at < 4) {
      *well_formed = false;
      break;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
    const std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    if (n == 0 || data.size() - at - 4 < n) {
      *well_formed = false;
      break;
    }
    ::sls::Event e;
    if (!e.ParseFromArray(data.data() + at + 4, static_cast<int>(n))) {
      *well_formed = false;
      break;
    }
    out.push_back(std::move(e));
    at += 4 + n;
  }
  return out;
}

TEST(Telemetry, UnsentEventsAreKeptAtSigtermAndTheNextStartSendsThemFirst) {
  Home h;
  HoldingProxy proxy;
  const std::string secret = "SECRET-VALUE-0f1e2d3c";
  Child c = Child::Start({LUMORA_TEST_HOST, LUMORA_DYLIB, "settings-twice"},
                         h.Env({"HTTPS_PROXY=" + proxy.URL(), "https_proxy=" + proxy.URL(),
                                "NO_PROXY", "no_proxy", "LUMORA_SLS_PROD_ACCESS_KEY_ID=KEYID-1234",
                                "LUMORA_SLS_PROD_ACCESS_KEY_SECRET=" + secret}),
                         h.home, "host");
  // A change of the download settings is reported as a performance event.
  ASSERT_TRUE(c.WaitForOutput("update=", kStartLimit)) << Console(c);
  EXPECT_NE(c.Out().find(R"(update={"code":0)"), std::string::npos) << c.Out();
  // The performance client's first batch now waits at the unreachable
  // service; the second change is queued behind it.
  ASSERT_TRUE(proxy.WaitForRequest("CONNECT lum-client-logs-", 60s)) << Console(c);
  subprocess::WriteFile(h.home + "/go", "");
  ASSERT_TRUE(c.WaitForOutput("update2=", kStartLimit)) << Console(c);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
  const std::string console = Console(c);
  // Within its stop limit (5 s) by the program's own account: "shutdown
  // completed" is written only when every step ended inside it ("shutdown
  // timeout" otherwise). The wall-clock time to the exit is no measure of it:
  // it adds the process's exit, which a loaded machine stretches.
  const auto completed = testutil::ConsoleFields(console, "shutdown completed");
  ASSERT_TRUE(completed) << console;
  EXPECT_NE(completed->at("track_cost"), "timeout") << console;

  const fs::path pending = fs::path(h.home) / "Library/Caches/Lumora/pending_apm_events.dat";
  ASSERT_TRUE(fs::exists(pending)) << console;
  EXPECT_EQ(fs::status(pending).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  bool well_formed = false;
  std::vector<::sls::Event> saved = ReadPending(pending, &well_formed);
  EXPECT_TRUE(well_formed);
  ASSERT_GE(saved.size(), 1u);
  const ::sls::Event* change = nullptr;
  for (const ::sls::Event& e : saved) {
    if (e.fields().count("action") && e.fields().at("action") == "downloadSettingsChange" &&
        e.fields().at("action_args").find("4096") != std::string::npos)
      change = &e;
  }
  ASSERT_NE(change, nullptr) << console;
  EXPECT_EQ(change->status(), ::sls::Event::STATUS_PENDING);
  EXPECT_FALSE(change->id().empty());
  EXPECT_GT(change->created_at(), 1600000000);
  EXPECT_NE(change->fields().at("action_args").find("\"limit_bps\""), std::string::npos);
  EXPECT_TRUE(h.Logged("shutdown flushed " + std::to_string(saved.size()) + " pending events"));

  // No log holds the key secret.
  for (const fs::path& f : {fs::path(h.main_log)}) {
    std::ifstream in(f, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text.find(secret), std::string::npos) << f;
  }
  EXPECT_EQ(console.find(secret), std::string::npos);

  // The next start: the client reads the file first and sends its events
  // before the ones queued since.
  auto service = sls_stand_in::LogServiceStandIn::Start();
  ASSERT_NE(service, nullptr);
  server_api::testing::ScopedTrustedRoots roots(service->CACertPEM());
  track::sls::Client next(1000);
  track::sls::EventPtr fresh = track::sls::NewEvent({{"action", "fresh"}});
  next.Upload({fresh});
  track::sls::Config cfg;
  cfg.endpoint = service->Endpoint();
  cfg.project = service->project();
  cfg.logstore = "pc_client_apm";
  cfg.cache_file = pending.string();
  next.Init(cfg);
  ASSERT_TRUE(service->WaitForAccepted(saved.size() + 1, 60s));
  std::vector<std::string> order;
  for (const sls_stand_in::Batch& b : service->Accepted()) {
    for (const sls_stand_in::Log& l : b.logs) order.push_back(l.Get("action"));
  }
  ASSERT_EQ(order.size(), saved.size() + 1);
  for (std::size_t i = 0; i < saved.size(); ++i)
    EXPECT_EQ(order[i], saved[i].fields().at("action"));
  EXPECT_EQ(order.back(), "fresh");
  for (const std::string& p : service->Problems()) ADD_FAILURE() << p;
  EXPECT_TRUE(subprocess::WaitUntil(
      [&] { return fresh->status() == track::sls::Event::Status::kSent; }, 60s));
  next.Shutdown();
  EXPECT_FALSE(fs::exists(pending));
}

// At start one performance event reports the install status of the Steam
// client and the Epic Games Launcher (neither can be read on this platform:
// "unknown"); with LUMORA_MAIN_DEBUG the debug track log shows the queued
// events, one JSON line each, the time first.
TEST(Telemetry, StartReportsTheClientInstallStatusAndTheDebugTrackLogShowsIt) {
  Home h;
  BlackHole hole;
  // With credentials, so that the uploads are signed and wait at the
  // unreachable service.
  Child c = Child::Start(
      {LUMORA_TEST_HOST, LUMORA_DYLIB, "settings"},
      h.Env({"HTTPS_PROXY=" + hole.URL(), "https_proxy=" + hole.URL(), "HTTP_PROXY=" + hole.URL(),
             "http_proxy=" + hole.URL(), "NO_PROXY", "no_proxy", "LUMORA_MAIN_DEBUG=1",
             "LUMORA_SLS_PROD_ACCESS_KEY_ID=KEYID-5678",
             "LUMORA_SLS_PROD_ACCESS_KEY_SECRET=SECRET-VALUE-5e6f7a8b"}),
      h.home, "host");
  ASSERT_TRUE(c.WaitForOutput("update=", kStartLimit)) << Console(c);
  const fs::path tracker = fs::path(h.home) / "Library/Logs/Lumora/tracker.log";
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        return subprocess::ReadFile(tracker.string()).find("gamePlatformClientsInstallStatus") !=
               std::string::npos;
      },
      60s))
      << Console(c);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
  EXPECT_EQ(fs::status(tracker).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  std::istringstream lines(subprocess::ReadFile(tracker.string()));
  int reports = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("{\"time\":\"")) << line;
    const json j = json::parse(line);
    EXPECT_EQ(j.value("os_architecture", ""), "arm64") << line;
    EXPECT_EQ(j.value("track_env", ""), "native") << line;
    if (j.value("action", "") != "gamePlatformClientsInstallStatus") continue;
    ++reports;
    // Start-up hands the store drivers' installed checks to the report; the
    // test's home holds neither client.
    EXPECT_EQ(j.value("action_args", ""),
              R"({"epic_install_status":"not_installed","steam_install_status":"not_installed"})");
    EXPECT_FALSE(j.value("event_trigger_ts", "").empty());
  }
  EXPECT_EQ(reports, 1);
}

// The user interface's tracking contexts through its socket: the context id
// is the name-based id of the owner, an exact repeat is sent once with its
// own id and time, a reused sequence, a moved boundary and an event above it
// are refused, and an A/B batch over 100 events is refused whole.
TEST(Telemetry, TheUserInterfacesTrackingContexts) {
  Home h;
  BlackHole hole;
  // With credentials, so that the uploads are signed and wait at the
  // unreachable service (without any, every batch fails at once).
  Child c = Child::Start(
      {LUMORA_TEST_HOST, LUMORA_DYLIB, "tracking"},
      h.Env({"HTTPS_PROXY=" + hole.URL(), "https_proxy=" + hole.URL(), "NO_PROXY", "no_proxy",
             "LUMORA_MAIN_DEBUG=1", "LUMORA_SLS_PROD_ACCESS_KEY_ID=KEYID-5678",
             "LUMORA_SLS_PROD_ACCESS_KEY_SECRET=SECRET-VALUE-5e6f7a8b"}),
      h.home, "host");
  ASSERT_TRUE(c.WaitForOutput("ab=", kStartLimit)) << Console(c);
  auto answer = [&](const std::string& name) {
    const std::string out = c.Out();
    const std::size_t at = out.find(name + "=");
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return json();
    const std::size_t end = out.find('\n', at);
    return json::parse(out.substr(at + name.size() + 1, end - at - name.size() - 1), nullptr,
                       false);
  };
  const json ok = json::parse(R"({"code":0,"data":{}})");
  EXPECT_EQ(
      answer("begin"),
      json::parse(R"({"code":0,"data":{"context_id":"997fd3cc-41fc-5d7d-9eaa-16bb2ee1ee25"}})"));
  EXPECT_EQ(answer("long").value("error_message", ""), "invalid tracking owner");
  EXPECT_EQ(answer("upload"), ok);
  EXPECT_EQ(answer("again"), ok);
  EXPECT_EQ(answer("reused").value("error_message", ""),
            "tracking sequence reused with different event");
  EXPECT_EQ(answer("seal"), ok);
  EXPECT_EQ(answer("seal_same"), ok);
  EXPECT_EQ(answer("seal_other").value("error_message", ""), "tracking boundary already fixed");
  EXPECT_EQ(answer("exceeds").value("error_message", ""),
            "tracking event exceeds closed visit boundary");
  EXPECT_EQ(answer("ab").value("error_message", ""), "AB log batch exceeds 100 events");

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
  // The events queued, as the debug track log shows them.
  std::istringstream lines(
      subprocess::ReadFile((fs::path(h.home) / "Library/Logs/Lumora/tracker.log").string()));
  int views = 0;
  for (std::string line; std::getline(lines, line);) {
    const json e = json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("action", "") != "view") continue;
    ++views;
    EXPECT_EQ(e.value("t_log_id", ""), "723c417e-74e7-5be3-94fa-4278f68bf1ec");
    EXPECT_EQ(e.value("event_trigger_ts", ""), "1700000000123");
    EXPECT_EQ(e.value("os_architecture", ""), "arm64");
    EXPECT_TRUE(e.contains("XUA")) << line;
  }
  EXPECT_EQ(views, 1);
  bool well_formed = false;
  const auto ab =
      ReadPending(fs::path(h.home) / "Library/Caches/Lumora/pending_ab_events.dat", &well_formed);
  EXPECT_TRUE(ab.empty());
}

// Credential variables that are set but incomplete: the start says so, each
// client that signs warns, and no log holds the value that was given.
TEST(Telemetry, IncompleteCredentialVariablesAreReportedAndNeverLogged) {
  Home h;
  const std::string secret = "SECRET-VALUE-9a8b7c6d";
  Child c = Child::Start({LUMORA_TEST_HOST, LUMORA_DYLIB, "start"},
                         h.Env({"LUMORA_SLS_PROD_ACCESS_KEY_SECRET=" + secret,
                                "LUMORA_SLS_PROD_ACCESS_KEY_ID", "LUMORA_SLS_PROD_SECURITY_TOKEN"}),
                         h.home, "host");
  ASSERT_TRUE(c.WaitForOutput("ready", kStartLimit)) << Console(c);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);

  const std::vector<json> failed = h.Records("load SLS credentials failed");
  ASSERT_EQ(failed.size(), 1u) << Console(c);
  EXPECT_EQ(failed[0].value("level", ""), "WARN");
  EXPECT_EQ(failed[0]["fields"].value("error", ""), "incomplete SLS environment credentials");
  const std::vector<json> missing = h.Records("authenticated upload credentials missing");
  ASSERT_EQ(missing.size(), 3u);  // the track, APM and A/B clients
  std::set<std::string> logstores;
  for (const json& r : missing) {
    EXPECT_EQ(r.value("level", ""), "WARN");
    logstores.insert(r["fields"].value("logstore", ""));
  }
  EXPECT_EQ(logstores, (std::set<std::string>{"pc-logs", "pc_client_apm", "abtest_log"}));
  std::ifstream in(h.main_log, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(Console(c).find(secret), std::string::npos);
}

}  // namespace
}  // namespace lumora::app
