#include "track/track/track.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "apis/lumpc/launcher/launcher.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/procself/resources.h"
#include "core/scopex/scope_exit.h"
#include "platform/keystore/keystore.h"
#include "server_api/server_api/client.h"
#include "settings/settings/settings.h"
#include "settings/slscredentials/slscredentials.h"
#include "testing/log_capture/log_capture.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/sls_stand_in/sls_stand_in.h"
#include "testing/subprocess/subprocess.h"
#include "track/sls/sls.h"
#include "track/track/contexts.h"
#include "track/track/launcher_telemetry.h"
#include "track/track/test_sources.h"

namespace lumora::track {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Resets the process-wide state each test shares and gives it a directory of its own.
class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rings of recent events are the process's: each test sees its own.
    internal::ClearRecentEventsForTesting();
    // Must be in place before a test uploads track events, since their common fields are frozen
    // during the upload call.
    internal::SetFieldSources(internal::FakeSources());
    internal::SetIPv4ForTesting("");
    // Process id and test name keep the directories of parallel runs apart.
    dir_ = fs::temp_directory_path() /
           ("track_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would otherwise leak its files
    // into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Takes the fake sources out again so that they do not reach tests outside this fixture.
    internal::SetFieldSources({});
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(TrackTest, BuildingEvents) {
  UploadEvent("", {{"a", std::int64_t{1}}});
  UploadAPMEvent("", {{"a", std::int64_t{1}}});
  EXPECT_TRUE(RecentTrackEvents().empty());
  EXPECT_TRUE(RecentAPMLogEvents().empty());

  UploadEvent("x", {});
  ASSERT_EQ(RecentTrackEvents().size(), 1u);
  EXPECT_EQ(RecentTrackEvents()[0]->fields.at("action"), "x");
  EXPECT_FALSE(RecentTrackEvents()[0]->fields.contains("action_args"));

  // The arguments sit in a sorted map, so "a" is written before "b" although it is given second,
  // and the < comes out escaped.
  UploadEvent("y", {{"b", std::int64_t{1}}, {"a", std::string("<")}});
  EXPECT_EQ(RecentTrackEvents()[0]->fields.at("action_args"), R"({"a":"\u003c","b":1})");

  // Options run after the name is set, so WithField can replace "action". Index 0 is the newest
  // event, here the one just uploaded.
  UploadEvent("z", {}, {WithField("action", "replaced"), WithField("handoff_id", "h1")});
  EXPECT_EQ(RecentTrackEvents()[0]->fields.at("action"), "replaced");
  EXPECT_EQ(RecentTrackEvents()[0]->fields.at("handoff_id"), "h1");
  // Track events carry the common fields frozen in; APM events do not (yet).
  EXPECT_EQ(RecentTrackEvents()[0]->fields.at("os_architecture"), "arm64");
  UploadAPMEvent("perf", {{"ms", std::uint64_t{5}}}, {WithField("event_trigger_ts", "9")});
  ASSERT_EQ(RecentAPMLogEvents().size(), 1u);
  // The reference outlives the temporary vector because the ring still holds the event; another
  // 1000 APM events or a clear would end that.
  const auto& apm = RecentAPMLogEvents()[0]->fields;
  EXPECT_EQ(apm.at("action_args"), R"({"ms":5})");
  EXPECT_EQ(apm.at("event_trigger_ts"), "9");
  EXPECT_FALSE(apm.contains("os_architecture"));
  ASSERT_FALSE(RecentAPMEvents().empty());
  // This list is oldest first, unlike the rings, so the latest event is at the back.
  EXPECT_EQ(RecentAPMEvents().back().name, "perf");

  // Raw events with no field are skipped.
  EXPECT_TRUE(UploadRawEvents({RawEvent{}}).empty());
  EXPECT_TRUE(UploadRawAPMEvents({RawEvent{}}).empty());
  // The three are x, y and z; the skipped events left no entry.
  EXPECT_EQ(RecentTrackEvents().size(), 3u);
  EXPECT_EQ(RecentAPMLogEvents().size(), 1u);
}

TEST_F(TrackTest, TheRingsKeepTheLastThousandNewestFirst) {
  // 1500 events wrap the 1000 slots once: the next slot to write ends at 1500 % 1000 = 500, so
  // slot 499 holds event 1499, the newest, and slot 500 holds event 500, the oldest one kept.
  for (int i = 0; i < 1500; ++i) {
    (void)UploadRawEvents({RawEvent{{{"n", std::to_string(i)}}, "", 0, 0}});
  }
  const auto recent = RecentTrackEvents();
  ASSERT_EQ(recent.size(), 1000u);
  EXPECT_EQ(recent.front()->fields.at("n"), "1499");
  EXPECT_EQ(recent.back()->fields.at("n"), "500");
}

// Builds a record that ABFields accepts; tests erase a field to make it invalid. The uid differs
// with i.
RawEvent AB(int i) {
  return RawEvent{{{"uid", "u" + std::to_string(i)},
                   {"experiment_label", "e"},
                   {"policy_code", "p"},
                   {"policy_base", "false"},
                   {"time", "17"},
                   {"extra", R"({"is_initial_assignment":true,"config_version":3})"}},
                  "",
                  0,
                  0};
}

// An installation that supplies its sealed credential record (a resource
// file) and its key (in the key store) gets signed uploads.
TEST_F(TrackTest, TheInstallationsSealedRecordSignsTheUploads) {
  // The build, the seal and the record file all name the same environment, "prod".
  buildinfo::BuildInfo b = buildinfo::Get();
  b.server = "prod";
  buildinfo::testing::ScopedBuildInfo build(b);
  const std::string key(32, '\x5a');
  const std::string sealed =
      settings::slscredentials::Seal({"sealed-key-id", "sealed-key-secret", ""}, "prod", key);
  ASSERT_FALSE(sealed.empty());
  fs::create_directories(dir_ / "share/lumora");
  std::ofstream(dir_ / "share/lumora/sls_credentials.json")
      << nlohmann::json{{"environment", "prod"}, {"version", 1}, {"sealed", sealed}}.dump();
  // 32 bytes make 11 base64 groups of 4 characters, so 44. EVP_EncodeBlock also writes a closing
  // NUL, which lands on the string's own terminator.
  std::string key_b64(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key_b64.data()),
                  reinterpret_cast<const unsigned char*>(key.data()), 32);
  // Both lookups are redirected into the test directory before the store is asked for the
  // credentials.
  core::procself::internal::SetResourceDirsForTesting(
      std::vector<std::string>{(dir_ / "share/lumora").string()});
  platform::keystore::internal::SetDirForTesting((dir_ / "keystore").string());
  // A scope guard, because a failing ASSERT returns early and the overrides would otherwise stay
  // for later tests.
  core::scopex::ScopeExit restore{[] {
    core::procself::internal::SetResourceDirsForTesting(std::nullopt);
    platform::keystore::internal::SetDirForTesting("");
  }};
  ASSERT_FALSE(platform::keystore::Write("sls-credentials-key", key_b64));

  // Declared before the store, which keeps a pointer to it, so that it is destroyed after the
  // store.
  core::boltdb::Db db;
  ASSERT_FALSE(core::boltdb::InitDatabase(db, (dir_ / "lumora.db").string()));
  settings::Deps deps;
  deps.db = &db;
  settings::Store store(std::move(deps));
  Result<settings::Store::SLSCredential> creds = store.SLSCredentials();
  ASSERT_TRUE(creds) << creds.error().message();

  auto service = sls_stand_in::LogServiceStandIn::Start(
      {.access_key_id = "sealed-key-id", .access_key_secret = "sealed-key-secret"});
  ASSERT_NE(service, nullptr);
  server_api::testing::ScopedTrustedRoots roots(service->CACertPEM());
  sls::Client client(100);
  sls::Config cfg;
  cfg.endpoint = service->Endpoint();
  cfg.project = service->project();
  cfg.logstore = "pc_client_apm";
  cfg.credentials =
      sls::Credentials{creds->access_key_id, creds->access_key_secret, creds->security_token};
  client.Init(cfg);
  client.Upload({sls::NewEvent({{"action", "signed"}})});
  ASSERT_TRUE(service->WaitForAccepted(1, 60s));
  for (const std::string& p : service->Problems()) ADD_FAILURE() << p;
  client.Shutdown();
  (void)db.Close();
}

// Carries the server name to the child and also marks it as the child; without it TrackInitChild
// skips itself.
constexpr char kInitChildVar[] = "LUMORA_TRACK_INIT_CHILD";

// The start of the three process-wide clients runs once per process: in a
// child of its own, with a fresh home that supplies no credentials.
TEST(TrackInit, CredentialsThatCannotBeLoadedWarnAndEveryClientGetsTheEmptyValues) {
  for (const std::string server : {"prod", "staging"}) {
    subprocess::TempDir dir;
    // Runs this test binary again, limited to the child test, with the variable set to the server
    // name.
    subprocess::Child c = subprocess::Child::SelfTest(
        "TrackInitChild.*", {std::string(kInitChildVar) + "=" + server}, dir.path(), server);
    ASSERT_TRUE(c.Started());
    EXPECT_EQ(c.Wait(200s), 0) << c.Out() << c.Err();
    // Exit code 0 is not enough: a skipped test exits with 0 too, but is not counted as passed.
    EXPECT_NE(c.Out().find("[  PASSED  ] 1 test"), std::string::npos) << c.Out();
  }
}

TEST(TrackInitChild, Run) {
  const char* server = std::getenv(kInitChildVar);
  if (!server || !*server) GTEST_SKIP() << "runs as a child of TrackInit";
  // mkdtemp replaces the Xs in place, so this has to be a writable array.
  char tmpl[] = "/tmp/track-init-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // Set before Init and the settings are started, so that paths derived from the home directory
  // fall inside the temporary one.
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
  ASSERT_EQ(::unsetenv("LUMORA_MAIN_DEBUG"), 0);
  // Clears the six inherited variables, two prefixes times three names, so that the surrounding
  // environment cannot supply credentials.
  for (const char* prefix : {"LUMORA_SLS_PROD_", "LUMORA_SLS_RND_"}) {
    for (const char* name : {"ACCESS_KEY_ID", "ACCESS_KEY_SECRET", "SECURITY_TOKEN"}) {
      ASSERT_EQ(::unsetenv((std::string(prefix) + name).c_str()), 0);
    }
  }
  core::procself::internal::SetResourceDirsForTesting(std::vector<std::string>{home + "/none"});
  platform::keystore::internal::SetDirForTesting(home + "/keystore");
  buildinfo::BuildInfo b = buildinfo::Get();
  // With this region the name becomes "cn-prod" or "cn-staging". Neither equals "global-prod", the
  // one case in which Init leaves the track and APM clients without credentials.
  b.region = "cn";
  b.server = server;
  buildinfo::testing::ScopedBuildInfo build(b);
  internal::SetIPv4ForTesting("");
  fs::create_directories(home + "/db");
  // The database is opened before the settings start on it.
  ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), home + "/db/lumora.db"));
  settings::Init();
  settings::Default().WaitRestored();
  // The capture has to start before Init, which logs the warning during the call.
  log_capture::ScopedCapture log("track", logging::Level::kInfo);
  Init();
  // Credentials are loaded once for all three clients, hence one warning and not three.
  EXPECT_EQ(log->Count("WARN load SLS credentials failed"), 1u)
      << ::testing::PrintToString(log->Lines());
  for (sls::Client* client : {&TrackClient(), &APMClient(), &ABClient()}) {
    const std::optional<sls::Credentials>& got = client->config().credentials;
    // Present but empty credentials differ from none: an unset optional is how Init marks uploads
    // by web tracking.
    ASSERT_TRUE(got.has_value()) << client->config().logstore;
    EXPECT_EQ(got->access_key_id, "");
    EXPECT_EQ(got->access_key_secret, "");
    EXPECT_EQ(got->security_token, "");
  }
  Shutdown();
}

