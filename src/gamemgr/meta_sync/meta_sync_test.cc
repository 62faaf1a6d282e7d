/*
 * Exercises the meta sync at two levels. Plain tests feed literal bytes, versions and clock
 * readings to the parser, decoder, comparison and interval functions. The fixture tests install a
 * game record in a process-wide database, write a meta file beside its entry executable, script
 * the server's by-version answer and run a Syncer. They then read the saved record back through a
 * second store and look at the requests sent and at the manifests handed to the state callback.
 * Records outlive a test, so a test first resets its game with Install.
 */
#include "gamemgr/meta_sync/meta_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "composer/app_manager/app_manager.h"
#include "composer/app_state/app_state.h"
#include "core/boltdb/boltdb.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "testing/game_data/game_data.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::gamemgr::meta_sync {
namespace {

namespace boltdb = core::boltdb;
namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
using json = nlohmann::json;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using server_stand_in::RecordedRequest;
using namespace std::chrono_literals;

// Shared by the tests of the process; `root` is the directory under which the games' install
// directories, and so their meta files, are found.
game_data::ProcessDatabase* const g_db = game_data::AddProcessDatabase("gamemgr_meta_sync_test");

// Encodes by splitting each code unit into two bytes in the asked order: 'A' (0x0041) becomes 41
// 00 little-endian and 00 41 big-endian. Surrogate pairs need no special care, because the input
// already holds them as two units.
std::string Utf16(std::u16string_view s, bool big_endian, bool bom) {
  std::string out;
  auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  // The mark goes through the same byte ordering as the text, so it comes out as FF FE or FE FF
  // and tells the decoder which order follows.
  if (bom) put(u'\uFEFF');
  for (char16_t u : s) put(u);
  return out;
}

// ---- The meta file and versions.

TEST(MetaFileTest, KeysFoldAndValuesAreChecked) {
  struct Case {
    const char* text;
    std::uint64_t app_id;
    const char* version;
  };
  // A bad value does not fail the parse; it leaves its field at 0 or empty, as -5, "x", the number
  // 201 and the two-group "2.0" do. The largest 64-bit unsigned id must survive as a string
  // without loss.
  const Case cases[] = {
      {R"({"AppId":" 123 ","Version":"v2.0.1"})", 123, "2.0.1"},
      {R"({"app_id":123,"version":"V1.02.3"})", 123, "1.02.3"},
      {R"({"APP_ID":"77","VERSION":" 3.4.5 "})", 77, "3.4.5"},
      {R"({"appid":0,"version":"2.0"})", 0, ""},
      {R"({"appId":"x","version":"2.0.1-beta"})", 0, ""},
      {R"({"appId":-5,"version":201})", 0, ""},
      {R"({"appId":"18446744073709551615","other":"1.2.3"})", 18446744073709551615ull, ""},
      {R"({})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<PCGameMetaPayload> got = ParsePCGameMeta(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->app_id, c.app_id);
    EXPECT_EQ(got->version, c.version);
  }
  // In contrast to bad values, a text that is no object at the top is an error: an array, a
  // truncated object and an empty text.
  EXPECT_FALSE(ParsePCGameMeta("[1]"));
  EXPECT_FALSE(ParsePCGameMeta("{"));
  EXPECT_FALSE(ParsePCGameMeta(""));
}

TEST(MetaFileTest, EncodingsAreDecoded) {
  // The last character lies beyond U+FFFF, so in UTF-16 it is the pair D83C DFAE and must be
  // joined into the four UTF-8 bytes F0 9F 8E AE. The escape in this literal and the plain
  // character in the next one name the same code point.
  const std::u16string text =
      u"{\"AppID\":\"123\",\"Version\":\"2.0.1\",\"名\":\"游戏 \U0001F3AE\"}";
  const std::string utf8 = R"({"AppID":"123","Version":"2.0.1","名":"游戏 🎮"})";
  EXPECT_EQ(DecodeToUTF8(Utf16(text, false, true)), utf8);
  EXPECT_EQ(DecodeToUTF8(Utf16(text, true, true)), utf8);
  EXPECT_EQ(DecodeToUTF8("\xEF\xBB\xBF" + utf8), utf8);
  EXPECT_EQ(DecodeToUTF8(utf8), utf8);
  for (bool be : {false, true}) {
    Result<PCGameMetaPayload> got = ParsePCGameMeta(DecodeToUTF8(Utf16(text, be, true)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->app_id, 123u);
    EXPECT_EQ(got->version, "2.0.1");
    // Without a mark the bytes are no JSON text.
    EXPECT_FALSE(ParsePCGameMeta(DecodeToUTF8(Utf16(text, be, false))));
  }
  // An odd trailing byte is dropped; a lone surrogate becomes U+FFFD.
  EXPECT_EQ(DecodeUTF16(std::string("a\0b\0c", 5), false), "ab");
  // Bytes 00 D8 78 00 are the little-endian units D800 and 0078. D800 opens a pair that 'x' cannot
  // close, so it alone is replaced and 'x' is kept. The explicit length is needed because the
  // literal starts with a zero byte, at which a C string would end.
  EXPECT_EQ(DecodeUTF16(std::string("\x00\xD8x\x00", 4), false), "\xEF\xBF\xBDx");
}

TEST(MetaFileTest, VersionsCompareNumerically) {
  // As text "1.10.0" sorts before "1.9.9"; compared group by group as numbers, 10 beats 9.
  EXPECT_EQ(ComparePCGameVersion("1.10.0", "1.9.9"), std::make_pair(1, true));
  EXPECT_EQ(ComparePCGameVersion("1.9.9", "1.10.0"), std::make_pair(-1, true));
  EXPECT_EQ(ComparePCGameVersion("01.2.3", "1.2.3"), std::make_pair(0, true));
  EXPECT_EQ(ComparePCGameVersion("v2.0.1", "2.0.0"), std::make_pair(1, true));
  // When either side is no version the result is 0 with ok false, so a caller must check ok before
  // it takes 0 to mean equal.
  EXPECT_EQ(ComparePCGameVersion("2.0.1", ""), std::make_pair(0, false));
  EXPECT_EQ(ComparePCGameVersion("2.0", "2.0.0"), std::make_pair(0, false));
  // The first number exceeds the signed 64-bit maximum, which is the second number. They compare
  // equal, so an oversized group counts as that maximum and neither wraps nor is rejected.
  EXPECT_EQ(ComparePCGameVersion("99999999999999999999.0.0", "9223372036854775807.0.0"),
            std::make_pair(0, true));
  EXPECT_EQ(NormalizePCGameVersion(" V1.02.3 "), "1.02.3");
  EXPECT_EQ(NormalizePCGameVersion("1.2.3.4"), std::nullopt);
  EXPECT_EQ(NormalizePCGameVersion("1..3"), std::nullopt);
  // The first character is a full-width digit one: only ASCII digits form a group.
  EXPECT_EQ(NormalizePCGameVersion("１.2.3"), std::nullopt);
}

TEST(MetaFileTest, ScanInterval) {
  const core::clock::TimePoint t0{std::chrono::hours(1)};
  EXPECT_TRUE(IsPCGameMetaSyncDue(t0, std::nullopt, false));
  // The bounds are inclusive: 59 s is too early and exactly 60 s is due, and likewise 299 s and
  // 300 s when no file was found.
  EXPECT_FALSE(IsPCGameMetaSyncDue(t0 + 59s, t0, true));
  EXPECT_TRUE(IsPCGameMetaSyncDue(t0 + 60s, t0, true));
  EXPECT_FALSE(IsPCGameMetaSyncDue(t0 + 299s, t0, false));
  EXPECT_TRUE(IsPCGameMetaSyncDue(t0 + 300s, t0, false));
}

TEST(MetaFileTest, VersionState) {
  // Not newer than the record: keep the record, clear the meta version.
  VersionState keep = ResolvePCGameVersionState("2.0.0", 5, "1.0.0", "1.0.0", "1.0.0", 4);
  // The package's 1.0.0 is older than 2.0.0, so version and id stay. `changed` is still true,
  // because the meta version goes from "1.0.0" to empty and that has to be saved.
  EXPECT_EQ(keep.version, "2.0.0");
  EXPECT_EQ(keep.package_id, 5u);
  EXPECT_EQ(keep.meta_version, "");
  EXPECT_TRUE(keep.changed);
  VersionState take = ResolvePCGameVersionState("2.0.0", 5, "2.1.0", "2.1.0", "2.1.0", 6);
  EXPECT_EQ(take.version, "2.1.0");
  EXPECT_EQ(take.package_id, 6u);
  EXPECT_TRUE(take.changed);
  // An unversioned record takes any valid version.
  EXPECT_EQ(ResolvePCGameVersionState("", 5, "", "1.0.0", "1.0.0", 5).version, "1.0.0");
  // Same version, same package id and a meta version already empty: nothing differs, so there is
  // nothing to save.
  EXPECT_FALSE(ResolvePCGameVersionState("1.0.0", 5, "", "1.0.0", "1.0.0", 5).changed);
}

// ---- The sync against a stand-in of the platform.

class MetaSyncTest : public ::testing::Test {
 protected:
  // Replaces the engine step with a callback that notes the app id and manifest and returns
  // `sync_error_`, so a test can see whether the engine would have been marked and can make that
  // step fail.
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    syncer_ = std::make_unique<Syncer>(
        Syncer::Deps{&game_repo::DefaultStore(), &clock_,
                     [this](const PCGamePtr& pc, const std::string& manifest_id) -> Error {
                       // A resolve without `wait_resolve` calls this from a background thread,
                       // hence the lock.
                       std::lock_guard lock(mu_);
                       synced_.push_back({pc->AppID(), manifest_id});
                       return sync_error_;
                     }});
  }
  // Destroying the syncer waits for its background resolves, which must happen while the clock,
  // the server and the list the callback writes to still exist.
  void TearDown() override { syncer_.reset(); }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // A managed game at version 2.0.0, package 500, entry bin/game.
  game_repo::PCGamePtr Install(std::uint64_t app_id, std::string version = "2.0.0") {
    auto got = game_repo::DefaultStore().GetOrNew(app_id);
    EXPECT_TRUE(got.has_value());
    game_repo::PCGamePtr pc = got->first->PC();
    // Needed by the tests that sync without `force`, which skips games in another status.
    pc->SetStatus(apis::lumpc::m::Game_Status_READY_TO_PLAY);
    pc->SetName("game");
    pc->SetPackageId(500);
    pc->SetVersion(std::move(version));
    pc->SetMetaVersion("");  // an earlier run of the test in this process synced it
    records::game_repo::LaunchRecord launch;
    // The entry's directory decides where the meta file is looked for, so this must agree with the
    // "bin" in MetaPath.
    launch.set_entry("bin/game");
    pc->SetLaunch(&launch);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE on such
    // calls throughout these tests mean success.
    EXPECT_FALSE(game_repo::DefaultStore().Save({got->first}));
    return pc;
  }
  std::string MetaPath(std::uint64_t app_id) {
    return g_db->root + "/data/games/" + std::to_string(app_id) + "/bin/.lumora/meta.json";
  }
  // Binary mode keeps UTF-16 bytes unaltered. The stream is a temporary, closed at the end of the
  // statement, so the content is on disk before a sync reads it.
  void WriteMeta(std::uint64_t app_id, const std::string& bytes) {
    fs::create_directories(fs::path(MetaPath(app_id)).parent_path());
    std::ofstream(MetaPath(app_id), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Reads through a new Store on the same database, so the checks see what the sync saved and not
  // just the object that DefaultStore and the test share.
  game_repo::PCRecord Stored(std::uint64_t app_id) {
    game_repo::Store fresh(boltdb::Handle());
    auto pc = fresh.GetPC(app_id);
    EXPECT_TRUE(pc.has_value());
    return pc ? (*pc)->Proto() : game_repo::PCRecord();
  }
  void AnswerNotFound() {
    server().Reply("GET", "/pc-package/v2/detail-by-version",
                   Answer{404, ErrorEnvelope("not_found", "no package of this version")});
  }
  void AnswerPackage(std::uint64_t id, const std::string& version, bool with_manifest = true) {
    json pkg = {
        {"id", id},
        {"version", version},
        {"launch_config",
         json::array({{{"name", "New"}, {"file_path", "bin/game2"}, {"launch_args", {"-n"}}}})}};
    if (with_manifest) {
      // Both manifests are given with different names, so a test can tell that the target manifest
      // wins over the plain one.
      pkg["install_param"] = {{"manifest_id", "m-old"},
                              {"target_manifest_id", "m-new"},
                              {"download_host", "http://127.0.0.1:1"}};
    }
    server().Reply("GET", "/pc-package/v2/detail-by-version",
                   Answer{200, Envelope(json{{"pc_package", pkg}}.dump())});
  }

  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  // Moves only when a test advances it, which lets the interval tests hit 59 s and 60 s exactly.
  core::clock::ManualClock clock_;
  // Guards `synced_` against the callback. Tests read the list without it, after syncs that
  // resolved within the call.
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::string>> synced_;  // engine states marked NORMAL
  Error sync_error_;
  std::unique_ptr<Syncer> syncer_;
};

TEST_F(MetaSyncTest, NewerVersionUnknownToTheServerIsRecordedAsTheMetaVersion) {
  Install(401);
  WriteMeta(401, R"({"AppId":" 401 ","Version":"v2.0.1"})");
  AnswerNotFound();
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({.force = true, .wait_resolve = true}, {401}));
  game_repo::PCRecord r = Stored(401);
  EXPECT_EQ(r.meta_version(), "2.0.1");
  EXPECT_EQ(r.version(), "2.0.0");
  EXPECT_EQ(r.package_id(), 500u);
  std::vector<RecordedRequest> reqs = server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Query()["app_id"], (std::vector<std::string>{"401"}));
  EXPECT_EQ(reqs[0].Query()["version"], (std::vector<std::string>{"2.0.1"}));
  EXPECT_EQ(reqs[0].Query()["current_package_id"], (std::vector<std::string>{"500"}));
  // Without a package nothing is adopted, so the engine's state must not be touched.
  EXPECT_TRUE(synced_.empty());
}

TEST_F(MetaSyncTest, PackageOfTheNewVersionIsAdoptedAndTheEngineStateMarkedNormal) {
  Install(402);
  WriteMeta(402, R"({"app_id":402,"version":"2.1.0"})");
  AnswerPackage(777, "v2.1.0");
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({.force = true, .wait_resolve = true}, {402}));
  game_repo::PCRecord r = Stored(402);
  EXPECT_EQ(r.version(), "2.1.0");
  EXPECT_EQ(r.package_id(), 777u);
  // The meta version marks a newer version still waiting for its package; once 2.1.0 is adopted it
  // is cleared.
  EXPECT_EQ(r.meta_version(), "");
  EXPECT_TRUE(r.launch_options_loaded());
  ASSERT_EQ(r.launch_options_size(), 1);
  // The launch entry was bin/game before the sync; it now comes from the adopted package's launch
  // options.
  EXPECT_EQ(r.launch().entry(), "bin/game2");
  ASSERT_EQ(synced_.size(), 1u);
  EXPECT_EQ(synced_[0], std::make_pair(std::uint64_t{402}, std::string("m-new")));
}

// A failure to mark the engine's state is logged; the record keeps the
// package it adopted.
TEST_F(MetaSyncTest, AFailedEngineStateSyncIsLoggedAndThePackageKept) {
  Install(403);
  WriteMeta(403, R"({"app_id":403,"version":"9.0.0"})");
  AnswerPackage(778, "9.0.0");
  sync_error_ = errors::New("state file unwritable");
  log_capture::ScopedCapture log("gamemgr.resolvePCGameMetaVersion", logging::Level::kWarn);
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({.force = true, .wait_resolve = true}, {403}));
  game_repo::PCRecord r = Stored(403);
  EXPECT_EQ(r.version(), "9.0.0");
  EXPECT_EQ(r.package_id(), 778u);
  EXPECT_EQ(r.meta_version(), "");
  EXPECT_EQ(log->Count("WARN sync pc game composer state failed"), 1u);
}

