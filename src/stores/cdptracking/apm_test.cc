#include "stores/cdptracking/apm.h"

#include <gtest/gtest.h>

#include "track/track/track.h"

namespace lumora::stores::cdptracking {
namespace {

// Without a replacement the events reach the telemetry module, nested maps
// and lists as their JSON text.
TEST(APMTest, DefaultUploadReachesTheTelemetryModule) {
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

TEST(APMTest, WithFieldSetsATextField) {
  TextFields t;
  WithField("event_trigger_ts", "123")(t);
  EXPECT_EQ(t.at("event_trigger_ts"), "123");
}

}  // namespace
}  // namespace lumora::stores::cdptracking
