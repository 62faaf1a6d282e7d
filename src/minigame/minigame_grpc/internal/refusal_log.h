// The log of one kind of refused call, module-private. A caller that keeps
// being refused (a flood from another program of this user) must not fill
// the log: the first refusal is written at once, later ones at most once per
// interval, each record with the number of refusals it stands for ("count",
// this one and those left unwritten since the last record) and the latest
// refusal's fields. Records are INFO, so none captures a stack. Safe from any
// thread; it never blocks (a refusal that loses the race to write is counted
// in the next record). Each server keeps its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/clock/clock.h"
#include "core/logging/logging.h"

namespace lumora::minigame::minigame_grpc::internal {

inline constexpr std::chrono::seconds kRefusalLogInterval{10};

class RefusalLog {
 public:
  // `message` must outlive the log (a literal); its records name the place
  // where the log is made as their caller.
  RefusalLog(const logging::Logger& log, logging::Message message) : log_(log), message_(message) {}

  // One refusal, on `clock`'s time.
  template <typename... KV>
  void Note(const core::clock::Clock& clock, KV&&... kv) {
    unwritten_.fetch_add(1);
    const std::int64_t now = clock.Now().time_since_epoch().count();
    std::int64_t last = last_.load();
    const std::int64_t interval =
        std::chrono::duration_cast<core::clock::TimePoint::duration>(kRefusalLogInterval).count();
    if (last != kNever && now >= last && now - last < interval) return;
    if (!last_.compare_exchange_strong(last, now)) return;
    const std::uint64_t count = unwritten_.exchange(0);
    if (count == 0) return;
    log_.Infow(message_, "count", count, std::forward<KV>(kv)...);
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  const logging::Logger log_;
  const logging::Message message_;
  std::atomic<std::uint64_t> unwritten_{0};
  std::atomic<std::int64_t> last_{kNever};
};

}  // namespace lumora::minigame::minigame_grpc::internal
