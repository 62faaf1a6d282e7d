// The back end's telemetry at the stop: with the log service out of
// reach (every request hangs at a proxy that never answers), a SIGTERM still
// ends the program with status 0 within its stop limit, and the events not yet
// sent are in the pending file, which the next start sends first.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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
  BlackHole hole;
  const std::string secret = "SECRET-VALUE-0f1e2d3c";
  Child c = Child::Start({LUMORA_TEST_HOST, LUMORA_DYLIB, "settings"},
                         h.Env({"HTTPS_PROXY=" + hole.URL(), "https_proxy=" + hole.URL(),
                                "NO_PROXY", "no_proxy", "LUMORA_SLS_PROD_ACCESS_KEY_ID=KEYID-1234",
                                "LUMORA_SLS_PROD_ACCESS_KEY_SECRET=" + secret}),
                         h.home, "host");
  // A change of the download settings is reported as a performance event.
  ASSERT_TRUE(c.WaitForOutput("update=", kStartLimit)) << Console(c);
  EXPECT_NE(c.Out().find(R"(update={"code":0)"), std::string::npos) << c.Out();
  // Something now waits at the unreachable service (the upload, or another
  // request before it: the event is unsent either way).
  ASSERT_TRUE(hole.WaitForConnection(60000));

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
    if (e.fields().count("action") && e.fields().at("action") == "downloadSettingsChange")
      change = &e;
  }
  ASSERT_NE(change, nullptr);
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
  // With credentials, so that the report's upload is signed and waits at the
  // unreachable service (without any, every batch fails at once and the
  // event may be gone before the stop writes the pending file).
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

  // The event itself waits in the performance client's pending file.
  bool well_formed = false;
  const auto saved =
      ReadPending(fs::path(h.home) / "Library/Caches/Lumora/pending_apm_events.dat", &well_formed);
  EXPECT_TRUE(well_formed);
  int pending = 0;
  for (const ::sls::Event& e : saved) {
    if (e.fields().count("action") &&
        e.fields().at("action") == "gamePlatformClientsInstallStatus") {
      ++pending;
      EXPECT_EQ(
          e.fields().at("action_args"),
          R"({"epic_install_status":"not_installed","steam_install_status":"not_installed"})");
    }
  }
  EXPECT_EQ(pending, 1);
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
  Child c = Child::Start({LUMORA_TEST_HOST, LUMORA_DYLIB, "tracking"},
                         h.Env({"HTTPS_PROXY=" + hole.URL(), "https_proxy=" + hole.URL(),
                                "NO_PROXY", "no_proxy", "LUMORA_SLS_PROD_ACCESS_KEY_ID=KEYID-5678",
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
  bool well_formed = false;
  const auto track =
      ReadPending(fs::path(h.home) / "Library/Caches/Lumora/pending_events.dat", &well_formed);
  EXPECT_TRUE(well_formed);
  int views = 0;
  for (const ::sls::Event& e : track) {
    if (!e.fields().count("action") || e.fields().at("action") != "view") continue;
    ++views;
    EXPECT_EQ(e.fields().at("t_log_id"), "723c417e-74e7-5be3-94fa-4278f68bf1ec");
    EXPECT_EQ(e.fields().at("event_trigger_ts"), "1700000000123");
    EXPECT_EQ(e.fields().at("os_architecture"), "arm64");
    EXPECT_TRUE(e.fields().count("XUA"));
  }
  EXPECT_EQ(views, 1);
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
