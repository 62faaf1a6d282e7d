/*
 * Turns byte counts from connections and disk work into a ring of rate points. CountingConn and
 * the Add methods only raise atomic counters; Collect swaps these to zero, divides by the time
 * since the previous point, adds system, strategy and request figures, stores the point and posts
 * a notice. Start clears the state and launches the task that calls Collect until the destructor
 * cancels it. Collect holds collect_mu_ from start to end and takes the other locks one at a time
 * inside it, so no code may wait for collect_mu_ while holding one of those.
 */
#include "composer/metrics/metrics.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"
#include "core/timefmt/timefmt.h"

namespace lumora::composer::metrics {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.metrics"); }

constexpr std::size_t kSmoothWindow = 8;
// The gap must be strictly greater: readings exactly 90 ms apart give no rate.
constexpr auto kMinStatsGap = std::chrono::milliseconds(90);

// A connection whose bytes go to a collector's counters.
class CountingConn final : public connx::Conn {
 public:
  // Owns the inner connection and borrows the collector. Counts are taken from the inner call's
  // result, so a short write counts its real length and a failed call nothing.
  CountingConn(connx::ConnPtr inner, Collector* c) : inner_(std::move(inner)), c_(c) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    Result<std::size_t> r = inner_->Read(buf, n);
    if (r.has_value() && *r > 0) c_->AddNetworkReceived(*r);
    return r;
  }
  Result<std::size_t> Write(const void* data, std::size_t n) override {
    Result<std::size_t> r = inner_->Write(data, n);
    if (r.has_value() && *r > 0) c_->AddNetworkSent(*r);
    return r;
  }
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(connx::Deadline w) override { return inner_->SetDeadline(w); }
  Error SetReadDeadline(connx::Deadline w) override { return inner_->SetReadDeadline(w); }
  Error SetWriteDeadline(connx::Deadline w) override { return inner_->SetWriteDeadline(w); }
  // Bytes moved directly on this descriptor bypass Read and Write and are not counted here.
  int Fd() const override { return inner_->Fd(); }

 private:
  connx::ConnPtr inner_;
  Collector* c_;
};

// Rounds down; 2000 bytes in 0.5 s give 4000.
std::uint64_t PerSecond(std::uint64_t bytes, double seconds) {
  if (seconds <= 0) return 0;  // no time passed: no rate (rather than a division by zero)
  return static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds);
}