TEST_F(TrackTest, ABBatchesAreCheckedWhole) {
  auto sls = sls_stand_in::LogServiceStandIn::Start();
  ASSERT_NE(sls, nullptr);
  server_api::testing::ScopedTrustedRoots roots(sls->CACertPEM());
  // 101 is one over the limit; the size is checked before the events are looked at.
  RawEvents many;
  for (int i = 0; i < 101; ++i) many.push_back(AB(i));
  EXPECT_EQ(UploadRawABEvents(many).message(), "AB log batch exceeds 100 events");
  // The faulty event is in the middle: the first one has already been shaped by then, yet it is
  // not queued, because the upload comes after the loop.
  RawEvents three{AB(0), AB(1), AB(2)};
  three[1].fields.erase("uid");
  EXPECT_EQ(UploadRawABEvents(three).message(), "AB log missing uid");
  // Leaves exactly 100 events, the largest batch allowed.
  many.pop_back();
  ASSERT_FALSE(UploadRawABEvents(many));
  sls::Config cfg;
  cfg.endpoint = sls->Endpoint();
  cfg.project = sls->project();
  cfg.logstore = "abtest_log";
  cfg.credentials = sls::Credentials{"test-key-id", "test-key-secret", ""};
  // The accepted batch has been waiting in the queue; starting the client sends it.
  ABClient().Init(cfg);
  ASSERT_TRUE(sls->WaitForAccepted(100, 60s));
  // Summed over all requests, since the client may split the events into several.
  std::size_t logs = 0;
  for (const auto& b : sls->Requests()) logs += b.logs.size();
  EXPECT_EQ(logs, 100u);  // the refused batches sent nothing
  EXPECT_TRUE(RecentTrackEvents().empty());
  EXPECT_TRUE(RecentAPMLogEvents().empty());
  ABClient().Shutdown();
}

