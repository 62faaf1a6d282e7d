#include "gamemgr/launch_options/launch_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/api_errors/codes.h"
#include "core/boltdb/boltdb.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "gamemgr/handlers/handlers.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/server_error.h"
#include "server_api/server_api/test_support.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/game_data/game_data.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::launch_options {
namespace {

namespace boltdb = core::boltdb;
namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace lumpc_http = ui_api::lumpc_http;
namespace http_server = ui_api::http_server;
using json = nlohmann::json;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::RecordedRequest;

constexpr std::string_view kService = handlers::kServiceName;

// The process database and data directories, once for the program: the
// handlers use the process-wide record store.
game_data::ProcessDatabase* const g_db =
    game_data::AddProcessDatabase("gamemgr_launch_options_test");

// The defaults let a test spell out just the fields it compares: Entry("a") has no arguments and
// an empty name.
LaunchRecord Entry(std::string entry, std::vector<std::string> args = {}, std::string name = "") {
  LaunchRecord o;
  o.set_entry(std::move(entry));
  for (auto& a : args) o.add_args(std::move(a));
  o.set_name(std::move(name));
  return o;
}

std::vector<std::string> Args(const LaunchRecord& o) { return {o.args().begin(), o.args().end()}; }

// InstallGame sets no directory, so the link test relies on this path being the one the game
// resolves its entry against.
std::string InstallDirOf(std::uint64_t app_id) {
  return g_db->root + "/data/games/" + std::to_string(app_id);
}

// A stored managed PC game at package 900+app with only its launch entry known
// (a blank `entry` keeps no usable option).
game_repo::PCGamePtr InstallGame(std::uint64_t app_id, const std::string& entry) {
  auto got = game_repo::DefaultStore().GetOrNew(app_id);
  EXPECT_TRUE(got.has_value());
  game_repo::PCGamePtr pc = got->first->PC();
  pc->SetStatus(apis::lumpc::m::Game_Status_READY_TO_PLAY);
  pc->SetName("game " + std::to_string(app_id));
  pc->SetPackageId(900 + app_id);
  pc->SetVersion("1.0.0");
  LaunchRecord launch = Entry(entry, {"-own"}, "Play");
  pc->SetLaunch(&launch);
  EXPECT_FALSE(game_repo::DefaultStore().Save({got->first}));
  return pc;
}

// Writes the custom arguments the way the key-value store does.
void PutLaunchArgs(std::uint64_t app_id, const std::string& value) {
  // The web bucket has to exist already, while default is created on first use. A failed ASSERT
  // leaves just this helper, so the calling test would carry on.
  ASSERT_FALSE(boltdb::Handle().Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
    ASSIGN_OR_RETURN(boltdb::Bucket ns, web.CreateBucketIfNotExists("default"));
    return ns.Put(LaunchArgsKey(app_id), value);
  }));
}

// The stored record as a fresh store reads it from the database.
game_repo::PCRecord StoredRecord(std::uint64_t app_id) {
  // The default store may hold changes in memory that were not saved; a second store on the same
  // database can't see those.
  game_repo::Store fresh(boltdb::Handle());
  auto pc = fresh.GetPC(app_id);
  EXPECT_TRUE(pc.has_value());
  // A missing game yields an empty record, so the caller's checks fail one by one instead of
  // dereferencing nothing.
  return pc ? (*pc)->Proto() : game_repo::PCRecord();
}

// A package detail answer with two launch configurations.
std::string PackageAnswer(std::uint64_t id, const std::string& title = "Starfall") {
  // The first configuration has arguments and the second an empty list, which has to be written as
  // json::array(). Callers pass 900 plus the app id, the package id that InstallGame stored.
  return Envelope(json{
      {"pc_package",
       {{"id", id},
        {"version", "1.0.0"},
        {"install_param", {{"app_title", title}}},
        {"launch_config",
         json::array(
             {{{"name", "Main"}, {"file_path", "bin/game"}, {"launch_args", {"-a", "-b"}}},
              {{"name", "Tools"}, {"file_path", "bin/tools"}, {"launch_args", json::array()}}})}}}}
                      .dump());
}

// ---- Choosing options and arguments.

