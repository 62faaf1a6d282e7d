// The console's routes of SDK observations, telemetry, settings, the remote
// configuration, credential set-up, releases, game records and the platform
// games view, on real stores over a database file of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console/console.h"
#include "console/console/internal/platform_games.h"
#include "console/console/internal/routes.h"
#include "console/console/testing/serving.h"
#include "console/debugconsole/debugconsole.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "records/custom_game_profile_repo/custom_game_profile_repo.h"
#include "records/dep_repo/dep_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/release_platform/release_platform.h"
#include "settings/settings/settings.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/scoped_env/scoped_env.h"
#include "track/track/test_sources.h"
#include "track/track/track.h"

namespace lumora::console {
namespace {

namespace hs = ui_api::http_server;
namespace gr = records::game_repo;
using nlohmann::json;

using scoped_env::ScopedEnv;

// Each test works on two fresh database files in its own temporary folder: the process-wide
// handle, and a separate game database whose store is handed to the console through a test hook.
// Requests go straight to the handler function with no socket in between, so a test sees just what
// the route answers.
class ConsoleStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here and
    // wherever else an Error is checked.
    ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), dir_.DbPath()));
    ASSERT_FALSE(core::boltdb::InitDatabase(games_db_, dir_.Path() + "/games.db"));
    games_ = std::make_unique<gr::Store>(games_db_);
    // The hook gets a plain pointer while the fixture keeps ownership, which is why TearDown takes
    // the pointer back before it destroys the store.
    internal::SetGameStoreForTest(games_.get());
    handler_ = NewHandler(nullptr);
  }
  // The hooks outlive a single test, so each one is put back to its empty state, or the next test
  // would call into objects of this one. The order matters: first the hooks, then the store, then
  // the databases the store works on.
  void TearDown() override {
    internal::SetGameStoreForTest(nullptr);
    internal::SetPlatformSourcesForTest({});
    internal::SetReadonlyKeysForTest({});
    internal::SetLatestVersionForTest({});
    internal::SetAccessTokenSettingForTest({});
    games_.reset();
    (void)games_db_.Close();
    (void)core::boltdb::Handle().Close();
  }
  hs::Response Call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    hs::Request req = testing::ConsoleRequest(method, target, body);
    if (method != "GET" && method != "HEAD")
      req.headers.emplace_back("Content-Type", "application/json");
    return handler_(req);
  }
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, which
  // Message then reports as an empty string instead of throwing.
  static json Body(const hs::Response& r) { return json::parse(r.body, nullptr, false); }
  static std::string Message(const hs::Response& r) {
    const json j = Body(r);
    return j.is_object() && j.contains("error_message") ? j["error_message"].get<std::string>()
                                                        : std::string();
  }

  // Declared first, so it is destroyed last, after the handler, the store and the database object
  // that use files inside it.
  db_fixture::TempDir dir_{"lumora-console-status"};
  core::boltdb::Db games_db_;
  std::unique_ptr<gr::Store> games_;
  hs::Handler handler_;
};