TEST_F(TrackTest, EventsOfferedBeforeTheClientStartsGoOutWithTheCommonFields) {
  auto ipv4 = server_stand_in::ServerStandIn::Start({.tls = false});
  ASSERT_NE(ipv4, nullptr);
  ipv4->Reply("GET", "/ipaddr/v1/detail", {200, R"({"success":true,"data":{"ip":"192.0.2.9"}})"});
  internal::SetFieldSources(internal::FakeSources(ipv4->BaseURL()));
  UploadEvent("early", {{"a", std::int64_t{1}}});  // queued before the address is known
  auto sls = sls_stand_in::LogServiceStandIn::Start();
  ASSERT_NE(sls, nullptr);
  server_api::testing::ScopedTrustedRoots roots(sls->CACertPEM());
  // The fixture has already set an IPv4 value; the reset makes the address awaited below come from
  // this lookup.
  internal::ResetIPv4ForTesting();
  StartIPv4Fetcher();
  // The lookup runs in the background, so its result is polled for, up to 30 seconds.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       GetIPv4().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(GetIPv4(), "192.0.2.9");
  sls::Config cfg;
  cfg.endpoint = sls->Endpoint();
  cfg.project = sls->project();
  cfg.logstore = "pc-logs";
  cfg.use_send_time = true;
  // Needed for the "ipv4" check below: the event was frozen before the address was known, and this
  // step fills it in when the client sends.
  cfg.preprocess = FillDeferredNetworkFields;
  cfg.validate_pending = HasFrozenTrackingFields;
  TrackClient().Init(cfg);  // web tracking: no credentials
  ASSERT_TRUE(sls->WaitForAccepted(1, 60s));
  const sls_stand_in::Log log = sls->Requests().at(0).logs.at(0);
  EXPECT_EQ(log.Get("action"), "early");
  EXPECT_EQ(log.Get("os_architecture"), "arm64");
  EXPECT_EQ(log.Get("track_env"), "native");
  EXPECT_EQ(log.Get("ipv4"), "192.0.2.9");
  EXPECT_EQ(log.Get("XUA"), "xua-active");
  TrackClient().Shutdown();
}