// A package that names no manifest is adopted all the same; the engine's
// state is left alone.
TEST_F(MetaSyncTest, APackageWithoutAManifestIsAdopted) {
  Install(404);
  WriteMeta(404, R"({"app_id":404,"version":"3.0.0"})");
  AnswerPackage(779, "3.0.0", /*with_manifest=*/false);
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({.force = true, .wait_resolve = true}, {404}));
  game_repo::PCRecord r = Stored(404);
  EXPECT_EQ(r.version(), "3.0.0");
  EXPECT_EQ(r.package_id(), 779u);
  EXPECT_TRUE(synced_.empty());
}

TEST_F(MetaSyncTest, ForeignOrMissingOrOlderMetaClearsTheMetaVersion) {
  // Puts the record back to 2.0.0, which matters because another test adopts 3.0.0 for this same
  // id. The 3.0.0 in the foreign and id-less files is thus newer, and the app id alone rejects
  // them.
  game_repo::PCGamePtr pc = Install(404);
  const std::string files[] = {
      R"({"app_id":999,"version":"3.0.0"})",                           // another game
      R"({"version":"3.0.0"})",                                        // no app id
      R"({"app_id":404,"version":"1.9.9"})",                           // older
      R"({"app_id":404,"version":"2.0.0"})",                           // the same
      R"({"app_id":404,"version":"3.0"})",                             // no version
      Utf16(u"{\"app_id\":404,\"version\":\"3.0.0\"}", false, false),  // no mark
      "",                                                              // no file
  };
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    // Set and saved anew on each pass; otherwise the first clearing would make the later checks
    // pass by themselves.
    pc->SetMetaVersion("2.5.0");
    ASSERT_FALSE(game_repo::DefaultStore().SavePC({pc}));
    if (f.empty()) {
      fs::remove(MetaPath(404));
    } else {
      WriteMeta(404, f);
    }
    ASSERT_FALSE(syncer_->SyncPCGameMeta(404, {.force = true, .wait_resolve = true}));
    EXPECT_EQ(Stored(404).meta_version(), "");
  }
  EXPECT_EQ(server().RequestCount(), 0u);
  // The last pass removed the file, so the final scan counts as one that found none and the longer
  // interval applies.
  EXPECT_FALSE(syncer_->StateOf(404).last_known_has_meta);
}

