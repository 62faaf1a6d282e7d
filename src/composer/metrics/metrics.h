// The install engine's download metrics: twice a second one `DataPoint` of
// what the engine moved over the network and onto the disk, what the whole
// machine received and sent, and which download strategy was in force, kept
// in a ring of the last 1200 points (ten minutes).
//
// Sources, all counted with one atomic addition, allocation-free:
//   - engine connections: `WrapConn` wraps a connection so that every byte
//     read or written is counted (the process-wide collector installs it as
//     the connection handler of connx, so every DialRandomIPv4 connection is
//     counted); a transport that reads sockets itself reports with
//     `AddNetworkReceived` / `AddNetworkSent`;
//   - download requests: `CountDownloadResponse` with the request's method and
//     "Range" header and the response's status and "Content-Length" counts a
//     successful GET answered 200 or 206 that is not a size probe
//     ("bytes=0-0"), with its size when the length is a positive integer;
//   - disk: `AddDiskWritten` (finished chunks, applied patches, unpacked
//     bytes) and `AddDiskRead` (cache reads, scans of existing files);
//   - the machine: netstat's interface counters (rates from two readings more
//     than 90 ms apart; 0 when unreadable or when a counter went back).
//
// Collecting one point (every 500 ms once started): the four byte counters
// are taken and reset atomically and divided by the seconds since the
// previous point (rates 0 when no time has passed); the strategy's status
// function, when registered, gives the concurrency, mode and limit (a limit
// above 1250000000 B/s is recorded as 0); the download requests counted since
// the previous point give their number and integer mean size. The smoothed
// disk-write speed is an exponential average (0.7 old, 0.3 new) over the raw
// values of the newest 8 points, recomputed at every point. Then a notice is
// posted on `DataCollected` without waiting (dropped when one is pending), on
// which the download strategy re-evaluates.
//
// When the system counters cannot be read, the point's system rates are 0 and
// its interface type empty, and one WARN on the engine log says so (again
// after they could be read in between).
//
// `Collector` is the machinery, with its clock and counter source given
// (tests collect by hand with a manual clock); `Global()` is the process-wide
// collector on the real clock and netstat, which the free functions use.
// `Start` runs once: it clears the ring and counters (ids go on from where they
// were) and starts the collector task (core/tasks), which runs for the life of
// the collector. The first point covers the time from Start to the first tick
// and has system rates 0.
//
// Thread-safe: the counters from any task; the ring behind a read-write lock
// (readers get copies); the status function is called without any metrics
// lock. A collector that started its task stops and waits for it when
// destroyed; connections wrapped by a collector must not outlive it (the
// process-wide one lives for the process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "composer/connx/connx.h"
#include "composer/ctxx/ctxx.h"
#include "composer/netstat/netstat.h"
#include "composer/strategy_status/strategy_status.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"

