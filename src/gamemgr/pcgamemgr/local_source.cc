/*
 * Binds games installed outside the client to PC records and undoes such bindings. A bind trims
 * its arguments, checks the record's state and the provider's path, then sets the fields and saves
 * once, so a refused request returns before a setter runs. Removal deletes the PC part through the
 * store and then pushes the status change. A Steam or WeGame uninstall first calls a hook from the
 * shared slot and stops if that fails, so the hooks must be set before such an uninstall can work.
 */
#include "gamemgr/pcgamemgr/local_source.h"
#include "core/textx/textx.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "gamemgr/gamemgr/local_executable.h"
#include "gamemgr/pcgamemgr/hook_slot.h"
#include "gamemgr/pcgamemgr/play_local.h"
#include "gamemgr/pcgamemgr/shortcuts.h"
#include "platform/processwatch/directory.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace m = apis::lumpc::m;
using Provider = LocalInstallProvider;

// The text makes the message specific, while the wrapped cause lets api_errors::GetCode still
// report the invalid-arguments code. For the root directory the message reads: invalid arguments:
// local game install dir is not safe: /
Error Invalid(std::string_view text) {
  return errors::WithCause(fmt::format("{}: {}", api_errors::ErrInvalidArguments.message(), text),
                           api_errors::ErrInvalidArguments);
}

std::string Clean(std::string_view p) {
  // Normalising is purely lexical: it does not touch the disk or resolve links. It keeps a
  // trailing slash, which the loop then strips, so /games/./D/ becomes /games/D; the size test
  // leaves a bare / intact.
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The name a binding without one takes: the file name without its extension.
std::string DefaultName(const std::string& path) {
  // Clean has to come first, because with a trailing slash the stem would be empty.
  // /games/Foo.app/ gives Foo.
  return std::filesystem::path(Clean(path)).stem().string();
}

// An empty Error means the binding may go ahead. Playing and composing are tested first because a
// local game in either state would otherwise pass the IsLocal test below.
Error CheckBindable(const records::game_repo::GamePtr& game) {
  records::game_repo::PCGamePtr pc = game->PC();
  const GameStatus st = pc->Status();
  if (st == GameStatus::Game_Status_PLAYING) return errors::New("local pc game is playing");
  if (st == GameStatus::Game_Status_COMPOSING) return errors::New("local pc game is composing");
  if (pc->IsLocal() || st == GameStatus::Game_Status_NOT_INSTALLED) {
    // An Android game holds back only a fresh binding; replacing an existing local one skips this
    // test.
    if (!pc->IsLocal() && game->HasAndroidGame()) {
      return errors::New("android game is already installed");
    }
    return Error();
  }
  return errors::New("pc game is already installed");
}

// The game's "pc" desktop and start-menu shortcuts go with the binding; their
// answers are not looked at (this platform has no shortcuts).
void RemoveShortcuts(std::uint64_t app_id) {
  (void)RemovePCShortcut(app_id);
  (void)RemovePCStartMenuShortcut(app_id);
}

// Empties the PC part and pushes the change.
Error Unbind(const Context& ctx, Manager& mgr, const PCGamePtr& pc) {
  RemoveShortcuts(pc->AppID());
  // Read before DelPC, because the push reports it as the previous status.
  const GameStatus prev = pc->Status();
  // A game that held nothing but this binding leaves the store with it: kept
  // here, so that the push still names its app id.
  const records::game_repo::GamePtr owner = pc->Owner();
  // A failed delete returns before the push, so no change is announced that the store did not
  // take.
  if (Error err = mgr.GameStore().DelPC({pc})) return err;
  mgr.SendGameStatusUpdate(ctx, pc, prev, 0);
  return Error();
}

}  // namespace

LocalSourceHooks GetLocalSourceHooks() { return internal::HooksOf<LocalSourceHooks>().Get(); }

// Replaces the whole set, so a hook left empty in the argument becomes unavailable.
void SetLocalSourceHooks(LocalSourceHooks hooks) {
  internal::HooksOf<LocalSourceHooks>().Set(std::move(hooks));
}

