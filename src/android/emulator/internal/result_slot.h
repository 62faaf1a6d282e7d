// A one-slot hand-over of a background step's result: the step puts it once,
// the waiter takes it or gives up when its context ends (the step may finish
// after the waiter has gone).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::android::emulator::internal {

class ResultSlot {
 public:
  void Put(Error err) {
    std::lock_guard lock(mu_);
    value_ = std::move(err);
    cv_.notify_all();
  }
  // The result, or none when `ctx` ended first.
  std::optional<Error> Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.StopToken(), [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Error> value_;
};

}  // namespace lumora::android::emulator::internal