TEST_F(MetaSyncTest, OversizedMetaFileIsNotReadAndClearsTheMetaVersion) {
  game_repo::PCGamePtr pc = Install(409);
  pc->SetMetaVersion("2.5.0");
  ASSERT_FALSE(game_repo::DefaultStore().SavePC({pc}));
  // The padding alone is 1048576 bytes, exactly the limit, and the JSON around it takes the file
  // over. The content is otherwise valid and newer, so size is the sole reason to refuse it.
  WriteMeta(409,
            R"({"app_id":409,"version":"3.0.0","pad":")" + std::string(1 << 20, 'x') + R"("})");
  MetaRead read = ReadPCGameMeta(g_db->root + "/data/games/409/bin/game");
  EXPECT_TRUE(read.found);
  EXPECT_TRUE(read.err);
  EXPECT_FALSE(read.payload);
  ASSERT_FALSE(syncer_->SyncPCGameMeta(409, {.force = true, .wait_resolve = true}));
  EXPECT_EQ(Stored(409).meta_version(), "");
  // The file exists even though it was not read, so the scan counts as having found one.
  EXPECT_TRUE(syncer_->StateOf(409).last_known_has_meta);
  EXPECT_EQ(server().RequestCount(), 0u);
}

TEST_F(MetaSyncTest, UTF16FilesWithAMarkAreRead) {
  Install(405);
  AnswerNotFound();
  // The second pass starts with 2.0.3 already recorded and still proves the decoding, since an
  // unreadable file would clear the meta version.
  for (bool be : {false, true}) {
    WriteMeta(405, Utf16(u"{\"AppID\":\"405\",\"Version\":\"2.0.3\"}", be, true));
    ASSERT_FALSE(syncer_->SyncPCGameMeta(405, {.force = true, .wait_resolve = true}));
    EXPECT_EQ(Stored(405).meta_version(), "2.0.3");
  }
}