Result<std::string> ValidateExternalLocalSourceInstallDirForUse(std::string_view dir) {
  std::string d = core::textx::TrimmedBlanks(dir);
  // Strips one pair of quotes. The length test stops a lone quote from counting as both ends,
  // where size minus 2 would wrap round. The second trim removes blanks that stood inside the
  // quotes.
  if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
  d = core::textx::TrimmedBlanks(d);
  // A Windows path first, so "C:\Games" gets its own text rather than the
  // safety refusal that every relative path gets.
  if (platform::processwatch::LooksLikeWindowsPath(d)) {
    return tl::unexpected(
        Invalid(fmt::format("local game install dir uses Windows path on darwin: {}", d)));
  }
  if (!platform::processwatch::DirectoryIsSafe(d)) {
    return tl::unexpected(Invalid(fmt::format("local game install dir is not safe: {}", d)));
  }
  const std::string cleaned = Clean(d);
  // stat follows links, so a link to a directory is accepted.
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) != 0) {
    // errno is copied at once, since later library calls may overwrite it. ENOENT and ENOTDIR mean
    // that nothing exists at the path and blame the request; other failures, such as EACCES, go
    // back as path errors.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      return tl::unexpected(Invalid(fmt::format("local game install dir not found: {}", d)));
    }
    return tl::unexpected(errors::PathErrorFromErrno("stat", cleaned, e));
  }
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(Invalid(fmt::format("local game install dir is not a directory: {}", d)));
  }
  return cleaned;
}

Result<records::game_repo::GamePtr> AddLocalSource(
    const Context& ctx, Manager& mgr, std::uint64_t app_id, LocalInstallProvider provider,
    std::string_view provider_game_id_in, std::string_view name_in, std::string_view executable_in,
    std::string_view install_dir_in, const std::vector<std::string>& launch_args) {
  (void)ctx;
  const std::string provider_game_id = core::textx::TrimmedBlanks(provider_game_id_in);
  const std::string name = core::textx::TrimmedBlanks(name_in);
  const std::string executable = core::textx::TrimmedBlanks(executable_in);
  const std::string install_dir = core::textx::TrimmedBlanks(install_dir_in);
  constexpr Provider kUnspecified =
      Provider::PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED;
  // An executable without a provider implies LOCAL. When STEAM or WEGAME is named, the executable
  // is ignored.
  if (provider == kUnspecified && !executable.empty()) {
    provider = Provider::PCGame_LocalInstall_Provider_LOCAL;
  }
  if (app_id == 0 || provider == kUnspecified)
    return tl::unexpected(api_errors::ErrInvalidArguments);

  auto got = mgr.GameStore().GetOrNew(app_id);
  if (!got) return tl::unexpected(got.error());
  records::game_repo::GamePtr game = got->first;
  if (Error err = CheckBindable(game)) return tl::unexpected(err);

  records::game_repo::LocalInstallRecord local;
  local.set_provider(provider);
  local.set_provider_game_id(provider_game_id);
  // Stays empty for store games, so SetLaunch below gets a null pointer for them; launch_args
  // count only for LOCAL.
  std::optional<records::game_repo::LaunchRecord> launch;
  if (provider == Provider::PCGame_LocalInstall_Provider_LOCAL) {
    if (executable.empty()) return tl::unexpected(api_errors::ErrInvalidArguments);
    auto checked = ValidateLocalPCGameExecutableForUse(executable);
    if (!checked) return tl::unexpected(checked.error());
    local.set_install_dir(install_dir);
    local.set_executable_path(checked->first);
    records::game_repo::LaunchRecord l;
    // The entry is the last path component, so /games/D/My Game gives My Game. Clean matters here
    // too, since filename() is empty after a trailing slash.
    l.set_entry(std::filesystem::path(Clean(checked->first)).filename().string());
    for (const std::string& a : launch_args) l.add_args(a);
    launch = std::move(l);
  } else if (provider == Provider::PCGame_LocalInstall_Provider_STEAM ||
             provider == Provider::PCGame_LocalInstall_Provider_WEGAME) {
    if (provider_game_id.empty()) return tl::unexpected(api_errors::ErrInvalidArguments);
    auto dir = ValidateExternalLocalSourceInstallDirForUse(install_dir);
    if (!dir) return tl::unexpected(dir.error());
    local.set_install_dir(*dir);
  } else {
    return tl::unexpected(api_errors::ErrInvalidArguments);
  }

  PCGamePtr pc = game->PC();
  pc->SetLocalInstall(&local);
  pc->SetLaunch(launch ? &*launch : nullptr);
  // Rebinding reuses the PC part, so these fields are reset to keep values of an earlier binding
  // from surviving into the new one.
  pc->SetMiniHandoffID("");
  pc->SetVersion("");
  pc->SetMetaVersion("");
  pc->SetInstallDisk("");
  pc->SetInstallFolderName("");
  pc->SetPackageId(0);
  // A given name wins, then a name already on the record. The file name is the last resort and
  // exists only for LOCAL, so a store game bound without a name can stay nameless.
  if (!name.empty()) {
    pc->SetName(name);
  } else if (pc->Name().empty() && !local.executable_path().empty()) {
    pc->SetName(DefaultName(local.executable_path()));
  }
  pc->SetStatus(GameStatus::Game_Status_READY_TO_PLAY);
  pc->Composer()->SetAction(m::Composer_Action_NONE);
  pc->Composer()->SetStatus(m::Composer_Status_COMPLETED);
  pc->Composer()->SetError(nullptr);
  if (Error err = mgr.GameStore().Save({game})) return tl::unexpected(err);
  return game;
}

