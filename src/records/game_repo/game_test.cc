#include "records/game_repo/game.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumora::records::game_repo {
namespace {

namespace fs = std::filesystem;
using apis::lumpc::m::Composer;

class GameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-game-repo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    internal::SetDataDirsForTesting([root = root_] {
      DataDirs d;
      d.data_root = root;
      return d;
    });
  }
  void TearDown() override {
    internal::SetDataDirsForTesting(nullptr);
    fs::remove_all(root_);
  }
  std::string root_;
};

void ExpectFourEntries(const Composer& c) {
  ASSERT_TRUE(c.has_stats());
  EXPECT_TRUE(c.stats().has_verify());
  EXPECT_TRUE(c.stats().has_download());
  EXPECT_TRUE(c.stats().has_install());
  EXPECT_TRUE(c.stats().has_dependency());
}

TEST_F(GameTest, EmptyGameHasThreeEmptyParts) {
  GamePtr g = NewGameFromProto(nullptr);
  EXPECT_EQ(g->AppID(), 0u);
  EXPECT_EQ(g->Android()->EmulatorIndex(), -1);
  EXPECT_FALSE(g->HasAndroidGame());
  GameRecord r = g->Proto();
  EXPECT_TRUE(r.has_pc_game());
  EXPECT_TRUE(r.has_android_game());
  EXPECT_TRUE(r.has_miniapp_game());
  EXPECT_FALSE(r.has_epic_game());
  EXPECT_FALSE(r.has_steam_game());
  EXPECT_EQ(r.android_game().emulator_index(), -1);
  ExpectFourEntries(r.pc_game().composer());
  ExpectFourEntries(r.android_game().composer());
}

TEST_F(GameTest, BindingsAreNormalised) {
  GameRecord in;
  in.mutable_epic_game()->set_namespace_("   ");
  in.mutable_steam_game()->set_steam_app_id(0);
  in.mutable_steam_game()->set_install_dir("/x");
  GamePtr g = NewGameFromProto(in);
  GameRecord r = g->Proto();
  EXPECT_FALSE(r.has_epic_game());
  EXPECT_FALSE(r.has_steam_game());

  GameRecord in2;
  in2.mutable_epic_game()->set_namespace_("  ns1 ");
  in2.mutable_epic_game()->add_apps();
  in2.mutable_steam_game()->set_steam_app_id(42);
  in2.mutable_steam_game()->set_install_dir("/x");
  GamePtr g2 = NewGameFromProto(in2);
  GameRecord r2 = g2->Proto();
  EXPECT_EQ(r2.epic_game().namespace_(), "ns1");
  EXPECT_EQ(r2.epic_game().apps_size(), 0);
  EXPECT_EQ(r2.steam_game().steam_app_id(), 42u);
  EXPECT_EQ(r2.steam_game().install_dir(), "");
}

TEST_F(GameTest, BindSteamAndEpic) {
  GamePtr g = NewGameFromProto(nullptr);
  EXPECT_EQ(g->BindSteamAppID(0), std::make_pair(false, std::uint64_t{0}));
  EXPECT_EQ(g->BindSteamAppID(7), std::make_pair(true, std::uint64_t{7}));
  EXPECT_EQ(g->BindSteamAppID(8), std::make_pair(false, std::uint64_t{7}));
  EXPECT_TRUE(g->HasSteamGame());
  EXPECT_EQ(g->BindEpicNamespace("  "), std::make_pair(false, std::string()));
  EXPECT_EQ(g->BindEpicNamespace(" a "), std::make_pair(true, std::string("a")));
  EXPECT_EQ(g->BindEpicNamespace("b"), std::make_pair(false, std::string("a")));
  g->SetEpicNamespace(" ");
  EXPECT_FALSE(g->HasEpicGame());
  g->SetSteamAppID(0);
  EXPECT_FALSE(g->HasSteamGame());
}

