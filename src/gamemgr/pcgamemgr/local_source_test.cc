/*
 * Exercises binding, rebinding, removal and uninstall of local-source games against a manager and
 * store opened for each test. Each case binds through AddLocalSource, acts through RemoveLocal or
 * Manager::UninstallLocal, then reads the record back from the store and the pushes from the
 * fixture's connection. Hooks are plain lambdas that record their calls or refuse, so no real
 * store client is started. Because hooks and shortcut operations outlive a single test, they have
 * to be reset afterwards.
 */
#include "gamemgr/pcgamemgr/local_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "gamemgr/pcgamemgr/play_local.h"
#include "gamemgr/pcgamemgr/shortcuts.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "platform/execx/testing/recording_opener.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
constexpr auto kLocal = m::PCGame_LocalInstall_Provider_LOCAL;
constexpr auto kSteam = m::PCGame_LocalInstall_Provider_STEAM;
constexpr auto kWeGame = m::PCGame_LocalInstall_Provider_WEGAME;

// Supplies an existing install directory, games/D under the fixture's own folder, for the store
// bindings.
class LocalSourceTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    // SetUp would otherwise carry on after a fatal failure inside OpenManager and use a manager
    // that was not opened.
    ASSERT_NO_FATAL_FAILURE(OpenManager("lumora-local-source"));
    fs::create_directories(dir_ + "/games/D");
  }
  void TearDown() override {
    // The hooks live outside the fixture and may capture a test's local variables by reference, so
    // they are emptied before the next test can call them.
    SetLocalSourceHooks({});
    SetPlayLocalHooks({});
    ManagerTest::TearDown();
  }
  // Uses the provider game id 570 and the argument -x throughout; the Steam uninstall test later
  // expects that id to reach the hook.
  Result<game_repo::GamePtr> Bind(std::uint64_t id, m::PCGame_LocalInstall_Provider p,
                                  const std::string& dir, const std::string& exe = "",
                                  const std::string& name = "") {
    return AddLocalSource(Context(), *manager_, id, p, "570", name, exe, dir, {"-x"});
  }
  // Returns an empty string when the bind succeeds, so comparing with a refusal text also proves
  // that it was refused.
  std::string Message(std::uint64_t id, m::PCGame_LocalInstall_Provider p, const std::string& d) {
    auto r = Bind(id, p, d);
    return r ? "" : r.error().message();
  }
};

TEST_F(LocalSourceTest, BindingTable) {
  auto zero = Bind(0, kSteam, dir_ + "/games/D");
  ASSERT_FALSE(zero);
  EXPECT_EQ(api_errors::GetCode(zero.error()), api_errors::kCodeInvalidArguments);
  // This path starts with a slash, so it is the backslash that makes it count as a Windows path.
  EXPECT_EQ(Message(1, kSteam, "/Games\\Foo"),
            "invalid arguments: local game install dir uses Windows path on darwin: /Games\\Foo");
  EXPECT_EQ(Message(1, kSteam, "C:\\Games"),
            "invalid arguments: local game install dir uses Windows path on darwin: C:\\Games");
  EXPECT_EQ(Message(1, kSteam, "/"), "invalid arguments: local game install dir is not safe: /");
  // The directory must be absent but otherwise acceptable, or one of the earlier refusals would
  // answer first.
  EXPECT_EQ(Message(1, kSteam, dir_ + "/missing"),
            "invalid arguments: local game install dir not found: " + dir_ + "/missing");
  auto c = Bind(1, kSteam, "C:\\Games");
  ASSERT_FALSE(c);
  EXPECT_EQ(api_errors::GetCode(c.error()), api_errors::kCodeInvalidArguments);

  // A managed installed game is never overwritten.
  auto got = store_->GetOrNew(2);
  ASSERT_TRUE(got);
  // An installed status with no local install is what makes the record a managed game for
  // CheckBindable.
  got->first->PC()->SetStatus(m::Game_Status_READY_TO_PLAY);
  // An Error converts to true on failure, so ASSERT_FALSE here means that the save succeeded.
  ASSERT_FALSE(store_->Save({got->first}));
  EXPECT_EQ(Message(2, kSteam, dir_ + "/games/D"), "pc game is already installed");
}

