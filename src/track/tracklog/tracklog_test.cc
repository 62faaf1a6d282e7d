/*
 * Runs the track log against real files in a temporary folder: line format, silence after Flush,
 * folder modes, appending, concurrent writers, rotation and file permissions. Each test writes
 * through a Writer, flushes it and then inspects what is on disk. An Error counts as true when
 * something failed, so EXPECT_FALSE on Flush means that the file was closed without an error.
 */
#include "track/tracklog/tracklog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

namespace lumora::track::tracklog {
namespace {

namespace fs = std::filesystem;

class TrackLogTest : public ::testing::Test {
 protected:
  // Leaves dir_ missing on purpose: NewWriter makes it where needed, while tests that place a file
  // there first or construct a Writer directly must create it themselves. The process id and test
  // name keep parallel runs apart.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tracklog_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Lines(const fs::path& p) const {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
};

bool TimeShaped(const std::string& t) {
  // 2026-01-05 09:07:03.042
  if (t.size() != 23) return false;
  // Judges the shape alone: separators at their fixed offsets and digits elsewhere, so a month of
  // 99 would pass.
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (i == 10) {
      if (c != ' ') return false;
    } else if (i == 13 || i == 16) {
      if (c != ':') return false;
    } else if (i == 19) {
      if (c != '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

TEST_F(TrackLogTest, LinesStartWithTheTimeThenTheFieldsInKeyOrder) {
  auto w = NewWriter((dir_ / "logs" / "tracker.log").string());
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "tracker.log"));  // opened by the first write
  (*w)->Write({});
  (*w)->Write({{"b", "<x&y>"}, {"a", "1"}, {"time", "own"}});
  ASSERT_FALSE((*w)->Flush());
  const auto lines = Lines(dir_ / "logs" / "tracker.log");
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0].starts_with("{\"time\":\"")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\"}")) << lines[0];
  // The opening {"time":" is 9 characters long and the stamp 23, so the stamp starts at offset 9.
  const std::string t0 = lines[0].substr(9, 23);
  EXPECT_TRUE(TimeShaped(t0)) << t0;
  // The last 2 are the closing quote and brace, 34 in all; getline has already removed the
  // newline.
  EXPECT_EQ(lines[0].size(), 9u + 23u + 2u);
  const std::string t1 = lines[1].substr(9, 23);
  EXPECT_TRUE(TimeShaped(t1)) << t1;
  // Compared as text because a parsed object would hold just one of the two "time" members.
  EXPECT_EQ(lines[1], "{\"time\":\"" + t1 +
                          "\",\"a\":\"1\",\"b\":\"\\u003cx\\u0026y\\u003e\",\"time\":\"own\"}");
}

TEST_F(TrackLogTest, AfterFlushNothingIsWrittenAndASecondFlushIsFine) {
  auto w = NewWriter((dir_ / "tracker.log").string());
  ASSERT_TRUE(w.has_value());
  (*w)->Write({{"k", "1"}});
  EXPECT_FALSE((*w)->Flush());
  (*w)->Write({{"k", "2"}});
  EXPECT_FALSE((*w)->Flush());
  EXPECT_EQ(Lines(dir_ / "tracker.log").size(), 1u);
}

TEST_F(TrackLogTest, MissingFoldersAreMadeWithMode0755) {
  // The umask belongs to the whole process and could take bits from 0755; it is put back before
  // the first assertion that could leave the test.
  const mode_t old_mask = ::umask(0);
  auto w = NewWriter((dir_ / "a" / "b" / "tracker.log").string());
  ::umask(old_mask);
  ASSERT_TRUE(w.has_value());
  for (const fs::path& p : {dir_, dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  // A file in the folder's place is the creation's error.
  { std::ofstream(dir_ / "file") << "x"; }
  // The parent of this path is a regular file, so MakeFolders fails with ENOTDIR and no writer is
  // returned.
  EXPECT_FALSE(NewWriter((dir_ / "file" / "tracker.log").string()).has_value());
}

TEST_F(TrackLogTest, AnExistingFileIsAppendedTo) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "tracker.log") << "earlier\n"; }
  auto w = NewWriter((dir_ / "tracker.log").string());
  ASSERT_TRUE(w.has_value());
  (*w)->Write({{"k", "v"}});
  ASSERT_FALSE((*w)->Flush());
  const auto lines = Lines(dir_ / "tracker.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
}

TEST_F(TrackLogTest, WritesFromManyThreadsGiveWholeLines) {
  auto w = NewWriter((dir_ / "tracker.log").string());
  ASSERT_TRUE(w.has_value());
  Writer* writer = w->get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([writer, t] {
      for (int i = 0; i < 200; ++i) {
        writer->Write({{"thread", std::to_string(t)}, {"n", std::to_string(i)}});
      }
    });
  }
  // The writes must be over before Flush, which would make later ones vanish and the count fall
  // short of 4 * 200 = 800.
  for (auto& th : threads) th.join();
  ASSERT_FALSE(writer->Flush());
  const auto lines = Lines(dir_ / "tracker.log");
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    // With exceptions turned off, a torn line gives a discarded value, which the is_object check
    // catches.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_EQ(j.size(), 3u);
  }
}

TEST_F(TrackLogTest, AFullFileIsMovedAsideAndThreeOlderOnesAreKept) {
  fs::create_directories(dir_);
  Writer w((dir_ / "tracker.log").string(), 200);
  // A line takes 92 bytes with a one-digit n and 93 with two digits, so two lines fit into 200 and
  // a third does not: 40 lines cause 19 rotations, well above the number of backups kept.
  for (int i = 0; i < 40; ++i) w.Write({{"n", std::to_string(i)}, {"pad", std::string(40, 'x')}});
  ASSERT_FALSE(w.Flush());
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name != "tracker.log") {
      EXPECT_TRUE(name.starts_with("tracker-") && name.ends_with(".log")) << name;
      ++backups;
    }
    // Holds for backups and the live file alike, since a single line is shorter than the limit.
    EXPECT_LE(fs::file_size(e.path()), 200u) << name;
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_GE(backups, 1);
  EXPECT_LE(backups, kMaxBackups);
}

// Readable by its owner only, whatever the umask, also a file an earlier
// version made wider.
TEST_F(TrackLogTest, TheFileIsTheOwnersOnly) {
  fs::create_directories(dir_);
  const mode_t old_mask = ::umask(0);
  // The new file shows the mode given at creation with nothing masked; the existing one starts at
  // 0644 and shows that opening narrows it to 0600.
  for (const bool existing : {false, true}) {
    const fs::path file = dir_ / (existing ? "old.log" : "new.log");
    if (existing) {
      { std::ofstream(file) << "earlier\n"; }
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    Writer w(file.string());
    w.Write({{"k", "v"}});
    ASSERT_FALSE(w.Flush());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace lumora::track::tracklog
