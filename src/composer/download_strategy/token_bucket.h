// A token-bucket rate limiter: one bucket of `burst` tokens that refills at
// `rate` tokens per second; a wait for n tokens returns once they are taken.
// The install engine meters received bytes with it (one token per byte).
//
//   TokenBucket bucket(TokenBucket::kUnlimited, 524288);
//   bucket.SetLimit(10485760); bucket.SetBurst(1048576);
//   if (Error err = bucket.WaitN(ctx, n)) return err;   // n <= Burst()
//
// Waits are served in the order they were asked for: each takes its tokens at
// once, running the bucket into debt when it must, and sleeps until the
// refill has paid its share. So the rate holds exactly over any span, whatever
// the number of waiters, with at most one burst ahead of it. A new bucket is
// full.
//
// Rate and burst change while in use: sleeping waiters recompute their wake
// time at once (a raise lets them go sooner; `kUnlimited` releases them all
// and makes every later wait return at once). Going from unlimited back to a
// rate starts with a full bucket. Lowering the burst trims the stored tokens.
//
// `WaitN` fails with the context's error (Err) once the context has ended, and
// gives back the tokens it had claimed, so that the waiters behind it move up;
// it fails with "rate: Wait(n=<n>) exceeds limiter's burst <b>" when a limited
// bucket could never hold n tokens. n <= 0 returns at once.
//
// Time comes from a core::clock::Clock (a manual clock drives it in tests).
// Thread-safe: any number of waiters and changers.
#pragma once

#include <cstdint>
#include <limits>
#include <list>
#include <mutex>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::download_strategy {

class TokenBucket {
 public:
  static constexpr double kUnlimited = std::numeric_limits<double>::infinity();

  TokenBucket(double rate, std::int64_t burst, core::clock::Clock& clock = core::clock::Real());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Tokens per second; kUnlimited (any +inf) for no limit. Zero or less lets
  // nothing through until raised.
  void SetLimit(double rate);
  void SetBurst(std::int64_t burst);
  double Limit() const;
  std::int64_t Burst() const;
  // Tokens available now (negative while waiters are in debt).
  double Tokens() const;

  Error WaitN(const Context& ctx, std::int64_t n);
  // Takes n tokens only when that needs no wait: the bucket is unlimited, or
  // it holds them and nobody waits ahead. False takes nothing. n <= 0 is true.
  bool TryTake(std::int64_t n);

 private:
  struct Waiter {
    double mark;  // the supply total at which this waiter may go
  };

  void AdvanceLocked(core::clock::TimePoint now);
  bool UnlimitedLocked() const { return rate_ == kUnlimited; }
  // Ends the sleeps of the current waiters so they look again.
  void ChangedLocked();

  core::clock::Clock& clock_;
  mutable std::mutex mu_;
  double rate_;         // guarded by mu_
  std::int64_t burst_;  // guarded by mu_
  // Tokens supplied and claimed so far: available = supplied_ - claimed_,
  // never more than burst_. Waiter marks are points on the supplied_ scale.
  double supplied_;              // guarded by mu_
  double claimed_ = 0;           // guarded by mu_
  core::clock::TimePoint last_;  // guarded by mu_; time of supplied_
  std::list<Waiter> waiters_;    // guarded by mu_; in the order of asking
  // Ended (and replaced) at every change of rate or burst.
  std::pair<Context, context::CancelFunc> changed_;  // guarded by mu_
};

}  // namespace lumora::composer::download_strategy