TEST_F(ConsoleStatusTest, SDKObservationsCheckTheirFiltersAndNameTheRuntime) {
  // This route refuses bad input in plain text with a closing newline, so the raw body is compared
  // here and not the error_message field that Message reads.
  hs::Response r = Call("GET", "/api/sdk-observations?after_sequence=abc");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid sequence\n");
  // One filter value of 161 characters is too long for the route, whatever the characters are.
  r = Call("GET", "/api/sdk-observations?operation_id=" + std::string(161, 'o'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid filter\n");
  EXPECT_EQ(Call("PUT", "/api/sdk-observations").body, "GET required\n");

  // The build information is replaced until the end of the test. Region "global" must come back as
  // cn false and server "staging" as server_staging true.
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = "global";
  b.server = "staging";
  buildinfo::testing::ScopedBuildInfo build(b);
  // An empty after_sequence passes where "abc" was refused: an empty parameter counts as no
  // filter, not as a malformed number.
  r = Call("GET", "/api/sdk-observations?after_sequence=");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = Body(r);
  EXPECT_EQ(
      j["runtime_config"],
      json(
          {{"cn", false}, {"schema_version", 1}, {"sdk_cpp_region", 3}, {"server_staging", true}}));
}

TEST_F(ConsoleStatusTest, UploadedEventsReachTheChosenRings) {
  // The field sources are process-wide. They are installed before the first upload and stay until
  // the common fields have been read at the end.
  track::internal::SetFieldSources(track::internal::FakeSources());
  track::internal::SetIPv4ForTesting("");  // no public-address lookup in this test
  EXPECT_EQ(Message(Call("POST", "/api/track/upload-events", "{")), "invalid json body");
  EXPECT_EQ(Message(Call("POST", "/api/track/upload-events", R"({"events":[]})")), "empty events");
  EXPECT_EQ(
      Message(Call("POST", "/api/track/upload-events", R"({"events":[{"fields":{"":"x"}}]})")),
      "empty fields");
  // The body's first value is read, and nothing after it; a null body or a
  // null event holds no events or fields.
  EXPECT_EQ(Message(Call("POST", "/api/track/upload-events", "null")), "empty events");
  EXPECT_EQ(Message(Call("POST", "/api/track/upload-events", R"({"events":[null]})")),
            "empty fields");
  EXPECT_EQ(Message(Call("POST", "/api/track/upload-events", R"({"events":[]} {"events":[)")),
            "empty events");
  EXPECT_EQ(Message(Call("POST", "/api/track/upload-events", "[]")), "invalid json body");

  // Three tolerated oddities in one request: a null event beside a real one, a null field value,
  // and stray text after the JSON value. None of them may cost the real event its place in the
  // rings.
  hs::Response r =
      Call("POST", "/api/track/upload-events?sink=all",
           R"({"events":[null,{"fields":{"action":"console-probe-all","n":3,"z":null}}]} x)");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Reads a ring back through the console's own route, so an upload counts as delivered only when
  // the events route shows it too. Events without fields are passed over.
  auto has = [&](const std::string& sink, const std::string& action) {
    const json events = Body(Call("GET", "/api/track/events?sink=" + sink))["events"];
    for (const json& e : events) {
      if (e.contains("fields") && e["fields"].value("action", "") == action) return true;
    }
    return false;
  };
  // With sink=all one upload lands in more than one ring. The capital letter in "Business" also
  // shows that the sink name is matched without regard to case.
  EXPECT_TRUE(has("Business", "console-probe-all"));
  EXPECT_TRUE(has("apm", "console-probe-all"));

  ASSERT_EQ(Call("POST", "/api/track/upload-events?sink=tech",
                 R"({"events":[{"fields":{"action":"console-probe-apm"}}]})")
                .status,
            200);
  // The upload named its sink "tech" and is read back as "technical", so both spellings must lead
  // to the same ring, while the "track" ring must not receive the event.
  EXPECT_TRUE(has("technical", "console-probe-apm"));
  EXPECT_FALSE(has("track", "console-probe-apm"));

  // This must come before the sources are reset below, because DV is checked against the value
  // expected with the fake sources in place.
  const json fields = Body(Call("GET", "/api/track/common-fields"))["fields"];
  EXPECT_EQ(fields.value("DV", ""), "Apple");
  track::internal::SetFieldSources({});
}

TEST_F(ConsoleStatusTest, ReadonlyKeysAreTheOnesTheInterfaceMayNotChange) {
  // The settings store gets a database file of its own, apart from the two the fixture opens.
  core::boltdb::Db db;
  ASSERT_FALSE(core::boltdb::InitDatabase(db, dir_.Path() + "/settings.db"));
  settings::Deps deps;
  deps.db = &db;
  deps.active_user_id = [] { return std::uint64_t{0}; };
  settings::Store store(std::move(deps));
  // The lambda refers to the local store, so it may be called only while this test body runs;
  // TearDown removes it before another test can send a request.
  internal::SetReadonlyKeysForTest([&](settings::Key k) { return store.Readonly(k); });
  const json keys = Body(Call("GET", "/api/settings/readonly-keys"))["keys"];
  ASSERT_TRUE(keys.is_array());
  auto has = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  EXPECT_TRUE(has("server_host"));
  EXPECT_FALSE(has("download_mode"));
  EXPECT_FALSE(has("lang"));
  // An empty name in the list would mean that a key without a name had been included.
  EXPECT_FALSE(has(""));
  EXPECT_EQ(Call("POST", "/api/settings/readonly-keys", "{}").status, 405);
}

TEST_F(ConsoleStatusTest, RemoteConfigListIsSortedWithDefaults) {
  const json items = Body(Call("GET", "/api/remote-config/list"))["items"];
  ASSERT_TRUE(items.is_array());
  ASSERT_FALSE(items.empty());
  bool script = false;  // some key has a built-in default
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      // Strictly less, not less or equal: this proves that the keys are sorted and also that no
      // key appears twice.
      EXPECT_LT(items[i - 1]["key"].get<std::string>(), items[i]["key"].get<std::string>());
    }
    // Exactly three members per item, so a field added to the route's answer has to be added here
    // as well.
    EXPECT_EQ(items[i].size(), 3u);
    if (!items[i]["default_value"].get<std::string>().empty()) script = true;
  }
  EXPECT_TRUE(script);
}