TEST(LaunchOptionsTest, UsableAndInstalledOptions) {
  // An entry of nothing but spaces counts as blank. The others keep their order and their text: "
  // b " comes back with its spaces, not trimmed.
  std::vector<LaunchRecord> list = {Entry("  "), Entry("a.exe"), Entry(""), Entry(" b ")};
  std::vector<LaunchRecord> usable = UsableLaunchOptions(list);
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0].entry(), "a.exe");
  EXPECT_EQ(usable[1].entry(), " b ");

  game_repo::PCRecord rec;
  EXPECT_TRUE(InstalledLaunchOptions(rec).empty());
  *rec.mutable_launch() = Entry(" ");
  EXPECT_TRUE(InstalledLaunchOptions(rec).empty());
  *rec.mutable_launch() = Entry("game", {"-x"});
  *rec.add_launch_options() = Entry("other");
  // The loaded flag is still false, so the single launch entry counts and the list with "other" is
  // ignored.
  ASSERT_EQ(InstalledLaunchOptions(rec).size(), 1u);
  EXPECT_EQ(InstalledLaunchOptions(rec)[0].entry(), "game");
  // From here the list replaces the launch entry: the answer changes from "game" to "other"
  // although neither was touched.
  rec.set_launch_options_loaded(true);
  ASSERT_EQ(InstalledLaunchOptions(rec).size(), 1u);
  EXPECT_EQ(InstalledLaunchOptions(rec)[0].entry(), "other");
}

// Here a different name is enough to make two lists unequal, unlike in ResolveLaunchOption, which
// accepts a renamed option.
TEST(LaunchOptionsTest, EqualComparesEntryNameAndArguments) {
  EXPECT_TRUE(EqualLaunchOptions({}, {}));
  EXPECT_TRUE(EqualLaunchOptions({Entry("a", {"1"}, "n")}, {Entry("a", {"1"}, "n")}));
  EXPECT_FALSE(EqualLaunchOptions({Entry("a", {"1"}, "n")}, {Entry("a", {"1"}, "m")}));
  EXPECT_FALSE(EqualLaunchOptions({Entry("a", {"1"})}, {Entry("a", {"1", "2"})}));
  EXPECT_FALSE(EqualLaunchOptions({Entry("a", {"1"})}, {Entry("a", {"2"})}));
  EXPECT_FALSE(EqualLaunchOptions({Entry("a")}, {Entry("b")}));
  EXPECT_FALSE(EqualLaunchOptions({Entry("a")}, {Entry("a"), Entry("")}));
}

TEST(LaunchOptionsTest, ResolveChoosesTheFirstUsableOrTheRequestedOne) {
  Result<LaunchRecord> none = ResolveLaunchOption({Entry(" ")}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid arguments: 当前游戏缺少可用的启动配置");
  EXPECT_EQ(api_errors::GetCode(none.error()), api_errors::kCodeInvalidArguments);
  EXPECT_TRUE(errors::Is(none.error(), api_errors::ErrInvalidArguments));

  // The list starts with a blank entry, so the first usable option is the second element, and a
  // function that took the front would fail.
  const std::vector<LaunchRecord> list = {Entry(""), Entry("a", {"1"}, "A"), Entry("b", {}, "B")};
  EXPECT_EQ(ResolveLaunchOption(list, nullptr)->entry(), "a");
  // A requested option that differs only in its name is accepted.
  LaunchRecord renamed = Entry("b", {}, "other name");
  // The result is the stored option with its name "B", not a copy of the request, which was named
  // "other name".
  EXPECT_EQ(ResolveLaunchOption(list, &renamed)->name(), "B");
  // Same entry, other arguments: refused.
  LaunchRecord changed = Entry("a", {"2"}, "A");
  // The entry "a" exists, but its stored argument is "1" and the request has "2", so the choice is
  // treated as out of date.
  Result<LaunchRecord> refused = ResolveLaunchOption(list, &changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid arguments: 启动配置已变更，请重新选择启动项");
  EXPECT_EQ(api_errors::GetCode(refused.error()), api_errors::kCodeInvalidArguments);
}

TEST(LaunchOptionsTest, CustomArgumentsFromTheKeyValueStore) {
  boltdb::Db& db = boltdb::Handle();
  // Nothing stored yet (an earlier run in this process stored some).
  ASSERT_FALSE(db.Update([](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
    ASSIGN_OR_RETURN(boltdb::Bucket ns, web.CreateBucketIfNotExists("default"));
    (void)ns.Delete(LaunchArgsKey(301));
    return nullptr;
  }));
  // A key that does not exist is a success with an empty list, not an error.
  ASSERT_TRUE(ReadGameLaunchArguments(db, 301));
  EXPECT_TRUE(ReadGameLaunchArguments(db, 301)->empty());

  PutLaunchArgs(301, R"(["--fast", "a b"])");
  EXPECT_EQ(*ReadGameLaunchArguments(db, 301), (std::vector<std::string>{"--fast", "a b"}));
  PutLaunchArgs(301, "null");
  EXPECT_TRUE(ReadGameLaunchArguments(db, 301)->empty());
  PutLaunchArgs(301, "");
  EXPECT_TRUE(ReadGameLaunchArguments(db, 301)->empty());

  // The cases are an object, an array with a number in it, cut-off JSON and a bare string. They
  // share one message, which asks the user to save the arguments again.
  for (const char* bad : {R"({"a":1})", R"(["x", 1])", "[", R"("text")"}) {
    SCOPED_TRACE(bad);
    PutLaunchArgs(301, bad);
    Result<std::vector<std::string>> got = ReadGameLaunchArguments(db, 301);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "invalid arguments: 无法读取自定义启动参数，请在游戏设置中重新保存");
    EXPECT_EQ(api_errors::GetCode(got.error()), api_errors::kCodeInvalidArguments);
  }

  // The raw string hands the escape to the JSON parser, which turns it into a real zero character
  // inside the second argument. The JSON itself is valid, so this is a separate check with its own
  // message.
  PutLaunchArgs(301, R"(["ok", "a\u0000b"])");
  Result<std::vector<std::string>> nul = ReadGameLaunchArguments(db, 301);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "invalid arguments: 自定义启动参数不能包含空字符");
  EXPECT_EQ(api_errors::GetCode(nul.error()), api_errors::kCodeInvalidArguments);
}

