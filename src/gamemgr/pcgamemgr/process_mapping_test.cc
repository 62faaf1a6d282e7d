// Process mapping against the server stand-in, over a real game store, with
// time driven through a manual clock.
#include "gamemgr/pcgamemgr/process_mapping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/clock/clock.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace boltdb = core::boltdb;
namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using server_api::test::BuildWith;
using server_api::test::RecordsSince;
using server_api::test::ScopedEnv;
using server_api::test::TextField;
using namespace std::chrono_literals;

constexpr char kPath[] = "/pc-game/v1/process-mapping";

// Covers three shapes: app 1 with a full descriptor, app 2 without entries, which must not reach
// the cache, and app 3 with a process name alone.
std::string MappingAnswer() {
  return server_stand_in::Envelope(
      R"({"mappings":[{"app_id":1,"entries":[{"process_name":"Game.exe","signer_name":"Studio Ltd",)"
      R"("window_title":"Brave Game"}]},{"app_id":2,"entries":[]},)"
      R"({"app_id":3,"entries":[{"process_name":"other.exe"}]}]})");
}

// Gives each test a real store in a fresh directory, with games 1 and 3 installed and game 9
// recorded but not installed. Time comes from a manual clock, so the loops move on when a test
// advances it.
class ProcessMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/lumora-process-mapping-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(platform_.ok());
    db_ = std::make_unique<boltdb::Db>();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here and below means
    // success.
    ASSERT_FALSE(boltdb::InitDatabase(*db_, dir_ + "/lumora.db"));
    store_ = std::make_unique<game_repo::Store>(*db_, moves_);
    for (std::uint64_t id : {1, 3}) Installed(id);
    {
      auto g = store_->GetOrNew(9);  // not installed
      ASSERT_TRUE(g);
      g->first->PC()->SetName("nine");
      // The record has a name and an id but is given no status, so InstalledPCGameIDs has to leave
      // it out by its filter.
      g->first->SetSteamAppID(9);
      ASSERT_FALSE(store_->Save({g->first}));
    }
    deps_.clock = &clock_;
    deps_.store = store_.get();
    // Reads playing_ at each call, so a test can set the games after its client has been made.
    deps_.playing = [this] { return playing_; };
  }
  void TearDown() override {
    // The store is built on the database and goes first; the directory is removed once the
    // database object is gone.
    store_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  void Installed(std::uint64_t id) {
    auto g = store_->GetOrNew(id);
    ASSERT_TRUE(g);
    g->first->PC()->SetStatus(m::Game_Status_READY_TO_PLAY);
    ASSERT_FALSE(store_->Save({g->first}));
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  server_api::test::StandInPlatform platform_;
  core::clock::ManualClock clock_;
  std::string dir_;
  // moves_ and db_ stand above store_, which is built on them, so they are also destroyed after
  // it.
  game_repo::MoveRecords moves_;
  std::unique_ptr<boltdb::Db> db_;
  std::unique_ptr<game_repo::Store> store_;
  ProcessMappingDeps deps_;
  std::vector<PlayingGame> playing_;
};

TEST(ProcessMappingMatch, NamesSignersAndTitles) {
  MappingTable t;
  // The spaces around the signer and the lower-case title fragment check trimming, case folding
  // and the substring match together.
  t["1"] = {{"Game.exe", " studio ltd ", "brave"}};
  t["2"] = {{"tool", "", ""}};
  t["3"] = {{"", "x", "y"}};  // never matches
  auto scan = [&](std::vector<MappedProcessInfo> procs) { return ScanProcesses(t, procs); };

  auto found = scan({{10, "GAME.EXE", "Studio LTD", "The Brave Game"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].AppID, "1");
  EXPECT_EQ(found[0].Source, "scan");
  EXPECT_EQ(found[0].Process.PID, 10);
  EXPECT_EQ(found[0].Process.ProcessName, "GAME.EXE");  // as listed
  // Process names are folded but not trimmed, so the leading space is enough to miss.
  EXPECT_TRUE(scan({{10, " Game.exe", "Studio Ltd", "Brave"}}).empty());
  // The whole name has to agree; a common beginning does not count.
  EXPECT_TRUE(scan({{10, "Game.exe.bak", "Studio Ltd", "Brave"}}).empty());
  EXPECT_TRUE(scan({{10, "Game.exe", "Other", "Brave"}}).empty());
  EXPECT_TRUE(scan({{10, "Game.exe", "Studio Ltd", "Bold"}}).empty());
  // A name alone matches whatever the signer and title.
  auto tool = scan({{20, "TOOL", "anyone", "anything"}});
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(tool[0].AppID, "2");
  // The first matching process wins.
  auto two = scan({{30, "tool", "", ""}, {31, "tool", "", ""}});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].Process.PID, 30);
  // Signer and title fit entry "3", but its empty process name keeps it out of the index.
  EXPECT_TRUE(scan({{40, "", "x", "y"}}).empty());
}

