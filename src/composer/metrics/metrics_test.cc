/*
 * Drives Collector mostly by hand: a test adds bytes, advances a manual clock, calls Collect and
 * compares the newest point with exact figures. Script stands in for the system counters; a null
 * StatsFunc makes each reading fail, which leaves the system rates 0 and the others untouched. Two
 * tests run in real time, one sending bytes over a loopback socket through the process-wide
 * collector, the other letting a started collector sample by itself. The last one checks the JSON
 * keys and the time format under several time zones.
 */
#include "composer/metrics/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/log_capture/log_capture.h"

namespace lumora::composer::metrics {
namespace {

using namespace std::chrono_literals;

// Scripted system counter readings; an empty optional is a failed reading.
struct Script {
  std::deque<std::optional<netstat::NetworkStats>> readings;
  // The returned function refers to this Script, so the Script must outlive the collector. Each
  // Collect uses up one reading, and running out counts as a failure too.
  StatsFunc Func() {
    return [this]() -> Result<netstat::NetworkStats> {
      if (readings.empty()) return Fail(errors::New("no more readings"));
      auto r = readings.front();
      readings.pop_front();
      if (!r) return Fail(errors::New("read /proc/net/dev: permission denied"));
      return *r;
    };
  }
};

TEST(MetricsTest, TheRingKeepsTheNewest1200Points) {
  core::clock::ManualClock c;
  Collector m(c, nullptr);
  EXPECT_FALSE(m.LatestDataPoint().has_value());
  // One point more than the ring holds, so id 1 is overwritten and ids 2 to 1201 remain.
  for (int i = 0; i < 1201; ++i) {
    c.Advance(kInterval);
    m.Collect();
  }
  const std::vector<DataPoint> points = m.DataPoints();
  ASSERT_EQ(points.size(), 1200u);
  EXPECT_EQ(points.front().id, 2u);
  EXPECT_EQ(points.back().id, 1201u);
  EXPECT_EQ(m.LatestDataPoint()->id, 1201u);
  // Ids must stay consecutive across the wrap, where slot 0 holds the newest point.
  for (std::size_t i = 1; i < points.size(); ++i) ASSERT_EQ(points[i].id, points[i - 1].id + 1);

  m.Reset();  // what Start does: empty, but ids go on
  EXPECT_TRUE(m.DataPoints().empty());
  c.Advance(kInterval);
  m.Collect();
  // Reset leaves the id counter alone, so the number after 1201 follows.
  EXPECT_EQ(m.LatestDataPoint()->id, 1202u);
}

TEST(MetricsTest, DiskRatesAndTheSmoothedWriteSpeed) {
  core::clock::ManualClock c;
  Collector m(c, nullptr);
  m.AddDiskWritten(1000);
  m.AddDiskWritten(1000);
  m.AddDiskRead(250);
  c.Advance(500ms);
  m.Collect();
  DataPoint p = *m.LatestDataPoint();
  // 1000 + 1000 bytes in half a second are 4000 per second, and 250 read bytes are 500.
  EXPECT_EQ(p.disk_write_speed_bps, 4000u);
  EXPECT_EQ(p.disk_read_speed_bps, 500u);
  EXPECT_EQ(p.smooth_disk_write_speed_bps, 4000u);  // one point: itself

  // Speeds 8000, then seven of 0, then 1000 (per second): the oldest of the
  // nine is outside the window of 8, so the smoothed speed is 0.3 * 1000.
  Collector w(c, nullptr);
  // Bytes per 500 ms step, so each speed is twice the number here.
  const std::uint64_t per_half_second[] = {4000, 0, 0, 0, 0, 0, 0, 0, 500};
  for (std::uint64_t bytes : per_half_second) {
    w.AddDiskWritten(bytes);
    c.Advance(500ms);
    w.Collect();
  }
  EXPECT_EQ(w.DataPoints().front().disk_write_speed_bps, 8000u);
  EXPECT_EQ(w.LatestDataPoint()->disk_write_speed_bps, 1000u);
  // The window is seeded with a 0 and stays 0 up to the last step, which adds 0.3 x 1000. Had the
  // 8000 been included, it would still add 8000 x 0.7^8, about 461.
  EXPECT_EQ(w.LatestDataPoint()->smooth_disk_write_speed_bps, 300u);

  // No time since the previous point: no rate rather than a division by zero.
  w.AddDiskWritten(1000);
  // The clock has not moved since the last Collect, so the elapsed time is 0.
  w.Collect();
  EXPECT_EQ(w.LatestDataPoint()->disk_write_speed_bps, 0u);
}

TEST(MetricsTest, SystemRatesFromTwoReadingsFarEnoughApart) {
  log_capture::ScopedCapture log{"composer"};
  core::clock::ManualClock c;
  const core::clock::TimePoint t0 = c.Now();
  // Readings carry their own timestamps, and system rates divide by the gap between these. The 500
  // ms steps of the manual clock do not enter into them.
  auto reading = [&](core::clock::Duration at, std::uint64_t rx, std::uint64_t tx) {
    return std::optional<netstat::NetworkStats>(netstat::NetworkStats{rx, tx, "Ethernet", t0 + at});
  };
  Script s;
  s.readings = {reading(0ms, 1000, 100),         // first: no rate yet
                reading(500ms, 1001000, 50100),  // 2 MB/s in, 100 kB/s out
                reading(550ms, 2001000, 60100),  // 50 ms later: too close, no rate, but kept
                std::nullopt,                    // unreadable
                std::nullopt,                    // still unreadable: no second warning
                reading(1550ms, 3001000, 10),    // against the kept reading; sent went back
                std::nullopt};
  Collector m(c, s.Func());
  std::vector<DataPoint> got;
  // Seven rounds, one for each scripted reading.
  for (int i = 0; i < 7; ++i) {
    c.Advance(500ms);
    m.Collect();
    got.push_back(*m.LatestDataPoint());
  }
  EXPECT_EQ(got[0].system_receive_bps, 0u);
  EXPECT_EQ(got[0].interface_type, "Ethernet");
  // 1001000 - 1000 = 1000000 bytes over 0.5 s.
  EXPECT_EQ(got[1].system_receive_bps, 2000000u);
  EXPECT_EQ(got[1].system_send_bps, 100000u);
  // 550 - 500 = 50 ms is not above the 90 ms minimum.
  EXPECT_EQ(got[2].system_receive_bps, 0u);
  EXPECT_EQ(got[3].system_receive_bps, 0u);
  EXPECT_EQ(got[3].interface_type, "");
  // Measured from the reading at 550 ms: it gave no rate itself but was kept, and the two failures
  // did not replace it.
  EXPECT_EQ(got[5].system_receive_bps, 1000000u);  // 1 MB over the 1 s since the kept reading
  // 10 is below the 60100 of the kept reading, so the sent rate stays 0 while the received rate is
  // still given.
  EXPECT_EQ(got[5].system_send_bps, 0u);
  // Readings four and five form one streak and the last reading another; the good one between them
  // allows a new warning.
  EXPECT_EQ(log->Count("WARN metrics cannot read the system network counters"),
            2u);  // one a streak
  EXPECT_EQ(log->Count("permission denied"), 2u);
}

TEST(MetricsTest, StrategyStatusAndDownloadRequestsGoIntoThePoint) {
  core::clock::ManualClock c;
  Collector m(c, nullptr);
  std::uint64_t limit = 2000000000;
  // Captures limit by reference, so changing the variable below alters what the next Collect
  // records.
  m.SetStrategyCallbacks([&] {
    strategy_status::StrategyStatus s;
    s.mode = "limited";
    s.max_concurrent = 13;
    s.curr_concurrent = 4;
    s.rate_limit_bps = limit;
    return s;
  });
  m.CountDownloadResponse("GET", "bytes=0-1048575", 206, "1048576");
  m.CountDownloadResponse("GET", "", 200, "3145728");
  m.CountDownloadResponse("GET", "", 200, "x");           // counted without a size
  m.CountDownloadResponse("GET", "bytes=0-0", 206, "1");  // a size probe
  m.CountDownloadResponse("HEAD", "", 200, "1048576");
  m.CountDownloadResponse("GET", "", 404, "10");
  c.Advance(500ms);
  m.Collect();
  DataPoint p = *m.LatestDataPoint();
  // The 206, the 200 and the one with the unreadable length; probe, HEAD and 404 are left out.
  EXPECT_EQ(p.download_request_count, 3u);
  // (1048576 + 3145728) / 2: the request without a size does not lower the mean.
  EXPECT_EQ(p.avg_download_file_size, 2097152u);
  EXPECT_EQ(p.strategy_mode, "limited");
  EXPECT_EQ(p.max_concurrent, 13);
  EXPECT_EQ(p.curr_concurrent, 4);
  EXPECT_EQ(p.current_rate_limit_bps, 0u);  // above 1250000000: no limit

  // Exactly the highest limit that is recorded as it is, since the comparison includes it.
  limit = 1250000000;
  c.Advance(500ms);
  m.Collect();
  p = *m.LatestDataPoint();
  EXPECT_EQ(p.current_rate_limit_bps, 1250000000u);
  // The first Collect took the requests, and none came since.
  EXPECT_EQ(p.download_request_count, 0u);
  EXPECT_EQ(p.avg_download_file_size, 0u);

  // Notices merge: one pending however many points were collected.
  EXPECT_EQ(m.DataCollected().Len(), 1u);
}

TEST(MetricsTest, DialedConnectionsAreCountedByTheProcessWideCollector) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname below reads it back for the
  // dial.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Takes the 3000 bytes in however many pieces they arrive, then answers with 1000. What the
  // bytes hold does not matter, only their number.
  std::thread echo([lfd] {
    const int c = ::accept(lfd, nullptr, nullptr);
    char buf[3000];
    std::size_t total = 0;
    while (total < 3000) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::send(c, buf, 1000, MSG_NOSIGNAL);
    ::close(c);
  });
  // The first use of Global installs the connection handler, so it has to come before the dial.
  Collector& g = Global();
  // Its point takes whatever was counted earlier in this process and starts the interval that the
  // next Collect measures.
  g.Collect();  // start from empty counters
  auto conn = connx::DialRandomIPv4(Context::Background(), "tcp",
                                    "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  const std::string out(3000, 'x');
  ASSERT_TRUE((*conn)->Write(out.data(), out.size()).has_value());
  std::size_t got = 0;
  char buf[1000];
  // A read may return fewer than 1000 bytes; 0 means that the peer has closed.
  while (got < 1000) {
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got += *n;
  }
  echo.join();
  ::close(lfd);
  // Ensures that time passes between the two points, as an interval of 0 would give rate 0.
  std::this_thread::sleep_for(10ms);
  g.Collect();
  const DataPoint p = *g.LatestDataPoint();
  // Rates over the real time between the two points: at least the bytes moved
  // (the interval is far below one second).
  EXPECT_GE(p.network_send_speed_bps, 3000u);
  EXPECT_GE(p.network_receive_speed_bps, 1000u);
}

TEST(MetricsTest, StartedCollectorSamplesTwiceASecond) {
  Collector m;
  m.Start();
  // Returns at once; a second reset would clear the ring again.
  m.Start();  // once
  // Three points take about 1.5 s; the limit only keeps a stalled collector from hanging the test.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (m.DataPoints().size() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  const auto points = m.DataPoints();
  ASSERT_GE(points.size(), 3u);
  // This collector is not the connection handler and wraps nothing, so no traffic is counted in
  // it.
  EXPECT_EQ(points[0].network_receive_speed_bps, 0u);
  // The ticker keeps its own schedule; a loaded machine only moves the points.
  EXPECT_EQ(kInterval, 500ms);
  EXPECT_LT(points[0].timestamp, points[1].timestamp);
  EXPECT_LT(points[1].timestamp, points[2].timestamp);
}

TEST(MetricsTest, JSONKeysAndTimestamp) {
  DataPoint p;
  p.id = 7;
  // 08:57:03.042 UTC on 5 January 2026, as the first zone check below shows.
  p.timestamp = core::clock::WallTime{} + std::chrono::seconds(1767603423) + 42ms;
  p.strategy_mode = "bandwidth";
  p.interface_type = "WiFi";
  p.network_receive_speed_bps = 12;
  const nlohmann::json j = nlohmann::json::parse(ToJSON(p));
  const char* keys[] = {"id",
                        "timestamp",
                        "networkReceiveSpeedBPS",
                        "networkSendSpeedBPS",
                        "diskWriteSpeedBPS",
                        "smoothDiskWriteSpeedBPS",
                        "diskReadSpeedBPS",
                        "systemReceiveBPS",
                        "systemSendBPS",
                        "currConcurrent",
                        "maxConcurrent",
                        "strategyMode",
                        "avgDownloadFileSize",
                        "downloadRequestCount",
                        "currentRateLimitBPS",
                        "interfaceType"};
  // The equal number of keys, together with the loop, also rules out extra ones.
  EXPECT_EQ(j.size(), std::size(keys));
  for (const char* k : keys) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["networkReceiveSpeedBPS"], 12);
  EXPECT_EQ(j["interfaceType"], "WiFi");
  EXPECT_EQ(j["timestamp"], RFC3339Nano(p.timestamp));