TEST(LaunchOptionsTest, PlayLaunchAppendsCustomArgumentsAfterTheEntrysOwn) {
  game_repo::PCGamePtr pc = InstallGame(302, "bin/game");
  PutLaunchArgs(302, R"(["--custom", "x"])");
  Result<LaunchRecord> got = ResolveInstalledPlayLaunch(boltdb::Handle(), *pc, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->entry(), "bin/game");
  EXPECT_EQ(got->name(), "Play");
  EXPECT_EQ(Args(*got), (std::vector<std::string>{"-own", "--custom", "x"}));
  // The record itself keeps its own arguments.
  EXPECT_EQ(pc->EntryArgs(), (std::vector<std::string>{"-own"}));

  PutLaunchArgs(302, R"(["a\u0000"])");
  Result<LaunchRecord> nul = ResolveInstalledPlayLaunch(boltdb::Handle(), *pc, nullptr);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "invalid arguments: 自定义启动参数不能包含空字符");
  EXPECT_EQ(api_errors::GetCode(nul.error()), api_errors::kCodeInvalidArguments);
}

TEST(LaunchOptionsTest, PlayLaunchRefusesEntriesOutsideTheInstallation) {
  // The entries climb out at once, start at the root, or climb after going down: bin/../../x
  // enters bin, returns to the installation and then leaves it by one more step.
  for (const char* entry : {"../other/game", "/bin/sh", "bin/../../x"}) {
    SCOPED_TRACE(entry);
    game_repo::PCGamePtr pc = InstallGame(303, entry);
    Result<LaunchRecord> got = ResolveInstalledPlayLaunch(boltdb::Handle(), *pc, nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), game_repo::ErrEntryOutsideInstallDir));
    EXPECT_EQ(api_errors::GetCode(got.error()), api_errors::kCodeInvalidArguments);
  }
  // A link inside the installation that points out of it.
  game_repo::PCGamePtr pc = InstallGame(304, "escape/game");
  // The text escape/game looks like a path inside the installation, so the refusal depends on
  // following the link on disk. That is why the directories and the link are really created.
  fs::create_directories(InstallDirOf(304));
  fs::create_directories(g_db->root + "/outside");
  fs::remove(InstallDirOf(304) + "/escape");  // left by an earlier run in this process
  fs::create_symlink(g_db->root + "/outside", InstallDirOf(304) + "/escape");
  Result<LaunchRecord> got = ResolveInstalledPlayLaunch(boltdb::Handle(), *pc, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), game_repo::ErrEntryOutsideInstallDir));
  // A link that stays inside is fine.
  fs::create_directories(InstallDirOf(304) + "/real");
  fs::remove(InstallDirOf(304) + "/inside");
  fs::create_symlink(InstallDirOf(304) + "/real", InstallDirOf(304) + "/inside");
  // No file named game is created, so an entry is accepted without its target existing.
  LaunchRecord launch = Entry("inside/game");
  pc->SetLaunch(&launch);
  EXPECT_TRUE(ResolveInstalledPlayLaunch(boltdb::Handle(), *pc, nullptr));
}

