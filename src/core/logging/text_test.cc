/*
 * Pins the exact text of durations, times, field values and stack frames, mostly with tables of
 * inputs and expected strings. Times depend on the local zone of the machine, so they are either
 * built from local fields with mktime or compared with LocalText, which formats the same instant
 * by way of strftime.
 */
#include "core/logging/text.h"

#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "core/logging/testing/local_time.h"

namespace lumora::core::logging {
namespace {

using namespace std::chrono_literals;

// The cases sit on both sides of each change of unit, such as 999ns and 1000ns. The minimum is
// there because its magnitude is one more than the maximum, so negating it as a signed number
// would overflow: the two texts end in 808s and 807s.
TEST(Text, DurationText) {
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {45200ms, "45.2s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {123500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {100h + 1s, "100h0m1s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-250ms, "-250ms"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(DurationText(d), want) << d.count();
}

std::string LocalText(std::time_t t, int ms) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03d", buf, ms);
  return out;
}

TEST(Text, TimeText) {
  std::tm tm = testing::FixedLocalTm();
  const auto base = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(TimeText(base + 42ms), "2026-01-05 09:07:03.042");
  // The microseconds are cut off and not rounded, or the second would turn over to 04.000.
  EXPECT_EQ(TimeText(base + 999ms + 999us), "2026-01-05 09:07:03.999");
  tm.tm_hour = 23;
  EXPECT_EQ(TimeText(std::chrono::system_clock::from_time_t(std::mktime(&tm))),
            "2026-01-05 23:07:03.000");
  // Before 1970 the milliseconds still count forward within the second.
  EXPECT_EQ(TimeText(SystemTime(-1ms)), LocalText(-1, 999));
}

TEST(Text, ValueText) {
  const SystemTime t = std::chrono::system_clock::from_time_t(0) + 5ms;
  // The doubles straddle the switch to exponent form: 123456 and 0.0001 are still plain, 1e6 and
  // 0.00001 are not.
  const std::pair<Value, std::string> cases[] = {
      {Value(std::string("as is")), "as is"},
      {Value(std::string("")), ""},
      {Value(std::int64_t{-3}), "-3"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(-2.0), "-2"},
      {Value(0.0), "0"},
      {Value(123456.0), "123456"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1e100), "1e+100"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(Duration(2min + 3500ms)), "2m3.5s"},
      {Value(errors::Wrap(errors::New("inner"), "outer")), "outer: inner"},
      {Value(errors::Error()), "<nil>"},
      {Value(), "<nil>"},
      {Value(t), LocalText(0, 5)},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ValueText(v), want) << "index " << v.index();
  // Other types become text when the field is made.
  EXPECT_EQ(ValueText(MakeValue(std::chrono::milliseconds(250))), "250ms");
  EXPECT_EQ(ValueText(MakeValue(static_cast<unsigned short>(7))), "7");
  // 2.5 is exact in binary, so widening it to double adds no digits. With 0.1f the double would be
  // 0.10000000149011612.
  EXPECT_EQ(ValueText(MakeValue(2.5f)), "2.5");
  EXPECT_EQ(ValueText(MakeValue("lit")), "lit");
}

// Their unnamed namespace is part of the expected frame text.
void Inner() {}
void Outer() {}

TEST(Text, StackTextsStartAtTheCallSite) {
  // A stack holds the outermost call first.
  const stacktrace::StackTrace st({stacktrace::Frame{reinterpret_cast<std::uintptr_t>(&Outer)},
                                   stacktrace::Frame{reinterpret_cast<std::uintptr_t>(&Inner)}});
  const std::vector<std::string> texts = StackTexts(st);
  ASSERT_EQ(texts.size(), 2u);
  // rfind with position 0 is a prefix test. The rest of the text holds a path and line that depend
  // on the build and on edits to this file, so only the end of the path is looked for below.
  EXPECT_EQ(texts[0].rfind("lumora::core::logging::(anonymous namespace)::Inner()\n\t", 0), 0u)
      << texts[0];
  EXPECT_EQ(texts[1].rfind("lumora::core::logging::(anonymous namespace)::Outer()\n\t", 0), 0u)
      << texts[1];
  EXPECT_NE(texts[0].find("src/core/logging/text_test.cc:"), std::string::npos) << texts[0];
  EXPECT_TRUE(StackTexts(stacktrace::StackTrace()).empty());
}

}  // namespace
}  // namespace lumora::core::logging
