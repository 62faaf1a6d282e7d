#include "testing/subprocess/subprocess.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace lumora::subprocess {
namespace {

using namespace std::chrono_literals;

// A child that writes `text` to its standard error and exits 0.
void RunChildWriting(const std::string& text) {
  TempDir dir;
  Child c = Child::Start({"/bin/sh", "-c", "printf '%s\\n' \"$CHILD_TEXT\" >&2"},
                         {"CHILD_TEXT=" + text}, dir.path());
  ASSERT_TRUE(c.Started());
  ASSERT_EQ(c.Wait(60s), 0);
}

TEST(ChildTest, SanitizerReportOfTheChildFailsTheTestWithItsStandardError) {
  EXPECT_NONFATAL_FAILURE(
      RunChildWriting("WARNING: ThreadSanitizer: data race (pid=12)\n  Write of size 8"),
      "WARNING: ThreadSanitizer: data race (pid=12)\n  Write of size 8");
  EXPECT_NONFATAL_FAILURE(
      RunChildWriting("==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x1"),
      "heap-use-after-free on address 0x1");
  EXPECT_NONFATAL_FAILURE(RunChildWriting("a.cc:3:5: runtime error: signed integer overflow"),
                          "signed integer overflow");
}

TEST(ChildTest, OtherStandardErrorOfTheChildFailsNothing) {
  RunChildWriting("ERROR main exited | error=accept: Too many open files");
}

}  // namespace
}  // namespace lumora::subprocess