// ---- The repair against a stand-in of the platform.

class LaunchRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    saved_ = LaunchOptionsSave();
  }
  // A test may have installed a lambda that refers to its own local variables; it must be gone
  // before the next test runs.
  void TearDown() override { LaunchOptionsSave() = saved_; }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  LaunchOptionsSaveFn saved_;
};

TEST_F(LaunchRepairTest, RepairLoadsTheServersOptionsAndSavesThem) {
  // The entry is usable, yet the options were not loaded before, so the repair still asks the
  // server.
  InstallGame(310, "old/entry");
  server().Reply("GET", "/pc-package/v2/detail", Answer{200, PackageAnswer(1210)});
  Result<LaunchOptionsResult> got =
      LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 310);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->complete);
  ASSERT_EQ(got->options.size(), 2u);
  EXPECT_EQ(got->options[0].entry(), "bin/game");
  EXPECT_EQ(Args(got->options[0]), (std::vector<std::string>{"-a", "-b"}));
  EXPECT_EQ(got->options[1].name(), "Tools");

  std::vector<RecordedRequest> reqs = server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request names the stored package, 900 + 310, not the app.
  EXPECT_EQ(reqs[0].Query()["id"], (std::vector<std::string>{"1210"}));

  game_repo::PCRecord stored = StoredRecord(310);
  EXPECT_TRUE(stored.launch_options_loaded());
  ASSERT_EQ(stored.launch_options_size(), 2);
  // The first loaded option also replaces the old launch entry, old/entry.
  EXPECT_EQ(stored.launch().entry(), "bin/game");
  EXPECT_EQ(stored.name(), "Starfall");  // the package's install title
  EXPECT_FALSE(game_repo::DefaultStore().GetPC(310).value()->LaunchOptionsSaveRevision().second);

  // Loaded: asked again, the server is not called.
  ASSERT_TRUE(LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 310));
  EXPECT_EQ(server().Requests().size(), 1u);
}

TEST_F(LaunchRepairTest, UnreachableServerKeepsAUsableEntryElseFailsWithItsError) {
  InstallGame(311, "bin/game");
  InstallGame(312, "  ");
  server().Stop();

  Result<LaunchOptionsResult> usable =
      LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 311);
  ASSERT_TRUE(usable) << usable.error().message();
  // complete is false when the options come from the stored entry instead of the server.
  EXPECT_FALSE(usable->complete);
  ASSERT_EQ(usable->options.size(), 1u);
  EXPECT_EQ(usable->options[0].entry(), "bin/game");

  Result<LaunchOptionsResult> blank =
      LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 312);
  ASSERT_FALSE(blank);
  // The caller gets the server's failure itself, not the message about missing usable options.
  EXPECT_NE(server_api::AsServerError(blank.error()), nullptr) << blank.error().message();
}

TEST_F(LaunchRepairTest, AnswerWithoutAPackageIsPackageNotFound) {
  InstallGame(313, "");
  server().Reply("GET", "/pc-package/v2/detail", Answer{200, Envelope("{}")});
  Result<LaunchOptionsResult> got =
      LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 313);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "package not found");
}

TEST_F(LaunchRepairTest, FailedSaveIsLoggedAndPassesWhileAnOptionIsUsable) {
  InstallGame(314, "");
  server().Reply("GET", "/pc-package/v2/detail", Answer{200, PackageAnswer(1214)});
  int saves = 0;
  LaunchOptionsSave() = [&](game_repo::Store&, const PCGamePtr&) {
    ++saves;
    return errors::New("disk full");
  };
  Result<LaunchOptionsResult> got =
      LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 314);
  ASSERT_TRUE(got) << got.error().message();
  // complete speaks of the list having come from the server, not of it being stored.
  EXPECT_TRUE(got->complete);
  EXPECT_EQ(saves, 1);
  // Still waiting to be saved: the next call tries again.
  EXPECT_TRUE(game_repo::DefaultStore().GetPC(314).value()->LaunchOptionsSaveRevision().second);
  ASSERT_TRUE(LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 314));
  EXPECT_EQ(saves, 2);
  // The second call repeated the save but not the request: the options were still in memory.
  EXPECT_EQ(server().Requests().size(), 1u);
}

