// Test-only: a gate that the threads of the code under test pass (a content
// server's answer, a facade's step) and that a test closes to hold them there,
// counting who arrived:
//
//   gate.Close();
//   ... start the work, whose thread calls gate.Pass() ...
//   ASSERT_TRUE(gate.WaitArrived(1));   // it is held now
//   gate.Open();
//
// Any thread. A closed gate holds its passers until Open. Its end opens it and
// waits until every passer has left Pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumora::gate {

class Gate {
 public:
  // `limit` bounds WaitArrived.
  explicit Gate(std::chrono::seconds limit = std::chrono::seconds(120)) : limit_(limit) {}
  ~Gate() {
    std::unique_lock lock(mu_);
    held_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return inside_ == 0; });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Counts the caller and, while the gate is closed, holds it.
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    --inside_;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // Whether `n` callers have arrived in all, waiting at most the limit.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit_, [&] { return arrived_ >= n; });
  }

 private:
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
  int arrived_ = 0;    // guarded by mu_
  int inside_ = 0;     // guarded by mu_: passers in Pass
};

}  // namespace lumora::gate
