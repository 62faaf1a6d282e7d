#include "track/sls/sls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "server_api/server_api/client.h"
#include "testing/black_hole/black_hole.h"
#include "testing/log_capture/log_capture.h"
#include "testing/sls_stand_in/sls_stand_in.h"
#include "track/sls/internal/pending.h"

namespace lumora::track::sls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server_stand_in::Answer;
using sls_stand_in::LogServiceStandIn;

// An upper bound against hanging, not an expected duration: the waits return as soon as their
// condition holds.
constexpr auto kWait = 60s;

// A manual clock that counts how often the consumer has gone to sleep, so a
// test moves time only once the consumer has finished with the last step.
class SteppedClock final : public core::clock::Clock {
 public:
  core::clock::TimePoint Now() const override { return m_.Now(); }
  core::clock::WallTime WallNow() const override { return m_.WallNow(); }
  bool SleepUntil(const Context& ctx, core::clock::TimePoint when) override {
    {
      // Counted before the sleep begins. `when` is a point in time and not a length, so an advance
      // that comes between the two still counts towards it.
      std::lock_guard lock(mu_);
      ++sleeps_;
    }
    cv_.notify_all();
    return m_.SleepUntil(ctx, when);
  }
  // Waits until the consumer has gone to sleep more than `seen` times.
  std::uint64_t WaitForSleepAfter(std::uint64_t seen) {
    // On a timeout the expectation fails but the call still returns, so the test goes on with the
    // count as it stands.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return sleeps_ > seen; }));
    return sleeps_;
  }
  std::uint64_t sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // One 100 ms tick, after the consumer has gone back to sleep.
  void Tick() {
    // seen_ holds the count at the last tick, so two ticks in a row need a further sleep between
    // them; otherwise time could run ahead of a consumer that is still sending.
    seen_ = WaitForSleepAfter(seen_);
    m_.Advance(100ms);
  }
  core::clock::ManualClock& manual() { return m_; }

 private:
  core::clock::ManualClock m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t sleeps_ = 0;
  std::uint64_t seen_ = 0;
};