Error RemoveLocal(const Context& ctx, Manager& mgr, std::uint64_t app_id) {
  Result<PCGamePtr> pc = mgr.GameStore().GetPC(app_id);
  if (!pc) return pc.error();
  if (!(*pc)->IsLocal()) return errors::New("pc game is not local");
  if ((*pc)->Status() == GameStatus::Game_Status_PLAYING) {
    return errors::New("local pc game is playing");
  }
  return Unbind(ctx, mgr, *pc);
}

Error UninstallLocalSource(const Context& ctx, Manager& mgr, std::uint64_t app_id) {
  Result<PCGamePtr> got = mgr.GameStore().GetPC(app_id);
  if (!got) return got.error();
  PCGamePtr pc = *got;
  if (!pc->IsLocal()) return errors::New("pc game is not local");
  const Provider provider = pc->LocalInstallProvider();
  // Handled before the Uninstallable test, so a LOCAL game is held to RemoveLocal's own playing
  // check instead.
  if (provider == Provider::PCGame_LocalInstall_Provider_LOCAL)
    return RemoveLocal(ctx, mgr, app_id);
  if (provider != Provider::PCGame_LocalInstall_Provider_STEAM &&
      provider != Provider::PCGame_LocalInstall_Provider_WEGAME) {
    return errors::Newf("unsupported local pc game provider {}",
                        m::PCGame_LocalInstall_Provider_Name(provider));
  }
  if (!pc->Uninstallable()) {
    return errors::Newf("local pc game is not uninstallable, status: {}",
                        m::Game_Status_Name(pc->Status()));
  }
  // One copy serves both the test for a hook and its call, so a later SetLocalSourceHooks cannot
  // empty it in between.
  const LocalSourceHooks hooks = GetLocalSourceHooks();
  const auto local = pc->LocalInstall();
  const std::string game_id =
      local ? core::textx::TrimmedBlanks(local->provider_game_id()) : std::string();
  Error err;
  if (provider == Provider::PCGame_LocalInstall_Provider_STEAM) {
    err = hooks.uninstall_steam_game ? hooks.uninstall_steam_game(game_id)
                                     : errors::New("steam uninstall is not available");
  } else {
    const std::string dir =
        local ? core::textx::TrimmedBlanks(local->install_dir()) : std::string();
    err = hooks.uninstall_wegame_game
              ? hooks.uninstall_wegame_game(ctx, dir, GetPlayLocalHooks().open_url)
              : errors::New("wegame uninstall is not available");
  }
  // Until here nothing has been modified, so a refusal by the store leaves the binding, its
  // shortcuts and its status as they were.
  if (err) return err;
  RemoveShortcuts(app_id);
  pc->ClearLocalInstall();
  pc->Composer()->SetAction(m::Composer_Action_NONE);
  pc->Composer()->SetStatus(m::Composer_Status_COMPLETED);
  pc->Composer()->SetError(nullptr);
  // Has to be read before the next line overwrites it; the push then reports, say, READY_TO_PLAY
  // to NOT_INSTALLED.
  const GameStatus prev = pc->Status();
  pc->SetStatus(GameStatus::Game_Status_NOT_INSTALLED);
  const records::game_repo::GamePtr owner = pc->Owner();  // as in Unbind
  if (Error derr = mgr.GameStore().DelPC({pc})) return derr;
  mgr.SendGameStatusUpdate(ctx, pc, prev, 0);
  return Error();
}

// An injected operation replaces the default entirely, checks and push included.
Error Manager::UninstallLocal(const Context& ctx, std::uint64_t app_id) {
  if (ops_.uninstall_local_source) return ops_.uninstall_local_source(ctx, app_id);
  return UninstallLocalSource(ctx, *this, app_id);
}

}  // namespace lumora::gamemgr::pcgamemgr
