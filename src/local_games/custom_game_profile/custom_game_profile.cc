#include "local_games/custom_game_profile/custom_game_profile.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/localimage/localimage.h"
#include "records/custom_game_profile_repo/custom_game_profile_repo.h"

namespace lumora::local_games::custom_game_profile {
namespace {

namespace repo = records::custom_game_profile_repo;
namespace localimage = platform::localimage;
using core::textx::TrimSpace;

constexpr std::array<std::string_view, 4> kKinds = {"icon", "background", "cover_vertical",
                                                    "cover"};

Error Invalid(std::string_view what) {
  return errors::WithCause(api_errors::ErrInvalidArguments.message() + ": " + std::string(what),
                           api_errors::ErrInvalidArguments);
}

Result<Owner> NormalizeOwner(std::string_view type, std::string_view id) {
  Owner o{std::string(TrimSpace(type)), std::string(TrimSpace(id))};
  if (o.type != kOwnerApp && o.type != kOwnerLocalGame) {
    return Fail(Invalid("unsupported custom game profile owner"));
  }
  if (o.id.empty()) return Fail(Invalid("empty custom game profile owner"));
  return o;
}

std::string CacheKey(const Owner& o) { return o.type + std::string(1, '\0') + o.id; }

// --- Hooks --------------------------------------------------------------------

std::mutex& HooksMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
internal::Hooks& HooksSlot() {
  static internal::Hooks* h = new internal::Hooks();
  return *h;
}
internal::Hooks CurrentHooks() {
  internal::Hooks h;
  {
    std::lock_guard lock(HooksMu());
    h = HooksSlot();
  }
  if (!h.now_unix) {
    h.now_unix = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    };
  }
  if (!h.support_root) h.support_root = [] { return core::platformpath::Current().SupportDir; };
  return h;
}

// --- State --------------------------------------------------------------------

struct CachedProfile {
  Owner owner;
  Profile profile;
};

struct Load {
  core::tasks::State done;
  bool finished = false;  // guarded by the state's load_mu
  Error err;              // guarded by the state's load_mu
};

struct State {
  std::shared_mutex cache_mu;
  std::map<std::string, CachedProfile> cache;  // guarded by cache_mu
  std::uint64_t generation = 0;                // guarded by cache_mu; bumped by Reset

  std::mutex load_mu;
  std::shared_ptr<Load> load;  // the last load started; guarded by load_mu

  std::mutex change_mu;  // serialises Update and Remove
};

State& S() {
  static State* s = new State();
  return *s;
}

Profile RecordToProfile(const Owner& owner, const repo::Record& r) {
  Profile p;
  Result<std::string> dir = AssetDirectory(owner);
  if (dir) {
    p.icon_path = localimage::AssetFileURL(*dir, "icon");
    p.background_image_path = localimage::AssetFileURL(*dir, "background");
    p.cover_vertical_image_path = localimage::AssetFileURL(*dir, "cover_vertical");
    p.cover_image_path = localimage::AssetFileURL(*dir, "cover");
  }
  p.updated_time = r.updated_time;
  p.icon_average_color = r.icon_average_color;
  p.background_average_color = r.background_average_color;
  p.cover_vertical_average_color = r.cover_vertical_average_color;
  p.cover_average_color = r.cover_average_color;
  return p;
}

Error RefreshCache(const Context& ctx, std::uint64_t generation) {
  ASSIGN_OR_RETURN(const std::vector<repo::Record> records, repo::List(ctx));
  std::map<std::string, CachedProfile> fresh;
  for (const repo::Record& r : records) {
    Result<Owner> owner = NormalizeOwner(r.owner_type, r.owner_id);
    if (!owner) continue;
    fresh[CacheKey(*owner)] = CachedProfile{*owner, RecordToProfile(*owner, r)};
  }
  State& s = S();
  std::unique_lock lock(s.cache_mu);
  if (s.generation != generation) return nullptr;  // a reset forgot this load
  for (const auto& [key, cached] : s.cache) {
    auto it = fresh.find(key);
    if (it == fresh.end() || cached.profile.updated_time >= it->second.profile.updated_time) {
      fresh[key] = cached;
    }
  }
  s.cache = std::move(fresh);
  return nullptr;
}

// The load to wait on: the running or successful one, else a new one.
std::shared_ptr<Load> StartInitialRefresh(const Context& ctx) {
  State& s = S();
  std::lock_guard lock(s.load_mu);
  if (s.load && (!s.load->finished || !s.load->err)) return s.load;
  auto load = std::make_shared<Load>();
  s.load = load;
  std::uint64_t generation;
  {
    std::shared_lock cache_lock(s.cache_mu);
    generation = s.generation;
  }
  auto run = [load, ctx, generation] {
    Error err = RefreshCache(ctx, generation);
    {
      std::lock_guard l(S().load_mu);
      load->err = err;
      load->finished = true;
    }
    load->done.Close();
  };
  if (!core::tasks::Go("custom-profiles", run)) {
    load->err = errors::New("custom game profile load could not start");
    load->finished = true;
    load->done.Close();
  }
  return load;
}

void SetCachedProfile(const Owner& owner, const Profile& p) {
  State& s = S();
  std::unique_lock lock(s.cache_mu);
  s.cache[CacheKey(owner)] = CachedProfile{owner, p};
}

}  // namespace

namespace internal {

void SetHooks(Hooks hooks) {
  std::lock_guard lock(HooksMu());
  HooksSlot() = std::move(hooks);
}

void Reset() {
  State& s = S();
  {
    std::lock_guard lock(s.load_mu);
    s.load.reset();
  }
  std::unique_lock lock(s.cache_mu);
  s.cache.clear();
  ++s.generation;
}

}  // namespace internal

