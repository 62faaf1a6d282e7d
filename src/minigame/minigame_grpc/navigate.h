// Navigation between mini games: the referrer store, the
// track context of a navigation start and the store and launch links.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/clock/clock.h"
#include "core/errors/error.h"

namespace lumora::minigame::minigame_grpc {

inline constexpr std::size_t kReferrerEntries = 1024;
inline constexpr std::chrono::hours kReferrerValidity{6};
inline constexpr std::size_t kMiniappIDLimit = 256;
inline constexpr std::size_t kRuntimeVersionLimit = 128;
inline constexpr std::size_t kExtraDataLimit = 4096;

struct ReferrerEntry {
  std::uint64_t app_id = 0;
  std::string miniapp_id;
  std::string extra_data;
  core::clock::WallTime recorded_at{};
};

// Who navigated to a target, by the target's mini-app id: at most
// kReferrerEntries, each valid for kReferrerValidity (exactly that age still
// counts), handed out once. In memory only; any thread (one mutex, held for
// each put and take and nothing else).
class ReferrerStore {
 public:
  explicit ReferrerStore(core::clock::Clock& clock) : clock_(clock) {}

  // An empty key stores nothing. A key already held is replaced and moves to
  // the newest place; then expired entries go, then the oldest while the store
  // is full.
  void Put(const std::string& key, std::uint64_t app_id, const std::string& miniapp_id,
           const std::string& extra_data);
  // Removes the entry of `key` whatever its age; answers it while valid.
  std::optional<ReferrerEntry> Take(const std::string& key);
  std::size_t Size() const;

 private:
  void PruneLocked(core::clock::WallTime now);

  struct Node {
    std::string key;
    ReferrerEntry entry;
  };
  core::clock::Clock& clock_;
  mutable std::mutex mu_;
  // Entries oldest first (the walk of a prune compares times only), and each
  // key's place among them.
  std::list<Node> order_;                                             // guarded by mu_
  std::unordered_map<std::string, std::list<Node>::iterator> index_;  // guarded by mu_
  // While the clock never went back between puts, `order_` is also in time
  // order and a prune stops at the first entry still valid.
  bool time_ordered_ = true;          // guarded by mu_
  core::clock::WallTime last_put_{};  // guarded by mu_
};

// {"page_booth":"mini_game_nav"|"mini_game_nav_back","session_id":<uuid>,
// "start_env_type":"release"}, keys in this order.
Result<std::string> BuildNavigateTrackContext(const std::string& navigate_type);
// "https://<store host>/app/<app id>".
std::string MiniappStoreURL(const std::string& store_host, std::uint64_t app_id);
// "https://<store host>/app/<app id>/achievement/<user id>".
std::string AchievementPageURL(const std::string& store_host, std::uint64_t app_id,
                               const std::string& user_id);
// "<scheme>://<link host>/to?open_type=C2&url=<page, escaped>" of the build's
// region.
Result<std::string> LauncherOpenURL(const std::string& page_url);

}  // namespace lumora::minigame::minigame_grpc
