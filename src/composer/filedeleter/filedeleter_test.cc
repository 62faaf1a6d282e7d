/*
 * Checks the deleter against real files, with a manual clock for the retry schedule and the real
 * clock for the process-wide instance. Failures come from directories that are not empty, and
 * removing the inner file later lets a retry succeed. Captured log lines show which branch handled
 * a path.
 */
#include "composer/filedeleter/filedeleter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/logging_sinks/test_util.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::composer::filedeleter {
namespace {

using namespace std::chrono_literals;
using core::logging_sinks::testing::TempDir;

class FileDeleterTest : public ::testing::Test {
 protected:
  static void Touch(const std::string& path) {
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  }
  // A directory with a file inside: remove(3) fails with ENOTEMPTY, even for root.
  static std::string Stuck(const TempDir& tmp, const std::string& name) {
    const std::string dir = tmp / name;
    ::mkdir(dir.c_str(), 0700);
    Touch(dir + "/inner");
    return dir;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  log_capture::ScopedCapture log_{"composer"};
};

TEST_F(FileDeleterTest, DeletesAtOnceOrSkipsWhatIsGone) {
  TempDir tmp;
  core::clock::ManualClock c;
  FileDeleter d(c);
  // The empty path leaves no trace: the expected log below has lines for the other two paths only.
  d.Add("");
  d.Add(tmp / "gone");
  Touch(tmp / "there");
  d.Add(tmp / "there");
  EXPECT_FALSE(Exists(tmp / "there"));
  EXPECT_TRUE(d.Pending().empty());
  EXPECT_EQ(log_->Lines(), (std::vector<std::string>{
                               "DEBUG filedeleter file does not exist, skip: " + (tmp / "gone"),
                               "DEBUG filedeleter deleted file immediately: " + (tmp / "there"),
                           }));
}

TEST_F(FileDeleterTest, TriesTenTimesWithGrowingGapsThenGivesUp) {
  TempDir tmp;
  const std::string dir = Stuck(tmp, "stuck");
  core::clock::ManualClock c;
  const core::clock::TimePoint t0 = c.Now();
  std::vector<core::clock::Duration> attempts;
  // Records the manual time of each attempt, then really tries to remove the path.
  FileDeleter d(c, [&](const std::string& p) {
    attempts.push_back(c.Now() - t0);
    return RemovePath(p);
  });
  d.Add(dir);
  d.Add(dir);  // already pending: one entry, its own count
  ASSERT_EQ(d.Pending().size(), 1u);
  EXPECT_EQ(d.Pending()[0].attempts, 1);
  EXPECT_EQ(attempts.size(), 2u);  // each Add tries once

  // Drops the two attempts made by Add, leaving only the retries to compare.
  attempts.clear();
  for (int tick = 1; tick <= 60; ++tick) {
    c.Advance(1s);
    d.ProcessOnce(c.Now());
  }
  // The gaps grow by a second each: due at 1, then 1+2=3, 3+3=6, 6+4=10, and so on to 36+9=45.
  // With the first Add that makes ten attempts, so the ticks from 46 to 60 find nothing.
  EXPECT_EQ(attempts,
            (std::vector<core::clock::Duration>{1s, 3s, 6s, 10s, 15s, 21s, 28s, 36s, 45s}));
  EXPECT_TRUE(d.Pending().empty());
  EXPECT_TRUE(Exists(dir));
  EXPECT_EQ(log_->Lines().back(),
            "WARN filedeleter stop retrying file deletion after 10 consecutive failures: " + dir);
}

TEST_F(FileDeleterTest, ARetryThatSucceedsDropsTheEntryAndKeepsTheOthersInOrder) {
  TempDir tmp;
  const std::string a = Stuck(tmp, "a"), b = Stuck(tmp, "b");
  core::clock::ManualClock c;
  FileDeleter d(c);
  d.Add(a);
  d.Add(b);
  c.Advance(1s);
  d.ProcessOnce(c.Now());
  // Both retries failed at 1 s, so both entries now have two attempts and are due at 3 s.
  ASSERT_EQ(d.Pending().size(), 2u);
  ::unlink((a + "/inner").c_str());
  // Reaches exactly 3 s, where an entry counts as due because only a later next is skipped. Path a
  // is removed; b fails its third attempt.
  c.Advance(2s);
  d.ProcessOnce(c.Now());
  EXPECT_FALSE(Exists(a));
  ASSERT_EQ(d.Pending().size(), 1u);
  EXPECT_EQ(d.Pending()[0].path, b);
  EXPECT_EQ(d.Pending()[0].attempts, 3);
  EXPECT_EQ(log_->Lines().back(), "DEBUG filedeleter deleted file: " + a);
}

TEST_F(FileDeleterTest, TheProcessWideDeleterRetriesInTheBackground) {
  TempDir tmp;
  const std::string dir = Stuck(tmp, "bg");
  Add(dir);
  EXPECT_TRUE(Exists(dir));
  ::unlink((dir + "/inner").c_str());
  // The retry falls due one second after Add and the task looks once a second, so this deadline
  // leaves ample slack; the loop ends as soon as the directory is gone.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (Exists(dir) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Exists(dir));
}

}  // namespace
}  // namespace lumora::composer::filedeleter