namespace lumora::composer::metrics {

inline constexpr std::size_t kRingSize = 1200;
inline constexpr std::chrono::milliseconds kInterval{500};
// Limits above this are "no limit" in a data point.
inline constexpr std::uint64_t kMaxRecordedRateLimitBPS = 1250000000;

struct DataPoint {
  std::uint64_t id = 0;  // 1 for the first point of the process
  core::clock::WallTime timestamp;
  std::uint64_t network_receive_speed_bps = 0;
  std::uint64_t network_send_speed_bps = 0;
  std::uint64_t disk_write_speed_bps = 0;
  std::uint64_t smooth_disk_write_speed_bps = 0;
  std::uint64_t disk_read_speed_bps = 0;
  std::uint64_t system_receive_bps = 0;  // 0 when unknown
  std::uint64_t system_send_bps = 0;
  std::int32_t curr_concurrent = 0;
  std::int32_t max_concurrent = 0;
  std::string strategy_mode;
  std::uint64_t avg_download_file_size = 0;
  std::uint64_t download_request_count = 0;
  std::uint64_t current_rate_limit_bps = 0;  // 0 = none
  std::string interface_type;                // empty when the counters could not be read
};

// One JSON object with the keys "id", "timestamp" (RFC 3339 with fractional
// seconds and offset), "networkReceiveSpeedBPS", "networkSendSpeedBPS",
// "diskWriteSpeedBPS", "smoothDiskWriteSpeedBPS", "diskReadSpeedBPS",
// "systemReceiveBPS", "systemSendBPS", "currConcurrent", "maxConcurrent",
// "strategyMode", "avgDownloadFileSize", "downloadRequestCount",
// "currentRateLimitBPS", "interfaceType".
std::string ToJSON(const DataPoint& point);
// Local time as "2026-01-05T09:07:03.042117Z" / "...+08:00" (fraction without
// trailing zeros, none when whole).
std::string RFC3339Nano(core::clock::WallTime t);

struct Notice {};
using StatusFunc = std::function<strategy_status::StrategyStatus()>;
using StatsFunc = std::function<Result<netstat::NetworkStats>()>;

class Collector {
 public:
  explicit Collector(core::clock::Clock& clock = core::clock::Real(),
                     StatsFunc stats = netstat::CurrentStats);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void AddNetworkReceived(std::uint64_t n) { received_.fetch_add(n, std::memory_order_relaxed); }
  void AddNetworkSent(std::uint64_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  void AddDiskWritten(std::uint64_t n) { disk_written_.fetch_add(n, std::memory_order_relaxed); }
  void AddDiskRead(std::uint64_t n) { disk_read_.fetch_add(n, std::memory_order_relaxed); }
  void CountDownloadResponse(std::string_view method, std::string_view range, int status,
                             std::string_view content_length);
  // Null for null.
  connx::ConnPtr WrapConn(connx::ConnPtr conn);

  std::vector<DataPoint> DataPoints() const;  // oldest first
  std::optional<DataPoint> LatestDataPoint() const;
  ctxx::Chan<Notice>& DataCollected() { return collected_; }
  void SetStrategyCallbacks(StatusFunc status);

  void Start();
  // What Start does before the task: empty ring and counters.
  void Reset();
  // One point, now.
  void Collect();

 private:
  core::clock::Clock& clock_;
  const StatsFunc stats_;

  std::atomic<std::uint64_t> received_{0}, sent_{0}, disk_written_{0}, disk_read_{0};
  std::atomic<std::uint64_t> next_id_{0};

  mutable std::shared_mutex mu_;
  std::vector<DataPoint> data_;                  // kRingSize slots, guarded by mu_
  std::size_t start_ = 0, end_ = 0, count_ = 0;  // guarded by mu_

  std::mutex collect_mu_;  // the collector's own state
  core::clock::TimePoint last_reset_;
  double last_smooth_disk_write_ = 0;
  std::optional<netstat::NetworkStats> last_stats_;
  bool stats_failing_ = false;

  std::mutex sizes_mu_;
  std::vector<std::uint64_t> sizes_;  // guarded by sizes_mu_
  std::uint64_t requests_ = 0;        // guarded by sizes_mu_

  std::mutex status_mu_;
  StatusFunc status_;  // guarded by status_mu_

  ctxx::Chan<Notice> collected_{1};

  std::mutex start_mu_;
  bool running_ = false;                      // guarded by start_mu_
  context::CancelFunc cancel_;                // ends the collector task
  std::shared_ptr<core::tasks::State> task_;  // closed when the task has returned
};

// The process-wide collector (real clock, netstat); made on first use, when it
// also becomes the connection handler of connx.
Collector& Global();

void Start();
inline void AddDiskWritten(std::uint64_t n) { Global().AddDiskWritten(n); }
inline void AddDiskRead(std::uint64_t n) { Global().AddDiskRead(n); }
inline void AddNetworkReceived(std::uint64_t n) { Global().AddNetworkReceived(n); }
inline void AddNetworkSent(std::uint64_t n) { Global().AddNetworkSent(n); }
inline void CountDownloadResponse(std::string_view method, std::string_view range, int status,
                                  std::string_view content_length) {
  Global().CountDownloadResponse(method, range, status, content_length);
}
inline connx::ConnPtr WrapConn(connx::ConnPtr conn) { return Global().WrapConn(std::move(conn)); }
inline std::vector<DataPoint> DataPoints() { return Global().DataPoints(); }
inline std::optional<DataPoint> LatestDataPoint() { return Global().LatestDataPoint(); }
inline ctxx::Chan<Notice>& DataCollected() { return Global().DataCollected(); }
inline void SetStrategyCallbacks(StatusFunc status) {
  Global().SetStrategyCallbacks(std::move(status));
}

}  // namespace lumora::composer::metrics