TEST_F(MetaSyncTest, ReadsWithoutForceFollowTheInterval) {
  Install(406);
  AnswerNotFound();
  WriteMeta(406, R"({"app_id":406,"version":"2.0.1"})");
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({}, {406}));
  // The lookup runs in the background here; waiting for it keeps the next steps from overlapping a
  // resolve still in flight.
  syncer_->WaitIdle(406);
  EXPECT_EQ(Stored(406).meta_version(), "2.0.1");
  EXPECT_TRUE(syncer_->StateOf(406).last_known_has_meta);

  // 10 s later the file is not read again.
  WriteMeta(406, R"({"app_id":406,"version":"2.0.2"})");
  clock_.Advance(10s);
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({}, {406}));
  syncer_->WaitIdle(406);
  EXPECT_EQ(Stored(406).meta_version(), "2.0.1");
  // A forced read does.
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({.force = true}, {406}));
  syncer_->WaitIdle(406);
  EXPECT_EQ(Stored(406).meta_version(), "2.0.2");

  // 60 s after a scan that found the file, it is read again.
  WriteMeta(406, R"({"app_id":406,"version":"2.0.3"})");
  // This is 69 s after the first scan but 59 s after the forced one, so the check below shows that
  // a forced scan restarts the interval.
  clock_.Advance(59s);
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({}, {406}));
  EXPECT_EQ(Stored(406).meta_version(), "2.0.2");
  clock_.Advance(1s);
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({}, {406}));
  syncer_->WaitIdle(406);
  EXPECT_EQ(Stored(406).meta_version(), "2.0.3");
}