TEST_F(ConsoleStatusTest, InitStoresTheEnvironmentCredentialOnceInADevelopmentBuild) {
  std::string stored;
  // The getter and setter work on a local string, so the test can see what init wrote and can
  // empty the setting between calls.
  internal::SetAccessTokenSettingForTest({[&] { return stored; },
                                          [&](const std::string& v) -> Error {
                                            stored = v;
                                            return nullptr;
                                          }});
  // The blanks around the value are deliberate: they have to be trimmed before the base64 text is
  // decoded.
  ScopedEnv token("LUMORA_PC_TOKEN", " eyJraWQiOiJrMSJ9 ");  // {"kid":"k1"}
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = "global";
  {
    // First half: with prerelease "rel" the credential in the environment is ignored. The call
    // still answers ok, but env_initialized is false and the setting stays empty.
    b.prerelease = "rel";
    buildinfo::testing::ScopedBuildInfo build(b);
    // Init remembers for the whole process that it has run, so each part of this test resets that
    // memory first; otherwise an earlier call would decide the answer.
    internal::ResetInitOnceForTest();
    EXPECT_EQ(Call("POST", "/api/init", "{}").body, "{\"ok\":true,\"env_initialized\":false}\n");
    EXPECT_EQ(stored, "");
  }
  b.prerelease = "devel";
  buildinfo::testing::ScopedBuildInfo build(b);
  internal::ResetInitOnceForTest();
  EXPECT_EQ(Call("POST", "/api/init", "{}").body, "{\"ok\":true,\"env_initialized\":true}\n");
  EXPECT_EQ(stored, "{\"kid\":\"k1\"}");
  // The setting is emptied without resetting the memory, so the next call shows that init does not
  // store a second time even when it finds nothing stored.
  stored.clear();
  EXPECT_EQ(Call("POST", "/api/init", "{}").body, "{\"ok\":true,\"env_initialized\":false}\n");
  EXPECT_EQ(stored, "");

  // Covers the earlier value until the end of the test. Text that does not decode is not an error
  // to the caller: the answer is ok with env_initialized false, and nothing is written.
  ScopedEnv broken("LUMORA_PC_TOKEN", "not base64!");
  internal::ResetInitOnceForTest();
  EXPECT_EQ(Call("POST", "/api/init", "{}").body, "{\"ok\":true,\"env_initialized\":false}\n");
  EXPECT_EQ(stored, "");
}

TEST_F(ConsoleStatusTest, LatestVersionShowsTheReleaseRecord) {
  // The answer renames two fields: version_code appears as "code" and file_md5 as "hash_md5".
  server_api::release_platform::Version v;
  v.version_name = "2.0.0";
  v.version_code = 7;
  v.file_md5 = "abc";
  internal::SetLatestVersionForTest(
      [&](const Context&) -> Result<std::optional<server_api::release_platform::Version>> {
        return std::optional(v);
      });
  json j = Body(Call("GET", "/api/latest-version"));
  EXPECT_EQ(j["version"]["version_name"], "2.0.0");
  EXPECT_EQ(j["version"]["code"], 7);
  EXPECT_EQ(j["version"]["hash_md5"], "abc");
  // A failed lookup becomes a 500 whose error_message is the error's own text, unchanged.
  internal::SetLatestVersionForTest(
      [&](const Context&) -> Result<std::optional<server_api::release_platform::Version>> {
        return Fail(errors::New("unexpected status 503: down"));
      });
  hs::Response r = Call("GET", "/api/latest-version");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "unexpected status 503: down");
}