TEST_F(LocalSourceTest, SteamBindingIsSavedReadyAndQuotedDirsAreAccepted) {
  // Blanks outside the quotes and a slash inside them check trimming, unquoting and cleaning
  // together; the stored directory is expected without any of them.
  auto g = Bind(3, kSteam, "  \"" + dir_ + "/games/D/\"  ");
  ASSERT_TRUE(g) << g.error().message();
  auto pc = store_->GetPC(3);
  ASSERT_TRUE(pc);
  EXPECT_EQ((*pc)->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ((*pc)->LocalInstallProvider(), kSteam);
  EXPECT_EQ((*pc)->LocalInstallDir(), dir_ + "/games/D");
  // A store game gets neither a launch record, although -x was passed, nor a name, since there is
  // no executable to derive one from.
  EXPECT_FALSE((*pc)->Launch().has_value());
  EXPECT_TRUE((*pc)->Name().empty());
  EXPECT_TRUE(conn_->StatusPushes().empty());
  // Re-binding a ready local game replaces it.
  ASSERT_TRUE(Bind(3, kWeGame, dir_ + "/games/D"));
  EXPECT_EQ((*store_->GetPC(3))->LocalInstallProvider(), kWeGame);
}

TEST_F(LocalSourceTest, LocalProgramBindingTakesItsNameAndLaunch) {
  const std::string exe = dir_ + "/games/D/My Game";
  // The bind checks the executable, so a real program is copied in. Its name has a space and no
  // extension, which makes the stem and the file name the same.
  fs::copy_file("/bin/true", exe);
  // The provider is left unspecified on purpose: the executable alone has to turn the binding into
  // a LOCAL one.
  auto g = AddLocalSource(Context(), *manager_, 4,
                          m::PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED, "",
                          "", exe, "", {"-x"});
  ASSERT_TRUE(g) << g.error().message();
  auto pc = *store_->GetPC(4);
  EXPECT_EQ(pc->LocalInstallProvider(), kLocal);
  EXPECT_EQ(pc->LocalExecutablePath(), exe);
  EXPECT_EQ(pc->Name(), "My Game");
  ASSERT_TRUE(pc->Launch().has_value());
  EXPECT_EQ(pc->Launch()->entry(), "My Game");
  ASSERT_EQ(pc->Launch()->args_size(), 1);
  EXPECT_EQ(pc->Launch()->args(0), "-x");
  // With neither provider nor executable there is nothing to infer, so the request itself is at
  // fault.
  auto none = AddLocalSource(Context(), *manager_, 5,
                             m::PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED, "",
                             "", "", "", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(api_errors::GetCode(none.error()), api_errors::kCodeInvalidArguments);
}

TEST_F(LocalSourceTest, SteamUninstallOpensSteamThenUnbindsAndPushes) {
  ASSERT_TRUE(Bind(6, kSteam, dir_ + "/games/D"));
  std::vector<std::string> opened;
  LocalSourceHooks h;
  h.uninstall_steam_game = [&](std::string_view id) {
    opened.emplace_back(id);
    return Error();
  };
  SetLocalSourceHooks(h);
  ASSERT_FALSE(manager_->UninstallLocal(Context(), 6));
  EXPECT_EQ(opened, std::vector<std::string>{"570"});
  auto pc = store_->GetPC(6);
  // Either outcome counts as unbound: the record may be gone altogether, or remain without its
  // local part.
  EXPECT_TRUE(!pc || !(*pc)->IsLocal());
  auto pushes = conn_->StatusPushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].app_id(), 6u);
  EXPECT_EQ(pushes[0].status(), m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(pushes[0].prev_status(), m::Game_Status_READY_TO_PLAY);
}

// As start-up connects it, WeGame's client (its own tests hold how it finds
// the uninstaller; a stand-in of it here, since stores sit above gamemgr)
// opens the uninstaller with the local-source games' opener, and the game is
// unbound at once, without waiting for the uninstaller.
TEST_F(LocalSourceTest, WeGameUninstallOpensTheUninstallerThenUnbindsAndPushes) {
  platform::execx::testing::RecordingOpener opener;
  PlayLocalHooks play;
  // The lambda holds opener by reference, which works because TearDown clears the hooks without
  // calling them.
  play.open_url = [&](std::string_view target) { return opener.OpenPath(target); };
  SetPlayLocalHooks(play);
  LocalSourceHooks h;
  // Receives the directory and opener that UninstallLocalSource hands over, so the path recorded
  // below proves both were passed through.
  h.uninstall_wegame_game = [](const Context& c, std::string_view dir,
                               const std::function<Error(std::string_view)>& open) {
    if (c.Done()) return c.Err();
    const std::string uninstaller = std::string(dir) + "/游戏卸载.exe";
    if (!fs::exists(uninstaller)) return errors::New("卸载失败，请手动卸载该游戏");
    return open(uninstaller);
  };
  SetLocalSourceHooks(h);

  // No uninstaller in the folder: the user-facing error, nothing changed.
  fs::create_directories(dir_ + "/games/W");
  // A file with a different name must not be taken for the uninstaller, so this first attempt has
  // to fail.
  std::ofstream(dir_ + "/games/W/uninstall.exe") << "x";
  ASSERT_TRUE(Bind(9, kWeGame, dir_ + "/games/W"));
  Error err = manager_->UninstallLocal(Context(), 9);
  EXPECT_EQ(err.message(), "卸载失败，请手动卸载该游戏");
  EXPECT_TRUE((*store_->GetPC(9))->IsLocal());
  EXPECT_TRUE(conn_->StatusPushes().empty());
  EXPECT_TRUE(opener.paths().empty());

  // Adding the expected file is the only change, so the second attempt also shows that the failed
  // one left the game ready to uninstall.
  std::ofstream(dir_ + "/games/W/游戏卸载.exe") << "x";
  err = manager_->UninstallLocal(Context(), 9);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(opener.paths(), std::vector<std::string>{dir_ + "/games/W/游戏卸载.exe"});
  auto pc = store_->GetPC(9);
  EXPECT_TRUE(!pc || !(*pc)->IsLocal());
  auto pushes = conn_->StatusPushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].app_id(), 9u);
  EXPECT_EQ(pushes[0].status(), m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(pushes[0].prev_status(), m::Game_Status_READY_TO_PLAY);
}