TEST(ProcessMappingMerge, PlayingGamesFirstThenScanOnlyGames) {
  MappingClient client;
  // Default deps are enough, because an empty id list returns before the environment or the server
  // is used.
  ASSERT_FALSE(client.Refresh({}));  // no ids: empty cache, no call
  std::vector<PlayingGame> playing(1);
  playing[0].AppId = 5;
  playing[0].WrapperPid = 55;
  // Two results for game 6 check that the merge keeps the first: pid 60 is reported and 61
  // dropped.
  std::vector<MappingScanResult> scan = {{"6", "scan", {60, "six", "", ""}},
                                         {"6", "scan", {61, "six", "", ""}}};
  auto merged = MergeRunningDetails(&client, playing, scan);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].GameID, "5");
  EXPECT_EQ(merged[0].Source, "job");
  // Game 5 has no descriptors in the empty cache, so its wrapper pid stands for it.
  EXPECT_EQ(merged[0].Process.PID, 55);
  EXPECT_EQ(merged[1].GameID, "6");
  EXPECT_EQ(merged[1].Source, "scan");
  EXPECT_EQ(merged[1].Process.PID, 60);
}

TEST_F(ProcessMappingTest, RunningGamesAreFoundFromTheServersDescriptors) {
  buildinfo::testing::ScopedBuildInfo build(BuildWith("cn", "lumpc", "devel"));
  ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
  // The executable name differs in case from the server's "Game.exe" and the title is longer than
  // "Brave Game", so the match depends on folding and containment.
  ScopedEnv snapshot(
      "LUMORA_MAIN_MOCK_PROCESS_SNAPSHOT_FILE",
      Write(
          "snapshot.json",
          R"({"processes":[)"
          R"({"pid":101,"process_name":"game.exe","signer_name":"Studio Ltd","window_title":"Brave Game - Level 1"},)"
          R"({"pid":303,"process_name":"other.exe"}]})"));
  // Set before the client starts, because the refresh task asks at once.
  server().Reply("GET", kPath, {200, MappingAnswer()});

  MappingClient client(deps_);
  // Declared after the client it refers to, so it is destroyed first.
  MappingDetector detector(client);
  client.Start([&] { return InstalledPCGameIDs(client.Deps()); });
  ASSERT_TRUE(server().WaitForRequests(1, 60s));
  // Asked once for the installed games together.
  const auto asked = server().RequestsTo(kPath);
  ASSERT_EQ(asked.size(), 1u);
  // Both ids travel in one parameter, and the uninstalled game 9 is missing.
  EXPECT_EQ(asked[0].Query()["app_ids"], (std::vector<std::string>{"1,3"}));
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));  // the fetch is done, the task waits
  EXPECT_EQ(client.GetMappings("1").size(), 1u);
  EXPECT_TRUE(client.GetMappings("2").empty());  // no entries: not stored

  // Game 3 plays and its described process runs; game 1 runs without being
  // launched by the client.
  PlayingGame p;
  p.AppId = 3;
  p.WrapperPid = 3000;
  playing_ = {p};
  detector.Detect();
  auto details = detector.GetRunningDetails();
  // Playing games come first, then the games found by the scan alone; that gives 3 before 1
  // although the scan met game 1 first.
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].GameID, "3");
  EXPECT_EQ(details[0].Source, "job_mapped");
  EXPECT_EQ(details[0].Process.PID, 303);
  EXPECT_EQ(details[1].GameID, "1");
  EXPECT_EQ(details[1].Source, "scan");
  EXPECT_EQ(details[1].Process.PID, 101);
  // The title is the one of the running process, not the shorter one of the descriptor.
  EXPECT_EQ(details[1].Process.WindowTitle, "Brave Game - Level 1");

  // The detection task detects at once and every 30 s.
  detector.Start();
  // The sleepers are the refresh task and the detection task. Once both sleep, the task's first
  // detection is over and the count below is stable at 2: one direct call and one from the task.
  ASSERT_TRUE(clock_.WaitForSleepers(2, 60s));
  const std::uint64_t before = detector.Detections();
  // Reaches the next detection, while the refresh task sleeps on towards its 300 s.
  clock_.Advance(30s);
  ASSERT_TRUE(server_api::test::Eventually([&] { return detector.Detections() > before; }, 60s));
  detector.Stop();
  client.Stop();
}