TEST_F(ConsoleStatusTest, DebugPCGameStateNeedsDebugModeAndWritesTheRecord) {
  {
    // The variable is off inside this block and on after it, within one process, so the route has
    // to notice the change; an answer remembered from the first request would fail the second
    // half.
    ScopedEnv off("LUMORA_MAIN_DEBUG", nullptr);
    hs::Response r = Call("GET", "/api/debug/pc-game-state");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Message(r), "pc game debug api is only available in debug mode");
    EXPECT_EQ(Call("POST", "/api/debug/pc-game-state", R"({"app_id":5})").status, 403);
    // The profiles are listed in any mode.
    EXPECT_EQ(Call("GET", "/api/custom-game-profiles").status, 200);
  }
  ScopedEnv on("LUMORA_MAIN_DEBUG", "1");
  // The same GET was answered 403 above and gets 405 now: the debug mode is checked before the
  // method.
  EXPECT_EQ(Call("GET", "/api/debug/pc-game-state").status, 405);
  EXPECT_EQ(Message(Call("POST", "/api/debug/pc-game-state", "[")), "invalid json body");
  EXPECT_EQ(Message(Call("POST", "/api/debug/pc-game-state", "{}")), "app_id is required");
  // Without create_if_missing, an app id that has no record is a 404 and no record is made.
  EXPECT_EQ(Call("POST", "/api/debug/pc-game-state", R"({"app_id":5})").status, 404);
  EXPECT_EQ(
      Message(Call("POST", "/api/debug/pc-game-state", R"({"app_id":5,"create_if_missing":true})")),
      "status is required when create_if_missing is true");
  // The status is cleaned up before it is compared: " NOT-INSTALLED" loses its blank, is
  // lower-cased and has its hyphen read as an underscore, which gives not_installed.
  EXPECT_EQ(Message(Call("POST", "/api/debug/pc-game-state",
                         R"({"app_id":5,"create_if_missing":true,"status":" NOT-INSTALLED"})")),
            "status not_installed cannot be used with create_if_missing");
  EXPECT_EQ(Message(Call("POST", "/api/debug/pc-game-state",
                         R"({"app_id":5,"create_if_missing":true,"status":"done"})")),
            "invalid status");
  // None of the refused requests above may have left a record behind.
  EXPECT_FALSE(games_->Get(5));

  hs::Response r = Call("POST", "/api/debug/pc-game-state",
                        R"({"app_id":5,"create_if_missing":true,"status":"ready","version":"1.2",
                            "launch":{"entry":"bin/game","args":["-a"]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["ok"], true);
  EXPECT_EQ(Body(r)["pc_game"]["version"], "1.2");
  {
    // A second store on the same database reads what was really written, not what games_ may hold
    // in memory.
    gr::Store reread(games_db_);
    Result<gr::PCGamePtr> pc = reread.GetPC(5);
    ASSERT_TRUE(pc) << pc.error().message();
    EXPECT_EQ((*pc)->Status(), apis::lumpc::m::Game_Status_READY_TO_PLAY);
    EXPECT_EQ((*pc)->Version(), "1.2");
    ASSERT_TRUE((*pc)->Launch());
    EXPECT_EQ((*pc)->Launch()->entry(), "bin/game");
  }
  // A request without a version changes the status alone. The version "1.2" from the first request
  // must survive, as the last line of this test checks.
  ASSERT_EQ(
      Call("POST", "/api/debug/pc-game-state", R"({"app_id":5,"status":"game_playing"})").status,
      200);
  // A refused status must leave the record as it was, so the status read below is still PLAYING.
  EXPECT_EQ(Message(Call("POST", "/api/debug/pc-game-state", R"({"app_id":5,"status":"x"})")),
            "invalid status");
  gr::Store reread(games_db_);
  EXPECT_EQ((*reread.GetPC(5))->Status(), apis::lumpc::m::Game_Status_PLAYING);
  EXPECT_EQ((*reread.GetPC(5))->Version(), "1.2");
}

