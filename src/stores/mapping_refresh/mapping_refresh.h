// What the Steam and the Epic game managers share for their store-id
// mappings.
//
// `Signal`: a one-shot signal; once raised it stays raised.
//
// `Schedule`: the refresh monitor's timing. `Run` calls the refresh first
// `first_delay` after it starts, then each time the interval after the end
// of the previous refresh has passed: 1 s while the clock lies before the end
// of the fast window, else 10 s. `Wake` posts a wake-up (at most one is held;
// posting never blocks): the loop stops its wait and refreshes at once; one
// posted during a refresh is served right after it. `Notify` moves the end of
// the fast window to 20 s from now (never earlier) and wakes. Every wait is on
// the schedule's clock and ends when the loop's context ends.
//
// `Lookups`: the server look-ups of store ids by key. A key's look-up is
// owned by one refresh; another refresh that wants it meanwhile waits for
// that one. A key whose look-up did not bind it cools down for 300 s.
// `ForEachBatch` cuts a list into the server's batches of 100. `Resolve`
// runs one refresh's look-ups through a store's `Resolver`.
//
// `UnicodeLower`: the text lower-cased by Unicode's rules (root locale);
// text that is not UTF-8 is lower-cased in ASCII only.
//
// Threads: any; every member locks on its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::stores::mapping_refresh {

using core::clock::Duration;
using core::clock::TimePoint;
using namespace std::chrono_literals;

inline constexpr Duration kNormalPeriod = 10s;
inline constexpr Duration kFastPeriod = 1s;
inline constexpr Duration kFastWindow = 20s;
inline constexpr Duration kRefreshLimit = 10s;
inline constexpr Duration kFailureCoolDown = 300s;
inline constexpr std::size_t kBatchSize = 100;

class Signal {
 public:
  void Raise();
  bool Raised() const;
  // True once raised; false when `ctx` ended first.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

class Schedule {
 public:
  explicit Schedule(core::clock::Clock& clock) : clock_(clock) {}

  void Notify();
  void Wake();
  // 1 s before the end of the fast window, else 10 s.
  Duration NextInterval() const;
  // Until `ctx` ends.
  void Run(const Context& ctx, Duration first_delay, const std::function<void()>& refresh);

  // Where the loop waits now (none while it refreshes or does not run).
  std::optional<TimePoint> WaitingUntil() const;
  // How many refreshes the loop has finished.
  std::uint64_t Refreshes() const;
  // Waits (in real time, at most `timeout`) until the loop has finished at
  // least `refreshes` refreshes and waits again; false on the timeout. Tests.
  bool WaitIdle(std::uint64_t refreshes, std::chrono::milliseconds timeout) const;
  core::clock::Clock& clock() const { return clock_; }

