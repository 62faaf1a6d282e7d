/*
 * Tests that a child's sanitizer report fails the test that ran it, that other error output does
 * not, and that the holder of a port is named while it listens. The report cases run a shell that
 * prints a given text, and depend on the Child being destroyed inside the helper, within the
 * statement whose failure is expected.
 */
#include "testing/subprocess/subprocess.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace lumora::subprocess {
namespace {

using namespace std::chrono_literals;

// A child that writes `text` to its standard error and exits 0.
void RunChildWriting(const std::string& text) {
  // Declared before the child so that it is destroyed after it; the child's destructor still reads
  // the error file.
  TempDir dir;
  // The text travels in the environment and is printed through %s, so neither the shell nor printf
  // interprets its characters.
  Child c = Child::Start({"/bin/sh", "-c", "printf '%s\\n' \"$CHILD_TEXT\" >&2"},
                         {"CHILD_TEXT=" + text}, dir.path());
  ASSERT_TRUE(c.Started());
  ASSERT_EQ(c.Wait(60s), 0);
}

TEST(ChildTest, SanitizerReportOfTheChildFailsTheTestWithItsStandardError) {
  // Expects exactly one non-fatal failure that contains the given text, here with both lines of
  // the report.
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
  // Starts with "ERROR" and contains "error=", yet matches no marker.
  RunChildWriting("ERROR main exited | error=accept: Too many open files");
}

// A test that needs a fixed port learns who holds it: this process, by its
// pid and command line, while its listener is open; no one once it closed.
TEST(FreeAddressTest, TheHolderIsNamedUntilItCloses) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  // The bind used port 0, so the kernel chose a free port; this reads which one.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The " (" after the pid keeps 12 from matching 123.
  const std::string self = "pid " + std::to_string(::getpid()) + " (";

  EXPECT_NE(HolderOf(address).find(self), std::string::npos) << HolderOf(address);
  // The listener stays open, so this runs to its time limit and returns the holder.
  const std::string held = WaitForFreeAddress(address, 100ms);
  EXPECT_NE(held.find(self), std::string::npos) << held;
  EXPECT_NE(held.find("subprocess_test"), std::string::npos) << held;

  ::close(fd);
  EXPECT_EQ(HolderOf(address), "");
  EXPECT_EQ(WaitForFreeAddress(address, 60s), "");
  // Has no port, so it returns a message at once without waiting.
  EXPECT_NE(WaitForFreeAddress("localhost", 1s), "");
}

}  // namespace
}  // namespace lumora::subprocess
