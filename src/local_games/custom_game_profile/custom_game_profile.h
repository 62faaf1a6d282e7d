// Custom game profiles: the user's own images for a game (icon, background,
// vertical cover, cover), with the average colour of each and the time of
// the last change.
//
// An owner is a game of the platform (type "app") or of the local games
// library (type "local_game"), named by its id; both are trimmed, the type
// must be exactly one of the two (code 5, "invalid arguments: unsupported
// custom game profile owner"), the id not empty ("...: empty custom game
// profile owner"). The images live in the owner's asset directory
// "<support>/custom_game_profiles/<type>/<PathSafeAssetKey(id)>", at most one
// file per kind (platform/localimage writes them); the colours and times in
// the records of records/custom_game_profile_repo. A profile shows each image
// as the "file://" URL of its file ("" when there is none).
//
// Every profile is held in a process-wide cache filled once in the background
// (`RefreshCacheAsync` from start-up; any operation that needs the cache
// starts or joins the load and waits for it, or for its own context). A
// failed load is tried again by the next operation; a successful one is
// final. After the load, `List` and `Get` read memory only. Updates and
// removals are serialised among themselves; what goes into or out of the
// cache is a copy.
//
// `Remove` deletes the owner's record and cache entry, and its asset
// directory unless another stored owner's id maps to the same directory (ids
// such as "wegame:a.b" and "wegame:a_b" shared one under the older naming):
// another owner's images are never deleted.
//
// Errors: code 5 for refused owners and image kinds and unusable images (from
// localimage), the file system's and the record store's errors unchanged, the
// context's error when it ends while waiting for the load. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::local_games::custom_game_profile {

inline constexpr std::string_view kOwnerApp = "app";
inline constexpr std::string_view kOwnerLocalGame = "local_game";
inline constexpr std::string_view kProfilesFolder = "custom_game_profiles";

struct Owner {
  std::string type;
  std::string id;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// The profile as the user interface sees it (apis.lumpc.m.CustomGameProfile).
struct Profile {
  std::string icon_path;
  std::string background_image_path;
  std::string cover_vertical_image_path;
  std::uint64_t updated_time = 0;
  std::string cover_image_path;
  std::string icon_average_color;
  std::string background_average_color;
  std::string cover_vertical_average_color;
  std::string cover_average_color;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct ProfileEntry {
  Owner owner;
  Profile profile;
};

// What an update changes: per kind, a clear flag (runs first) and a source
// image (a path or a "file://" URL; blank: no new image).
struct ImageChanges {
  std::string icon_source_path;
  bool clear_icon = false;
  std::string background_source_path;
  bool clear_background = false;
  std::string cover_vertical_source_path;
  bool clear_cover_vertical = false;
  std::string cover_source_path;
  bool clear_cover = false;
};

// The image changes of a request that carries them in fields of the same
// names (the user interface's profile update and local-game property update).
template <typename Request>
ImageChanges ImageChangesOf(const Request& r) {
  ImageChanges c;
  c.icon_source_path = r.icon_source_path();
  c.clear_icon = r.clear_icon();
  c.background_source_path = r.background_source_path();
  c.clear_background = r.clear_background();
  c.cover_vertical_source_path = r.cover_vertical_source_path();
  c.clear_cover_vertical = r.clear_cover_vertical();
  c.cover_source_path = r.cover_source_path();
  c.clear_cover = r.clear_cover();
  return c;
}

// Starts the load unless one runs or has succeeded; does not wait.
void RefreshCacheAsync(const Context& ctx);
// Starts or joins the load and waits for it (or for `ctx`).
Error EnsureLoaded(const Context& ctx);

// Every profile, by owner type, then owner id, in byte order.
Result<std::vector<ProfileEntry>> List(const Context& ctx);
// The owner's profile; an empty one when it has none.
Result<Profile> Get(const Context& ctx, std::string_view owner_type, std::string_view owner_id);
// Applies the changes in the order icon, background, vertical cover, cover
// (the first failure ends the update; kinds already handled stay changed on
// disk), then stores the record with the colours of the changed kinds and
// `updated_time` now, and returns the new profile.
Result<Profile> Update(const Context& ctx, std::string_view owner_type, std::string_view owner_id,
                       const ImageChanges& changes);
// Removes the owner's profile and image folder (see above).
Error Remove(const Context& ctx, std::string_view owner_type, std::string_view owner_id);

// The owner's asset directory.
Result<std::string> AssetDirectory(const Owner& owner);

namespace internal {

struct Hooks {
  std::function<std::uint64_t()> now_unix;    // default: the system's wall clock
  std::function<std::string()> support_root;  // default: platformpath Current().SupportDir
};
void SetHooks(Hooks hooks);
// Forgets the cache and the load state, as a new process would start (a load
// that still runs is left to finish unobserved).
void Reset();

}  // namespace internal
}  // namespace lumora::local_games::custom_game_profile