TEST_F(ConsoleStatusTest, DepsAndCustomProfilesListTheStores) {
  records::dep_repo::Dep dep;
  dep.set_name("vcredist");
  dep.set_file_md5("m1");
  dep.set_file_size(1234);
  dep.set_error_code(7);
  dep.set_error_message("exit 7");
  // Saved through the process-wide handle, unlike the game records, which live in the fixture's
  // own database.
  ASSERT_FALSE(records::dep_repo::Repo(core::boltdb::Handle()).Save(Context(), {dep}));
  json deps = Body(Call("GET", "/api/deps"))["deps"];
  ASSERT_EQ(deps.size(), 1u);
  // The whole object is compared, so this also proves that the md5 set above is not shown.
  // file_size appears as "size".
  EXPECT_EQ(deps[0], json({{"name", "vcredist"},
                           {"size", 1234},
                           {"installed", false},
                           {"error_code", 7},
                           {"error_message", "exit 7"}}));

  records::custom_game_profile_repo::Record p;
  p.owner_type = "app";
  p.owner_id = "9";
  p.cover_average_color = "#112233";
  ASSERT_FALSE(records::custom_game_profile_repo::Save(Context(), p));
  // Listing the profiles has to work with debug mode off.
  ScopedEnv off("LUMORA_MAIN_DEBUG", nullptr);
  json profiles = Body(Call("GET", "/api/custom-game-profiles"))["profiles"];
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["owner"], json({{"type", "app"}, {"id", "9"}}));
  // The record was saved with little more than its owner, yet "profile" must still be an object
  // and not null.
  EXPECT_TRUE(profiles[0]["profile"].is_object());
}

// Builds a game record with optional platform ids. A steam_id of 0 or an empty epic_ns means no
// link, and the setter is then not called at all.
gr::GamePtr Record(std::uint64_t app_id, std::uint64_t steam_id, std::string epic_ns) {
  gr::GameRecord r;
  r.set_app_id(app_id);
  gr::GamePtr g = gr::NewGameFromProto(r);
  if (steam_id != 0) g->SetSteamAppID(steam_id);
  if (!epic_ns.empty()) g->SetEpicNamespace(epic_ns);
  return g;
}

