// What the application gives the error reports: the real system facts, drive
// list and emulator runtime version, through a writer that talks to a
// stand-in error-report server on 127.0.0.1.
#include "app/wiring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging_sinks/sentry_stub.h"
#include "core/logging_sinks/test_util.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "schema/codec.h"

namespace lumora::app {
namespace {

using json = nlohmann::json;
using core::logging_sinks::testing::Lines;
using core::logging_sinks::testing::Record;
using core::logging_sinks::testing::SentryStub;
using core::logging_sinks::testing::TempDir;
using namespace std::chrono_literals;
namespace sinks = core::logging_sinks;

// The events the stub received (the third line of each envelope).
std::vector<json> Events(const SentryStub& stub) {
  // Call this only after a Flush, since it reads whatever requests have arrived so far.
  std::vector<json> out;
  for (const auto& r : stub.Requests()) {
    const std::vector<std::string> lines = Lines(r.body);
    // ASSERT macros need a void function, so a malformed envelope is recorded as a failure here
    // and then skipped, which keeps lines[2] in range.
    EXPECT_EQ(lines.size(), 3u) << r.body;
    if (lines.size() == 3) out.push_back(json::parse(lines[2]));
  }
  return out;
}

// Pins region, server and prerelease over the compiled values, so the tests do not depend on how
// the binary was configured.
buildinfo::BuildInfo Release() {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = "cn";
  b.server = "prod";
  b.prerelease = "rel";
  return b;
}

// A writer to `stub` with the process-wide providers as WireProcess installs
// them.
struct Fixture {
  // The devnull member initialiser has already run when this body starts.
  Fixture() { sinks::SetReportProviders(ReportProviders()); }
  ~Fixture() {
    // The providers are process-wide, so they are cleared to keep them out of later tests.
    sinks::SetReportProviders({});
    ::close(devnull);
  }
  std::shared_ptr<sinks::SentryWriter> Writer(const SentryStub& stub) const {
    sinks::SentryOptions o;
    o.dsn = stub.Dsn();
    // The descriptor stays owned by the fixture, which closes it; a writer must not be used after
    // its fixture.
    o.report_fd = devnull;
    return sinks::NewSentry(o);
  }
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
};

TEST(ReportProviders, EventsCarryTheSystemFactsAndTheDrives) {
  buildinfo::testing::ScopedBuildInfo b(Release());
  SentryStub stub;
  Fixture fx;
  // Declared after fx, so this reference is released before the fixture closes the descriptor.
  auto writer = fx.Writer(stub);
  ASSERT_NE(writer, nullptr);
  writer->Write(Record(logging::Level::kError, "report"));
  ASSERT_TRUE(writer->client().Flush(60s));

  const std::vector<json> events = Events(stub);
  // Fatal on purpose: indexing events[0] below needs exactly one event.
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  ASSERT_TRUE(e["extra"].contains("system_info")) << e.dump();
  EXPECT_TRUE(e["extra"]["system_info"].is_object());
  EXPECT_EQ(e["extra"]["disk_drives"][0]["letter"], "/");
  EXPECT_EQ(e["extra"]["disk_drives"][0]["name"], "Macintosh HD");
  EXPECT_EQ(e["extra"]["disk_drives"][0]["file_system"], "APFS");
  // The number is the drive's disk_type enum value, which ListDrives casts to int.
  EXPECT_EQ(e["extra"]["disk_drives"][0]["disk_type"], 2);
}

// One writer sends two events, before and after the database opens, which shows that the version
// is looked up for each event and not when the writer is made.
TEST(ReportProviders, EmulatorVersionIsReadFromTheOpenDatabaseOnly) {
  buildinfo::testing::ScopedBuildInfo b(Release());
  SentryStub stub;
  Fixture fx;
  auto writer = fx.Writer(stub);
  ASSERT_NE(writer, nullptr);

  records::emulator_engine_repo::internal::ResetForTesting();
  writer->Write(Record(logging::Level::kError, "closed database"));
  ASSERT_TRUE(writer->client().Flush(60s));

  TempDir tmp;
  // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), tmp / "lumora.db"));
  records::emulator_engine_repo::EngineRecord engine;
  engine.mutable_version()->set_name("5.2.1");
  engine.mutable_version()->set_code(5);
  // Stores the record straight in its bucket in binary form, so the provider has to read it back
  // through the repository.
  ASSERT_FALSE(core::boltdb::Handle().Update([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(core::boltdb::Bucket bucket, tx.GetBucket("emulator"));
    return bucket.Put("ruri_emulator_engine", schema::EncodeBinary(engine));
  }));
  writer->Write(Record(logging::Level::kError, "open database"));
  ASSERT_TRUE(writer->client().Flush(60s));
  (void)core::boltdb::Close();
  records::emulator_engine_repo::internal::ResetForTesting();

  const std::vector<json> events = Events(stub);
  ASSERT_EQ(events.size(), 2u);
  // With no version the whole tags object is absent, not merely the one tag.
  EXPECT_FALSE(events[0].contains("tags"));
  EXPECT_EQ(events[1]["tags"]["emulator_engine_version"], "5.2.1");
}

}  // namespace
}  // namespace lumora::app