// A game record that held only the binding leaves the store with it; the push
// still names the game.
TEST_F(LocalSourceTest, RemoveLocalUnbindsAndPushesTheGame) {
  // No hooks are set here: RemoveLocal drops a Steam binding without asking the store.
  ASSERT_TRUE(Bind(10, kSteam, dir_ + "/games/D"));
  ASSERT_FALSE(RemoveLocal(Context(), *manager_, 10));
  auto pc = store_->GetPC(10);
  EXPECT_TRUE(!pc || !(*pc)->IsLocal());
  auto pushes = conn_->StatusPushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].app_id(), 10u);
  EXPECT_EQ(pushes[0].status(), m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(pushes[0].prev_status(), m::Game_Status_READY_TO_PLAY);
}

// Unbinding and a store uninstall ask to remove the game's "pc" desktop and
// start-menu shortcuts; their refusal here does not stop either.
TEST_F(LocalSourceTest, UnbindingRemovesTheGamesShortcuts) {
  // Records the calls in order. Both operations also return an error, so the successful results
  // below show that the answers are ignored.
  std::vector<std::string> removed;
  ShortcutOps ops;
  ops.remove = [&](std::uint64_t id, const platform::shortcut::GameType& t) {
    removed.push_back("desktop " + std::to_string(id) + " " + t);
    return errors::New("not supported on this platform");
  };
  ops.remove_start_menu = [&](std::uint64_t id, const platform::shortcut::GameType& t) {
    removed.push_back("start menu " + std::to_string(id) + " " + t);
    return errors::New("not supported on this platform");
  };
  SetShortcutOpsForTesting(ops);
  LocalSourceHooks h;
  h.uninstall_steam_game = [](std::string_view) { return Error(); };
  SetLocalSourceHooks(h);

  ASSERT_TRUE(Bind(11, kSteam, dir_ + "/games/D"));
  ASSERT_FALSE(RemoveLocal(Context(), *manager_, 11));
  // A second game goes through the uninstall path, which removes shortcuts itself rather than
  // through Unbind.
  ASSERT_TRUE(Bind(12, kSteam, dir_ + "/games/D"));
  ASSERT_FALSE(manager_->UninstallLocal(Context(), 12));
  // Calling it without an argument ends the override, whose lambdas refer to the local vector.
  SetShortcutOpsForTesting();
  // The order is part of the expectation: desktop before start menu, for game 11 and then for game
  // 12.
  EXPECT_EQ(removed, (std::vector<std::string>{"desktop 11 pc", "start menu 11 pc", "desktop 12 pc",
                                               "start menu 12 pc"}));
  EXPECT_EQ(conn_->StatusPushes().size(), 2u);
}