namespace {
Result<std::string> OwnerTypeDirectory(const Owner& owner) {
  const std::string root = CurrentHooks().support_root();
  if (TrimSpace(root).empty()) return Fail(errors::New("empty support directory"));
  return root + "/" + std::string(kProfilesFolder) + "/" + owner.type;
}
}  // namespace

Result<std::string> AssetDirectory(const Owner& owner) {
  ASSIGN_OR_RETURN(const std::string base, OwnerTypeDirectory(owner));
  return localimage::AssetDirectory(base, owner.id);
}

void RefreshCacheAsync(const Context& ctx) { (void)StartInitialRefresh(ctx); }

Error EnsureLoaded(const Context& ctx) {
  const std::shared_ptr<Load> load = StartInitialRefresh(ctx);
  if (!load->done.Done().Wait(ctx)) return ctx.Err();
  std::lock_guard lock(S().load_mu);
  return load->err;
}

Result<std::vector<ProfileEntry>> List(const Context& ctx) {
  RETURN_IF_ERROR(EnsureLoaded(ctx));
  std::vector<ProfileEntry> out;
  {
    State& s = S();
    std::shared_lock lock(s.cache_mu);
    out.reserve(s.cache.size());
    for (const auto& [key, cached] : s.cache) out.push_back({cached.owner, cached.profile});
  }
  std::sort(out.begin(), out.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    if (a.owner.type != b.owner.type) return a.owner.type < b.owner.type;
    return a.owner.id < b.owner.id;
  });
  return out;
}

Result<Profile> Get(const Context& ctx, std::string_view owner_type, std::string_view owner_id) {
  ASSIGN_OR_RETURN(const Owner owner, NormalizeOwner(owner_type, owner_id));
  RETURN_IF_ERROR(EnsureLoaded(ctx));
  State& s = S();
  std::shared_lock lock(s.cache_mu);
  auto it = s.cache.find(CacheKey(owner));
  return it == s.cache.end() ? Profile() : it->second.profile;
}

Result<Profile> Update(const Context& ctx, std::string_view owner_type, std::string_view owner_id,
                       const ImageChanges& changes) {
  ASSIGN_OR_RETURN(const Owner owner, NormalizeOwner(owner_type, owner_id));
  RETURN_IF_ERROR(EnsureLoaded(ctx));
  std::lock_guard change_lock(S().change_mu);
  ASSIGN_OR_RETURN(const std::string base, OwnerTypeDirectory(owner));
  ASSIGN_OR_RETURN(const std::string dir, localimage::AssetDirectoryForUpdate(base, owner.id));
  const std::array<std::pair<const std::string*, bool>, 4> per_kind = {{
      {&changes.icon_source_path, changes.clear_icon},
      {&changes.background_source_path, changes.clear_background},
      {&changes.cover_vertical_source_path, changes.clear_cover_vertical},
      {&changes.cover_source_path, changes.clear_cover},
  }};
  std::array<bool, 4> changed{};
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    const auto& [source, clear] = per_kind[i];
    if (clear) {
      RETURN_IF_ERROR(localimage::RemoveAsset(dir, kKinds[i]));
      changed[i] = true;
    }
    if (!TrimSpace(*source).empty()) {
      RETURN_IF_ERROR(localimage::CopyAsset(dir, kKinds[i], *source));
      changed[i] = true;
    }
  }
  const std::uint64_t now = CurrentHooks().now_unix();
  repo::Record record;
  Result<repo::Record> stored = repo::Get(ctx, owner.type, owner.id);
  if (stored) {
    record = std::move(*stored);
  } else if (errors::Is(stored.error(), core::boltdb::ErrNotFound)) {
    record.owner_type = owner.type;
    record.owner_id = owner.id;
    record.created_time = now;
  } else {
    return Fail(stored.error());
  }
  std::array<std::string*, 4> colors = {
      &record.icon_average_color, &record.background_average_color,
      &record.cover_vertical_average_color, &record.cover_average_color};
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (changed[i]) *colors[i] = localimage::AssetAverageColor(dir, kKinds[i]);
  }
  record.updated_time = now;
  RETURN_IF_ERROR(repo::Save(ctx, record));
  Profile p = RecordToProfile(owner, record);
  SetCachedProfile(owner, p);
  return p;
}

Error Remove(const Context& ctx, std::string_view owner_type, std::string_view owner_id) {
  ASSIGN_OR_RETURN(const Owner owner, NormalizeOwner(owner_type, owner_id));
  RETURN_IF_ERROR(EnsureLoaded(ctx));
  std::lock_guard change_lock(S().change_mu);
  RETURN_IF_ERROR(repo::Delete(ctx, owner.type, owner.id));
  {
    State& s = S();
    std::unique_lock lock(s.cache_mu);
    s.cache.erase(CacheKey(owner));
  }
  // The asset directory goes, unless another stored owner's images live in
  // it too (a folder of the older naming that several ids shared).
  ASSIGN_OR_RETURN(const std::string dir, AssetDirectory(owner));
  Result<std::vector<repo::Record>> others = repo::List(ctx);
  if (!others) {
    return errors::Wrap(others.error(), "custom game profile assets kept: list owners");
  }
  for (const repo::Record& r : *others) {
    if (r.owner_type != owner.type) continue;
    Result<Owner> other = NormalizeOwner(r.owner_type, r.owner_id);
    if (!other) continue;
    Result<std::string> their = AssetDirectory(*other);
    if (their && *their == dir) return nullptr;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return errors::PathErrorFromErrno("removeall", dir, ec.value());
  return nullptr;
}

}  // namespace lumora::local_games::custom_game_profile