TEST_F(ProcessMappingTest, AFailingServerGetsThreeAttemptsThenAFetchEvery300s) {
  server().Reply("GET", kPath, {500, server_stand_in::ErrorEnvelope("internal", "down", 500)});
  const auto since = std::chrono::system_clock::now();
  const core::clock::TimePoint start = clock_.Now();
  MappingClient client(deps_);
  client.Start([&] { return InstalledPCGameIDs(client.Deps()); });
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(server().WaitForRequests(attempt, 60s)) << attempt;
    // The warning is logged before the task goes to sleep, so once a sleeper is seen the records
    // can be counted without a race.
    ASSERT_TRUE(clock_.WaitForSleepers(1, 60s)) << attempt;
    EXPECT_EQ(server().RequestCount(), attempt);
    auto warned = RecordsSince(since, "process_mapping", "initial fetch failed, retrying");
    ASSERT_EQ(warned.size(), attempt);
    EXPECT_EQ(warned.back().level, logging::Level::kWarn);
    EXPECT_EQ(TextField(warned.back(), "attempt"), std::to_string(attempt));
    EXPECT_EQ(TextField(warned.back(), "maxRetries"), "3");
    // Ends the pause after each failure, the third included: attempts fall at 0, 2 and 4 s, and
    // the periodic phase starts at 6 s.
    clock_.Advance(2s);
  }
  // The periodic phase, counted from its start (6 s after the first
  // attempt): nothing before 300 s, then one fetch per period.
  ASSERT_TRUE(server_api::test::Eventually(
      [&] { return client.NextPeriodicFetch() == start + 306s; }, 60s));
  // The next time is published before the task sleeps, so the test also waits for the sleeper
  // before it moves the clock.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  // Brings the clock to 305 s, one second short of the planned 306 s, so the count must still be
  // three.
  clock_.Advance(299s);
  EXPECT_EQ(server().RequestCount(), 3u);
  clock_.Advance(1s);
  ASSERT_TRUE(server().WaitForRequests(4, 60s));
  ASSERT_TRUE(server_api::test::Eventually(
      [&] { return RecordsSince(since, "process_mapping", "periodic refresh failed").size() == 1; },
      60s));
  // Now the server answers: the next period fills the cache.
  server().Reply("GET", kPath, {200, MappingAnswer()});
  // The fourth fetch, at 306 s, has already moved the plan on by one period to 606 s.
  ASSERT_TRUE(server_api::test::Eventually(
      [&] { return client.NextPeriodicFetch() == start + 606s; }, 60s));
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  clock_.Advance(300s);
  ASSERT_TRUE(server().WaitForRequests(5, 60s));
  // The arrival of the request does not mean that its answer is stored yet, so the cache is
  // polled.
  ASSERT_TRUE(server_api::test::Eventually([&] { return !client.GetMappings("1").empty(); }, 60s));
  client.Stop();
  // Stop just signals; Running turns false when the task has really ended.
  ASSERT_TRUE(server_api::test::Eventually([&] { return !client.Running(); }, 60s));
}

TEST_F(ProcessMappingTest, UnreadableGameRecordsGiveNoIdsAndEmptyTheCache) {
  server().Reply("GET", kPath, {200, MappingAnswer()});
  MappingClient client(deps_);
  // Fills the cache first, so that the emptying further down can be seen.
  ASSERT_FALSE(client.Refresh({"1", "3"}));
  ASSERT_EQ(client.GetMappings("1").size(), 1u);

  boltdb::Db closed;  // never opened: the records cannot be listed
  game_repo::MoveRecords moves;
  game_repo::Store unreadable(closed, moves);
  // The copy changes the store for the id function alone; the client keeps its own deps with the
  // readable store.
  ProcessMappingDeps d = deps_;
  d.store = &unreadable;
  const auto since = std::chrono::system_clock::now();
  Result<std::vector<std::string>> ids = InstalledPCGameIDs(d);
  // The failed listing shows up as a success with an empty list; the warning checked below is its
  // only trace.
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(RecordsSince(since, "process_mapping", "list installed pc games failed").size(), 1u);

  // The fetch with no ids empties the cache and counts as a success: the
  // initial phase ends at once and the periodic one follows.
  client.Start([&] { return InstalledPCGameIDs(d); });
  ASSERT_TRUE(server_api::test::Eventually([&] { return client.AllMappings().empty(); }, 60s));
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  EXPECT_TRUE(RecordsSince(since, "process_mapping", "initial fetch failed, retrying").empty());
  EXPECT_EQ(server().RequestCount(), 1u);  // only the test's own fetch
  client.Stop();
}

