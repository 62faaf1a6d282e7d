// Test helper: holds the stack resolution made for one chosen thread (on that
// thread, or on a logging thread that resolves its records) until released,
// through the resolver's seam (resolver.h), with the thread holding a session
// of the resolver as a slow read of debug information does. Every other
// thread resolves as usual, so a test can show what goes on while one
// resolution is slow.
//
//   HeldResolution::Install();
//   std::thread t([] { HeldResolution::HoldThisThread(); logging::Warn("x"); });
//   ASSERT_TRUE(HeldResolution::WaitHeld(1min));
//   ...  // other threads log, start-up runs
//   HeldResolution::Release();
//
// Process-wide (the seam is); one held thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/stacktrace/resolver.h"

namespace lumora::core::stacktrace::testing {

class HeldResolution {
 public:
  // Also forgets an earlier hold, so a test may hold a thread again.
  static void Install() {
    {
      std::lock_guard lock(mu());
      State() = Data{};
    }
    internal::SetResolveHookForTesting(&Hook);
  }
  static void Uninstall() { internal::SetResolveHookForTesting(nullptr); }

  // The next resolution for the calling thread waits until Release.
  static void HoldThisThread() {
    std::lock_guard lock(mu());
    State().held = std::this_thread::get_id();
  }
  // Whether the held thread is waiting inside its resolution now.
  static bool WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu());
    return cv().wait_for(lock, limit, [] { return State().entered; });
  }
  static bool Released() {
    std::lock_guard lock(mu());
    return State().released;
  }
  static void Release() {
    std::lock_guard lock(mu());
    State().released = true;
    cv().notify_all();
  }

 private:
  struct Data {
    std::thread::id held;
    bool entered = false;
    bool released = false;
  };
  static Data& State() {
    static Data d;
    return d;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static void Hook() {
    std::unique_lock lock(mu());
    if (ResolvingFor() != State().held) return;
    State().entered = true;
    cv().notify_all();
    cv().wait(lock, [] { return State().released; });
  }
};

}  // namespace lumora::core::stacktrace::testing
