// The error-report client and writer against a stand-in server on 127.0.0.1.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/logging_sinks/logging_auto_init.h"
#include "core/logging_sinks/sentry_client.h"
#include "core/logging_sinks/sentry_dsn.h"
#include "core/logging_sinks/sentry_stub.h"
#include "core/logging_sinks/sentry_writer.h"
#include "core/logging_sinks/test_util.h"

namespace lumora::core::logging_sinks {
namespace {

using json = nlohmann::json;
using logging::Level;
using testing::Lines;
using testing::ReadFile;
using testing::Record;
using testing::SentryStub;
using testing::TempDir;
using namespace std::chrono_literals;

// The event of an envelope request (its third line), checking the framing.
json EventOf(const SentryStub::Request& req) {
  // EXPECT_EQ records a wrong line count but lets the function go on, so the early return below
  // keeps lines[1] and lines[2] within bounds.
  const std::vector<std::string> lines = Lines(req.body);
  EXPECT_EQ(lines.size(), 3u) << req.body;
  if (lines.size() < 3) return json();
  const json header = json::parse(lines[0]);
  const json item = json::parse(lines[1]);
  EXPECT_EQ(item["type"], "event");
  // The item header gives the payload's size in bytes without its line break, so it must equal the
  // length of the third line exactly.
  EXPECT_EQ(item["length"].get<std::size_t>(), lines[2].size());
  const json event = json::parse(lines[2]);
  EXPECT_EQ(header["event_id"], event["event_id"]);
  return event;
}

// Events come out in the order the stub recorded them. A test that flushes after each write can
// therefore match events[i] to its i-th write.
std::vector<json> Events(const SentryStub& stub) {
  std::vector<json> out;
  for (const auto& r : stub.Requests()) out.push_back(EventOf(r));
  return out;
}

// The version and the commit are in upper case, so a release text that skipped the lower-casing
// would show. The prerelease decides whether NewSentry gives a writer at all: "rel" does, "devel"
// does not.
buildinfo::BuildInfo Build(std::string prerelease, std::string server = "prod",
                           std::string region = "cn") {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = std::move(region);
  b.server = std::move(server);
  b.version = "2026.11.24-REL.2";
  b.prerelease = std::move(prerelease);
  b.git_commit = "AEFE8DF791";
  return b;
}

// Options for a writer that talks to `stub` and prints its lines to /dev/null.
struct Fixture {
  // Each test declares its fixture before the writer, so the descriptor is closed only after that
  // writer is gone. A copy of a fixture would close the same descriptor twice.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~Fixture() { ::close(devnull); }
  SentryOptions Options(const SentryStub& stub) const {
    SentryOptions o;
    o.dsn = stub.Dsn();
    o.report_fd = devnull;
    // This provider is set but gives no version, so the process-wide one is not asked and events
    // carry no emulator tag. A null provider would fall back to the process-wide one.
    o.emulator_version = [] { return std::optional<std::string>(); };
    return o;
  }
};

// ---------------------------------------------------------------- DSN

TEST(SentryDsn, ParsesTheEnvelopeEndpointAndAuth) {
  struct Case {
    const char* dsn;
    const char* url;
  };
  // The last path segment is the project and whatever precedes it stays in front of "/api/":
  // "/prefix/path/42/" loses its final slash and becomes "/prefix/path/api/42/envelope/". Ports
  // and the brackets of an IPv6 host are kept.
  const Case good[] = {
      {"https://7f3a9e0b5d2c4e6f8a1b3c5d7e9f0a2b@sentry.lumora.cn/293",
       "https://sentry.lumora.cn/api/293/envelope/"},
      {"http://k@127.0.0.1:8123/293", "http://127.0.0.1:8123/api/293/envelope/"},
      {"https://k:s@host.example/prefix/path/42/",
       "https://host.example/prefix/path/api/42/envelope/"},
      {"https://k@[::1]:9000/7", "https://[::1]:9000/api/7/envelope/"},
  };
  for (const Case& c : good) {
    Result<sentry::Dsn> d = sentry::ParseDsn(c.dsn);
    ASSERT_TRUE(d.has_value()) << c.dsn << ": " << d.error().message();
    EXPECT_EQ(d->EnvelopeUrl(), c.url);
  }
  Result<sentry::Dsn> d = sentry::ParseDsn("https://pub:sec@h/1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AuthHeader("c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, "
            "sentry_secret=sec");

  // Each entry breaks one part, in this order: nothing at all, no scheme, a scheme other than http
  // or https, no key, an empty key, no host, no project, a project that is not a number, a port
  // that is not a number.
  for (const char* bad :
       {"", "sentry.lumora.cn/293", "ftp://k@h/1", "https://h/293", "https://@h/1", "https://k@/1",
        "https://k@h", "https://k@h/abc", "https://k@h:x/1"}) {
    Result<sentry::Dsn> r = sentry::ParseDsn(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().message().rfind("invalid DSN: ", 0), 0u);
  }
}

TEST(SentrySettings, BuildValuesByRegionAndServer) {
  EXPECT_EQ(SentryDSN("cn"), "https://7f3a9e0b5d2c4e6f8a1b3c5d7e9f0a2b@sentry.lumora.cn/293");
  EXPECT_EQ(SentryDSN("global"), "https://7f3a9e0b5d2c4e6f8a1b3c5d7e9f0a2b@sentry.lumora.com/293");
  {
    buildinfo::testing::ScopedBuildInfo b(Build("rel"));
    EXPECT_EQ(SentryEnvironment(), "PROD-CN");
    EXPECT_EQ(SentryRelease(), "2026.11.24-rel.2");
  }
  {
    // On staging the release ignores the version: "staging" and the commit "AEFE8DF791" give
    // "stagingaefe8df791".
    buildinfo::testing::ScopedBuildInfo b(Build("rel", "staging", "global"));
    EXPECT_EQ(SentryEnvironment(), "STAGING-GLOBAL");
    EXPECT_EQ(SentryRelease(), "stagingaefe8df791");
  }
}

// ---------------------------------------------------------------- events

TEST(SentryWriter, ErrorEventCarriesTagsExtrasUserAndFrames) {
  buildinfo::testing::ScopedBuildInfo b(Build("rel"));
  SentryStub stub;
  Fixture fx;
  SentryOptions o = fx.Options(stub);
  o.system_info = [] { return std::string(R"({"os_type":"darwin","cpu_cores":8})"); };
  o.emulator_version = [] { return std::optional<std::string>("5.2.1"); };
  o.list_drives = []() -> Result<std::vector<ReportDrive>> {
    // The values follow the member order of ReportDrive: 100 total, 40 free, 30 available, disk
    // type 2. The checks on available_bytes and disk_type below would catch a mix-up of the
    // numbers.
    return std::vector<ReportDrive>{{"/", "Macintosh HD", "APFS", 100, 40, 30, 2}};
  };
  auto writer = NewSentry(o);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->String(), "sentry");
  EXPECT_EQ(writer->level(), Level::kWarn);