double Seconds(core::clock::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string RFC3339Nano(core::clock::WallTime t) { return core::timefmt::RFC3339Nano(t); }

std::string ToJSON(const DataPoint& p) {
  // The ordered type writes keys in the order they are set here.
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["timestamp"] = RFC3339Nano(p.timestamp);
  j["networkReceiveSpeedBPS"] = p.network_receive_speed_bps;
  j["networkSendSpeedBPS"] = p.network_send_speed_bps;
  j["diskWriteSpeedBPS"] = p.disk_write_speed_bps;
  j["smoothDiskWriteSpeedBPS"] = p.smooth_disk_write_speed_bps;
  j["diskReadSpeedBPS"] = p.disk_read_speed_bps;
  j["systemReceiveBPS"] = p.system_receive_bps;
  j["systemSendBPS"] = p.system_send_bps;
  j["currConcurrent"] = p.curr_concurrent;
  j["maxConcurrent"] = p.max_concurrent;
  j["strategyMode"] = p.strategy_mode;
  j["avgDownloadFileSize"] = p.avg_download_file_size;
  j["downloadRequestCount"] = p.download_request_count;
  j["currentRateLimitBPS"] = p.current_rate_limit_bps;
  j["interfaceType"] = p.interface_type;
  // Compact output; invalid UTF-8 in a string is replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All slots exist from the start, so ring indexes are valid before the first point, and a Collect
// without Start measures from construction.
Collector::Collector(core::clock::Clock& clock, StatsFunc stats)
    : clock_(clock), stats_(std::move(stats)), data_(kRingSize), last_reset_(clock.Now()) {}

Collector::~Collector() {
  std::shared_ptr<tasks::State> task;
  {
    std::lock_guard lock(start_mu_);
    if (cancel_) cancel_();
    task = task_;
  }
  // The task uses this object, so the members must stay until it has closed its state. The wait is
  // outside start_mu_; a collector that was never started has no task to wait for.
  if (task != nullptr) task->Done().Wait();
}

void Collector::CountDownloadResponse(std::string_view method, std::string_view range, int status,
                                      std::string_view content_length) {
  if (method != "GET" || (status != 200 && status != 206) || range == "bytes=0-0") return;
  std::int64_t size = 0;
  const auto [p, ec] =
      std::from_chars(content_length.data(), content_length.data() + content_length.size(), size);
  // The whole text must be a number: "10x" stops early, an empty text fails, and "0" or "-5" parse
  // but are no size. Such a request still counts, only without a size.
  const bool sized = ec == std::errc() && p == content_length.data() + content_length.size() &&
                     !content_length.empty() && size > 0;
  std::lock_guard lock(sizes_mu_);
  ++requests_;
  if (sized) sizes_.push_back(static_cast<std::uint64_t>(size));
}

connx::ConnPtr Collector::WrapConn(connx::ConnPtr conn) {
  // A wrapper around null would pass for a connection and fail at its first use.
  if (conn == nullptr) return nullptr;
  return std::make_unique<CountingConn>(std::move(conn), this);
}

std::vector<DataPoint> Collector::DataPoints() const {
  std::shared_lock lock(mu_);
  std::vector<DataPoint> out;
  out.reserve(count_);
  // start_ is the oldest slot: after 1201 points it is 1, so the walk runs from slot 1 to 1199 and
  // ends at slot 0.
  for (std::size_t i = 0; i < count_; ++i) out.push_back(data_[(start_ + i) % kRingSize]);
  return out;
}

std::optional<DataPoint> Collector::LatestDataPoint() const {
  std::shared_lock lock(mu_);
  if (count_ == 0) return std::nullopt;
  // end_ is the next slot to write. Adding kRingSize first keeps the unsigned value from wrapping:
  // end_ 0 gives slot 1199.
  return data_[(end_ + kRingSize - 1) % kRingSize];
}

// A Collect that has already copied the old function may still call it after this returns, so what
// it refers to must live on until then.
void Collector::SetStrategyCallbacks(StatusFunc status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

// Each lock is released before the next is taken; holding mu_ while waiting for collect_mu_ could
// deadlock with Collect, which takes them the other way round. next_id_ and stats_failing_ are
// kept.
void Collector::Reset() {
  {
    std::unique_lock lock(mu_);
    for (DataPoint& p : data_) p = DataPoint{};
    start_ = end_ = count_ = 0;
  }
  received_.store(0);
  sent_.store(0);
  disk_written_.store(0);
  disk_read_.store(0);
  {
    std::lock_guard lock(collect_mu_);
    last_reset_ = clock_.Now();
    last_smooth_disk_write_ = 0;
    // Without an earlier reading the next point has no system rates.
    last_stats_.reset();
  }
  std::lock_guard lock(sizes_mu_);
  sizes_.clear();
  requests_ = 0;
}

void Collector::Start() {
  std::lock_guard lock(start_mu_);
  // running_ is never cleared, so a second call neither resets the ring nor adds a task.
  if (running_) return;
  Reset();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel_ = cancel;
  task_ = std::make_shared<tasks::State>();
  // The task holds its own reference to the state and closes it last, after the final Collect;
  // from then on the destructor may finish.
  tasks::Go("metrics", [this, ctx = ctx, task = task_] {
    tasks::Every(ctx, kInterval, [this] { Collect(); });
    task->Close();
  });
  running_ = true;
}

void Collector::Collect() {
  std::lock_guard collecting(collect_mu_);
  const core::clock::TimePoint now = clock_.Now();
  const double elapsed = Seconds(now - last_reset_);

  // Exchange loses no addition: bytes that arrive after it belong to the next point.
  const std::uint64_t received = received_.exchange(0);
  const std::uint64_t sent = sent_.exchange(0);
  const std::uint64_t written = disk_written_.exchange(0);
  const std::uint64_t read = disk_read_.exchange(0);

  DataPoint point;
  Result<netstat::NetworkStats> stats = stats_ ? stats_() : Fail(errors::New("no counter source"));
  if (stats.has_value()) {
    if (stats_failing_) Log().Infof("metrics can read the system network counters again");
    stats_failing_ = false;
    point.interface_type = stats->interface_type;
    if (last_stats_ && stats->timestamp - last_stats_->timestamp > kMinStatsGap) {
      const double secs = Seconds(stats->timestamp - last_stats_->timestamp);
      // A counter that went back would wrap in the unsigned subtraction; that direction keeps rate
      // 0, the other is still computed.
      if (stats->bytes_received >= last_stats_->bytes_received) {
        point.system_receive_bps =
            PerSecond(stats->bytes_received - last_stats_->bytes_received, secs);
      }
      if (stats->bytes_sent >= last_stats_->bytes_sent) {
        point.system_send_bps = PerSecond(stats->bytes_sent - last_stats_->bytes_sent, secs);
      }
    }
    // Kept even when it was too close for a rate. A failed reading leaves the older one, so the
    // next rate spans the whole gap.
    last_stats_ = std::move(*stats);
  } else if (!stats_failing_) {
    stats_failing_ = true;
    Log().Warnf(
        "metrics cannot read the system network counters, system rates are 0 until they can: {}",
        stats.error().message());
  }

  StatusFunc status_fn;
  {
    std::lock_guard lock(status_mu_);
    // Copied so that the call runs without status_mu_. collect_mu_ is still held, so the function
    // must not call Collect or Reset.
    status_fn = status_;
  }
  if (status_fn) {
    const strategy_status::StrategyStatus s = status_fn();
    point.max_concurrent = s.max_concurrent;
    point.curr_concurrent = s.curr_concurrent;
    point.strategy_mode = s.mode;
    point.current_rate_limit_bps =
        s.rate_limit_bps <= kMaxRecordedRateLimitBPS ? s.rate_limit_bps : 0;
  }
  {
    std::lock_guard lock(sizes_mu_);
    point.download_request_count = requests_;
    if (!sizes_.empty()) {
      std::uint64_t sum = 0;
      for (std::uint64_t v : sizes_) sum += v;
      // The mean covers sized responses only, while the request count includes the others.
      point.avg_download_file_size = sum / sizes_.size();
    }
    sizes_.clear();
    requests_ = 0;
  }

  point.id = next_id_.fetch_add(1) + 1;
  point.timestamp = clock_.WallNow();
  point.network_receive_speed_bps = PerSecond(received, elapsed);
  point.network_send_speed_bps = PerSecond(sent, elapsed);
  point.disk_write_speed_bps = PerSecond(written, elapsed);
  point.disk_read_speed_bps = PerSecond(read, elapsed);

  {
    std::unique_lock lock(mu_);
    // Remembered because end_ moves on before the smoothed value is written.
    const std::size_t slot = end_;
    data_[slot] = std::move(point);
    end_ = (end_ + 1) % kRingSize;
    if (count_ == kRingSize) {
      // When full, the slot just written was the oldest, so the start moves along.
      start_ = (start_ + 1) % kRingSize;
    } else {
      ++count_;
    }
    // The smoothed write speed over the raw speeds of the newest points.
    const std::size_t n = std::min(count_, kSmoothWindow);
    // Seeded with the oldest point of the window, then folded towards the newest: raw 4000 then
    // 1000 gives 0.7 x 4000 + 0.3 x 1000 = 3100. n is at least 1, as a point was just stored.
    double s = static_cast<double>(data_[(end_ + kRingSize - n) % kRingSize].disk_write_speed_bps);
    for (std::size_t i = n - 1; i > 0; --i) {
      s = 0.7 * s +
          0.3 * static_cast<double>(data_[(end_ + kRingSize - i) % kRingSize].disk_write_speed_bps);
    }
    last_smooth_disk_write_ = s;
    data_[slot].smooth_disk_write_speed_bps = static_cast<std::uint64_t>(s);
  }
  // The instant read at the top, when the counters were about to be taken, so time spent
  // collecting falls into the next interval.
  last_reset_ = now;
  (void)collected_.TrySend(Notice{});
}

Collector& Global() {
  // Initialised once even when threads race, and never deleted, so the pointer in the connection
  // handler stays valid.
  static Collector* const global = [] {
    auto* c = new Collector();  // lives for the process
    connx::SetConnHandler([c](connx::ConnPtr conn) { return c->WrapConn(std::move(conn)); });
    return c;
  }();
  return *global;
}

void Start() { Global().Start(); }

}  // namespace lumora::composer::metrics
