// A budget of bytes shared by the work in flight: a stage takes the bytes a
// piece of work will hold before it starts it and gives them back once they
// are no longer held.
//
//   ByteBudget budget(128 << 20);
//   if (Error err = budget.Acquire(ctx, n)) return err;   // waits for room
//   ...                                                    // hold up to n bytes
//   budget.Release(n);                                     // when they are gone
//
// `Acquire` waits while the bytes held plus `n` would exceed the limit, and
// fails only with the context's cause once the context has ended. A request
// larger than the limit is admitted when nothing else is held, so a limit
// below one piece of work slows the stage to one piece at a time but never
// stops it. `HighWater` is the most ever held at once (for tests and reports).
//
// Counts bytes, not memory: the owner decides which bytes a piece of work
// takes and must give back exactly what it took, on every way out.
//
// Thread-safe: any thread may acquire and release.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::dyconc {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  Error Acquire(const Context& ctx, std::uint64_t n);
  void Release(std::uint64_t n);

  std::uint64_t Limit() const { return limit_; }
  std::uint64_t Held() const;
  std::uint64_t HighWater() const;

 private:
  const std::uint64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t held_ = 0;        // guarded by mu_
  std::uint64_t high_water_ = 0;  // guarded by mu_
};

}  // namespace lumora::composer::dyconc