  // The user identity is process-wide. Write copies it into the queued event, so clearing it after
  // the flush cannot change this event, and it keeps the identity out of later tests that expect
  // no "user".
  logging::GetUserInfo().SetID("10086");
  logging::GetUserInfo().SetDeviceUUID("dev-uuid-1");
  // Through a real logger, so the record has the call's stack.
  auto recorder = std::make_shared<testing::Recorder>();
  // The recorder gets the same log call as the writer, which gives the test the record's own
  // caller and stack to compare with the event.
  auto tee =
      std::make_shared<TeeWriter>(std::vector<std::shared_ptr<logging::Writer>>{recorder, writer});
  logging::Logger log = logging::Named("launcher.games");
  log.SetOutput(tee);
  log.WithError(errors::New("disk full"))
      .WithCost(std::chrono::steady_clock::now())
      .Errorw("install failed", "app_id", 1234, "client_id", "c-9", "size", 77, "ok", false,
              "access_token", "tok-SECRET");
  // The first stack resolution reads the debug information: allow for a slow
  // machine before the writer's own 2 s flush.
  ASSERT_TRUE(writer->client().Flush(60s));
  // A null Error converts to false, so this expects no error to be reported.
  EXPECT_FALSE(writer->Flush());
  logging::GetUserInfo().SetID("");
  logging::GetUserInfo().SetDeviceUUID("");

  ASSERT_EQ(stub.Requests().size(), 1u);
  const SentryStub::Request req = stub.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/293/envelope/");
  EXPECT_NE(req.headers.at("x-sentry-auth").find("sentry_key=7f3a9e0b5d2c4e6f8a1b3c5d7e9f0a2b"),
            std::string::npos);
  EXPECT_EQ(req.headers.at("content-type"), "application/x-sentry-envelope");
  // The search covers the whole body, so the token may not turn up in a tag, an extra value or the
  // message either.
  EXPECT_EQ(req.body.find("SECRET"), std::string::npos);

