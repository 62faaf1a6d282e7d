// The library's operations: ids and fingerprints, Add, UpdateProperties,
// Remove, Play, Stop, Uninstall, OpenFolder and the user interface's view of
// a record.
#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/digest/digest.h"
#include "core/pathx/pathx.h"
#include "core/randx/randx.h"
#include "core/textx/textx.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "gamemgr/gamemgr/local_executable.h"
#include "local_games/custom_game_profile/custom_game_profile.h"
#include "local_games/local_gamemgr/internal.h"
#include "platform/localimage/localimage.h"
#include "platform/processwatch/directory.h"

namespace lumora::local_games::local_gamemgr {
namespace repo = records::local_game_repo;
namespace profile = custom_game_profile;
namespace fs = std::filesystem;
namespace pw = platform::processwatch;
namespace localimage = platform::localimage;

namespace detail {

// Keeps `ErrInvalidArguments` as the cause, so callers can still match the code while the message
// carries the detail, as in "title is empty" after the colon.
Error Invalid(std::string_view text) {
  return errors::WithCause(
      std::string(api_errors::ErrInvalidArguments.message()) + ": " + std::string(text),
      api_errors::ErrInvalidArguments);
}

// The switch has no `default`, so a value outside the listed enumerators falls through to the
// return below it and is named by its number, 9 as "9".
std::string ProviderName(Provider p) {
  switch (p) {
    case Provider::kUnspecified: return "LOCAL_INSTALL_PROVIDER_UNSPECIFIED";
    case Provider::kLocal: return "LOCAL";
    case Provider::kSteam: return "STEAM";
    case Provider::kWegame: return "WEGAME";
    case Provider::kEpic: return "EPIC";
  }
  return std::to_string(static_cast<int>(p));
}

namespace {

// Trims each string, drops the blank ones and keeps the order: {" -w ", " ", "-x"} gives {"-w",
// "-x"}. An empty result is how callers tell that nothing was given.
std::vector<std::string> TrimStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string t = core::textx::TrimmedSpace(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Asks the hooks for the support root on each call, so a changed set of hooks takes effect at
// once. It fails when `AssetDirectory` refuses the id, and callers decide whether that matters.
Result<std::string> AssetDir(std::string_view id) {
  const std::string root = fs::path(H()->support_root()) / std::string(kAssetFolder);
  return localimage::AssetDirectory(root, id);
}

// Makes an id of "local:" and 26 base32 characters, without padding, from 16 random bytes. It is
// new on each call, so it can't tell that a game was added before; `FindExisting` uses the
// fingerprint for that.
std::string NewLocalGameID() {
  std::array<std::uint8_t, 16> b{};
  core::randx::SecureRandom(b);
  // These two lines set the version 4 and variant bits of a random UUID, which leaves 122 random
  // bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "local:";
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : b) {
    // Old bits shift out at the top of the 32-bit buffer, which is harmless because at most 12
    // bits (4 left over and 8 new) are ever pending.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // 128 bits make 25 whole groups of 5 with 3 bits left, so the last character holds those 3 bits
  // shifted left by 2.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// The id is derived from the store's own id, so adding the same game again finds the same record:
// Steam with " 730 " gives "steam:730". Any provider but Steam gets the "wegame:" prefix, so call
// it for these two alone.
std::string StoreID(Provider p, std::string_view game_id) {
  return (p == Provider::kSteam ? "steam:" : "wegame:") +
         core::textx::AsciiLower(core::textx::TrimSpace(game_id));
}

// Takes the last path element without its last extension: "/Games/My.Game.exe" gives "My.Game". A
// name whose only dot is the first character gives an empty title, which `Add` then refuses.
std::string TitleFromPath(std::string_view path) {
  std::string base =
      fs::path(core::pathx::Clean(core::textx::TrimmedSpace(path))).filename().string();
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

// Removes one trailing " - 快捷方式" (the Chinese for "shortcut"), so "Foo - 快捷方式" becomes "Foo". The
// suffix begins with a space, so a title that is nothing but the suffix has lost that space to the
// first trim, no longer matches and stays.
std::string NormalizeAddedTitle(std::string_view raw) {
  static const std::string kSuffix = " - 快捷方式";
  std::string t = core::textx::TrimmedSpace(raw);
  if (t.size() >= kSuffix.size() &&
      t.compare(t.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    t = core::textx::TrimmedSpace(std::string_view(t).substr(0, t.size() - kSuffix.size()));
  }
  return t;
}

// Validates the executable and sets the record's path, folder, arguments and fingerprint together,
// so that they stay in step. `r` is untouched until validation has passed. `supplied` says that
// the caller's `args` count even when empty; otherwise the arguments that validation found are
// used.
Error ApplyLaunchTarget(const Context& ctx, Record& r, std::string_view path,
                        const std::vector<std::string>& args, bool supplied) {
  std::string candidate = core::textx::TrimmedSpace(path);
  // A blank path means the one already in the record, which lets an edit change the arguments
  // alone.
  if (candidate.empty()) candidate = core::textx::TrimmedSpace(r.executable_path);
  if (candidate.empty()) return api_errors::ErrInvalidArguments;
  auto [v, err] = gamemgr::ValidateLocalPCGameExecutableWithContext(ctx, candidate);
  if (err) return err;
  if (!v.valid) return Invalid(v.reason);
  r.executable_path = v.executable_path;
  r.install_dir = v.install_dir;
  std::vector<std::string> next = supplied ? TrimStrings(args) : TrimStrings(v.launch_args);
  // No arguments are stored as an absent list rather than an empty one, the same form `Add` gives
  // a new record.
  r.launch_args = next.empty() ? std::nullopt : std::optional<std::vector<std::string>>(next);
  // Computed from the validated path and the final arguments, not from the raw input, since
  // `FindExisting` compares this value with those of stored records.
  r.fingerprint = internal::LocalExecutableFingerprint(r.executable_path, next);
  // A title that is already set wins over the name that validation found.
  if (core::textx::TrimmedSpace(r.title).empty()) r.title = v.name;
  return nullptr;
}

// Returns the cleaned path of an existing directory. Surrounding double quotes come off first and
// then spaces, so a pasted "/Games/Foo" in quotes is accepted.
Result<std::string> ValidateExternalInstallDir(std::string_view raw) {
  const std::string d = core::textx::TrimmedSpace(core::textx::TrimAny(raw, "\""));
  // A Windows path is named as such before the safety test would refuse it
  // for being relative.
  if (pw::LooksLikeWindowsPath(d))
    return Fail(Invalid("local game install dir uses Windows path on darwin"));
  if (!pw::DirectoryIsSafe(d)) return Fail(Invalid("local game install dir is not safe"));
  // The checks above see the path as given, and the file system is asked about the cleaned one,
  // which is also what gets stored.
  const std::string clean = core::pathx::Clean(d);
  std::error_code ec;
  const fs::file_status st = fs::status(clean, ec);
  if (ec || !fs::exists(st)) {
    // A missing path may come back with or without an error code, and both count as not found.
    // Other failures, such as a denied permission, keep their errno instead of being reported as a
    // bad argument.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return Fail(Invalid("local game install dir not found"));
    }
    return Fail(errors::PathErrorFromErrno("stat", clean, ec.value()));
  }
  if (!fs::is_directory(st)) return Fail(Invalid("local game install dir is not a directory"));
  return clean;
}

// The Steam library's images of a Steam game go into its profile where the
// profile has none of that kind (all kinds when `override`).
Error RefreshSteamProfile(const Context& ctx, const Record& r, std::array<bool, 4> wanted,
                          bool override_profile) {
  // Anything but a Steam game with a store id is a quiet no-op, so callers needn't check the
  // provider first.
  if (r.provider != Provider::kSteam || core::textx::TrimmedSpace(r.provider_game_id).empty())
    return nullptr;
  if (std::none_of(wanted.begin(), wanted.end(), [](bool b) { return b; })) return nullptr;
  const auto hooks = H();
  if (!hooks->resolve_steam_assets) return errors::New("steam game assets resolver is nil");
  ASSIGN_OR_RETURN(std::vector<std::string> paths,
                   hooks->resolve_steam_assets(ctx, core::textx::TrimmedSpace(r.provider_game_id)));
  // The list is indexed 0 to 3 below, in the order icon, background, vertical cover, cover, the
  // same order as `wanted` and `have`. A shorter list is filled up with empty paths, a longer one
  // cut.
  paths.resize(4);
  // With `override_profile` this stays empty, so each kind in `have` looks free and the wanted
  // images are taken whatever the profile holds.
  profile::Profile current;
  if (!override_profile) {
    ASSIGN_OR_RETURN(current, profile::Get(ctx, profile::kOwnerLocalGame, r.local_game_id));
  }
  const std::array<const std::string*, 4> have = {
      &current.icon_path, &current.background_image_path, &current.cover_vertical_image_path,
      &current.cover_image_path};
  std::array<std::string, 4> use;
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    // With all four wanted, a profile that has just a background and a library that offers an icon
    // and a background, only `use[0]` is filled.
    if (wanted[i] && !core::textx::TrimmedSpace(paths[i]).empty() && have[i]->empty()) {
      use[i] = core::textx::TrimmedSpace(paths[i]);
      any = true;
    }
  }
  // Nothing to store, so the profile isn't written at all.
  if (!any) return nullptr;
  profile::ImageChanges c;
  c.icon_source_path = use[0];
  c.background_source_path = use[1];
  c.cover_vertical_source_path = use[2];
  c.cover_source_path = use[3];
  Result<profile::Profile> done =
      profile::Update(ctx, profile::kOwnerLocalGame, r.local_game_id, c);
  return done ? nullptr : done.error();
}

// Finds the stored game that an Add refreshes; a store error while looking
// counts as none.
std::optional<Record> FindExisting(const Context& ctx, const Record& r) {
  // Steam and WeGame ids are the same on each add, so those games are normally found here. A local
  // game comes with a fresh random id and is found by its fingerprint below.
  Result<Record> byid = repo::Get(ctx, r.local_game_id);
  if (byid) return std::optional<Record>(std::move(*byid));
  if (r.fingerprint.empty()) return std::optional<Record>();
  Result<std::vector<Record>> listed = repo::List(ctx);
  if (!listed) return std::optional<Record>();
  for (Record& one : *listed) {
    // An empty fingerprint never matches, or records without one would be taken for the same game.
    if (!one.fingerprint.empty() && one.fingerprint == r.fingerprint) {
      return std::optional<Record>(std::move(one));
    }
  }
  return std::optional<Record>();
}

// Stores the icon once and returns its average colour, "" when the game's folder can't be
// determined. Failures are only logged, because an add must not fail over its icon.
std::string EnsureOriginalIcon(const Record& r, std::string_view source) {
  Result<std::string> dir = AssetDir(r.local_game_id);
  if (!dir) {
    Log()
        .WithError(dir.error())
        .Warnw("store local game original icon failed", "local_game_id", r.local_game_id, "error",
               dir.error().message());
    return "";
  }
  Result<localimage::FoundAsset> found = localimage::FindAsset(*dir, "original_icon");
  if (!found) {
    // Only ENOENT means that no icon is stored yet. An icon already there is kept, even when the
    // caller brings a new source.
    if (errors::ErrnoOf(found.error()) != ENOENT) {
      Log()
          .WithError(found.error())
          .Warnw("store local game original icon failed", "local_game_id", r.local_game_id, "error",
                 found.error().message());
    } else if (!core::textx::TrimmedSpace(source).empty()) {
      if (Error err =
              localimage::CopyAsset(*dir, "original_icon", core::textx::TrimmedSpace(source));
          err) {
        Log().WithError(err).Warnw("store local game original icon failed", "local_game_id",
                                   r.local_game_id, "error", err.message());
      }
    }
  }
  // Reached whether the icon was found, just copied or not stored, so the colour reflects what is
  // in the folder now.
  return localimage::AssetAverageColor(*dir, "original_icon");
}

// Deletes the record, its profile and its asset folder while holding the game's record lock, so no
// session or edit that takes this lock can save the record back halfway. The id must be trimmed
// and not empty, which `Remove` sees to.
Error RemoveLocked(const Context& ctx, const std::string& id) {
  // The runtime's table holds only a weak pointer to the mutex, so `lock` has to outlive `guard`.
  // Declared first, it is destroyed last.
  std::shared_ptr<std::mutex> lock = RecordLock(id);
  std::lock_guard guard(*lock);
  StopTracking(id);
  // A failed delete returns here, with the profile and the folder still in place for the record
  // that remains.
  RETURN_IF_ERROR(repo::Delete(ctx, {id}));
  (void)profile::Remove(ctx, profile::kOwnerLocalGame, id);
  // The folder goes, unless another stored game's id maps to the same folder.
  ASSIGN_OR_RETURN(const std::string dir, AssetDir(id));
  // Listed after the delete, so the game's own record isn't among them and can't keep the folder
  // alive.
  ASSIGN_OR_RETURN(std::vector<Record> others, repo::List(ctx));
  for (const Record& o : others) {
    Result<std::string> their = AssetDir(o.local_game_id);
    if (their && *their == dir) return nullptr;
  }
  std::error_code ec;
  // A folder that doesn't exist is no error for `remove_all`, so a game that never had an icon is
  // removed normally.
  fs::remove_all(dir, ec);
  if (ec) return errors::PathErrorFromErrno("removeall", dir, ec.value());
  return nullptr;
}

// Allocated once and never destroyed, so an add still running at process exit doesn't lock a dead
// mutex.
std::mutex& AddMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace

// Builds the view from the record as passed, with `running` decided by the caller. Apart from
// locating the icon it reads nothing again, so a stale record gives a stale view.
LocalGame ToLocalGame(const Record& r, bool running) {
  LocalGame g;
  g.local_game_id = r.local_game_id;
  g.provider = r.provider;
  g.provider_game_id = r.provider_game_id;
  g.title = r.title;
  g.install_dir = r.install_dir;
  g.executable_path = r.executable_path;
  g.launch_args = r.launch_args;
  g.source = r.source;
  g.sources = r.sources;
  g.created_time = r.created_time;
  g.updated_time = r.updated_time;
  g.last_played_time = r.last_played_time;
  g.launch_count = r.launch_count;
  g.spent = r.spent;
  g.daily_spents = internal::CompactDailySpents(r.daily_spents);
  // With daily entries present the 14-day total is worked out from them, so it doesn't depend on
  // when the record was last saved. The stored total serves records that have none.
  g.recent_14d_spent =
      r.daily_spents.empty() ? r.recent_14d_spent : internal::Recent14DSpent(g.daily_spents, 0);
  // When the folder can't be determined the icon path stays empty and the view is still returned.
  if (Result<std::string> dir = AssetDir(r.local_game_id)) {
    g.original_icon_path = localimage::AssetFileURL(*dir, "original_icon");
  }
  g.original_icon_average_color = r.original_icon_average_color;
  g.running = running;
  return g;
}

LocalGame ToLocalGame(const Record& r) { return ToLocalGame(r, Running(r.local_game_id)); }

}  // namespace detail

namespace internal {

// Hashes the cleaned path with its ASCII letters lowered, a NUL and the non-blank arguments joined
// by NULs: "/Games/Foo.exe" with {"-W", " "} hashes "/games/foo.exe", NUL, "-W". Arguments keep
// their case, and the separator keeps {"a b"} apart from {"a", "b"}. Stored records hold the
// result, so changing the recipe would stop them from matching new adds.
std::string LocalExecutableFingerprint(std::string_view path,
                                       const std::vector<std::string>& args) {
  std::string data = core::textx::AsciiLower(core::pathx::Clean(core::textx::TrimSpace(path)));
  data.push_back('\0');
  bool first = true;
  for (const std::string& a : args) {
    const std::string_view t = core::textx::TrimSpace(a);
    if (t.empty()) continue;
    if (!first) data.push_back('\0');
    data.append(t);
    first = false;
  }
  return "local-executable:" + core::digest::Sha256Hex(data);
}

}  // namespace internal

using namespace detail;

Result<std::vector<LocalGame>> List(const Context& ctx) {
  ASSIGN_OR_RETURN(std::vector<Record> records, repo::List(ctx));
  std::vector<LocalGame> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(ToLocalGame(r));
  return out;
}

// Builds a full record from the trimmed options, then either stores it as new or puts it over the
// existing record of the same game, keeping that one's id and play history. Validation comes
// before the locks, so a refused add blocks nobody and saves nothing.
Result<LocalGame> Add(const Context& ctx, const AddOptions& in) {
  AddOptions o = in;
  o.provider_game_id = core::textx::TrimmedSpace(o.provider_game_id);
  o.title = core::textx::TrimmedSpace(o.title);
  o.install_dir = core::textx::TrimmedSpace(o.install_dir);
  o.executable_path = core::textx::TrimmedSpace(o.executable_path);
  o.source = core::textx::TrimmedSpace(o.source);
  o.original_icon_source_path = core::textx::TrimmedSpace(o.original_icon_source_path);
  o.launch_args = TrimStrings(o.launch_args);
  o.sources = TrimStrings(o.sources);
  // An executable alone is enough to mean a local game.
  if (o.provider == Provider::kUnspecified && !o.executable_path.empty())
    o.provider = Provider::kLocal;

  Record r;
  r.provider = o.provider;
  r.provider_game_id = o.provider_game_id;
  r.title = o.title;
  r.install_dir = o.install_dir;
  r.executable_path = o.executable_path;
  if (!o.launch_args.empty()) r.launch_args = o.launch_args;
  r.source = o.source;
  if (!o.sources.empty()) r.sources = o.sources;
  // Without a main source the first of `sources` stands in, so {"a", "b"} gives "a".
  if (r.source.empty() && !o.sources.empty()) r.source = o.sources.front();

  if (o.provider == Provider::kLocal) {
    // An empty argument list counts as not supplied here, so the arguments found by validation are
    // used.
    RETURN_IF_ERROR(
        ApplyLaunchTarget(ctx, r, o.executable_path, o.launch_args, !o.launch_args.empty()));
    if (core::textx::TrimmedSpace(r.title).empty()) r.title = TitleFromPath(r.executable_path);
    r.local_game_id = NewLocalGameID();
  } else if ((o.provider == Provider::kSteam || o.provider == Provider::kWegame) &&
             !o.provider_game_id.empty()) {
    ASSIGN_OR_RETURN(r.install_dir, ValidateExternalInstallDir(o.install_dir));
    r.local_game_id = StoreID(o.provider, o.provider_game_id);
    // For store games the id doubles as the fingerprint, as both name the same store entry.
    r.fingerprint = r.local_game_id;
    if (r.title.empty()) r.title = o.provider_game_id;
  } else {
    return Fail(api_errors::ErrInvalidArguments);
  }
  // Runs after the fallbacks above, so titles taken from a file name or a store id are normalised
  // too.
  r.title = NormalizeAddedTitle(r.title);
  if (r.title.empty()) return Fail(Invalid("title is empty"));

  // Adds run one at a time, so two adds of one game never make two records;
  // the record's own lock orders the add against its sessions and edits.
  std::lock_guard add_lock(AddMu());
  std::optional<Record> existing = FindExisting(ctx, r);
  // The id has to be settled before the record lock is taken, because the lock is chosen by id;
  // the random id made above is dropped here.
  if (existing) r.local_game_id = existing->local_game_id;
  std::shared_ptr<std::mutex> lock = RecordLock(r.local_game_id);
  std::unique_lock guard(*lock);
  if (existing) {
    // Read again under the lock: a session may have ended in between.
    Result<Record> fresh = repo::Get(ctx, r.local_game_id);
    // A game removed between the search and the lock ends the add with the store's error instead
    // of being recreated under its old id.
    if (!fresh) return Fail(fresh.error());
    existing = std::move(*fresh);
  }
  const std::uint64_t now = NowUnix();
  if (existing) {
    // Only the history, the creation time and the icon colour carry over. Title, paths, arguments
    // and sources come from this add.
    r.created_time = existing->created_time;
    r.last_played_time = existing->last_played_time;
    r.launch_count = existing->launch_count;
    r.spent = existing->spent;
    r.recent_14d_spent = existing->recent_14d_spent;
    r.daily_spents = existing->daily_spents;
    r.original_icon_average_color = existing->original_icon_average_color;
  } else {
    r.created_time = now;
  }
  r.updated_time = now;
  RETURN_IF_ERROR(repo::Save(ctx, {r}));
  const std::string color = EnsureOriginalIcon(r, o.original_icon_source_path);
  // The second save happens only when the colour really changed; without a colour the earlier one
  // stays.
  if (!color.empty() && color != r.original_icon_average_color) {
    r.original_icon_average_color = color;
    RETURN_IF_ERROR(repo::Save(ctx, {r}));
  }
  // Released before the Steam images are resolved, so that work doesn't hold up the game's
  // sessions and edits. Other adds still wait, since `add_lock` lasts until the return.
  guard.unlock();
  // Images already in the profile are kept, and a failure is only logged, as the game itself is
  // stored by now.
  if (Error err = RefreshSteamProfile(ctx, r, {true, true, true, true}, false); err) {
    Log().WithError(err).Warnw("store steam local game images failed", "local_game_id",
                               r.local_game_id, "provider_game_id", r.provider_game_id, "error",
                               err.message());
  }
  return ToLocalGame(r);
}

// Holds the record lock from the read to the save, so a session ending meanwhile can't have its
// play time overwritten by an older copy.
Result<LocalGame> UpdateProperties(const Context& ctx, const UpdatePropertiesOptions& o) {
  const std::string id = core::textx::TrimmedSpace(o.local_game_id);
  std::shared_ptr<std::mutex> lock = RecordLock(id);
  std::lock_guard guard(*lock);
  ASSIGN_OR_RETURN(Record r, repo::Get(ctx, id));
  const std::string title = core::textx::TrimmedSpace(o.title);
  if (title.empty()) return Fail(Invalid("title is empty"));
  // `launch_args` that is present but empty is an edit too: it clears the arguments, while an
  // absent one doesn't touch them by itself.
  const bool launch_edit =
      !core::textx::TrimmedSpace(o.executable_path).empty() || o.launch_args.has_value();
  if (launch_edit && r.provider != Provider::kLocal) {
    return Fail(Invalid("launch target is not editable for " + ProviderName(r.provider)));
  }
  r.title = title;
  const profile::ImageChanges& c = o.images;
  const bool any_clear =
      c.clear_icon || c.clear_background || c.clear_cover_vertical || c.clear_cover;
  const bool any_image = any_clear || !core::textx::TrimmedSpace(c.icon_source_path).empty() ||
                         !core::textx::TrimmedSpace(c.background_source_path).empty() ||
                         !core::textx::TrimmedSpace(c.cover_vertical_source_path).empty() ||
                         !core::textx::TrimmedSpace(c.cover_source_path).empty();
  if (any_image) {
    Result<profile::Profile> done =
        profile::Update(ctx, profile::kOwnerLocalGame, r.local_game_id, c);
    if (!done) return Fail(done.error());
    // Clearing an image of a Steam game brings back the Steam library's own. Clearing only the
    // icon passes {true, false, false, false}, so the other kinds are left alone.
    if (any_clear) {
      if (Error err = RefreshSteamProfile(
              ctx, r, {c.clear_icon, c.clear_background, c.clear_cover_vertical, c.clear_cover},
              true);
          err) {
        Log().WithError(err).Warnw("refresh steam local game images failed", "local_game_id",
                                   r.local_game_id, "provider_game_id", r.provider_game_id, "error",
                                   err.message());
      }
    }
  }
  if (launch_edit) {
    // With a new path but no arguments, the stored ones are replaced by those that validation
    // finds for the path. With arguments but no path, the stored path is validated again.
    const std::vector<std::string> args = o.launch_args.value_or(std::vector<std::string>{});
    RETURN_IF_ERROR(ApplyLaunchTarget(ctx, r, o.executable_path, args, o.launch_args.has_value()));
  }
  r.updated_time = NowUnix();
  RETURN_IF_ERROR(repo::Save(ctx, {r}));
  return ToLocalGame(r);
}

Error Remove(const Context& ctx, std::string_view raw) {
  const std::string id = core::textx::TrimmedSpace(raw);
  if (id.empty()) return api_errors::ErrInvalidArguments;
  return RemoveLocked(ctx, id);
}

// Launches the game, or joins it when it is running already. No record lock is held here, because
// `SessionStart` takes it itself and the mutex isn't recursive.
Result<LocalGame> Play(const Context& ctx, std::string_view raw) {
  const std::string id = core::textx::TrimmedSpace(raw);
  ASSIGN_OR_RETURN(Record r, repo::Get(ctx, id));
  // A running game isn't launched a second time; this only makes sure that a session is open.
  if (Running(r.local_game_id)) {
    ASSIGN_OR_RETURN(r, SessionStart(ctx, r.local_game_id, NowUnix()));
    return ToLocalGame(r, true);
  }
  const auto hooks = H();
  switch (r.provider) {
    case Provider::kLocal:
      RETURN_IF_ERROR(StartLocalExecutable(ctx, r.local_game_id, r.install_dir, r.executable_path,
                                           r.launch_args.value_or(std::vector<std::string>{})));
      MarkLaunchTracking(r.local_game_id);
      break;
    case Provider::kSteam:
      // Steam is only asked to start the game, so a wait follows before the running test below.
      RETURN_IF_ERROR(hooks->launch_steam(core::textx::TrimmedSpace(r.provider_game_id)));
      RETURN_IF_ERROR(hooks->wait_steam_launch(ctx));
      break;
    case Provider::kWegame:
      RETURN_IF_ERROR(hooks->launch_wegame(ctx, core::textx::TrimmedSpace(r.provider_game_id)));
      break;
    default:
      return Fail(errors::Newf("unsupported local game provider {}", ProviderName(r.provider)));
  }
  // The game may not be seen running yet. The view then goes out as not running, and no session is
  // opened by this call.
  const bool running = Running(r.local_game_id);
  if (running) {
    Result<Record> started = SessionStart(ctx, r.local_game_id, NowUnix());
    if (!started) {
      // Drops the launch mark, so a play that is reported as failed doesn't go on being tracked as
      // a launch.
      ClearLaunchTracking(r.local_game_id);
      return Fail(started.error());
    }
    r = std::move(*started);
    // The pid is 0 because none is known at this point.
    SetRunning(r.local_game_id, true, 0, "", "local_game_launch");
  }
  LocalGame g = ToLocalGame(r, running);
  Push(ctx, g);
  return g;
}

Result<LocalGame> Stop(const Context& ctx, std::string_view raw) {
  const std::string id = core::textx::TrimmedSpace(raw);
  ASSIGN_OR_RETURN(Record r, repo::Get(ctx, id));
  ASSIGN_OR_RETURN(const bool stopped, StopRuntime(ctx, r));
  // Not stopped, so the session stays open and the user interface is told that the game still
  // runs.
  if (!stopped) {
    LocalGame g = ToLocalGame(r, true);
    Push(ctx, g);
    return g;
  }
  // The session is closed first and the record read again below, so the view that goes out
  // includes what closing it saved.
  SessionFinish(ctx, r.local_game_id, NowUnix());
  SetRunning(r.local_game_id, false, 0, "", "");
  ASSIGN_OR_RETURN(r, repo::Get(ctx, r.local_game_id));
  LocalGame g = ToLocalGame(r);
  Push(ctx, g);
  return g;
}

// A game that isn't stored counts as uninstalled already, so repeating the call succeeds. A
// running game is refused before any hook is called.
Error Uninstall(const Context& ctx, std::string_view raw) {
  const std::string id = core::textx::TrimmedSpace(raw);
  Result<Record> got = repo::Get(ctx, id);
  if (!got) {
    if (errors::Is(got.error(), core::boltdb::ErrNotFound)) return nullptr;
    return got.error();
  }
  const Record& r = *got;
  if (Running(r.local_game_id)) return errors::New("local game is running");
  const auto hooks = H();
  switch (r.provider) {
    case Provider::kLocal: return errors::New("local game is not uninstallable");
    case Provider::kSteam:
      // Steam is given the game's store id, WeGame its install folder. If the hook fails, the
      // record stays.
      RETURN_IF_ERROR(hooks->uninstall_steam(core::textx::TrimmedSpace(r.provider_game_id)));
      break;
    case Provider::kWegame:
      RETURN_IF_ERROR(hooks->uninstall_wegame(ctx, core::textx::TrimmedSpace(r.install_dir)));
      break;
    default: return errors::Newf("unsupported local game provider {}", ProviderName(r.provider));
  }
  return Remove(ctx, r.local_game_id);
}

// Opens the install folder, or the executable's folder when none is recorded: "/Games/Foo/foo.exe"
// opens "/Games/Foo".
Error OpenFolder(const Context& ctx, std::string_view raw) {
  ASSIGN_OR_RETURN(const Record r, repo::Get(ctx, core::textx::TrimmedSpace(raw)));
  std::string dir = core::textx::TrimmedSpace(r.install_dir);
  if (dir.empty() && !core::textx::TrimmedSpace(r.executable_path).empty()) {
    dir = fs::path(core::pathx::Clean(core::textx::TrimmedSpace(r.executable_path)))
              .parent_path()
              .string();
  }
  if (dir.empty()) return errors::New("empty install dir");
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  std::string why;
  if (ec || !fs::exists(st)) {
    // A missing path can come without an error code, and ENOENT then fills in so that the message
    // still gives a reason.
    why = errors::PathErrorFromErrno("stat", dir, ec ? ec.value() : ENOENT).message();
  } else if (!fs::is_directory(st)) {
    why = "not a directory";
  } else {
    return H()->open_folder(dir);
  }
  // `ErrGameFilesCorrupted` stays the cause, so callers can tell a missing or wrong folder from a
  // failure to open it.
  return errors::WithCause(std::string(gamemgr::ErrGameFilesCorrupted.message()) + ": " + why,
                           gamemgr::ErrGameFilesCorrupted);
}

}  // namespace lumora::local_games::local_gamemgr