// Waits until the event shows `status` (the consumer marks it after the
// answer has come).
// Waits until the capture holds `n` records that contain `part`.
bool WaitLogged(const log_capture::ScopedCapture& log, const std::string& part, std::size_t n = 1) {
  // Looks every 2 ms, since records are written by the consumer's thread; a false result means
  // that kWait has run out.
  for (auto until = std::chrono::steady_clock::now() + kWait; log->Count(part) < n;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Needed because the service has the batch before the client has its answer: an accepted batch
// does not yet mean that the event shows kSent.
bool WaitStatus(const EventPtr& e, Event::Status status) {
  for (auto until = std::chrono::steady_clock::now() + kWait; e->status() != status;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class SLSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sls_ = LogServiceStandIn::Start();
    ASSERT_NE(sls_, nullptr);
    roots_ = std::make_unique<server_api::testing::ScopedTrustedRoots>(sls_->CACertPEM());
    // The process id and the test's name keep runs at the same time out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("sls_client_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    roots_.reset();
    sls_.reset();
    fs::remove_all(dir_);
  }

  // Sets no clock, so Init falls back to the real one unless the caller fills it in.
  Config Signed(std::string logstore = "pc-logs") const {
    Config c;
    c.endpoint = sls_->Endpoint();
    c.project = sls_->project();
    c.logstore = std::move(logstore);
    c.source = "src-1";
    c.credentials = Credentials{"test-key-id", "test-key-secret", ""};
    return c;
  }
  // Ticks `clock` at most `ticks` times, until the client has discarded a
  // batch; one discard is logged.
  static void TickUntilDiscarded(SteppedClock& clock, const log_capture::CaptureWriter& log,
                                 int ticks) {
    // Stops at the first discard or after `ticks` ticks. The ASSERT leaves only this helper, which
    // is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    for (int i = 0; i < ticks && log.Count("WARN discard failed batch") == 0; ++i) clock.Tick();
    ASSERT_EQ(log.Count("WARN discard failed batch"), 1u);
  }
  // Starts `client` as Retrying says and hands it one event, which it returns.
  EventPtr StartRetryingWithOneEvent(Client& client, core::clock::Clock& clock) const {
    // Client and event share the clock; with an event made on another one the age check could
    // discard it.
    client.Init(Retrying(clock));
    EventPtr e = NewEvent({{"k", "v"}}, clock);
    client.Upload({e});
    return e;
  }
  // A signed client of the "pc_ab" store that retains failed batches and
  // reads `clock`.
  Config Retrying(core::clock::Clock& clock) const {
    Config c = Signed("pc_ab");
    c.retry_failed = true;
    c.clock = &clock;
    return c;
  }

  static std::vector<EventPtr> Events(int n, int from = 0,
                                      core::clock::Clock& clock = core::clock::Real()) {
    // The field n counts up from `from`, so that a test can check order and gaps over several
    // batches. The long text gives the body something to compress.
    std::vector<EventPtr> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(NewEvent({{"n", std::to_string(from + i)},
                              {"event", "perf"},
                              {"detail", "a somewhat repetitive detail text for the batch"}},
                             clock));
    }
    return out;
  }

  void ExpectNoProblems() {
    for (const std::string& p : sls_->Problems()) ADD_FAILURE() << p;
  }

  std::unique_ptr<LogServiceStandIn> sls_;
  std::unique_ptr<server_api::testing::ScopedTrustedRoots> roots_;
  fs::path dir_;
};

// Queued before Init, the 250 events are all there at the first pass: two batches fill up and go
// at once, the last 50 wait for a tick.
TEST_F(SLSClientTest, EventsGoOutAsSignedBatchesOfAtMostAHundred) {
  Client client(100000);
  std::vector<EventPtr> events = Events(250);
  EXPECT_TRUE(client.Upload(events).empty());  // queued before Init
  client.Init(Signed());
  ASSERT_TRUE(sls_->WaitForAccepted(250, kWait));
  std::vector<sls_stand_in::Batch> got = sls_->Accepted();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].logs.size(), 100u);
  EXPECT_EQ(got[1].logs.size(), 100u);
  EXPECT_EQ(got[2].logs.size(), 50u);
  // Runs on across the batches, so a lost, doubled or swapped event shows as a wrong number.
  int n = 0;
  for (const auto& b : got) {
    EXPECT_TRUE(b.signed_ok);
    EXPECT_FALSE(b.web_tracking);
    EXPECT_TRUE(b.compressed);  // repetitive fields: LZ4 makes them smaller
    EXPECT_EQ(b.logstore, "pc-logs");
    EXPECT_EQ(b.source, "src-1");
    EXPECT_EQ(b.request.Header("x-log-apiversion"), "0.6.0");
    EXPECT_EQ(b.request.Header("x-log-signaturemethod"), "hmac-sha1");
    EXPECT_EQ(b.request.Header("x-log-compresstype"), "lz4");
    EXPECT_EQ(b.request.Header("Authorization"), sls_->ExpectedAuthorization(b.request));
    EXPECT_EQ(b.request.Header("Authorization").rfind("LOG test-key-id:", 0), 0u);
    for (const auto& l : b.logs) {
      EXPECT_EQ(l.Get("n"), std::to_string(n++));
      EXPECT_GT(l.time, 1600000000u);
    }
  }
  ExpectNoProblems();
  for (const EventPtr& e : events) EXPECT_TRUE(WaitStatus(e, Event::Status::kSent));
  client.Shutdown();
}

// A single short field gives LZ4 nothing to shorten. The body then goes out plain with no
// compresstype header, and the raw size equals the length of the body itself.
TEST_F(SLSClientTest, AnIncompressibleBodyIsSentAsItIs) {
  Client client(10);
  client.Init(Signed());
  EventPtr e = NewEvent({{"k", "v"}});
  client.Upload({e});
  ASSERT_TRUE(sls_->WaitForAccepted(1, kWait));
  std::vector<sls_stand_in::Batch> got = sls_->Accepted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].compressed);
  EXPECT_EQ(got[0].request.Header("x-log-compresstype"), "");
  EXPECT_EQ(got[0].request.Header("x-log-bodyrawsize"), std::to_string(got[0].request.body.size()));
  ExpectNoProblems();
  client.Shutdown();
}

