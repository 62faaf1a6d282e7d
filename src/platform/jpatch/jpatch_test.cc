/*
 * Tests the patch applier mostly through real files in a fresh temporary directory, and once
 * through in-memory streams that deliver a byte at a time. Patches are put together from the
 * two-byte command strings below, followed by raw length and data bytes. The tests compare the
 * whole output, the error text and the wrapped cause or errno, and several also check what a
 * failed run leaves in the new file.
 */
#include "platform/jpatch/jpatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::platform::jpatch {
namespace {

using Bytes = std::string;

constexpr char kEsc = '\xA7';
// Each command string already includes the escape. A length byte below FC that follows is one less
// than the length, so kEql + "\x01" copies two bytes.
const Bytes kBkt = Bytes{kEsc, '\xA2'};
const Bytes kEql = Bytes{kEsc, '\xA3'};
const Bytes kDel = Bytes{kEsc, '\xA4'};
const Bytes kIns = Bytes{kEsc, '\xA5'};
const Bytes kMod = Bytes{kEsc, '\xA6'};

// Gives each test its own directory, so the three paths never collide between tests and TearDown
// can remove everything at once.
class JpatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-jpatch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = dir_ + "/old.bin";
    patch_ = dir_ + "/patch.bin";
    new_ = dir_ + "/new.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void WriteFile(const std::string& path, const Bytes& data) {
    // The temporary stream is closed at the end of the statement, so the data is in the file
    // before Apply opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_, old_, patch_, new_;
};

