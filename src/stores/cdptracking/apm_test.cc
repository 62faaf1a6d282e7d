#include "stores/cdptracking/apm.h"

#include <gtest/gtest.h>

#include "track/sls/sls.h"
#include "track/track/track.h"

namespace lumora::stores::cdptracking {
namespace {

// The telemetry module's rings are the process's: each test starts from empty ones.
class APMTest : public ::testing::Test {
 protected:
  void SetUp() override { track::internal::ClearRecentEventsForTesting(); }
};

// Without a replacement the events reach the telemetry module, nested maps
// and lists as their JSON text.
TEST_F(APMTest, DefaultUploadReachesTheTelemetryModule) {
  UploadAPMEvent("", {{"a", 1}});
  UploadAPMEvent("steamCdpOperationFailed",
                 {{"result_state", "failed"},
                  {"n", 3},
                  {"absent", nullptr},
                  {"tracking_params", Fields{{"page", "library"}}},
                  {"list", FieldList{FieldValue(1), FieldValue("x")}}},
                 {WithField("event_trigger_ts", "1")});
  const std::vector<track::APMEvent> events = track::RecentAPMEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "steamCdpOperationFailed");
  const track::Fields& f = events[0].fields;
  EXPECT_EQ(std::get<std::string>(f.at("result_state")), "failed");
  EXPECT_EQ(std::get<std::int64_t>(f.at("n")), 3);
  EXPECT_EQ(f.count("absent"), 0u);
  EXPECT_EQ(std::get<std::string>(f.at("tracking_params")), R"({"page":"library"})");
  EXPECT_EQ(std::get<std::string>(f.at("list")), R"([1,"x"])");
}

// The queued event keeps nested maps nested in "action_args" and carries the
// options' fields.
TEST_F(APMTest, DefaultUploadQueuesNestedArgumentsAndOptions) {
  UploadAPMEvent("steamCdpOperationFailed",
                 {{"n", 3}, {"tracking_params", Fields{{"page", "<library>"}}}},
                 {WithField("event_trigger_ts", "1")});
  const auto events = track::RecentAPMLogEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& f = events[0]->fields;
  EXPECT_EQ(f.at("action"), "steamCdpOperationFailed");
  EXPECT_EQ(f.at("action_args"), R"({"n":3,"tracking_params":{"page":"\u003clibrary\u003e"}})");
  EXPECT_EQ(f.at("event_trigger_ts"), "1");
}

TEST_F(APMTest, WithFieldSetsATextField) {
  TextFields t;
  WithField("event_trigger_ts", "123")(t);
  EXPECT_EQ(t.at("event_trigger_ts"), "123");
}

}  // namespace
}  // namespace lumora::stores::cdptracking