TEST_F(ConsoleStatusTest, PlatformGamesSortSteamIdsAndMapTheFirstRecord) {
  // Records 100 and 200 share Steam id 10 to test which one wins, 400 has Steam id 9, and 300 has
  // an Epic namespace with blanks and mixed case that has to match "fortns".
  ASSERT_FALSE(games_->Save(
      {Record(100, 10, ""), Record(200, 10, ""), Record(300, 0, "  FortNS "), Record(400, 9, "")}));
  // Every platform fact in this test comes from these functions. No source for an Epic user is
  // set, which is why the answer must have no Epic account.
  internal::PlatformSources src;
  src.list_games = [&](const Context&) { return games_->List(); };
  src.steam_status = [] { return stores::steam::ClientStatus{"running", 0}; };
  src.steam_user = [] { return stores::steam::CurrentUser{"765", "acct", "Persona"}; };
  // Listed out of order and with an id that is not a number, so that the sorting below has
  // something to do.
  src.steam_games = [] {
    return std::vector<stores::steam::Game>{
        {"10", "installed", std::nullopt, "/s/10", "", ""},
        {"abc", "installed", std::nullopt, "", "", ""},
        {"9", "installing", stores::steam::Progress{5, 10, 50}, "", "", ""}};
  };
  // Only id 10 gets a name from this lookup.
  src.steam_names = [](const std::vector<std::string>&) {
    return std::map<std::string, std::string>{{"10", "Ten"}};
  };
  src.epic_status = [] { return stores::epic::ClientStatus{"not_installed", 0}; };
  src.epic_games = [] {
    stores::epic::Game g;
    g.Namespace = "fortns";
    stores::epic::App a;
    a.Ref = {"fortns", "cat", "art"};
    a.Status = "installed";
    g.Apps.push_back(a);
    // Namespaces sort by their lower-case text as it stands: a leading blank
    // sorts before any letter.
    stores::epic::Game spaced;
    spaced.Namespace = " Zed";
    stores::epic::Game upper;
    upper.Namespace = "Beta";
    return std::vector<stores::epic::Game>{g, spaced, upper};
  };
  internal::SetPlatformSourcesForTest(src);

  hs::Response r = Call("GET", "/api/platform-games");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = Body(r);
  EXPECT_FALSE(j.contains("repository_error"));
  const json& steam = j["steam"];
  // The one status word "running" is spread over two flags: a running client also counts as
  // installed.
  EXPECT_EQ(steam["client"], json({{"status", "running"},
                                   {"installed", true},
                                   {"running", true},
                                   {"cdp_enabled", false},
                                   {"cdp_port", 0}}));
  EXPECT_EQ(steam["account"]["persona_name"], "Persona");
  ASSERT_EQ(steam["games"].size(), 3u);
  // Ids sort by number, so 9 comes before 10 although "10" is smaller as text; an id that is not a
  // number goes last.
  EXPECT_EQ(steam["games"][0]["steam_app_id"], "9");
  EXPECT_EQ(steam["games"][1]["steam_app_id"], "10");
  EXPECT_EQ(steam["games"][2]["steam_app_id"], "abc");
  EXPECT_EQ(steam["games"][1]["lumora_app_id"], 100);  // the first record of id 10
  EXPECT_EQ(steam["games"][1]["name"], "Ten");
  EXPECT_EQ(steam["games"][0]["lumora_app_id"], 400);
  EXPECT_EQ(steam["games"][0]["progress"]["download_percent"], 50.0);
  EXPECT_FALSE(steam["games"][2].contains("lumora_app_id"));
  // Ids 9 and 10 map to records 400 and 100 while "abc" maps to none, which makes 2 mapped and 1
  // unmapped out of 3.
  EXPECT_EQ(steam["summary"], json({{"local", 3}, {"mapped", 2}, {"unmapped", 1}}));
  const json& epic = j["epic"];
  EXPECT_EQ(epic["client"]["installed"], false);
  EXPECT_FALSE(epic.contains("account"));
  ASSERT_EQ(epic["games"].size(), 3u);
  // The compared texts are " zed", "beta" and "fortns", but the answer keeps each namespace as the
  // source spelled it.
  EXPECT_EQ(epic["games"][0]["namespace"], " Zed");
  EXPECT_EQ(epic["games"][1]["namespace"], "Beta");
  EXPECT_EQ(epic["games"][2]["namespace"], "fortns");
  EXPECT_EQ(epic["games"][2]["lumora_app_id"], 300);
  EXPECT_EQ(epic["games"][2]["apps"][0]["catalog_item_id"], "cat");
  EXPECT_EQ(Call("POST", "/api/platform-games", "{}").status, 405);

  // A library that cannot be read maps nothing.
  src.list_games = [](const Context&) -> Result<std::vector<gr::GamePtr>> {
    return Fail(errors::New("database not open"));
  };
  src.steam_games = []() -> Result<std::vector<stores::steam::Game>> {
    return Fail(errors::New("no library"));
  };
  internal::SetPlatformSourcesForTest(src);
  // Each failure is reported in a field of its own and the rest of the answer is still built.
  const json k = Body(Call("GET", "/api/platform-games"));
  EXPECT_EQ(k["repository_error"], "database not open");
  EXPECT_EQ(k["steam"]["games_error"], "no library");
  // A failed library gives an empty array, not null or a missing field.
  EXPECT_EQ(k["steam"]["games"], json::array());
  // The Epic games are still read; with no records to match them, all 3 count as unmapped.
  EXPECT_EQ(k["epic"]["summary"], json({{"local", 3}, {"mapped", 0}, {"unmapped", 3}}));
}

}  // namespace
}  // namespace lumora::console