  const json e = EventOf(req);
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["logger"], "launcher.games");
  EXPECT_EQ(e["message"], "install failed: disk full");
  EXPECT_EQ(e["environment"], "PROD-CN");
  EXPECT_EQ(e["release"], "2026.11.24-rel.2");
  // The integer field 1234 arrives as the text "1234", since tags are strings. The comparison is
  // of the whole object, so any further tag fails it.
  EXPECT_EQ(e["tags"],
            json({{"app_id", "1234"}, {"client_id", "c-9"}, {"emulator_engine_version", "5.2.1"}}));
  EXPECT_FALSE(e["extra"].contains("app_id"));
  EXPECT_EQ(e["extra"]["size"], 77);
  EXPECT_EQ(e["extra"]["ok"], false);
  EXPECT_EQ(e["extra"]["system_info"]["cpu_cores"], 8);
  EXPECT_EQ(e["extra"]["disk_drives"][0]["letter"], "/");
  EXPECT_EQ(e["extra"]["disk_drives"][0]["name"], "Macintosh HD");
  EXPECT_EQ(e["extra"]["disk_drives"][0]["available_bytes"], 30);
  EXPECT_EQ(e["extra"]["disk_drives"][0]["disk_type"], 2);
  EXPECT_TRUE(e["extra"]["cost"].is_string());
  const logging::Log rec = recorder->Records().at(0);
  EXPECT_EQ(e["extra"]["caller"], rec.caller);
  EXPECT_EQ(e["user"], json({{"id", "10086"}, {"data", {{"device_uuid", "dev-uuid-1"}}}}));