TEST_F(GameTest, PartsThatCount) {
  GamePtr g = NewGameFromProto(nullptr);
  g->PC()->SetName("only a name");
  EXPECT_FALSE(g->HasPCGame());
  g->PC()->SetStatus(apis::lumpc::m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(g->HasPCGame());
  g->Miniapp()->SetMiniappId("m1");
  EXPECT_TRUE(g->HasMiniappGame());  // status does not count
  g->DelPC();
  EXPECT_FALSE(g->HasPCGame());
  EXPECT_EQ(g->PC()->Name(), "");
}

TEST_F(GameTest, InstallDirFixesTheFolderNameOnce) {
  GameRecord in;
  in.set_app_id(100);
  GamePtr g = NewGameFromProto(in);
  EXPECT_EQ(g->PC()->InstallDir(), root_ + "/games/100");
  EXPECT_EQ(g->PC()->InstallFolderName(), "100");
  g->SetMigrate(200);
  EXPECT_EQ(g->AppID(), 200u);
  EXPECT_EQ(g->MigrateFromAppID(), 100u);
  EXPECT_EQ(g->PC()->InstallDir(), root_ + "/games/100");
  EXPECT_EQ(g->PC()->SupportDir(), root_ + "/support/100");
  EXPECT_EQ(g->Miniapp()->InstallDir(), root_ + "/miniapp/200");
  g->SetMigrate(300);
  EXPECT_EQ(g->MigrateFromAppID(), 100u);
  g->PC()->SetManagedInstallDir("  /Volumes/X/g  ");
  EXPECT_EQ(g->PC()->InstallDir(), "/Volumes/X/g");
  g->PC()->SetLocalExecutablePath(" /Apps/G/bin/g ");
  EXPECT_EQ(g->PC()->InstallDir(), "/Apps/G/bin");
}

TEST_F(GameTest, LocalInstallNormalisation) {
  GamePtr g = NewGameFromProto(nullptr);
  LocalInstallRecord blank;
  blank.set_executable_path("  ");
  blank.set_install_dir(" ");
  g->PC()->SetLocalInstall(&blank);
  EXPECT_FALSE(g->PC()->LocalInstall().has_value());
  LocalInstallRecord path;
  path.set_executable_path(" /a/b/c ");
  g->PC()->SetLocalInstall(&path);
  ASSERT_TRUE(g->PC()->LocalInstall().has_value());
  EXPECT_EQ(g->PC()->LocalInstall()->provider(),
            apis::lumpc::m::PCGame_LocalInstall_Provider_LOCAL);
  EXPECT_EQ(g->PC()->LocalExecutablePath(), "/a/b/c");
  EXPECT_EQ(g->PC()->LocalInstallDir(), "/a/b");
  EXPECT_TRUE(g->PC()->IsLocal());
  g->PC()->ClearLocalInstall();
  EXPECT_FALSE(g->PC()->IsLocal());
}

TEST_F(GameTest, LaunchOptionsAndBackfill) {
  GamePtr g = NewGameFromProto(nullptr);
  PCGamePtr pc = g->PC();
  EXPECT_TRUE(pc->EntryArgs().empty());
  const PCRecord snapshot = pc->Proto();
  LaunchRecord a, b;
  a.set_entry("a.app");
  a.add_args("-x");
  b.set_entry("b.app");
  pc->SetLaunchOptions({a, b});
  EXPECT_EQ(pc->Launch()->entry(), "a.app");
  EXPECT_EQ(pc->EntryArgs(), std::vector<std::string>{"-x"});
  EXPECT_FALSE(pc->BackfillLaunchOptions(snapshot, {b}, "n"));

  GamePtr g2 = NewGameFromProto(nullptr);
  PCGamePtr pc2 = g2->PC();
  const PCRecord snap2 = pc2->Proto();
  pc2->SetVersion("2");
  EXPECT_FALSE(pc2->BackfillLaunchOptions(snap2, {a}, "n"));

  // A hand-off installation keeps the entry it came with.
  GamePtr g3 = NewGameFromProto(nullptr);
  PCGamePtr pc3 = g3->PC();
  pc3->SetMiniHandoffID("h1");
  LaunchRecord own;
  own.set_entry("own.app");
  pc3->SetLaunch(&own);
  const PCRecord snap3 = pc3->Proto();
  ASSERT_TRUE(pc3->BackfillLaunchOptions(snap3, {a, b}, "name"));
  EXPECT_EQ(pc3->Launch()->entry(), "own.app");
  EXPECT_EQ(pc3->Proto().launch_options_size(), 2);
  auto [rev, pending] = pc3->LaunchOptionsSaveRevision();
  EXPECT_TRUE(pending);
  pc3->MarkLaunchOptionsSaved(rev - 1);
  EXPECT_TRUE(pc3->LaunchOptionsSaveRevision().second);
  pc3->MarkLaunchOptionsSaved(rev);
  EXPECT_FALSE(pc3->LaunchOptionsSaveRevision().second);
}

TEST_F(GameTest, Uninstallable) {
  GamePtr g = NewGameFromProto(nullptr);
  PCGamePtr pc = g->PC();
  pc->SetStatus(apis::lumpc::m::Game_Status_COMPOSING);
  pc->Composer()->SetStatus(Composer::DOING);
  (void)pc->Proto();
  EXPECT_FALSE(pc->Uninstallable());
  pc->Composer()->SetStatus(Composer::PAUSED);
  (void)pc->Proto();
  EXPECT_TRUE(pc->Uninstallable());
  pc->SetStatus(apis::lumpc::m::Game_Status_PLAYING);
  EXPECT_FALSE(pc->Uninstallable());
}

TEST_F(GameTest, ProtoResumesTheLiveStatus) {
  GamePtr g = NewGameFromProto(nullptr);
  g->PC()->Composer()->Stats()->Download()->SetProcessed(33);
  GameRecord r = g->Proto();
  EXPECT_EQ(r.pc_game().composer().stats().download().processed(), 33u);
  GamePtr again = NewGameFromProto(r);
  EXPECT_EQ(again->PC()->Composer()->Stats()->Download()->Processed(), 33u);
}

TEST_F(GameTest, EntryPathStaysInsideTheInstallation) {
  GameRecord in;
  in.set_app_id(5);
  GamePtr g = NewGameFromProto(in);
  PCGamePtr pc = g->PC();
  EXPECT_EQ(pc->EntryPath().value(), "");
  const std::string install = root_ + "/games/5";
  fs::create_directories(install + "/bin");
  LaunchRecord e;
  e.set_entry("bin/./game");
  pc->SetLaunch(&e);
  EXPECT_EQ(pc->EntryPath().value(), install + "/bin/game");

  for (const char* bad : {"../../etc/passwd", "/bin/sh", "bin/../../x", ".."}) {
    SCOPED_TRACE(bad);
    e.set_entry(bad);
    pc->SetLaunch(&e);
    Result<std::string> p = pc->EntryPath();
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(errors::Is(p.error(), ErrEntryOutsideInstallDir));
  }

  // A link inside the installation that points outside it.
  fs::create_directories(root_ + "/outside");
  fs::create_directory_symlink(root_ + "/outside", install + "/link");
  e.set_entry("link/game");
  pc->SetLaunch(&e);
  Result<std::string> p = pc->EntryPath();
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(errors::Is(p.error(), ErrEntryOutsideInstallDir));

  // The local executable comes first and is taken as it is.
  pc->SetLocalExecutablePath("/Apps/Other/game");
  EXPECT_EQ(pc->EntryPath().value(), "/Apps/Other/game");
}

}  // namespace
}  // namespace lumora::records::game_repo