TEST_F(SLSClientTest, WithoutCredentialsBatchesGoOutAsWebTracking) {
  Client client(10);
  Config c = Signed("pc_client_apm");
  c.credentials.reset();
  c.source = "S";
  client.Init(c);
  client.Upload({NewEvent({{"b", "1"}, {"a", "<"}})});
  ASSERT_TRUE(sls_->WaitForAccepted(1, kWait));
  std::vector<sls_stand_in::Batch> got = sls_->Accepted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].web_tracking);
  EXPECT_EQ(got[0].request.path, "/logstores/pc_client_apm/track");
  EXPECT_EQ(got[0].request.body,
            "{\"__logs__\":[{\"a\":\"\\u003c\",\"b\":\"1\"}],\"__source__\":\"S\"}\n");
  EXPECT_EQ(got[0].request.Header("Authorization"), "");
  ExpectNoProblems();
  client.Shutdown();
}

TEST_F(SLSClientTest, AClockErrorIsResentOnceWithTheServersTime) {
  // Two hours ahead of this machine, so a time near it in the second request can only come from
  // the service's answer.
  const std::int64_t server_time = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() +
                                   7200;
  sls_->SetResponder([&](const sls_stand_in::Batch&, int n) {
    return n == 1 ? sls_stand_in::ClockSkewAnswer(server_time) : Answer(200, "");
  });
  Client client(10);
  Config c = Signed();
  // Stamps the log with the time of sending, so the corrected clock shows in the log's time as
  // well as in the Date header.
  c.use_send_time = true;
  client.Init(c);
  EventPtr e = NewEvent({{"k", "v"}});
  client.Upload({e});
  ASSERT_TRUE(sls_->WaitForAccepted(1, kWait));
  // Requests holds refused ones too, Accepted only those that were taken.
  std::vector<sls_stand_in::Batch> got = sls_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 403);
  EXPECT_EQ(got[1].status, 200);
  std::tm tm{};
  ASSERT_NE(::strptime(got[1].request.Header("Date").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm),
            nullptr);
  // The header is in GMT, so timegm and not mktime, which would read it as local time.
  const std::int64_t date = ::timegm(&tm);
  EXPECT_GE(date, server_time);
  EXPECT_LE(date, server_time + 60);
  ASSERT_EQ(got[1].logs.size(), 1u);
  EXPECT_GE(static_cast<std::int64_t>(got[1].logs[0].time), server_time);
  EXPECT_LE(static_cast<std::int64_t>(got[1].logs[0].time), server_time + 60);
  EXPECT_TRUE(WaitStatus(e, Event::Status::kSent));
  ExpectNoProblems();
  client.Shutdown();
}

// Each answer reports a wrong clock, so the one resend fails as well. The error then counts as an
// ordinary failure, and the plain style drops the batch after these two requests.
TEST_F(SLSClientTest, ASecondClockErrorIsReportedAndThePlainBatchIsDropped) {
  sls_->SetResponder(
      [](const sls_stand_in::Batch&, int) { return sls_stand_in::ClockSkewAnswer(1800000000); });
  log_capture::ScopedCapture log("sls");
  Client client(10);
  client.Init(Signed());
  EventPtr e = NewEvent({{"k", "v"}});
  client.Upload({e});
  ASSERT_TRUE(sls_->WaitForRequests(2, kWait));
  // The batch is given up: no third request; the event keeps its status.
  EXPECT_TRUE(WaitLogged(log, "INFO sls PutWebtracking failed"));
  client.Shutdown();
  EXPECT_EQ(sls_->Requests().size(), 2u);
  EXPECT_EQ(log->Count("INFO sls PutWebtracking failed"), 1u);
  EXPECT_EQ(e->status(), Event::Status::kPending);
}

