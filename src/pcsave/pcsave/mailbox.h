// A queue of capacity one: `TrySend` never waits (it fails when a value is
// already waiting), `Receive` waits for a value or for the context's end.
// Used for the service's wake-up signal and a prompt's choice. Any thread.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "core/context/context.h"
#include "core/tasks/state.h"

namespace lumora::pcsave {

template <typename T>
class Mailbox {
 public:
  Mailbox() { ready_.Open(); }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Puts `value` in when the box is empty; false when it is full.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_.emplace(std::move(value));
    ready_.Close();
    return true;
  }

  // Takes the value, waiting for one; nullopt when `ctx` ended first.
  std::optional<T> Receive(const Context& ctx) {
    while (true) {
      std::optional<core::tasks::Signal> signal;
      {
        std::lock_guard lock(mu_);
        if (slot_) {
          std::optional<T> out = std::move(slot_);
          slot_.reset();
          ready_.Open();
          return out;
        }
        signal.emplace(ready_.Done());
      }
      // A value put in after the test fires this signal.
      if (!signal->Wait(ctx)) return std::nullopt;
    }
  }

 private:
  std::mutex mu_;
  std::optional<T> slot_;     // guarded by mu_
  core::tasks::State ready_;  // closed while slot_ holds a value; guarded by mu_
};

}  // namespace lumora::pcsave
