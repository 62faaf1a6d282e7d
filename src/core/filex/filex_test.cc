/*
 * Runs the guarded and the plain file readers against real entries in a temporary folder. Tables
 * of cases pair each path and limit with the content or error expected, and captured log records
 * show which skips are reported. The last test appends to files between open and read, to show
 * that the bound holds for what is actually read and not just for the size seen at the open.
 */
#include "core/filex/filex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>

#include "testing/log_capture/log_capture.h"

namespace lumora::core::filex {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, created before it and removed with all its content afterwards,
// so names such as "empty" can be used again.
class FilexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/lumora-filex-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, so it is flushed and closed when the statement ends, before a
    // test reads the file.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string dir_;
};

// Each kind of entry a store's folder can hold, read with a bound of 16
// bytes: only regular files within the bound (and links where they are
// expected) are read; the rest answer at once with their error, and a WARN
// names each skipped file.
TEST_F(FilexTest, ReadsRegularFilesWithinTheBoundAndSkipsTheRest) {
  Write("small", "hello");
  // Exactly at the bound, and the next file one byte past it, to pin down that the limit is
  // inclusive.
  Write("exact", std::string(16, 'x'));
  Write("large", std::string(17, 'x'));
  Write("empty", "");
  // Nothing ever opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink(Path("small"), Path("link"));
  fs::create_directory(Path("dir"));

  struct Case {
    std::string path;
    Links links;
    std::string want;       // the content when read
    const Error* want_err;  // the sentinel, or null for a read / a PathError
    bool warned;
  };
  const Case cases[] = {
      {Path("small"), Links::kRefuse, "hello", nullptr, false},
      {Path("exact"), Links::kRefuse, std::string(16, 'x'), nullptr, false},
      {Path("empty"), Links::kRefuse, "", nullptr, false},
      {Path("large"), Links::kRefuse, "", &ErrTooLarge, true},
      {Path("fifo"), Links::kRefuse, "", &ErrNotRegular, true},
      {Path("fifo"), Links::kFollow, "", &ErrNotRegular, true},
      {Path("link"), Links::kRefuse, "", &ErrNotRegular, true},
      {Path("link"), Links::kFollow, "hello", nullptr, false},
      {Path("dir"), Links::kRefuse, "", &ErrNotRegular, false},
      {"/dev/zero", Links::kFollow, "", &ErrNotRegular, true},
      {Path("missing"), Links::kRefuse, "", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.links == Links::kFollow ? " (links followed)" : ""));
    // Created anew for each case, so the count below covers a single read.
    log_capture::ScopedCapture log("filex");
    Result<std::string> r = ReadForeignFile(c.path, 16, c.links);
    // A null want_err stands for both a successful read and an absent file; the path tells them
    // apart.
    const bool missing = c.path == Path("missing");
    if (c.want_err == nullptr && !missing) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      if (c.want_err != nullptr) {
        EXPECT_TRUE(errors::Is(r.error(), *c.want_err)) << r.error().message();
      } else {
        EXPECT_NE(errors::As<errors::PathError>(r.error()), nullptr) << r.error().message();
      }
      EXPECT_NE(r.error().message().find(c.path), std::string::npos) << r.error().message();
    }
    // The directory case expects an error but no WARN, so failure alone does not decide the count.
    EXPECT_EQ(log->Count("WARN skipped file"), c.warned ? 1u : 0u);
    if (c.warned) {
      const auto records = log->Records();
      ASSERT_EQ(records.size(), 1u);
      auto path = records[0].fields.find("path");
      ASSERT_NE(path, records[0].fields.end());
      EXPECT_EQ(std::get<std::string>(path->second), c.path);
    }
  }
}

// The plain read: whole, or its first `limit` bytes; absence and a folder
// are the open's and the read's PathErrors with their errno.
TEST_F(FilexTest, ReadFileGivesTheBytesUpToTheLimitAndKeepsTheErrno) {
  // Larger than two 8192-byte reads (8192 + 8192 + 3616), so the cases stop on a buffer edge,
  // inside the second chunk and at the real end of the file.
  const std::string big(20000, 'b');
  Write("big", big);
  Write("empty", "");
  // A directory can be opened for reading; it is the read that fails, with EISDIR, which is why
  // that case expects "read" and not "open".
  ASSERT_TRUE(fs::create_directory(Path("dir")));
  struct Case {
    std::string name;
    std::size_t limit;
    std::string want;
    std::string op;
    int errnum;
  };
  const Case cases[] = {
      {"big", std::numeric_limits<std::size_t>::max(), big, "", 0},
      {"big", 8192, big.substr(0, 8192), "", 0},
      {"big", 10000, big.substr(0, 10000), "", 0},
      {"empty", 16, "", "", 0},
      {"missing", 16, "", "open", ENOENT},
      {"dir", 16, "", "read", EISDIR},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadFile(Path(c.name), c.limit);
    // An empty op marks the cases that should succeed.
    if (c.op.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name << " " << c.limit;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    const auto* pe = errors::As<errors::PathError>(got.error());
    ASSERT_NE(pe, nullptr) << got.error().message();
    EXPECT_EQ(pe->op(), c.op);
    EXPECT_EQ(pe->path(), Path(c.name));
    // Both types are found from the same error: PathError gives the operation and path, SysError
    // the number.
    const auto* sys = errors::As<errors::SysError>(got.error());
    ASSERT_NE(sys, nullptr) << got.error().message();
    EXPECT_EQ(sys->number(), c.errnum) << c.name;
  }
}

TEST_F(FilexTest, OpenTellsSizeAndModificationTimeBeforeReading) {
  Write("m", "abc");
  Result<ForeignFile> f = ForeignFile::Open(Path("m"));
  ASSERT_TRUE(f) << f.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(Path("m").c_str(), &st), 0);
  EXPECT_EQ(f->size(), 3u);
  EXPECT_EQ(f->mod_time_ns(), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  // Growth after the open is read, within the bound.
  std::ofstream(Path("m"), std::ios::app) << "defg";
  // The buffer was sized for 3 bytes plus one. It fills, grows to 17 and ends with the 7 bytes now
  // in the file.
  Result<std::string> all = f->Read(16);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "abcdefg");
  Result<ForeignFile> again = ForeignFile::Open(Path("m"));
  ASSERT_TRUE(again);
  // The size recorded at this open is 7, which passes the first check against 16. The file then
  // holds 27 bytes, so the error has to come from the read loop once 17 bytes have arrived.
  std::ofstream(Path("m"), std::ios::app) << std::string(20, 'z');
  Result<std::string> grown = again->Read(16);
  ASSERT_FALSE(grown);
  EXPECT_TRUE(errors::Is(grown.error(), ErrTooLarge));
}

}  // namespace
}  // namespace lumora::core::filex
