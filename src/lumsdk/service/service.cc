#include "lumsdk/service/service.h"

#include <mutex>

#include "core/context/context.h"
#include "lumsdk/onlinegame/onlinegame.h"
#include "lumsdk/systemstate/systemstate.h"

namespace lumora::lumsdk::service {
namespace {

std::mutex mu;
context::CancelFunc& LoopCancel() {
  static auto* cancel = new context::CancelFunc();
  return *cancel;
}

}  // namespace

void Init() {
  Stop();
  Context loop;
  {
    std::lock_guard lock(mu);
    auto [ctx, cancel] = context::WithCancel(Context());
    loop = ctx;
    LoopCancel() = cancel;
  }
  systemstate::Initialize(loop);
  onlinegame::Initialize();
}

void Stop() {
  context::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    cancel = std::move(LoopCancel());
    LoopCancel() = nullptr;
  }
  if (cancel) cancel();
}

}  // namespace lumora::lumsdk::service