// A send that failed is final in this style: the events stay kPending, are not sent with a later
// batch and do not reach the cache file.
TEST_F(SLSClientTest, PlainBatchesAreSentOnceAndAFailedOneIsDroppedAsItIs) {
  sls_->SetResponder([](const sls_stand_in::Batch&, int) { return Answer(503, "{}"); });
  log_capture::ScopedCapture log("sls");
  const fs::path cache = dir_ / "pending_apm_events.dat";
  Client client(10);
  Config c = Signed();
  c.cache_file = cache.string();
  client.Init(c);
  std::vector<EventPtr> events = Events(3);
  client.Upload(events);
  ASSERT_TRUE(sls_->WaitForRequests(1, kWait));
  // The log line comes after the failed send; waiting for it keeps the next event out of that
  // batch and lets the responder be changed.
  ASSERT_TRUE(WaitLogged(log, "INFO sls PutWebtracking failed"));
  for (const EventPtr& e : events) EXPECT_EQ(e->status(), Event::Status::kPending);
  // A later event goes out in a batch of its own: the failed one is not resent.
  sls_->SetResponder(nullptr);
  client.Upload(Events(1, 3));
  ASSERT_TRUE(sls_->WaitForAccepted(1, kWait));
  std::vector<sls_stand_in::Batch> got = sls_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].logs.size(), 1u);
  EXPECT_EQ(got[1].logs[0].Get("n"), "3");
  client.Shutdown();
  // Nor is it kept for the next start.
  EXPECT_FALSE(fs::exists(cache));
  for (const EventPtr& e : events) EXPECT_EQ(e->status(), Event::Status::kPending);
}

// At the stop the batch being built goes out once more, under its own
// context (the stop's has ended), and is not kept whatever the answer.
TEST_F(SLSClientTest, AtTheStopTheBatchBeingBuiltIsSentOnceMoreAndNotKept) {
  struct Row {
    std::string name;
    int status;
    Event::Status after;
  };
  // Both answers lead to the same cleanup; only the status differs, as a refused batch leaves its
  // events as they were.
  for (const Row& row :
       {Row{"accepted", 200, Event::Status::kSent}, Row{"refused", 503, Event::Status::kPending}}) {
    SCOPED_TRACE(row.name);
    sls_->SetResponder(
        [status = row.status](const sls_stand_in::Batch&, int) { return Answer(status, "{}"); });
    const fs::path cache = dir_ / (row.name + ".dat");
    log_capture::ScopedCapture log("sls");
    SteppedClock clock;
    Client client(100);
    Config c = Signed();
    c.clock = &clock;
    c.cache_file = cache.string();
    std::vector<EventPtr> events = Events(3);
    client.Upload(events);  // queued before the start: the first pass takes them at once
    client.Init(c);
    clock.WaitForSleepAfter(0);  // they wait in the batch for a tick that never comes
    // The service is shared by both rows, so the second starts with one request already counted.
    const std::size_t before = sls_->Requests().size();
    client.Shutdown();
    std::vector<sls_stand_in::Batch> got = sls_->Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().status, row.status);
    ASSERT_EQ(got.back().logs.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got.back().logs[i].Get("n"), std::to_string(i));
    for (const EventPtr& e : events) EXPECT_EQ(e->status(), row.after);
    EXPECT_FALSE(fs::exists(cache));
    // With the batch given up nothing is unsent, so Shutdown never comes to write a file.
    EXPECT_EQ(log->Count("shutdown flushed"), 0u);
    EXPECT_EQ(log->Count("sls PutWebtracking failed"), 0u);  // the outcome is ignored
  }
  ExpectNoProblems();
}

