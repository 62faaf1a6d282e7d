#include "core/apphooks/apphooks.h"

#include <memory>
#include <mutex>

namespace lumora::core::apphooks {
namespace {

// A hook behind a mutex (std::atomic<std::shared_ptr> of libstdc++ 12 releases
// its internal lock with relaxed ordering, which leaves the stored function's
// construction unordered with a reader on another thread). Never destroyed:
// background threads may read a hook while the process exits.
template <class F>
struct HookSlot {
  std::mutex mu;
  std::shared_ptr<const F> fn;  // guarded by mu
};

template <class F>
HookSlot<F>& Slot() {
  static auto* slot = new HookSlot<F>();
  return *slot;
}

template <class F>
void Store(F fn) {
  std::shared_ptr<const F> next = fn ? std::make_shared<const F>(std::move(fn)) : nullptr;
  HookSlot<F>& slot = Slot<F>();
  {
    std::lock_guard lock(slot.mu);
    next.swap(slot.fn);
  }
  // The previous function is released here, outside the lock.
}

template <class F>
F Load() {
  std::shared_ptr<const F> fn;
  {
    HookSlot<F>& slot = Slot<F>();
    std::lock_guard lock(slot.mu);
    fn = slot.fn;
  }
  return fn ? *fn : F();
}

}  // namespace

void SetShutdown(ShutdownFunc fn) { Store(std::move(fn)); }
void SetInternalDebug(InternalDebugFunc fn) { Store(std::move(fn)); }
ShutdownFunc GetShutdown() { return Load<ShutdownFunc>(); }
InternalDebugFunc GetInternalDebug() { return Load<InternalDebugFunc>(); }

}  // namespace lumora::core::apphooks