// A pattern long enough for the longest length form below.
Bytes LongOld() {
  // 70000 bytes leave room for the 65536-byte copy in the table. The letters repeat every 26
  // bytes, so a copy from a slightly wrong position differs.
  Bytes s(70000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

struct Case {
  const char* name;
  Bytes old_file;
  Bytes patch;
  // Holds a value for a run that must succeed, even an empty one; nullopt means failure, and only
  // then are the two error fields looked at.
  std::optional<Bytes> want;    // the new file on success
  const char* want_error = "";  // the whole error text on failure
  Error want_cause = nullptr;   // a sentinel the failure wraps
};

TEST_F(JpatchTest, EdgeCases) {
  const Bytes abcdef = "abcdef";
  const Bytes long_old = LongOld();
  // Bytes(1, '\0') and the forms with an explicit count are needed wherever a patch holds a zero
  // byte, since a plain literal would end there. As an example of the position rules, MOD "AB"
  // then DEL 1 skips 2 + 1 = 3 old bytes, so the next copied byte is "d". In the case of dropped
  // data, EQL copies "a", DEL passes "b", BKT returns to it and the last EQL copies it, giving
  // "ab".
  const std::vector<Case> cases = {
      {"empty patch gives an empty file", abcdef, "", Bytes()},
      {"end right after an escape", abcdef, Bytes{kEsc}, std::nullopt, "EOF", ErrEOF},
      {"end inside a one-byte length", abcdef, kEql + "\xFC", std::nullopt, "EOF", ErrEOF},
      {"end inside a two-byte length", abcdef, kEql + "\xFD\x01", std::nullopt, "EOF", ErrEOF},
      {"data before any command", abcdef, "xy", std::nullopt, "unknown op: 167"},
      {"escaped data before any command", abcdef, Bytes{kEsc, 'A'}, std::nullopt,
       "unknown op: 167"},
      {"length 0x00 is 1", long_old, kEql + Bytes(1, '\0'), long_old.substr(0, 1)},
      {"length 0xFB is 252", long_old, kEql + "\xFB", long_old.substr(0, 252)},
      {"length 0xFC 0x00 is 253", long_old, kEql + Bytes("\xFC\x00", 2), long_old.substr(0, 253)},
      {"length 0xFC 0xFF is 508", long_old, kEql + "\xFC\xFF", long_old.substr(0, 508)},
      {"length 0xFD 0x01 0x00 is 256", long_old, kEql + Bytes("\xFD\x01\x00", 3),
       long_old.substr(0, 256)},
      {"length 0xFE 0x00 0x01 0x00 0x00 is 65536", long_old,
       kEql + Bytes("\xFE\x00\x01\x00\x00", 5), long_old.substr(0, 65536)},
      {"length 0xFF with eight bytes", long_old, kEql + Bytes("\xFF\0\0\0\0\0\0\0\x03", 9),
       long_old.substr(0, 3)},
      {"length 0xFF with the top bit set", long_old, kEql + Bytes("\xFF\x80\0\0\0\0\0\0\0", 9),
       std::nullopt, "jpatch: 64-bit length overflows int64: 9223372036854775808"},
      {"MOD then EQL skips the replaced bytes", abcdef, kMod + "AB" + kEql + "\x01", Bytes("ABcd")},
      {"MOD then BKT 2 returns to where the run started", abcdef,
       kMod + "AB" + kBkt + "\x01" + kEql + "\x01", Bytes("ABab")},
      {"MOD then DEL 1 skips three bytes", abcdef,
       kMod + "AB" + kDel + Bytes(1, '\0') + kEql + Bytes(1, '\0'), Bytes("ABd")},
      {"INS leaves the old position alone", abcdef, kIns + "XY" + kEql + "\x01", Bytes("XYab")},
      {"escape and another byte under MOD are two data bytes", abcdef,
       kMod + Bytes{kEsc, 'A'} + kEql + Bytes(1, '\0'), Bytes{kEsc, 'A', 'c'}},
      {"ESC ESC under MOD is one data byte", abcdef,
       kMod + Bytes{kEsc, kEsc} + kEql + Bytes(1, '\0'), Bytes{kEsc, 'b'}},
      {"escaped data under INS", abcdef, kIns + Bytes{kEsc, kEsc, kEsc, 'z'},
       Bytes{kEsc, kEsc, 'z'}},
      {"data after EQL, DEL and BKT is dropped", abcdef,
       kEql + Bytes(1, '\0') + "xy" + kDel + Bytes(1, '\0') + "zz" + kBkt + Bytes(1, '\0') + "q" +
           kEql + Bytes(1, '\0'),
       Bytes("ab")},
      {"EQL past the end of the old file", Bytes("abc"), kEql + "\x04", std::nullopt,
       "read original failed: unexpected EOF", ErrUnexpectedEOF},
      {"EQL at the very end of the old file", Bytes("abc"), kEql + "\x02" + kEql + Bytes(1, '\0'),
       std::nullopt, "read original failed: EOF", ErrEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(old_, c.old_file);
    WriteFile(patch_, c.patch);
    // Every case writes to the same new file, so a correct result also depends on Apply truncating
    // what the case before left.
    Error err = Apply(old_, patch_, new_);
    if (c.want.has_value()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ReadFile(new_), *c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.want_error);
      if (c.want_cause) {
        EXPECT_TRUE(errors::Is(err, c.want_cause));
      }
    }
    EXPECT_EQ(ReadFile(old_), c.old_file) << "the old file is never written";
  }
}

// Checks that a failed move names its command and that the data buffered before it still reaches
// the new file.
TEST_F(JpatchTest, FailedMovesNameTheirCommandAndKeepWhatWasWritten) {
  struct Move {
    Bytes patch;
    const char* want;
    Bytes written;
  };
  // FF announces eight bytes, here 7F followed by seven FF, which is the largest int64. It decodes
  // without error, and adding the one pending MOD byte is what overflows.
  const Bytes max_len("\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9);
  const std::vector<Move> moves = {
      {kIns + "xy" + kBkt + "\x04", "seek original failed (bkt): ", "xy"},
      // The pending MOD byte plus the largest length is beyond any position.
      {kIns + "xy" + kMod + "A" + kDel + max_len, "seek original failed (del): ", "xyA"},
  };
  WriteFile(old_, "abcdef");
  for (const Move& m : moves) {
    SCOPED_TRACE(m.want);
    WriteFile(patch_, m.patch);
    Error err = Apply(old_, patch_, new_);
    ASSERT_TRUE(err);
    // Only the start is compared, because the rest is the cause's own text.
    EXPECT_EQ(err.message().rfind(m.want, 0), 0u) << err.message();
    EXPECT_EQ(ReadFile(new_), m.written) << "the output is flushed as far as it got";
  }
  // A move before the start is the system's EINVAL.
  WriteFile(patch_, kBkt + Bytes(1, '\0'));
  // Length byte 0 means 1, so this asks for a move from position 0 to -1.
  EXPECT_EQ(errors::ErrnoOf(Apply(old_, patch_, new_)), EINVAL);
}

TEST_F(JpatchTest, ModSkipIsFoldedIntoTheNextMove) {
  // After MOD "AB", the deferred skip of 2 fails when the old file is shorter.
  WriteFile(old_, "a");
  WriteFile(patch_, kMod + "AB" + kEql + Bytes(1, '\0'));
  Error err = Apply(old_, patch_, new_);
  // Seeking past the end is allowed; the copy then finds nothing to read.
  ASSERT_TRUE(err);
  // The skip of 2 puts the position at 2 in a one-byte file. The first read returns nothing, which
  // gives the plain end rather than the unexpected one.
  EXPECT_EQ(err.message(), "read original failed: EOF");
  EXPECT_EQ(ReadFile(new_), "AB");
}

TEST_F(JpatchTest, LongRunsCrossTheBufferBoundaries) {
  // Old and new of several buffers' size: EQL of the whole old file, an
  // inserted run longer than the output buffer, and MOD data full of escapes.
  Bytes old_file(4 * kOutputBufferSize + 123, '\0');
  // The values repeat every 251 bytes, a prime that divides none of the buffer sizes, so a chunk
  // taken from the wrong buffer position does not match.
  for (std::size_t i = 0; i < old_file.size(); ++i) old_file[i] = static_cast<char>(i * 7 % 251);
  Bytes inserted(kOutputBufferSize + 17, 'i');
  Bytes patch = kEql + "\xFE" + Bytes{0, 0x06, 0x00, 0x00};  // 0x60000 = 393216 bytes
  // 393216 bytes are 96 copy buffers and exactly three output buffers, so the inserted run starts
  // just as the output buffer is full.
  Bytes want = old_file.substr(0, 0x60000);
  patch += kIns + inserted;
  want += inserted;
  patch += kMod;
  // Each pair takes two patch bytes but gives one output byte and replaces one old byte, so the
  // deferred skip must come to 1000 and not 2000.
  for (int i = 0; i < 1000; ++i) {
    patch += Bytes{kEsc, kEsc};
    want += kEsc;
  }
  patch += kEql + Bytes("\xFC\x00", 2);  // 253 bytes after the 1000 replaced ones
  // The copy resumes at 393216 + 1000; the inserted run in between moved nothing in the old file.
  want += old_file.substr(0x60000 + 1000, 253);
  WriteFile(old_, old_file);
  WriteFile(patch_, patch);
  ASSERT_FALSE(Apply(old_, patch_, new_));
  EXPECT_EQ(ReadFile(new_), want);
}

TEST_F(JpatchTest, OpenFailuresAreReturnedUnchanged) {
  WriteFile(old_, "abc");
  WriteFile(patch_, "");
  struct Open {
    std::string old_path, patch_path, new_path, failing;
  };
  // One path is bad in each row. In the last one the parent directories are missing, so O_CREAT
  // cannot help and the open still gives ENOENT.
  const std::vector<Open> opens = {
      {dir_ + "/missing", patch_, new_, dir_ + "/missing"},
      {old_, dir_ + "/missing", new_, dir_ + "/missing"},
      {old_, patch_, dir_ + "/no/such/dir", dir_ + "/no/such/dir"},
  };
  for (const Open& o : opens) {
    Error err = Apply(o.old_path, o.patch_path, o.new_path);
    // The typed error must be reachable without any added text, so both the operation and the
    // failing path can be read from it.
    const auto* pe = errors::As<errors::PathError>(err);
    ASSERT_NE(pe, nullptr) << err.message();
    EXPECT_EQ(pe->op(), "open");
    EXPECT_EQ(pe->path(), o.failing);
    EXPECT_EQ(errors::ErrnoOf(err), ENOENT);
  }
}

TEST_F(JpatchTest, NewFileIsTruncatedAndCreatedWithTheUmaskApplied) {
  WriteFile(old_, "abcdef");
  // Longer than the two bytes the patch produces, so leftovers would show if the file were not
  // truncated.
  WriteFile(new_, "a much longer earlier output");
  WriteFile(patch_, kEql + "\x01");
  ASSERT_FALSE(Apply(old_, patch_, new_));
  EXPECT_EQ(ReadFile(new_), "ab");

  // The mode counts only when open creates the file, so the earlier one has to go first.
  std::filesystem::remove(new_);
  // 0666 without the bits of 027 is 0640. The mask belongs to the whole process, so it is put back
  // before any assertion can leave the test.
  const mode_t before = ::umask(027);
  Error err = Apply(old_, patch_, new_);
  ::umask(before);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(::stat(new_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(JpatchTest, WriteFailuresAreReported) {
  // /dev/full takes the open and refuses every write with ENOSPC: in the
  // middle of an inserted run (more than a buffer) and at the final flush the
  // output's own error is the result; in an EQL copy it is wrapped.
  WriteFile(old_, Bytes(kOutputBufferSize + 10, 'o'));
  // The length is 0x20005 = 131077, five more than the output buffer holds. The first 32 chunks
  // fill it, and the 33rd forces a flush inside the copy, where the error gets wrapped. The old
  // file has 131082 bytes, so reading cannot fail first.
  const Bytes eql_all = kEql + Bytes{'\xFE', '\x00', '\x02', '\x00', '\x05'};
  struct WriteCase {
    Bytes patch;
    const char* want_prefix;
  };
  // The two-byte patches fit the buffer and fail only at the final flush, while the run of one
  // byte over its size fails during the run.
  for (const WriteCase& c : std::vector<WriteCase>{
           {kIns + "xy", "write /dev/full: "},
           {kIns + Bytes(kOutputBufferSize + 1, 'x'), "write /dev/full: "},
           {kMod + "xy", "write /dev/full: "},
           {eql_all, "write output failed: write /dev/full: "},
       }) {
    WriteFile(patch_, c.patch);
    Error err = Apply(old_, patch_, "/dev/full");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.want_prefix, 0), 0u) << err.message();
    EXPECT_EQ(errors::ErrnoOf(err), ENOSPC);
  }
}

// The applier over other readers: a patch that arrives a byte at a time and
// an old file that hands out short reads give the same result.
class Trickle final : public Reader {
 public:
  explicit Trickle(Bytes data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return 0;
    buf[0] = static_cast<std::uint8_t>(data_[pos_++]);
    return 1;
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Gives one byte per read, so a two-byte copy succeeds only if the applier keeps reading until its
// chunk is full. Moves past the end are accepted and the next read returns 0.
class ShortReads final : public SeekableReader {
 public:
  explicit ShortReads(Bytes data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ >= static_cast<std::int64_t>(data_.size())) return 0;
    buf[0] = static_cast<std::uint8_t>(data_[static_cast<std::size_t>(pos_++)]);
    return 1;
  }
  Error SeekCurrent(std::int64_t offset) override {
    if (pos_ + offset < 0) return errors::FromErrno(EINVAL);
    pos_ += offset;
    return nullptr;
  }

 private:
  Bytes data_;
  std::int64_t pos_ = 0;
};

class Collect final : public Writer {
 public:
  Error Write(std::span<const std::uint8_t> data) override {
    out.append(data.begin(), data.end());
    return nullptr;
  }
  Bytes out;
};

TEST(JpatchStreams, ShortReadsOfPatchAndOldFileGiveTheSameResult) {
  ShortReads old_file("abcdefgh");
  // MOD replaces "ab", EQL skips those two and copies "cd", INS adds "++", DEL passes "e" and the
  // last EQL copies "fg".
  Trickle patch(kMod + "AB" + kEql + "\x01" + kIns + "++" + kDel + Bytes(1, '\0') + kEql + "\x01");
  Collect out;
  ASSERT_FALSE(Apply(old_file, patch, out));
  EXPECT_EQ(out.out, "ABcd++fg");
}

}  // namespace
}  // namespace lumora::platform::jpatch