// Each failed attempt but the last keeps the batch, so ten attempts give nine retaining lines and
// one discard.
TEST_F(SLSClientTest, RetryingClientBacksOffThenDiscards) {
  SteppedClock clock;
  std::mutex mu;
  std::vector<core::clock::TimePoint> attempts;
  sls_->SetResponder([&](const sls_stand_in::Batch&, int) {
    // The responder runs outside the test's thread, hence the lock. It notes the client's own
    // clock, so the pauses are measured in the time the client sees.
    std::lock_guard lock(mu);
    attempts.push_back(clock.Now());
    return Answer(503, R"({"errorCode":"ServiceUnavailable"})");
  });
  log_capture::ScopedCapture log("sls");
  Client client(10);
  EventPtr e = StartRetryingWithOneEvent(client, clock);
  // 151 s of ticks and a little more.
  ASSERT_NO_FATAL_FAILURE(TickUntilDiscarded(clock, log.writer(), 1600));
  EXPECT_EQ(log->Count("INFO upload failed, retaining batch"), 9u);
  std::vector<core::clock::TimePoint> at;
  {
    std::lock_guard lock(mu);
    at = attempts;
  }
  ASSERT_EQ(at.size(), 10u);
  // The pauses add up to 151 s, which is 1510 ticks of 100 ms; the 1600 allowed leave a margin.
  const std::vector<int> pauses = {1, 2, 4, 8, 16, 30, 30, 30, 30};
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count(),
              pauses[i - 1] * 1000)
        << "pause " << i;
  }
  for (const logging::Log& r : log->Records()) {
    if (r.message != "discard failed batch") continue;
    EXPECT_EQ(std::get<std::int64_t>(r.fields.at("attempts")), 10);
    EXPECT_EQ(std::get<std::uint64_t>(r.fields.at("count")), 1u);
  }
  EXPECT_EQ(e->status(), Event::Status::kDiscarded);
  // Five more seconds show that a discarded batch is not sent again.
  for (int i = 0; i < 50; ++i) clock.Tick();
  EXPECT_EQ(sls_->Requests().size(), 10u);
  client.Shutdown();
}

// A 400 is not worth a retry, so the first failure discards the batch although attempts are left.
TEST_F(SLSClientTest, RetryingClientDiscardsAfterOneAttemptOnA400) {
  SteppedClock clock;
  sls_->SetResponder([](const sls_stand_in::Batch&, int) {
    return Answer(400, R"({"errorCode":"PostBodyInvalid"})");
  });
  log_capture::ScopedCapture log("sls");
  Client client(10);
  EventPtr e = StartRetryingWithOneEvent(client, clock);
  ASSERT_NO_FATAL_FAILURE(TickUntilDiscarded(clock, log.writer(), 100));
  for (int i = 0; i < 50; ++i) clock.Tick();  // 5 s more: nothing is resent
  EXPECT_EQ(sls_->Requests().size(), 1u);
  EXPECT_EQ(e->status(), Event::Status::kDiscarded);
  for (const logging::Log& r : log->Records()) {
    if (r.message == "discard failed batch") {
      EXPECT_EQ(std::get<std::int64_t>(r.fields.at("attempts")), 1);
    }
  }
  client.Shutdown();
}

TEST_F(SLSClientTest, RetryingClientDropsEventsADayOld) {
  SteppedClock clock;
  log_capture::ScopedCapture log("sls");
  Client client(10);
  client.Init(Retrying(clock));
  EventPtr old = NewEvent({{"k", "old"}}, clock);
  // Exactly a day back: the limit itself counts as too old, so no further second is needed. The
  // fresh event uploaded with it shows that age is judged for each event alone.
  old->created_at -= 24 * 3600;
  EventPtr fresh = NewEvent({{"k", "fresh"}}, clock);
  client.Upload({old, fresh});
  for (int i = 0; i < 100 && sls_->Accepted().empty(); ++i) clock.Tick();
  ASSERT_TRUE(sls_->WaitForAccepted(1, kWait));
  std::vector<sls_stand_in::Batch> got = sls_->Accepted();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].logs.size(), 1u);
  EXPECT_EQ(got[0].logs[0].Get("k"), "fresh");
  EXPECT_EQ(old->status(), Event::Status::kDiscarded);
  EXPECT_EQ(log->Count("WARN discard expired events"), 1u);
  client.Shutdown();
}