TEST_F(MetaSyncTest, GamesNotReadyToPlayWaitForAForcedSync) {
  game_repo::PCGamePtr pc = Install(407);
  pc->SetStatus(apis::lumpc::m::Game_Status_PLAYING);
  WriteMeta(407, R"({"app_id":407,"version":"2.0.1"})");
  AnswerNotFound();
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({}, {407}));
  EXPECT_EQ(Stored(407).meta_version(), "");
  // A skipped game gets no scan time, so no interval starts to run against it.
  EXPECT_FALSE(syncer_->StateOf(407).last_local_scan_at.has_value());
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({.force = true, .wait_resolve = true}, {407}));
  EXPECT_EQ(Stored(407).meta_version(), "2.0.1");
}

TEST_F(MetaSyncTest, ForcedWaitingSyncWaitsForARunningScan) {
  Install(408);
  // The test takes the scan flag itself and so plays the part of a running scan until
  // FinishLocalScan.
  ASSERT_TRUE(syncer_->BeginLocalScan(408, true));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_FALSE(syncer_->SyncPCGameMeta(408, {.force = true, .wait_resolve = true}));
    returned = true;
  });
  // The waiter cannot finish while the scan runs; it returns once it ends.
  std::this_thread::yield();
  // `force` skips the interval but not a scan in progress: one scan per game at a time.
  EXPECT_FALSE(syncer_->BeginLocalScan(408, true));
  syncer_->FinishLocalScan(408, false);
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST_F(MetaSyncTest, ListSyncSkipsZeroAndRepeatsAndRunsEveryGame) {
  AnswerNotFound();
  // Fifteen games, each listed twice, plus a zero: more than the ten that may run at once, so some
  // must wait for a place.
  std::vector<std::uint64_t> ids = {0};
  for (std::uint64_t id = 410; id < 425; ++id) {
    Install(id);
    WriteMeta(id, fmt::format(R"({{"app_id":{},"version":"2.0.9"}})", id));
    ids.push_back(id);
    ids.push_back(id);
  }
  ASSERT_FALSE(syncer_->SyncMetaWithOptions({.force = true, .wait_resolve = true}, ids));
  for (std::uint64_t id = 410; id < 425; ++id) EXPECT_EQ(Stored(id).meta_version(), "2.0.9");
  // One request per game; without the removal of repeats there could be up to 30.
  EXPECT_EQ(server().RequestCount(), 15u);
}

