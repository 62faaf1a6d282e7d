#include "core/apphooks/apphooks.h"

#include <atomic>
#include <memory>

namespace lumora::core::apphooks {
namespace {

template <class F>
std::atomic<std::shared_ptr<const F>>& Slot() {
  static std::atomic<std::shared_ptr<const F>> slot;
  return slot;
}

template <class F>
void Store(F fn) {
  Slot<F>().store(fn ? std::make_shared<const F>(std::move(fn)) : nullptr);
}

template <class F>
F Load() {
  std::shared_ptr<const F> fn = Slot<F>().load();
  return fn ? *fn : F();
}

}  // namespace

void SetShutdown(ShutdownFunc fn) { Store(std::move(fn)); }
void SetInternalDebug(InternalDebugFunc fn) { Store(std::move(fn)); }
ShutdownFunc GetShutdown() { return Load<ShutdownFunc>(); }
InternalDebugFunc GetInternalDebug() { return Load<InternalDebugFunc>(); }

}  // namespace lumora::core::apphooks
