/*
 * Picks a leader for each key under the group's lock: the caller that finds no entry adds a Call
 * and runs fn with no lock held, while later callers wait on that Call. The leader then removes
 * the entry, stores the error and wakes the waiters, whose shared pointers keep the Call alive.
 */
#include "core/singleflight/singleflight.h"

#include <condition_variable>
#include <exception>

namespace lumora::core::singleflight {

struct Group::Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Error err;          // guarded by mu; written once before done
};

Error Group::Do(std::string_view key, const std::function<Error()>& fn) {
  return Do(key, fn, nullptr);
}

Error Group::Do(std::string_view key, const std::function<Error()>& fn, bool* shared) {
  std::shared_ptr<Call> call;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      call = it->second;
    } else {
      call = std::make_shared<Call>();
      calls_.emplace(std::string(key), call);
      leader = true;
    }
  }
  if (shared != nullptr) *shared = !leader;
  if (!leader) {
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
    return call->err;
  }
  Error err;
  try {
    err = fn();
  } catch (const std::exception& e) {
    err = errors::New(std::string("single-flight call panicked: ") + e.what());
  } catch (...) {
    err = errors::New("single-flight call panicked");
  }
  {
    // The entry goes before the result is published, so a waiter that wakes and calls again starts
    // a new run.
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end() && it->second == call) calls_.erase(it);
  }
  {
    std::lock_guard lock(call->mu);
    call->err = err;
    call->done = true;
  }
  call->cv.notify_all();
  return err;
}

}  // namespace lumora::core::singleflight
