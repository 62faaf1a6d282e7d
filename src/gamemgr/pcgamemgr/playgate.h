// The play gate: per app, one of launch, install or update, uninstall and
// migration works on the game at a time.
//
// `Lock` admits callers one at a time in the order in which they began to
// wait; a caller whose context ends while it waits leaves with the context's
// error and holds nothing. The release acts on its first call only and admits
// the next waiter. A gate exists while someone holds it or waits for it.
// Different apps never wait for each other.
//
// Threads: any thread. One mutex guards the table; waiting happens outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::gamemgr::pcgamemgr {

class PlayGates {
 public:
  PlayGates() = default;
  PlayGates(const PlayGates&) = delete;
  PlayGates& operator=(const PlayGates&) = delete;

  Result<std::function<void()>> Lock(const Context& ctx, std::uint64_t app_id);

  // Gates in use (held or waited for). For tests.
  std::size_t GatesInUse() const;
  // Callers waiting for the app's gate. For tests.
  std::size_t WaitersForTesting(std::uint64_t app_id) const;

  struct Gate;

 private:
  void Release(std::uint64_t app_id, const std::shared_ptr<Gate>& gate);

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Gate>> gates_;  // guarded by mu_
};

}  // namespace lumora::gamemgr::pcgamemgr