TEST_F(TrackTest, TheDebugTrackLogGetsTrackAndAPMEventsButNotAB) {
  const fs::path log = dir_ / "logs" / "tracker.log";
  // Opened before the uploads, because the log receives events as they are uploaded and not when
  // they are sent.
  internal::OpenTrackerLogForTesting(log.string());
  UploadEvent("t", {});
  UploadAPMEvent("p", {});
  (void)UploadRawABEvents({AB(0)});
  (void)UploadRawEvents({RawEvent{}});
  // No Init has run in this test, so Shutdown leaves the clients alone and just detaches and
  // flushes the log. The next upload finds no log and writes nothing.
  Shutdown();  // closes the log
  UploadEvent("after", {});
  std::ifstream in(log);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    ASSERT_TRUE(line.starts_with("{\"time\":\"")) << line;
    lines.push_back(nlohmann::json::parse(line));
  }
  // Lines for "t" and "p" only: the A/B intake does not write here, the event without fields is
  // skipped, and "after" comes too late.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["action"], "t");
  EXPECT_EQ(lines[0]["os_architecture"], "arm64");
  EXPECT_EQ(lines[1]["action"], "p");
  EXPECT_EQ(lines[1]["track_env"], "native");  // injected into the copy
}

TEST_F(TrackTest, AFullQueueGivesTheRawEventsBack) {
  std::vector<EventPtr> filler;
  // Fills the queue to its capacity of 100000. The client is not started, so nothing drains it
  // during the test.
  for (int i = 0; i < 100000; ++i) filler.push_back(sls::NewEvent({{"n", "x"}}));
  ASSERT_TRUE(TrackClient().Upload(filler).empty());
  const auto left =
      UploadRawEvents({RawEvent{{{"a", "1"}}, "", 0, 0}, RawEvent{{{"a", "2"}}, "", 0, 0},
                       RawEvent{{{"a", "3"}}, "", 0, 0}});
  ASSERT_EQ(left.size(), 3u);
  for (const auto& e : left) EXPECT_EQ(e->status(), sls::Event::Status::kDiscarded);
  // Events enter the ring before they are offered to the queue, so refused ones are there too. The
  // filler went straight to the client and is not.
  EXPECT_EQ(RecentTrackEvents().size(), 3u);
}