TEST_F(SLSClientTest, AFullQueueHandsEventsBackDiscarded) {
  log_capture::ScopedCapture log("sls");
  Client client(1);  // never started: nothing is consumed
  std::vector<EventPtr> events = Events(3);
  std::vector<EventPtr> rejected = client.Upload(events);
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0], events[1]);
  EXPECT_EQ(rejected[1], events[2]);
  EXPECT_EQ(events[0]->status(), Event::Status::kPending);
  EXPECT_EQ(events[1]->status(), Event::Status::kDiscarded);
  EXPECT_EQ(log->Count("WARN discard 2 events caused by queue full"), 1u);
  // Ids come from a counter for the whole process, so only their distance can be checked. Rejected
  // events use up numbers too.
  EXPECT_EQ(std::stoull(events[1]->id), std::stoull(events[0]->id) + 1);
  EXPECT_EQ(std::stoull(events[2]->id), std::stoull(events[0]->id) + 2);
  std::vector<EventPtr> recent = Recent();
  for (const EventPtr& e : events)
    EXPECT_NE(std::find(recent.begin(), recent.end(), e), recent.end());
}

TEST_F(SLSClientTest, RecentKeepsTheLastThousandNewestFirst) {
  // Never started, with room for all 1500, so the test sees the ring alone. Earlier tests may have
  // left events there, but 1500 new ones overwrite its 1000 slots.
  Client client(2000);
  std::vector<EventPtr> events;
  for (int i = 0; i < 1500; ++i) {
    EventPtr e = NewEvent({{"i", std::to_string(i)}});
    // One second apart, so the order by time is unambiguous and the newest 1000 are events 1499
    // down to 500.
    e->created_at = 1000 + i;
    events.push_back(e);
  }
  client.Upload(events);
  std::vector<EventPtr> recent = Recent();
  ASSERT_EQ(recent.size(), 1000u);
  EXPECT_EQ(recent.front(), events[1499]);
  EXPECT_EQ(recent.back(), events[500]);
}

TEST_F(SLSClientTest, IncompleteCredentialsAreWarnedAndNeverSentOrLogged) {
  log_capture::ScopedCapture log("");
  Client client(10);
  Config c = Signed();
  // One empty part is enough to refuse the send: it does not fall back to an unsigned one, and no
  // request leaves. The odd values are easy to find in the log.
  c.credentials = Credentials{"THE-KEY-ID-42", "", "THE-TOKEN-42"};
  client.Init(c);
  EventPtr e = NewEvent({{"k", "v"}});
  client.Upload({e});
  EXPECT_TRUE(WaitLogged(log, "INFO sls PutWebtracking failed"));
  client.Shutdown();
  EXPECT_EQ(e->status(), Event::Status::kPending);
  EXPECT_EQ(sls_->Requests().size(), 0u);
  EXPECT_EQ(log->Count("WARN authenticated upload credentials missing"), 1u);
  bool failed_logged = false;
  for (const logging::Log& r : log->Records()) {
    // Joins the message, the error and the text fields of a record, so that a credential in any of
    // them is found.
    std::string text = r.message + (r.error ? r.error.message() : "");
    for (const auto& [k, v] : r.fields) {
      if (const std::string* s = std::get_if<std::string>(&v)) text += " " + k + "=" + *s;
    }
    EXPECT_EQ(text.find("THE-KEY-ID-42"), std::string::npos) << text;
    EXPECT_EQ(text.find("THE-TOKEN-42"), std::string::npos) << text;
    failed_logged |= text.find("sls credentials incomplete") != std::string::npos;
  }
  EXPECT_TRUE(failed_logged);
}

// Without an endpoint the batch fails before a request is made; the client logs that like any
// failed send and drops the batch.
TEST_F(SLSClientTest, IncompleteConfigurationSendsNothing) {
  log_capture::ScopedCapture log("sls");
  Client client(10);
  Config c = Signed();
  c.endpoint.clear();
  client.Init(c);
  EventPtr e = NewEvent({{"k", "v"}});
  client.Upload({e});
  EXPECT_TRUE(WaitLogged(log, "INFO sls PutWebtracking failed"));
  client.Shutdown();
  EXPECT_EQ(e->status(), Event::Status::kPending);
  EXPECT_EQ(sls_->Requests().size(), 0u);
}