  // Local time with its offset; no fraction when whole, no trailing zeros.
  const char* saved = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved_tz = saved != nullptr ? saved : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // 42 ms print as .042: leading zeros stay and trailing ones go.
  EXPECT_EQ(RFC3339Nano(p.timestamp), "2026-01-05T08:57:03.042Z");
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // POSIX zone strings count west of Greenwich as positive, so "CST-8" lies eight hours ahead of
  // UTC and 08:57 becomes 16:57.
  EXPECT_EQ(RFC3339Nano(p.timestamp), "2026-01-05T16:57:03.042+08:00");
  EXPECT_EQ(RFC3339Nano(core::clock::WallTime{} + std::chrono::seconds(1767603423)),
            "2026-01-05T16:57:03+08:00");
  // 1500 ns are 0.0000015 s, so digits below a microsecond are kept.
  EXPECT_EQ(RFC3339Nano(core::clock::WallTime{} + std::chrono::seconds(1767603423) + 1500ns),
            "2026-01-05T16:57:03.0000015+08:00");
  ::setenv("TZ", "WART4", 1);
  ::tzset();
  // Four hours behind UTC, which covers a negative offset.
  EXPECT_EQ(RFC3339Nano(p.timestamp), "2026-01-05T04:57:03.042-04:00");
  // TZ belongs to the whole process, so it is put back for later tests; one that was unset is
  // removed, as an empty value is not the same as none.
  if (saved != nullptr) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace lumora::composer::metrics