TEST_F(ProcessMappingTest, NoInstalledGameEmptiesTheCacheWithoutAsking) {
  server().Reply("GET", kPath, {200, MappingAnswer()});
  MappingClient client(deps_);
  ASSERT_FALSE(client.Refresh({"1"}));
  // The cache holds game 1 at this point, so the next check proves that it was really cleared, and
  // the unchanged count proves that no request was sent.
  ASSERT_FALSE(client.Refresh({}));
  EXPECT_TRUE(client.AllMappings().empty());
  EXPECT_EQ(server().RequestCount(), 1u);
  // Parsing stops at the x, and the refresh fails before a request is built, which the count after
  // it confirms.
  Error bad = client.Refresh({"12x"});
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.message().find("parse app id \"12x\""), std::string::npos) << bad.message();
  EXPECT_EQ(server().RequestCount(), 1u);
}

TEST_F(ProcessMappingTest, DeveloperFilesCountWheneverTheDebugSwitchIsSet) {
  server().Reply("GET", kPath, {200, MappingAnswer()});
  // The file variables stay set for the whole test; the two blocks below differ just in the debug
  // switch.
  ScopedEnv mappings(
      "LUMORA_MAIN_MOCK_PROCESS_MAPPING_FILE",
      Write("mappings.json", R"({"mappings":[{"app_id":1,"entries":[)"
                             R"({"process_name":"mock.exe"}]},{"app_id":7,"entries":[]}]})"));
  ScopedEnv installed("LUMORA_MAIN_MOCK_INSTALLED_PC_GAMES_FILE",
                      Write("installed.json", R"({"app_ids":[1,7]})"));
  ScopedEnv snapshot(
      "LUMORA_MAIN_MOCK_PROCESS_SNAPSHOT_FILE",
      Write("snapshot.json", R"({"processes":[{"pid":5,"process_name":"Game.exe",)"
                             R"("signer_name":"Studio Ltd","window_title":"Brave Game"}]})"));
  buildinfo::testing::ScopedBuildInfo build(BuildWith("cn", "lumpc", "rel"));
  {
    // Without the switch (white space only) they are ignored: the records,
    // the server and no scan.
    ScopedEnv blank("LUMORA_MAIN_DEBUG", " \t");
    EXPECT_FALSE(ProcessMappingMockEnabled(deps_));
    auto ids = InstalledPCGameIDs(deps_);
    ASSERT_TRUE(ids);
    // These ids come from the store; the developer file would have given 1 and 7.
    EXPECT_EQ(*ids, (std::vector<std::string>{"1", "3"}));
    MappingClient client(deps_);
    ASSERT_FALSE(client.Refresh(*ids));
    EXPECT_EQ(server().RequestCount(), 1u);
    EXPECT_EQ(client.GetMappings("1")[0].ProcessName, "Game.exe");
    // The cached descriptor of game 1 would match the process in the snapshot file, so an empty
    // result shows that the file was not read.
    EXPECT_TRUE(ScanSystemProcesses(client).empty());
  }
  {
    // With it they count, in a release build too.
    ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
    EXPECT_TRUE(ProcessMappingMockEnabled(deps_));
    auto ids = InstalledPCGameIDs(deps_);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"1", "7"}));
    MappingClient client(deps_);
    ASSERT_FALSE(client.Refresh(*ids));
    // Still the one request of the first block.
    EXPECT_EQ(server().RequestCount(), 1u);  // the file, not the server
    EXPECT_EQ(client.GetMappings("1")[0].ProcessName, "mock.exe");
    // The server path would have dropped an app without entries, as it does with app 2 of
    // MappingAnswer.
    EXPECT_TRUE(client.AllMappings().count("7"));  // kept although empty
  }
}

}  // namespace
}  // namespace lumora::gamemgr::pcgamemgr