TEST_F(SLSClientTest, APreprocessThatEmptiesEveryEventSendsNothing) {
  SteppedClock clock;
  Client client(10);
  Config c = Signed();
  c.clock = &clock;
  // Atomic because preprocess runs on the consumer's thread while the test reads the count.
  std::atomic<int> calls{0};
  c.preprocess = [&](Fields& f) {
    ++calls;
    if (f.count("drop")) f.clear();
    f.erase("secret");
  };
  client.Init(c);
  EventPtr dropped = NewEvent({{"drop", "1"}}, clock);
  client.Upload({dropped});
  while (calls.load() == 0) clock.Tick();
  clock.Tick();  // the consumer is done with that batch
  EventPtr kept = NewEvent({{"keep", "1"}, {"secret", "x"}}, clock);
  client.Upload({kept});
  while (kept->status() == Event::Status::kPending) clock.Tick();
  std::vector<sls_stand_in::Batch> got = sls_->Requests();
  // The emptied event made no request of its own, and `secret` was taken out before the kept one
  // was sent.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].logs.size(), 1u);
  EXPECT_EQ(got[0].logs[0].contents.size(), 1u);
  EXPECT_EQ(got[0].logs[0].Get("keep"), "1");
  EXPECT_EQ(kept->status(), Event::Status::kSent);
  // The event whose fields all went: nothing was sent, a success, its status kept.
  EXPECT_EQ(dropped->status(), Event::Status::kPending);
  client.Shutdown();
}

// ---------------------------------------------------------------- stop and pending files

std::vector<EventPtr> ReadAll(const fs::path& path) {
  // A missing file gives an empty list. Reading ends at the end of the file and at a damaged
  // record alike, keeping what came before.
  std::vector<EventPtr> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  for (;;) {
    Result<std::optional<internal::Record>> r = internal::ReadPendingEvent(f);
    if (!r || !*r) break;
    out.push_back((*r)->event);
  }
  std::fclose(f);
  return out;
}

TEST_F(SLSClientTest, ShutdownKeepsTheHeldBatchThenTheQueueAndTheNextStartSendsThemFirst) {
  // The caches directory does not exist yet, so the client has to create it.
  const fs::path cache = dir_ / "caches" / "pending_ab_events.dat";
  SteppedClock clock;
  // A 503 makes the client hold its batch, which is what puts events 0 and 1 in `pending` while 2
  // to 4 stay queued.
  sls_->SetResponder([](const sls_stand_in::Batch&, int) { return Answer(503, "{}"); });
  {
    log_capture::ScopedCapture log("sls");
    Client client(1000);
    Config c = Retrying(clock);
    c.cache_file = cache.string();
    client.Init(c);
    client.Upload(Events(2, 0, clock));
    for (int i = 0; i < 100 && sls_->Requests().empty(); ++i) clock.Tick();
    ASSERT_TRUE(sls_->WaitForRequests(1, kWait));
    clock.Tick();                        // the consumer holds the batch and waits
    client.Upload(Events(3, 2, clock));  // wait in the queue behind the held batch
    client.Shutdown();
    EXPECT_EQ(log->Count("INFO shutdown flushed 5 pending events"), 1u);
  }
  std::vector<EventPtr> saved = ReadAll(cache);
  ASSERT_EQ(saved.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(saved[i]->fields.at("n"), std::to_string(i));
  // Read and write for the owner, and nothing for anybody else.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  sls_->SetResponder(nullptr);
  Client next(1000);
  // The second client has the plain style, so a file saved by one style is read by the other.
  Config c = Signed("pc_ab");
  c.cache_file = cache.string();
  std::vector<EventPtr> fresh = Events(1, 100);
  next.Upload(fresh);  // queued before the start: goes after the recovered ones
  next.Init(c);
  ASSERT_TRUE(sls_->WaitForAccepted(6, kWait));
  std::vector<sls_stand_in::Batch> got = sls_->Accepted();
  std::vector<std::string> order;
  for (const auto& b : got) {
    for (const auto& l : b.logs) order.push_back(l.Get("n"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "100"}));
  // Stopping before the last answer is handled would cut that send off.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       fresh[0]->status() != Event::Status::kSent && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  next.Shutdown();
  EXPECT_FALSE(fs::exists(cache));
  // Catches leftovers under another name, as the whole directory has to be empty.
  for (const auto& entry : fs::directory_iterator(cache.parent_path()))
    ADD_FAILURE() << entry.path();
}

// A TCP listener that never accepts: a connection to it hangs in the TLS
// handshake until the client gives up.
using black_hole::BlackHole;

// The stop cuts the send in flight off; its batch is dropped like any other
// that was sent, and what waits in the queue is kept.
TEST_F(SLSClientTest, ShutdownCutsTheRequestInFlightOffAndDropsItsBatch) {
  BlackHole hole;
  const fs::path cache = dir_ / "pending_events.dat";
  Client client(1000);
  Config c = Signed();
  c.endpoint = "localhost:" + std::to_string(hole.port());
  c.cache_file = cache.string();
  client.Init(c);
  std::vector<EventPtr> events = Events(3);
  client.Upload(events);
  ASSERT_TRUE(hole.WaitForConnection());  // the request is under way
  client.Upload(Events(2, 3));            // wait in the queue behind it
  const auto t0 = std::chrono::steady_clock::now();
  client.Shutdown();
  // The bound is the point: the request's own limit is 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Events 0 to 2 had left the queue with the send and are not saved; only 3 and 4 are.
  std::vector<EventPtr> saved = ReadAll(cache);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]->fields.at("n"), "3");
  EXPECT_EQ(saved[1]->fields.at("n"), "4");
  for (const EventPtr& e : events) EXPECT_EQ(e->status(), Event::Status::kPending);
}