  const json& ex = e["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "error");
  EXPECT_EQ(ex["value"], "disk full");
  // The record's frames in the record's order (outermost first), as resolved.
  std::vector<std::string> functions;
  // This repeats the writer's rule for leaving out frames: one is kept when its function, file or
  // line is known. Without the filter the counts could differ although the event is right.
  for (const auto& f : rec.stack_trace.Resolve()) {
    if (f.function != "unknown" || f.file != "unknown" || f.line != 0)
      functions.push_back(f.function);
  }
  ASSERT_FALSE(functions.empty());
  ASSERT_EQ(ex["stacktrace"]["frames"].size(), functions.size());
  for (std::size_t i = 0; i < functions.size(); ++i) {
    // value() with a default reads a frame without a "function" key as an empty text instead of
    // failing on the lookup.
    EXPECT_EQ(ex["stacktrace"]["frames"][i].value("function", ""), functions[i]);
  }
}

TEST(SentryWriter, LevelsSamplingAndTheirTexts) {
  buildinfo::testing::ScopedBuildInfo b(Build("rel"));
  SentryStub stub;
  Fixture fx;
  double draw = 0;
  SentryOptions o = fx.Options(stub);
  // The lambda holds a reference, so each case sets its own draw by assigning the variable before
  // Write. Write draws on the calling thread, so the sender never touches it.
  o.random = [&draw] { return draw; };
  auto writer = NewSentry(o);
  ASSERT_NE(writer, nullptr);

  struct Case {
    Level level;
    double draw;
    bool sent;
    const char* text;
  };
  // The INFO case has a draw that would pass, which shows that the level check drops it. For WARN
  // the limit itself counts as kept: 0.1 is sent and 0.10001 is not. ERROR and FATAL go out even
  // at 0.99.
  const Case cases[] = {
      {Level::kInfo, 0.0, false, ""},       {Level::kWarn, 0.1, true, "warning"},
      {Level::kWarn, 0.10001, false, ""},   {Level::kError, 0.99, true, "error"},
      {Level::kFatal, 0.99, true, "fatal"},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    draw = c.draw;
    logging::Log r = Record(c.level, "sampled");
    r.cost = std::chrono::milliseconds(1500);
    writer->Write(r);
    // Events are sent on another thread, so the request count means something only after the
    // flush. This matters for the dropped records too, where the count must stay as it was.
    ASSERT_TRUE(writer->client().Flush(60s));
    if (c.sent) ++expected;
    ASSERT_EQ(stub.Requests().size(), expected) << logging::LevelName(c.level) << " " << c.draw;
    if (!c.sent) continue;
    const json e = EventOf(stub.Requests().back());
    EXPECT_EQ(e["level"], c.text);
    EXPECT_EQ(e["exception"]["values"][0]["type"], c.text);
    EXPECT_EQ(e["exception"]["values"][0]["value"], "sampled");
    EXPECT_EQ(e["extra"]["cost"], "1.5s");
    EXPECT_FALSE(e["exception"]["values"][0]["stacktrace"]["frames"].empty());  // reporting stack
    EXPECT_FALSE(e.contains("user"));
  }
}

TEST(SentryWriter, AboutOneWarnInTen) {
  buildinfo::testing::ScopedBuildInfo b(Build("rel"));
  SentryStub stub;
  Fixture fx;
  SentryOptions o = fx.Options(stub);
  // The capacity is above the 1000 records written, so no event can be refused for a full queue
  // and the count depends on sampling alone.
  o.queue_capacity = 2000;
  auto writer = NewSentry(o);
  ASSERT_NE(writer, nullptr);
  for (int i = 0; i < 1000; ++i) writer->Write(Record(Level::kWarn, "warn"));
  ASSERT_TRUE(writer->client().Flush(60s));
  const std::size_t sent = stub.Requests().size();
  // Mean 100, standard deviation about 9.5.
  EXPECT_GE(sent, 50u);
  // With 1000 draws at 0.1 the deviation is sqrt(1000 * 0.1 * 0.9), about 9.5. The bounds lie more
  // than five deviations below the mean and six above it, so chance failures are very rare.
  EXPECT_LE(sent, 160u);
  EXPECT_EQ(writer->client().stats().sent, sent);
}

TEST(SentryWriter, DevelopmentBuildsAndRefusedSettingsSendNothing) {
  buildinfo::testing::ScopedBuildInfo b(Build("devel"));
  SentryStub stub;
  Fixture fx;
  // The options hold a usable DSN, so only the development build can be the reason for the null
  // writer.
  EXPECT_EQ(NewSentry(fx.Options(stub)), nullptr);

  TempDir tmp;
  OutputOptions out;
  out.main_log_file = tmp / "main.log";
  out.sentry = fx.Options(stub);
  auto tee = NewOutput(out);
  EXPECT_EQ(tee->String(), "tee:std,directory:" + tmp.path());
  tee->Write(Record(Level::kError, "not reported"));
  (void)tee->Flush();
  // On success this waits out the full 300 ms, giving a request sent by mistake time to arrive.
  EXPECT_FALSE(stub.WaitForRequests(1, 300ms));

  // The release build now hides the development one for the rest of the test, so the same output
  // options gain the sentry writer.
  buildinfo::testing::ScopedBuildInfo rel(Build("rel"));
  EXPECT_EQ(NewOutput(out)->String(), "tee:std,directory:" + tmp.path() + ",sentry");
  // A DSN the client refuses leaves the console and the file.
  out.sentry.dsn = "not a dsn";
  EXPECT_EQ(NewOutput(out)->String(), "tee:std,directory:" + tmp.path());
}

TEST(SentryWriter, ADeadServerNeverBlocksALogCall) {
  buildinfo::testing::ScopedBuildInfo b(Build("rel"));
  TempDir tmp;
  const std::string report = tmp / "report.txt";
  const int report_fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(report_fd, 0);
  auto stub = std::make_unique<SentryStub>(SentryStub::Mode::kNeverAnswer);
  SentryOptions o;
  o.dsn = stub->Dsn();
  o.report_fd = report_fd;
  o.emulator_version = [] { return std::optional<std::string>(); };
  // A hung request outlives every bound below: a log call, a flush or the
  // stop that waited for it would show as a wait of minutes.
  o.request_timeout = std::chrono::minutes(10);
  auto writer = NewSentry(o);
  ASSERT_NE(writer, nullptr);
  logging::Logger log = logging::Named("stall");
  log.SetOutput(std::make_shared<TeeWriter>(std::vector<std::shared_ptr<logging::Writer>>{writer}));

  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{0};
  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    const auto t0 = Clock::now();
    log.Errorw("report this", "i", i);
    slowest = std::max(slowest, Clock::now() - t0);
  }
  const auto total = Clock::now() - start;
  EXPECT_LT(total, 60s);
  EXPECT_LT(slowest, 30s);
  // A recorded request proves that the sender is already stuck on the silent server, which the
  // flush and stop checks below depend on.
  ASSERT_TRUE(stub->WaitForRequests(1, 10s));