 private:
  core::clock::Clock& clock_;
  std::atomic<std::int64_t> fast_until_{0};  // clock time in ns since its epoch
  mutable std::mutex mu_;
  mutable std::condition_variable idle_cv_;
  bool wake_pending_ = false;               // guarded by mu_
  core::context::CancelFunc cancel_wait_;   // guarded by mu_
  std::optional<TimePoint> waiting_until_;  // guarded by mu_
  std::uint64_t refreshes_ = 0;             // guarded by mu_
};

// `fn(batch)` for each run of at most kBatchSize items, in order.
template <typename T, typename Fn>
void ForEachBatch(const std::vector<T>& items, Fn&& fn) {
  for (std::size_t at = 0; at < items.size(); at += kBatchSize) {
    const std::size_t end = std::min(items.size(), at + kBatchSize);
    fn(std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(at),
                      items.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

// How one store resolves its keys: the server look-up of a batch of keys, the
// tidying of an answer (false drops it), the key and the app id an answer
// binds, and the persisting of the kept answers, which gives the keys the
// records now bind.
template <typename Key, typename Mapping>
struct Resolver {
  std::function<Result<std::vector<Mapping>>(const Context&, const std::vector<Key>&)> lookup;
  std::function<bool(Mapping&)> clean;
  std::function<Key(const Mapping&)> key_of;
  std::function<std::uint64_t(const Mapping&)> app_id;
  std::function<Result<std::set<Key>>(const std::vector<Mapping>&)> persist;
};

template <typename Key>
class Lookups {
  struct Flight {
    Signal done;
    Error err;  // written before done is raised
  };

 public:
  // The look-ups one refresh owns and those it waits for.
  class Round {
   public:
    // In the order `Begin` was given them.
    const std::vector<Key>& owned() const { return owned_keys_; }

   private:
    friend class Lookups;
    std::vector<std::shared_ptr<Flight>> waits_;
    std::vector<std::pair<Key, std::shared_ptr<Flight>>> owned_;
    std::vector<Key> owned_keys_;
  };

  explicit Lookups(core::clock::Clock& clock) : clock_(clock) {}

  // For each key not `bound(key)`: waits for its look-up in flight, else,
  // unless it cools down, owns a new one.
  template <typename Keys, typename Bound>
  Round Begin(const Keys& keys, Bound&& bound) {
    const TimePoint now = clock_.Now();
    Round round;
    std::lock_guard lock(flights_mu_);
    for (const Key& key : keys) {
      if (bound(key)) continue;
      if (auto it = flights_.find(key); it != flights_.end()) {
        round.waits_.push_back(it->second);
        continue;
      }
      if (CoolingDown(key, now)) continue;
      auto f = std::make_shared<Flight>();
      flights_[key] = f;
      round.owned_.emplace_back(key, f);
      round.owned_keys_.push_back(key);
      round.waits_.push_back(f);
    }
    return round;
  }

  // Ends the round's own look-ups with `err`: a key for which `bound(key)`
  // holds leaves its cool-down, any other starts one.
  template <typename Bound>
  void Finish(const Round& round, const Error& err, Bound&& bound) {
    for (const auto& [key, f] : round.owned_) {
      std::lock_guard lock(failures_mu_);
      if (bound(key)) {
        failures_.erase(key);
      } else {
        failures_[key] = clock_.Now() + kFailureCoolDown;
      }
    }
    std::lock_guard lock(flights_mu_);
    for (const auto& [key, f] : round.owned_) {
      f->err = err;
      f->done.Raise();
      if (auto it = flights_.find(key); it != flights_.end() && it->second == f) flights_.erase(it);
    }
  }

  // The first error of the round's look-ups; `ctx`'s when it ends first.
  Error Wait(const Context& ctx, const Round& round) const {
    Error result;
    for (const auto& f : round.waits_) {
      if (!f->done.Wait(ctx)) return ctx.Err();
      if (!result && f->err) result = f->err;
    }
    return result;
  }

  // One refresh's look-ups of `keys` that `bound` does not hold: the keys it
  // owns asked in ascending order and batches of kBatchSize, the cleaned
  // answers for its own keys persisted in the order of app id, then key; a
  // key ends bound only when its batch answered, an answer named it and the
  // records now bind it. The first look-up error, else the persist error,
  // ends the round; the result is `Wait`'s.
  template <typename Mapping, typename Bound>
  Error Resolve(const Context& ctx, const std::vector<Key>& keys, Bound&& bound,
                const Resolver<Key, Mapping>& resolver) {
    const Round round = Begin(keys, std::forward<Bound>(bound));
    if (!round.owned().empty()) {
      std::vector<Key> asked = round.owned();
      std::sort(asked.begin(), asked.end());

      std::vector<Mapping> mappings;
      std::set<Key> failed;
      Error first;
      ForEachBatch(asked, [&](const std::vector<Key>& batch) {
        Result<std::vector<Mapping>> got = resolver.lookup(ctx, batch);
        if (!got) {
          failed.insert(batch.begin(), batch.end());
          if (!first) first = got.error();
          return;
        }
        for (Mapping& m : *got) {
          if (resolver.clean(m)) mappings.push_back(std::move(m));
        }
      });
      std::stable_sort(mappings.begin(), mappings.end(), [&](const Mapping& a, const Mapping& b) {
        const std::uint64_t x = resolver.app_id(a), y = resolver.app_id(b);
        if (x != y) return x < y;
        return resolver.key_of(a) < resolver.key_of(b);
      });
      const std::set<Key> own(asked.begin(), asked.end());
      std::vector<Mapping> kept;
      std::set<Key> answered;
      for (const Mapping& m : mappings) {
        Key key = resolver.key_of(m);
        if (!own.count(key)) continue;
        kept.push_back(m);
        answered.insert(std::move(key));
      }
      std::set<Key> now_bound;
      Error persist_err;
      if (Result<std::set<Key>> p = resolver.persist(kept); p) {
        now_bound = std::move(*p);
      } else {
        persist_err = p.error();
      }
      Finish(round, first ? first : persist_err, [&](const Key& key) {
        return !failed.count(key) && answered.count(key) && now_bound.count(key);
      });
    }
    return Wait(ctx, round);
  }

 private:
  bool CoolingDown(const Key& key, TimePoint now) {
    std::lock_guard lock(failures_mu_);
    auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    if (it->second > now) return true;
    failures_.erase(it);
    return false;
  }

  core::clock::Clock& clock_;
  std::mutex flights_mu_;
  std::map<Key, std::shared_ptr<Flight>> flights_;  // guarded by flights_mu_
  std::mutex failures_mu_;
  std::map<Key, TimePoint> failures_;  // guarded by failures_mu_
};

std::string UnicodeLower(std::string_view text);

}  // namespace lumora::stores::mapping_refresh