// The last send at the stop ends at its limit when the service never
// answers: the stop waits for it, but not longer, and well inside the back
// end's 5 s for its whole stop.
TEST_F(SLSClientTest, TheLastSendAtTheStopEndsAtItsLimit) {
  BlackHole hole;
  const fs::path cache = dir_ / "pending_events.dat";
  // This clock is never ticked, so the batch cannot go out by itself. The limit of the last send
  // still passes, as it runs in real time.
  SteppedClock clock;
  Client client(100);
  Config c = Signed();
  c.endpoint = "localhost:" + std::to_string(hole.port());
  c.clock = &clock;
  c.cache_file = cache.string();
  std::vector<EventPtr> events = Events(3);
  client.Upload(events);
  client.Init(c);
  clock.WaitForSleepAfter(0);  // the batch waits for its tick; nothing is under way
  // Makes sure that the connection seen after Shutdown is the last send and not an earlier one.
  EXPECT_FALSE(hole.WaitForConnection(0));
  const auto t0 = std::chrono::steady_clock::now();
  client.Shutdown();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(hole.WaitForConnection(0));  // the last send was made
  // The bound is the point: the stop returns once the limit has passed.
  EXPECT_GE(took, kLastSendLimit);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(fs::exists(cache));
  for (const EventPtr& e : events) EXPECT_EQ(e->status(), Event::Status::kPending);
}

TEST_F(SLSClientTest, ShutdownWithoutACacheFileWritesNothing) {
  Client client(10);
  Config c = Signed();
  // An address where no service is expected; nothing would be sent anyway, as no event is queued
  // before the stop.
  c.endpoint = "localhost:1";
  client.Init(c);
  client.Shutdown();
  // The queue still takes events after the stop, as Upload looks only at its capacity.
  client.Upload(Events(2));  // accepted, neither sent nor saved
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The first Shutdown finds nothing unsent and writes no file; the second returns early, so the two
// events stay in the queue.
TEST_F(SLSClientTest, EventsQueuedAfterShutdownAreNeitherSentNorSaved) {
  const fs::path cache = dir_ / "pending_events.dat";
  Client client(10);
  Config c = Signed();
  c.cache_file = cache.string();
  client.Init(c);
  client.Shutdown();
  EXPECT_FALSE(fs::exists(cache));
  client.Upload(Events(2));
  client.Shutdown();  // a second stop writes nothing either
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(sls_->Requests().size(), 0u);
}

}  // namespace
}  // namespace lumora::track::sls