TEST_F(LaunchRepairTest, LocalGameIsRefused) {
  auto got = game_repo::DefaultStore().GetOrNew(315);
  ASSERT_TRUE(got.has_value());
  game_repo::LocalInstallRecord local;
  local.set_executable_path("/Applications/Game.app/Contents/MacOS/game");
  got->first->PC()->SetLocalInstall(&local);
  got->first->PC()->SetStatus(apis::lumpc::m::Game_Status_READY_TO_PLAY);
  ASSERT_FALSE(game_repo::DefaultStore().Save({got->first}));
  Result<LaunchOptionsResult> r =
      LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 315);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), api_errors::ErrInvalidArguments)) << r.error().message();
  // The refusal comes before a request is sent, so a local game costs no server call.
  EXPECT_EQ(server().RequestCount(), 0u);
}

// ---- The route on a real socket.

class LaunchOptionsRouteTest : public LaunchRepairTest {
 protected:
  void SetUp() override {
    LaunchRepairTest::SetUp();
    ASSERT_FALSE(dir_.Path().empty());
    ASSERT_FALSE(ui_.Open(dir_.Path()));
    sock_ = ui_.HTTPPath();
    ASSERT_FALSE(handlers::Install());
  }
  void TearDown() override {
    // Closed first, so that no new request comes in while the service is being removed. The
    // registration belongs to the process and would outlast this fixture.
    ui_.Close();
    (void)lumpc_http::SetServiceImpl(kService, nullptr);
    LaunchRepairTest::TearDown();
  }
  json Get(const std::string& target) { return ui_routes::CallUI(sock_, "GET", target, ""); }

  // Declared before ui_, so the sockets are destroyed before the directory that holds them.
  db_fixture::TempDir dir_{"gamemgr_launch_options_ipc"};
  std::string sock_;
  ui_routes::UISockets ui_;
};

TEST_F(LaunchOptionsRouteTest, AnswersTheRepairedOptions) {
  InstallGame(320, "");
  server().Reply("GET", "/pc-package/v2/detail", Answer{200, PackageAnswer(1220)});
  json got = Get("/gamemgr/launch-options?app_id=320");
  // The values are compared as parsed JSON, so key order and spacing do not matter. An option
  // without arguments is answered with args null, not with an empty list.
  EXPECT_EQ(got, json::parse(R"({"code":0,"data":{"options":[
      {"entry":"bin/game","args":["-a","-b"],"name":"Main"},
      {"entry":"bin/tools","args":null,"name":"Tools"}],"complete":true}})"))
      << got.dump();
}

TEST_F(LaunchOptionsRouteTest, OptionsAreAListAlsoWhenThePackageHasNone) {
  InstallGame(321, "");
  // The stored entry is blank and the package has no launch_config, so no option can come from
  // either side. The server did answer, hence complete is true.
  server().Reply("GET", "/pc-package/v2/detail",
                 Answer{200, Envelope(R"({"pc_package":{"id":1221,"version":"1.0.0"}})")});
  EXPECT_EQ(Get("/gamemgr/launch-options?app_id=321"),
            json::parse(R"({"code":0,"data":{"options":[],"complete":true}})"));
}

TEST_F(LaunchOptionsRouteTest, ServerDownAndBlankEntryAnswersTheServersError) {
  InstallGame(322, "");
  server().Stop();
  json got = Get("/gamemgr/launch-options?app_id=322");
  EXPECT_NE(got["code"], 0) << got.dump();
  EXPECT_FALSE(got.contains("data")) << got.dump();
  // Asks the function itself while the server is still down, so the expected code comes from the
  // same failure and is not written out here.
  Result<LaunchOptionsResult> direct =
      LaunchOptionsWithCompleteness(Context(), game_repo::DefaultStore(), 322);
  ASSERT_FALSE(direct);
  EXPECT_EQ(got["code"], api_errors::GetCode(direct.error()));
  EXPECT_FALSE(got["error_message"].get<std::string>().empty());
}

}  // namespace
}  // namespace lumora::gamemgr::launch_options