  // The queue holds 100; the rest are dropped and reported as failures.
  const std::string text = ReadFile(report);
  std::size_t captured = 0, failed = 0;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("sentry: captured event ", 0) == 0) ++captured;
    if (line.rfind("sentry: failed to capture event ", 0) == 0) ++failed;
  }
  EXPECT_EQ(captured + failed, 1000u);
  // The queue's 100 places are all filled, and the upper bound leaves room for two events the
  // sender has already taken out. Of the 1000 calls, 898 to 900 therefore report a failure.
  EXPECT_GE(captured, 100u);
  EXPECT_LE(captured, 102u);

  // Flush gives up after its time limit; stopping aborts the hung request.
  const auto f0 = Clock::now();
  EXPECT_FALSE(writer->Flush());
  // The lower bound, just under the 2 s limit, shows that Flush really waited for the hung event
  // and did not return at once.
  EXPECT_GE(Clock::now() - f0, 1900ms);
  EXPECT_LT(Clock::now() - f0, 60s);
  // The logger's tee holds a second reference to the writer. It must go first, or the reset below
  // would not destroy the writer and the measured time would say nothing about stopping.
  log.SetOutput(nullptr);
  const auto d0 = Clock::now();
  writer.reset();
  EXPECT_LT(Clock::now() - d0, 60s);
  // The stub goes after the writer, so the writer had to stop while the connection was still open
  // and unanswered.
  stub.reset();
  ::close(report_fd);
}

TEST(SentryClient, TooManyRequestsPausesSending) {
  SentryStub stub(SentryStub::Mode::kTooMany);
  sentry::ClientOptions options;
  options.dsn = stub.Dsn();
  Result<std::shared_ptr<sentry::Client>> c = sentry::Client::New(options);
  ASSERT_TRUE(c);
  // Capture takes a function that builds the event, not an event, so the same maker serves both
  // calls.
  auto make = [] {
    sentry::Event e;
    e.timestamp = std::chrono::system_clock::now();
    e.level = "error";
    e.message = "m";
    return e;
  };
  ASSERT_TRUE((*c)->Capture(make).has_value());
  ASSERT_TRUE((*c)->Flush(60s));
  ASSERT_TRUE((*c)->Capture(make).has_value());
  ASSERT_TRUE((*c)->Flush(60s));
  // The first event gets the 429 with its 60 s pause. The second is still accepted by Capture but
  // fails within the pause without reaching the server: one request, two failures, nothing sent.
  EXPECT_EQ(stub.Requests().size(), 1u);
  EXPECT_EQ((*c)->stats().failed, 2u);
  EXPECT_EQ((*c)->stats().sent, 0u);
}

TEST(SentryWriter, ProcessWideProvidersStandInForTheOptionsOnes) {
  buildinfo::testing::ScopedBuildInfo b(Build("rel"));
  SentryStub stub;
  Fixture fx;
  SentryOptions o = fx.Options(stub);
  o.emulator_version = nullptr;  // the process-wide provider
  auto writer = NewSentry(o);
  ASSERT_NE(writer, nullptr);

  writer->Write(Record(Level::kError, "no providers"));
  // Providers are read when the sender builds the event, not when the record is written. Each
  // change of providers therefore needs a flush before it, or the earlier record could pick up the
  // new ones.
  ASSERT_TRUE(writer->client().Flush(60s));
  SetReportProviders(
      {[] { return std::string(R"({"os_type":"darwin"})"); },
       []() -> Result<std::vector<ReportDrive>> { return Fail(errors::New("no drives")); },
       [] { return std::optional<std::string>("5.2.1"); }});
  writer->Write(Record(Level::kError, "providers"));
  ASSERT_TRUE(writer->client().Flush(60s));
  SetReportProviders({[] { return std::string(); }, nullptr, nullptr});
  writer->Write(Record(Level::kError, "no system information"));
  ASSERT_TRUE(writer->client().Flush(60s));
  // The providers outlive this test's writer, so they are cleared for the tests that follow.
  SetReportProviders({});

  const std::vector<json> events = Events(stub);
  ASSERT_EQ(events.size(), 3u);
  // The key must be asserted first, because looking up a missing key in a const json object is
  // undefined.
  ASSERT_TRUE(events[2]["extra"].contains("system_info"));
  EXPECT_TRUE(events[2]["extra"]["system_info"].is_null());
  EXPECT_FALSE(events[0].contains("tags"));
  EXPECT_FALSE(events[0]["extra"].contains("system_info"));
  EXPECT_FALSE(events[0]["extra"].contains("disk_drives"));
  EXPECT_EQ(events[1]["tags"]["emulator_engine_version"], "5.2.1");
  EXPECT_EQ(events[1]["extra"]["system_info"]["os_type"], "darwin");
  EXPECT_FALSE(events[1]["extra"].contains("disk_drives"));
}

}  // namespace
}  // namespace lumora::core::logging_sinks
