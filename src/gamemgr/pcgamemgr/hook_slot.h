// The process-wide hooks of one kind (tests replace them): set whole, read as
// a copy, under a lock of their own.
#pragma once

#include <mutex>
#include <utility>

namespace lumora::gamemgr::pcgamemgr::internal {

template <typename Hooks>
class HookSlot {
 public:
  Hooks Get() {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  void Set(Hooks hooks) {
    std::lock_guard lock(mu_);
    hooks_ = std::move(hooks);
  }

 private:
  std::mutex mu_;
  Hooks hooks_;
};

// The one slot of `Hooks` in the process; never destroyed, so that it
// outlives every user.
template <typename Hooks>
HookSlot<Hooks>& HooksOf() {
  static auto* slot = new HookSlot<Hooks>;
  return *slot;
}

}  // namespace lumora::gamemgr::pcgamemgr::internal
