// What the Steam and the Epic game managers' services hold alike: the parts
// of their `Options` (each left unset: the store's real driver, the
// process-wide game store, the real clock, the store's server look-up, the
// third-platform play registry), the refresh schedule on that clock, and the
// state of the once-per-process initial refresh with its wait. A service
// derives from `Manager` over its own driver and look-up types.
//
// Threads: any.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "stores/mapping_refresh/mapping_refresh.h"

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::stores::mapping_refresh {

// (platform, key) of a launch.
using MarkPlayedFn = std::function<void(std::string_view, std::string_view)>;

template <typename Driver, typename Lookup>
struct ManagerOptions {
  Driver* driver = nullptr;                    // null: RealDriver()
  records::game_repo::Store* store = nullptr;  // null: the process-wide store
  core::clock::Clock* clock = nullptr;         // null: the real clock
  Lookup lookup;                               // unset: ServerLookup()
  // Unset: the third-platform play registry.
  MarkPlayedFn mark_played;
};

// `store`, else the process-wide game store.
records::game_repo::Store& StoreOrDefault(records::game_repo::Store* store);
// `fn`, else the third-platform play registry's MarkPlayed.
MarkPlayedFn MarkPlayedOrRegistry(MarkPlayedFn fn);

template <typename Driver, typename Lookup>
class Manager {
 public:
  using Options = ManagerOptions<Driver, Lookup>;

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Null at once when no initial refresh has started; else once its wait has
  // ended, or `ctx`'s error when `ctx` ends first.
  Error WaitInitial(const Context& ctx) {
    if (!initial_started_) return nullptr;
    if (initial_done_.Wait(ctx)) return nullptr;
    return ctx.Err();
  }

  Driver& driver() const { return driver_; }
  Schedule& schedule() { return schedule_; }

 protected:
  // `real_driver` and `server_lookup` are called only for parts left unset.
  Manager(Options options, Driver& (*real_driver)(), Lookup (*server_lookup)())
      : driver_(options.driver ? *options.driver : real_driver()),
        store_(StoreOrDefault(options.store)),
        clock_(options.clock ? *options.clock : core::clock::Real()),
        lookup_(options.lookup ? std::move(options.lookup) : server_lookup()),
        mark_played_(MarkPlayedOrRegistry(std::move(options.mark_played))),
        schedule_(clock_) {}
  ~Manager() = default;

  Driver& driver_;
  records::game_repo::Store& store_;
  core::clock::Clock& clock_;
  Lookup lookup_;
  MarkPlayedFn mark_played_;
  Schedule schedule_;

  std::once_flag initial_once_;
  std::atomic<bool> initial_started_{false};
  Signal initial_done_;
  std::once_flag monitor_once_;
};

}  // namespace lumora::stores::mapping_refresh