namespace pb = ::apis::lumpc::launcher;

TEST_F(TrackTest, TheUserInterfacesAPMAndABUploadsReportAFullQueue) {
  // The same filler events go into both queues; neither client is started, so both stay full.
  std::vector<EventPtr> filler;
  for (int i = 0; i < 100000; ++i) filler.push_back(sls::NewEvent({{"n", "x"}}));
  ASSERT_TRUE(APMClient().Upload(filler).empty());
  ASSERT_TRUE(ABClient().Upload(filler).empty());
  auto t = LauncherTelemetry();
  pb::Event e;
  (*e.mutable_fields())["k"] = "v";
  EXPECT_EQ(t->UploadAPMEvents({e}).message(), "APM queue full: event not accepted");
  pb::Event ab;
  // Copies the fields of a valid record, so that the call gets past ABFields and fails at the
  // queue.
  for (const auto& [k, v] : AB(0).fields) (*ab.mutable_fields())[k] = v;
  EXPECT_EQ(t->UploadRawABEvents({ab}).message(), "AB queue full: event not accepted");
  // Nothing to refuse: fine.
  EXPECT_FALSE(t->UploadAPMEvents({pb::Event{}}));
}

// Walks one tracking context through the adapter: begin, upload, seal, then a conflicting seal.
TEST_F(TrackTest, TheUserInterfacesTrackingOperations) {
  auto t = LauncherTelemetry();
  pb::BeginTrackingContextRequest begin;
  begin.set_owner_id("owner-1");
  auto r = t->BeginTrackingContext(begin);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A literal id can be expected because the same owner gives the same id on each run.
  EXPECT_EQ((*r)->context_id(), "997fd3cc-41fc-5d7d-9eaa-16bb2ee1ee25");
  pb::Event e;
  (*e.mutable_fields())["action"] = "view";
  e.set_tracking_context_id((*r)->context_id());
  e.set_tracking_sequence(1);
  e.set_occurred_at_ms(1700000000123);
  // The same event twice, with equal context and sequence: the call succeeds, but one event
  // reaches the ring.
  ASSERT_FALSE(t->UploadTrackingEvents({e, e}));
  ASSERT_EQ(RecentTrackEvents().size(), 1u);
  EXPECT_EQ(RecentTrackEvents()[0]->fields.at("event_trigger_ts"), "1700000000123");
  EXPECT_EQ(RecentTrackEvents()[0]->fields.at("t_log_id"), "723c417e-74e7-5be3-94fa-4278f68bf1ec");
  pb::SealTrackingContextRequest seal;
  seal.set_context_id((*r)->context_id());
  seal.set_last_sequence(1);
  EXPECT_TRUE(t->SealTrackingContext(seal).has_value());
  // The boundary was fixed at 1 by the first seal, so a different last sequence is refused.
  seal.set_last_sequence(2);
  EXPECT_EQ(t->SealTrackingContext(seal).error().message(), "tracking boundary already fixed");
  EXPECT_FALSE(t->BeginHeartbeat(pb::BeginHeartbeatRequest{}).has_value());
  // Contexts are process-wide and the fixture does not reset them, so the test clears its own.
  internal::ResetTrackingContextsForTesting();
}

}  // namespace
}  // namespace lumora::track