TEST_F(LocalSourceTest, AFailedStoreUninstallChangesNothing) {
  ASSERT_TRUE(Bind(7, kWeGame, dir_ + "/games/D"));
  LocalSourceHooks h;
  // Refuses without opening anything, so the test isolates what happens to the record after a hook
  // error.
  h.uninstall_wegame_game = [](const Context&, std::string_view,
                               const std::function<Error(std::string_view)>&) {
    return errors::New("uninstaller refused");
  };
  SetLocalSourceHooks(h);
  Error err = manager_->UninstallLocal(Context(), 7);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "uninstaller refused");
  // The error came back before the shortcuts, the record or the push were reached, so the binding
  // is still in the store.
  EXPECT_TRUE((*store_->GetPC(7))->IsLocal());
  EXPECT_TRUE(conn_->StatusPushes().empty());
}

TEST_F(LocalSourceTest, PlayingGamesAreNeitherUnboundNorRebound) {
  ASSERT_TRUE(Bind(8, kSteam, dir_ + "/games/D"));
  auto pc = *store_->GetPC(8);
  pc->SetStatus(m::Game_Status_PLAYING);
  // The status has to be saved, because the operations below fetch the record from the store again
  // by its id.
  ASSERT_FALSE(store_->SavePC({pc}));
  Error err = RemoveLocal(Context(), *manager_, 8);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "local pc game is playing");
  // The same text comes from CheckBindable this time, before the directory is looked at.
  EXPECT_EQ(Message(8, kSteam, dir_ + "/games/D"), "local pc game is playing");
  Error un = manager_->UninstallLocal(Context(), 8);
  ASSERT_TRUE(un);
  // A Steam game meets the Uninstallable test rather than RemoveLocal's playing check, hence the
  // different text. No hook is set, so the refusal must come before the hook is looked up.
  EXPECT_EQ(un.message(), "local pc game is not uninstallable, status: PLAYING");
  // An id that was not bound yields the store's lookup error, of which only a non-empty message is
  // required.
  EXPECT_EQ(RemoveLocal(Context(), *manager_, 999).message().empty(), false);
}

// Needs no bound game: the refusal is built from the action alone.
TEST_F(LocalSourceTest, LocalGameComposeIsRefusedByAction) {
  EXPECT_EQ(LocalPCComposerActionError(m::Composer_Action_UPDATE).message(),
            "local pc game does not support composer action UPDATE");
}

}  // namespace
}  // namespace lumora::gamemgr::pcgamemgr
