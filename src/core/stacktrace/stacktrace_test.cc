#include "core/stacktrace/stacktrace.h"

#include <gtest/gtest.h>

namespace lumora::core::stacktrace {
namespace {

[[gnu::noinline]] StackTrace CaptureHere() { return StackTrace::Capture(); }

TEST(StackTrace, CallSiteIsLastAndResolves) {
  StackTrace st = CaptureHere();
  ASSERT_FALSE(st.empty());
  EXPECT_LE(st.size(), kMaxFrames);
  ResolvedFrame last = Resolve(st.frames().back());
  EXPECT_NE(last.function.find("CaptureHere"), std::string::npos) << last.function;
  EXPECT_EQ(last.file, "src/core/stacktrace/stacktrace_test.cc");
  EXPECT_GT(last.line, 0);
}

TEST(StackTrace, UnresolvableFrameReadsUnknown) {
  ResolvedFrame r = Resolve(Frame{0});
  EXPECT_EQ(FrameText(r), "unknown\n\tunknown:0");
}

TEST(StackTrace, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/./b//c", "a/b/c"}, {"/x/../y", "/y"}, {"a/b/../../..", ".."}, {"", "."}, {"/", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace lumora::core::stacktrace

namespace lumora::core::stacktrace {
namespace {

// Passes its own return address: the stack starts at its caller.
[[gnu::noinline]] StackTrace Helper() { return StackTrace::CaptureFrom(__builtin_return_address(0)); }

[[gnu::noinline]] StackTrace CallerOfHelper() {
  StackTrace st = Helper();
  return st;
}

TEST(StackTrace, CaptureFromStartsAtTheCaller) {
  StackTrace st = CallerOfHelper();
  ASSERT_FALSE(st.empty());
  ResolvedFrame last = Resolve(st.frames().back());
  EXPECT_NE(last.function.find("CallerOfHelper"), std::string::npos) << last.function;
}

}  // namespace
}  // namespace lumora::core::stacktrace