TEST_F(MetaSyncTest, LookupErrorsOtherThanNotFoundAreReturned) {
  Install(430);
  WriteMeta(430, R"({"app_id":430,"version":"2.0.1"})");
  server().Reply("GET", "/pc-package/v2/detail-by-version",
                 Answer{500, ErrorEnvelope("server_error", "boom")});
  EXPECT_TRUE(syncer_->SyncMetaWithOptions({.force = true, .wait_resolve = true}, {430}));
  // The meta version is saved before the lookup, so it survives the failed request, while the
  // adopted version stays at 2.0.0.
  EXPECT_EQ(Stored(430).meta_version(), "2.0.1");
  EXPECT_EQ(Stored(430).version(), "2.0.0");
}

// With the real engine: its state file of the game reads NORMAL at the
// package's target manifest after the adoption.
TEST_F(MetaSyncTest, TheEnginesStateIsNormalAtThePackagesManifest) {
  // An empty callback selects the default, SyncPCGameComposerManifestState, so this syncer writes
  // the engine's real state.
  Syncer real(Syncer::Deps{&game_repo::DefaultStore(), &clock_, {}});
  game_repo::PCGamePtr pc = Install(431);
  WriteMeta(431, R"({"app_id":431,"version":"2.2.0"})");
  AnswerPackage(779, "2.2.0");
  ASSERT_FALSE(real.SyncPCGameMeta(431, {.force = true, .wait_resolve = true}));
  game_repo::PCRecord r = Stored(431);
  EXPECT_EQ(r.version(), "2.2.0");
  EXPECT_EQ(r.package_id(), 779u);
  // The state is found by app id and directories; these must be the ones the sync uses for the
  // game, or another state would be read.
  composer::app_manager::Config cfg;
  cfg.app_id = pc->MigrateFromAppID();
  cfg.cache_dir = pc->SupportDir();
  cfg.install_dir = pc->InstallDir();
  Result<composer::app_state::State*> st = composer::app_manager::State(cfg);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)->GetStatus(), "NORMAL");
  EXPECT_EQ((*st)->GetManifestID(), "m-new");
}

// The syncer is freed as soon as its destructor's wait for the background
// resolves ends: a resolve's task must not touch the syncer after it let the
// destructor go (a sanitizer build reports the use of freed memory otherwise).
TEST_F(MetaSyncTest, TheSyncerMayBeFreedAsSoonAsItsResolvesEnded) {
  // The window between the task letting the destructor go and its own end is tiny, so many rounds
  // are run to hit it.
  for (int round = 0; round < 300; ++round) {
    auto* syncer = new Syncer(Syncer::Deps{&game_repo::DefaultStore(), &clock_, {}});
    // No record of this game: the resolve ends at once.
    syncer->SchedulePCGameMetaResolve(990001, "1.0.0");
    delete syncer;
  }
}

}  // namespace
}  // namespace lumora::gamemgr::meta_sync
