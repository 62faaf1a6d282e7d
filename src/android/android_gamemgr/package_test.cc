/*
 * Exercises the package steps on real files in temporary directories. The archive tests build
 * their input with python3 and zstd, which must be on the path, or with hand-written zip and tar
 * writers where the entry count matters, then unpack beneath a root and check the error, the
 * contents and what was left beside or in place of the root. The remaining tests cover the size
 * bound, the MD5 check, the helpers and the engine hand-over, the last against a fake backend
 * whose call log shows what reached it.
 */
#include "android/android_gamemgr/package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "android/emulator/engine.h"
#include "android/emulator/testing/fake_backend.h"
#include "core/api_errors/api_errors.h"
#include "core/api_errors/shared_errors.h"
#include "core/digest/digest.h"
#include "core/scopex/scope_exit.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes tar or zip archives with Python's tarfile and zipfile. Entries are
// "kind|name|data": f file, d directory, l symbolic link (data: link text),
// h hard link (data: the linked name), c character device, z a file of that
// many zero bytes, r (zip only) a file whose name is given in hexadecimal and
// stored as those bytes without the UTF-8 flag.
constexpr char kMaker[] = R"PY(
import io, sys, tarfile, zipfile
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp437'), self.flag_bits
out, kind = sys.argv[1], sys.argv[2]
entries = [e.split('|', 2) + [''] * (3 - len(e.split('|', 2))) for e in sys.argv[3:]]
if kind == 'tar':
    with tarfile.open(out, 'w', format=tarfile.GNU_FORMAT) as t:
        for k, name, data in entries:
            info = tarfile.TarInfo(name)
            body = None
            if k == 'f':
                body = data.encode(); info.size = len(body); info.mode = 0o640
            elif k == 'd':
                info.type = tarfile.DIRTYPE; info.mode = 0o755
            elif k == 'l':
                info.type = tarfile.SYMTYPE; info.linkname = data
            elif k == 'h':
                info.type = tarfile.LNKTYPE; info.linkname = data
            elif k == 'c':
                info.type = tarfile.CHRTYPE
            elif k == 'z':
                body = bytes(int(data)); info.size = len(body)
            t.addfile(info, io.BytesIO(body) if body is not None else None)
else:
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for k, name, data in entries:
            if k == 'd':
                z.writestr(zipfile.ZipInfo(name if name.endswith('/') else name + '/'), b'')
            elif k == 'z':
                z.writestr(name, bytes(int(data)))
            elif k == 'r':
                z.writestr(Raw(bytes.fromhex(name).decode('cp437')), data.encode())
            elif k == 'l':
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                z.writestr(info, data.encode())
            else:
                z.writestr(name, data.encode())
)PY";

// Gives each test a fresh temporary directory that holds the maker script, the archives and the
// unpack target `root_`, so that an entry escaping the root by one level lands where Beside() sees
// it.
class UnpackTest : public ::testing::Test {
 protected:
  // The script's stream is closed at once, so python3 reads a complete file. `root_` is only
  // named, not created: the unpack has to make it, and several tests check that a refusal leaves
  // none.
  void SetUp() override {
    { std::ofstream(dir_ / "maker.py") << kMaker; }
    root_ = dir_ / "root";
  }
  // A failed command ends only this helper; the test goes on and fails again at whatever needed
  // the output.
  static void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  // Makes one shell word: inside single quotes nothing is special but the quote itself, which is
  // closed, escaped and reopened, so it's becomes 'it'\''s'. Entries need this for their "|"
  // separators.
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // The archive (tar.zst or zip) of `entries`, named `name`.
  std::string Make(const std::string& kind, const std::vector<std::string>& entries,
                   const std::string& name) {
    std::string cmd = "python3 " + Quote(dir_ / "maker.py") + " ";
    const std::string raw = dir_ / (name + ".raw");
    cmd += Quote(raw) + " " + kind;
    for (const std::string& e : entries) cmd += " " + Quote(e);
    Run(cmd);
    const std::string out = dir_ / name;
    // The script writes a plain tar, which zstd then compresses; a zip is complete already and
    // only takes its final name.
    if (kind == "tar") {
      Run("zstd -q -f " + Quote(raw) + " -o " + Quote(out));
    } else {
      fs::rename(raw, out);
    }
    return out;
  }
  Error Unpack(const std::string& archive) {
    // The background context never ends, so an error here comes from the unpack and not from a
    // pause.
    ComposerResultPtr r = UncompressFile(Context::Background(), archive, root_.string());
    EXPECT_TRUE(r->Done().WaitFor(60s));
    return r->Err();
  }
  // What lies beside the root: only the test's own files.
  std::set<std::string> Beside() {
    // Any file whose name contains "archive" is taken for the test's own, so archives made by
    // tests that call this need that word in their names, and escaping entries must not have it.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n != "root" && n != "maker.py" && n.find(".raw") == std::string::npos &&
          n.find("archive") == std::string::npos) {
        out.insert(n);
      }
    }
    return out;
  }
  // A file that is missing reads as an empty string, so comparing with non-empty text also proves
  // that the file exists.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  subprocess::TempDir dir_;
  fs::path root_;
};

TEST_F(UnpackTest, TarZstdTable) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::string error;  // "" success; "<root>" stands for the root
  };
  // In the chain case d1/d2/s points to the root, so d1/d2/s/../x looks like d1/d2/x as text but
  // lies above the root once the link is followed. In the hard-link case x is harmless while d/y
  // is missing; when d/y becomes a link to the root, x leads above it, and the hard link's source
  // is refused.
  const std::vector<Case> cases = {
      {"files, a directory, an absolute name inside",
       {"d|dir", "f|a/b.txt|hello", "f|/etc/x|E"},
       ""},
      {"a name that climbs out", {"f|a/../../x|z"}, "invalid path in tar.zst: a/../../x"},
      {"a file below a link to the root",
       {"l|lib|.", "f|lib/x|z"},
       "invalid symlink path in tar.zst: <root>/lib"},
      {"an absolute link", {"l|abs|/etc/passwd"}, "invalid symlink target in tar.zst: /etc/passwd"},
      {"a link out of the root", {"l|up|../x"}, "invalid symlink target in tar.zst: ../x"},
      {"a link that stays inside", {"l|ok|sub/../other"}, ""},
      {"a character device", {"c|dev"}, "unsupported tar entry type '3' for dev"},
      {"a chain of links that leads out",
       {"l|d1/d2/s|../..", "l|t|d1/d2/s/../x", "f|t|escaped"},
       "invalid symlink target in tar.zst: d1/d2/s/../x"},
      {"a hard link through links that lead out once both exist",
       {"l|x|d/y/..", "l|d/y|..", "h|hl|x/passwd"},
       "invalid path in tar.zst: x/passwd"},
      {"a hard link", {"f|a|data", "h|b|a"}, ""},
      {"the root itself as an entry", {"d|.", "d|./", "f|./x|1"}, ""},
      {"a file in place of a dangling link", {"l|f|target", "f|f|data"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Links left by an earlier case would change how this case's paths resolve.
    fs::remove_all(root_);
    const std::string archive =
        Make("tar", c.entries, "archive" + std::to_string(n++) + ".tar.zst");
    Error err = Unpack(archive);
    std::string want = c.error;
    // The root's path is known only at run time, so the six characters of "<root>" are replaced
    // here.
    if (auto at = want.find("<root>"); at != std::string::npos) {
      want.replace(at, 6, root_.string());
    }
    if (want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), want);
    }
    // Checked after successes and refusals alike. The message is evaluated only on a failure, when
    // the set does have a first element.
    EXPECT_TRUE(Beside().empty()) << *Beside().begin();
  }
}

TEST_F(UnpackTest, TarZstdContents) {
  // The link "ok" dangles, since neither "sub" nor "other" is unpacked, so the check below reads
  // the link's text and does not follow it.
  ASSERT_FALSE(Unpack(Make(
      "tar", {"d|dir", "f|a/b.txt|hello", "f|/etc/x|E", "l|ok|sub/../other", "f|c|data", "h|d|c"},
      "archive.tar.zst")));
  EXPECT_EQ(Read(root_ / "a" / "b.txt"), "hello");
  EXPECT_EQ(Read(root_ / "etc" / "x"), "E");
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
  EXPECT_EQ(fs::read_symlink(root_ / "ok").string(), "sub/../other");
  struct stat a, b;
  ASSERT_EQ(::stat((root_ / "c").c_str(), &a), 0);
  ASSERT_EQ(::stat((root_ / "d").c_str(), &b), 0);
  // Equal inode numbers show that "d" is a second name of "c" and not a copy of it.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // 0640 is the mode the maker script gives plain files in a tar; the mask drops the file type
  // bits.
  EXPECT_EQ(a.st_mode & 0777, 0640u);
  // A file whose place held a dangling link replaces the link.
  fs::remove_all(root_);
  ASSERT_FALSE(Unpack(Make("tar", {"l|f|target", "f|f|data"}, "archive2.tar.zst")));
  EXPECT_FALSE(fs::is_symlink(root_ / "f"));
  EXPECT_EQ(Read(root_ / "f"), "data");
  // Had the write gone through the link, the data would have landed in "target".
  EXPECT_FALSE(fs::exists(root_ / "target"));
}

TEST_F(UnpackTest, ZipTable) {
  const std::string out = Make("zip", {"f|../x|z"}, "archive1.zip");
  Error err = Unpack(out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid path in zip");
  EXPECT_TRUE(Beside().empty());
  // This is where "../x" would have landed, one level above the root.
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  fs::remove_all(root_);
  ComposerResultPtr r =
      UncompressFile(Context::Background(),
                     Make("zip", {"d|d", "f|d/a|hello", "f|b|world", "f|/abs|in"}, "archive2.zip"),
                     root_.string());
  ASSERT_TRUE(r->Done().WaitFor(60s));
  ASSERT_FALSE(r->Err()) << r->Err().message();
  EXPECT_EQ(Read(root_ / "d" / "a"), "hello");
  EXPECT_EQ(Read(root_ / "b"), "world");
  EXPECT_EQ(Read(root_ / "abs"), "in");
  // The total counts file contents only: hello (5), world (5) and in (2) make 12, and the
  // directory entry adds nothing.
  EXPECT_EQ(r->Total(), 12u);
  EXPECT_EQ(r->Processed(), 12u);

  fs::remove_all(root_);
  r = UncompressFile(Context::Background(), Make("zip", {"d|only", "d|dirs"}, "archive3.zip"),
                     root_.string());
  ASSERT_TRUE(r->Done().WaitFor(60s));
  ASSERT_FALSE(r->Err());
  EXPECT_TRUE(fs::is_directory(root_ / "only"));
  // With directories alone there are no bytes to count, so a successful unpack may end with both
  // counters at zero.
  EXPECT_EQ(r->Total(), 0u);
  EXPECT_EQ(r->Processed(), 0u);
}

// A zip's link entry is written as a file holding its text. A write that the
// file system cuts short (here at the process's file size limit) goes on
// with the rest, so the failure is the file system's own error.
TEST_F(UnpackTest, AZipLinkEntryCutShortFailsWithTheWriteError) {
  // 3000 bytes lie well above the limit of 1024 set below, so one write can succeed only in part
  // and the next one meets the limit. The first unpack, without the limit, shows that the archive
  // itself is good.
  const std::string archive = Make("zip", {"l|link|" + std::string(3000, 'x')}, "archive_l.zip");
  ASSERT_FALSE(Unpack(archive));
  EXPECT_EQ(Read(root_ / "link"), std::string(3000, 'x'));
  fs::remove_all(root_);

  // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{}, cut{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  cut = limit;
  // Only the soft limit is lowered; the hard one stays, so the process may raise the limit again
  // afterwards without privileges.
  cut.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  const Error err = Unpack(archive);
  // Limit and signal action are put back before any assertion on the unpack, since a failed one
  // would leave the test early and the rest of the process under the limit.
  const int restored = ::setrlimit(RLIMIT_FSIZE, &limit);
  ::sigaction(SIGXFSZ, &before, nullptr);
  ASSERT_EQ(restored, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::ErrnoOf(err), EFBIG) << err.message();
}

TEST_F(UnpackTest, ADatArchiveIsTarZstdByItsMagic) {
  const std::string tar = Make("tar", {"f|t|tar"}, "archive_t.tar.zst");
  const std::string zip = Make("zip", {"f|z|zip"}, "archive_z.zip");
  // The name .dat matches no known ending, so the choice falls to the first bytes.
  fs::copy_file(tar, dir_ / "archive_t.dat");
  fs::copy_file(zip, dir_ / "archive_z.dat");
  EXPECT_EQ(DetectArchiveFormat(dir_ / "archive_t.dat"), "tar.zst");
  EXPECT_EQ(DetectArchiveFormat(dir_ / "archive_z.dat"), "zip");
  // A file that cannot be opened counts as a zip.
  EXPECT_EQ(DetectArchiveFormat(dir_ / "missing.dat"), "zip");
  // No such file exists: the ending alone decides, whatever its case.
  EXPECT_EQ(DetectArchiveFormat("X.TZST"), "tar.zst");
  ASSERT_FALSE(Unpack(dir_ / "archive_t.dat"));
  ASSERT_FALSE(Unpack(dir_ / "archive_z.dat"));
  EXPECT_EQ(Read(root_ / "t"), "tar");
  EXPECT_EQ(Read(root_ / "z"), "zip");
}

TEST_F(UnpackTest, APausedUnpackEndsWithErrPaused) {
  const std::string archive = Make("tar", {"f|a|1", "f|b|2"}, "archive.tar.zst");
  auto [ctx, cancel] = context::WithCancelCause(Context::Background());
  // Ended before the unpack starts, so the outcome does not depend on timing.
  cancel(ErrPaused);
  ComposerResultPtr r = UncompressFile(ctx, archive, root_.string());
  ASSERT_TRUE(r->Done().WaitFor(60s));
  EXPECT_EQ(r->Err(), ErrPaused);
  auto [ctx2, cancel2] = context::WithCancel(Context::Background());
  cancel2();
  r = UncompressFile(ctx2, Make("zip", {"f|a|1"}, "archive.zip"), root_.string());
  ASSERT_TRUE(r->Done().WaitFor(60s));
  // A plain cancel carries no pause, so the context's own error comes through, here by way of the
  // zip path.
  EXPECT_EQ(r->Err(), context::ErrCanceled);
}

// A name flagged UTF-8 (as zipfile writes it) is read as UTF-8: in the C
// locale it came back empty and the whole unpack failed ("open <root>: Is a
// directory"). The process's locale stays as it was.
TEST_F(UnpackTest, AZipEntryNamedInUtf8) {
  ASSERT_FALSE(Unpack(Make("zip", {"f|\xc3\xa9.txt|accent"}, "archive.zip")));
  EXPECT_EQ(Read(root_ / "\xc3\xa9.txt"), "accent");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  fs::remove_all(root_);
  ASSERT_FALSE(
      Unpack(Make("tar", {"f|d/\xc3\xa9|t", "l|l\xc3\xa9|d/\xc3\xa9"}, "archive.tar.zst")));
  // Read through the link, so the link's name, its text and the file's name must all have kept
  // their bytes.
  EXPECT_EQ(Read(root_ / "l\xc3\xa9"), "t");
}

// Names without the UTF-8 flag: kept when their bytes are UTF-8 (as Info-ZIP
// on Unix writes them), else read as code page 437, so that every file name
// written is UTF-8. The CP437 and GBK names below were written with their
// raw bytes as file names.
TEST_F(UnpackTest, ZipNamesWithoutTheUtf8FlagBecomeUtf8FileNames) {
  struct Case {
    const char* what;
    std::string hex;   // the stored name
    std::string file;  // the file written, beneath the root
  };
  // In code page 437 the byte 82 is \xc3\xa9 in UTF-8, hence the first and fourth names. The
  // second is not UTF-8, because d6 starts a two-byte sequence and d0 cannot continue it, so each
  // of its four bytes becomes a character of its own. The third is valid UTF-8 and stays as it is.
  const std::vector<Case> cases = {
      {"cp437", "636166822e747874", "caf\xc3\xa9.txt"},
      {"gbk", "d6d0cec42e747874", "\xe2\x95\x93\xe2\x95\xa8\xe2\x95\xac\xe2\x94\x80.txt"},
      {"utf-8 without the flag", "c3a974c3a92e747874", "\xc3\xa9t\xc3\xa9.txt"},
      {"in a folder", "64822f78", "d\xc3\xa9/x"},
      {"ascii", "706c61696e", "plain"},
  };
  std::vector<std::string> entries;
  std::set<std::string> want;
  for (const Case& c : cases) {
    // Each file holds its case's label, so reading it back ties the written name to the stored
    // one.
    entries.push_back("r|" + c.hex + "|" + c.what);
    want.insert(c.file);
  }
  ASSERT_FALSE(Unpack(Make("zip", entries, "archive_names.zip")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Read(root_ / c.file), c.what);
  }
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) got.insert(fs::relative(e.path(), root_).string());
  }
  // Comparing whole sets also catches an extra file, such as one left under the raw bytes.
  EXPECT_EQ(got, want);
}

// Writes a zip of `count` stored entries "e<n>" of one byte each, with a
// zip64 end record when the count needs one; the end records declare
// `declared` entries.
void WriteManyEntryZip(const std::string& path, std::uint64_t count, std::uint64_t declared) {
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  // Appends the low `n` bytes of `v`, lowest first, as the zip format stores numbers: 0x04034b50
  // in four bytes gives 50 4B 03 04.
  const auto le = [&buf](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto flush = [&] {
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
  };
  // Every entry holds the same single byte, so one precomputed checksum serves them all.
  const std::uint32_t crc = 0x8CDC1683;  // of "x"
  // Names have a fixed width of seven characters up to e999999, so each local entry takes 30 + 7 +
  // 1 = 38 bytes.
  const auto name = [](std::uint64_t n) { return fmt::format("e{:06}", n); };
  std::vector<std::uint32_t> offsets;
  offsets.reserve(count);
  std::uint64_t at = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    // The central directory below must point back to each local header, so its offset is noted
    // before the header is appended.
    offsets.push_back(static_cast<std::uint32_t>(at));
    const std::string nm = name(n);
    // A local header: signature, version, flags, method 0 (stored), time and date, then the
    // checksum, both sizes and the lengths of the name and the extra field, 30 bytes in all.
    le(0x04034b50, 4), le(10, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2);
    le(crc, 4), le(1, 4), le(1, 4), le(nm.size(), 2), le(0, 2);
    buf += nm + "x";
    at += 30 + nm.size() + 1;
    // The buffer goes out at about 1 MiB. Offsets come from `at`, which counts all bytes and not
    // just those in the buffer.
    if (buf.size() > (1 << 20)) flush();
  }
  const std::uint64_t cd_at = at;
  for (std::uint64_t n = 0; n < count; ++n) {
    const std::string nm = name(n);
    // A central directory record: 46 fixed bytes, ending with the local header's offset, followed
    // by the name.
    le(0x02014b50, 4), le(20, 2), le(10, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2);
    le(crc, 4), le(1, 4), le(1, 4), le(nm.size(), 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2);
    le(0, 4), le(offsets[n], 4);
    buf += nm;
    at += 46 + nm.size();
    if (buf.size() > (1 << 20)) flush();
  }
  const std::uint64_t cd_size = at - cd_at;
  // The classic end record has 16 bits for the count, and 0xFFFF there means that the zip64 record
  // holds it, so 65534 is the most it can state itself. 300000 needs zip64; an understated 1 does
  // not.
  const bool zip64 = declared > 0xFFFE;
  if (zip64) {
    // 44 is the size of the rest of this record: 56 bytes in all, less the signature and this
    // field, which take 12.
    le(0x06064b50, 4), le(44, 8), le(45, 2), le(45, 2), le(0, 4), le(0, 4);
    le(declared, 8), le(declared, 8), le(cd_size, 8), le(cd_at, 8);
    // The locator points to the zip64 record, which begins at `at`, since `at` was not advanced
    // after the central directory.
    le(0x07064b50, 4), le(0, 4), le(at, 8), le(1, 4);
  }
  const std::uint64_t short_count = zip64 ? 0xFFFF : declared;
  le(0x06054b50, 4), le(0, 2), le(0, 2), le(short_count, 2), le(short_count, 2);
  // Size and offset still fit 32 bits: 300000 entries give a directory of 15.9 MB (53 bytes each)
  // starting at 11.4 MB.
  le(cd_size, 4), le(cd_at, 4), le(0, 2);
  flush();
}

// Writes an uncompressed tar of `count` directory entries, all named "d".
void WriteManyEntryTar(const std::string& path, std::uint64_t count) {
  // One header is built and written `count` times, as the entries do not differ. Starting from
  // zeros also ends each text field with the NUL it needs.
  std::string header(512, '\0');
  const auto put = [&header](std::size_t at, const std::string& v) {
    header.replace(at, v.size(), v);
  };
  put(0, "d/");
  put(100, "0000755");
  put(108, "0000000");
  put(116, "0000000");
  put(124, "00000000000");
  put(136, "00000000000");
  // The checksum is defined over the header with its own field filled with eight spaces, so they
  // must be in place before the sum is taken.
  put(148, "        ");
  header[156] = '5';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  put(148, fmt::format("{:06o}", sum));
  // The field ends as six octal digits, a NUL and the last of the spaces.
  header[154] = '\0';
  std::ofstream out(path, std::ios::binary);
  std::string block;
  for (std::uint64_t n = 0; n < count; ++n) {
    block += header;
    if (block.size() >= (1 << 20)) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  // Two blocks of zeros mark the end of a tar.
  block += std::string(1024, '\0');
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The peak of the process's resident memory, in KiB on Linux. It never falls, so a difference of
// two readings shows only growth beyond the earlier peak.
long MaxRssKib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Archives of more entries than the bound: a zip of 300,000 tiny entries is
// refused by the count its central directory declares, before the reader
// takes in the directory (it took the process to some 466 MB) and before
// anything is written; one whose end record understates the count is
// refused as its entries are listed; a tar by its headers as they come.
// None leaves a folder behind.
TEST_F(UnpackTest, ArchivesOfMoreEntriesThanTheBoundAreRefused) {
  const std::string many = dir_ / "archive_many.zip";
  WriteManyEntryZip(many, 300000, 300000);
  // Read after the archive is written, so the writer's own memory is already part of the baseline.
  const long rss = MaxRssKib();
  Error err = Unpack(many);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrArchiveTooLarge)) << err.message();
  EXPECT_NE(err.message().find("declares 300000 entries, more than its bound of 100000"),
            std::string::npos)
      << err.message();
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_LT(MaxRssKib() - rss, 64 * 1024) << "the refusal read the archive's entries";
  fs::remove(many);

  const std::string understated = dir_ / "archive_understated.zip";
  // The declared count of 1 passes the first check, so only the listing of the 100001 entries can
  // refuse this one.
  WriteManyEntryZip(understated, kUnpackEntryLimit + 1, 1);
  err = Unpack(understated);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrArchiveTooLarge)) << err.message();
  EXPECT_FALSE(fs::exists(root_));
  fs::remove(understated);

  const std::string tar = dir_ / "archive_many.tar";
  // Directory entries carry no data, so it is their number and not their size that passes a bound.
  WriteManyEntryTar(tar, kUnpackEntryLimit + 1);
  Run("zstd -q -1 -f " + Quote(tar) + " -o " + Quote(tar + ".zst"));
  err = Unpack(tar + ".zst");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrArchiveTooLarge)) << err.message();
  EXPECT_FALSE(fs::exists(root_));
}

TEST(UnpackLimitTest, RatioFloorAndCap) {
  // 100 times nothing would allow nothing, so the minimum of 64 MiB applies; the next line lies
  // between minimum and cap, where the ratio alone decides.
  EXPECT_EQ(UnpackLimit(0), kUnpackMinLimit);
  EXPECT_EQ(UnpackLimit(1 << 20), 100ull << 20);
  // 100 times 1 GiB is beyond the cap of 64 GiB.
  EXPECT_EQ(UnpackLimit(1ull << 30), kUnpackTotalCap);
  // 100 times this value does not fit 64 bits; a wrapped product could fall below the cap, so the
  // result must still be the cap.
  EXPECT_EQ(UnpackLimit(~0ull), kUnpackTotalCap);
}

// Small archives that unpack to far more than their bound: a zip refused by
// the sizes it declares, before anything is written, and a tar.zst whose
// entries pass the bound part-way. Both leave no folder behind.
TEST_F(UnpackTest, ArchivesBeyondTheirBoundAreRefused) {
  struct Case {
    const char* what;
    std::string kind, name;
    std::vector<std::string> entries;
  };
  const std::string big = std::to_string(kUnpackMinLimit + 1);
  // 67108864 / 3 + 1 = 22369622: two such files stay within the bound, and the third brings the
  // sum to 67108866, two bytes over.
  const std::string third = std::to_string(kUnpackMinLimit / 3 + 1);
  // Each case has a small file as well, first in the zip and last in the tar.zst, and neither may
  // be left behind.
  const std::vector<Case> cases = {
      {"zip", "zip", "archive_big.zip", {"f|small|x", "z|big|" + big}},
      {"tar.zst",
       "tar",
       "archive_big.tar.zst",
       {"z|a|" + third, "z|b|" + third, "z|c|" + third, "f|d|never"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    const std::string archive = Make(c.kind, c.entries, c.name);
    // Below 671088 bytes the ratio gives less than the minimum, so the bound in force is exactly
    // kUnpackMinLimit, on which the sizes above are built.
    ASSERT_LT(fs::file_size(archive), kUnpackMinLimit / kUnpackRatioLimit);
    ComposerResultPtr r = UncompressFile(Context::Background(), archive, root_.string());
    ASSERT_TRUE(r->Done().WaitFor(60s));
    ASSERT_TRUE(r->Err());
    EXPECT_TRUE(errors::Is(r->Err(), ErrArchiveTooLarge)) << r->Err().message();
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_TRUE(Beside().empty());
  }
}

// The floor of free space: on a file system with a little more free space
// than the floor, an unpack that would go below it stops, says the disk is
// full and leaves nothing behind; an unpack that fits goes through.
TEST_F(UnpackTest, WritingStopsAtTheFreeSpaceFloor) {
  const char* ci = std::getenv("CI");
  if (geteuid() != 0) {
    // Without root the test is skipped on a developer's machine but fails where CI is "true", so
    // that it cannot drop out there unnoticed.
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs root to mount a tmpfs";
    GTEST_SKIP() << "needs root to mount a tmpfs";
  }
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  // 256 MiB of floor and 16 MiB to spare: the 4 MiB archive fits, while in the others the first 12
  // MiB file fits and the second would go below the floor.
  const std::uint64_t size = kUnpackFreeSpaceFloor + (16ull << 20);
  ASSERT_EQ(std::system(
                ("mount -t tmpfs -o size=" + std::to_string(size) + " lumora-test " + Quote(small))
                    .c_str()),
            0);
  // Runs before the fixture removes its temporary directory, which could not go while the mount is
  // in it. The lazy form detaches the mount even when something still uses it.
  core::scopex::ScopeExit unmount{
      [p = small] { (void)std::system(("umount -l '" + p.string() + "'").c_str()); }};
  const fs::path target = small / "runtime";
  // The archives lie outside the small file system, so they take none of its space.
  const std::string fits = Make("zip", {"z|a|" + std::to_string(4 << 20)}, "archive_fits.zip");
  const std::string over =
      Make("zip", {"z|a|" + std::to_string(12 << 20), "z|b|" + std::to_string(12 << 20)},
           "archive_over.zip");
  const std::string over_tar =
      Make("tar", {"z|a|" + std::to_string(12 << 20), "z|b|" + std::to_string(12 << 20)},
           "archive_over.tar.zst");
  for (const std::string& archive : {over, over_tar}) {
    SCOPED_TRACE(archive);
    ComposerResultPtr r = UncompressFile(Context::Background(), archive, target.string());
    ASSERT_TRUE(r->Done().WaitFor(60s));
    ASSERT_TRUE(r->Err());
    EXPECT_EQ(errors::ErrnoOf(r->Err()), ENOSPC) << r->Err().message();
    EXPECT_NE(r->Err().message().find("below the floor of " +
                                      std::to_string(kUnpackFreeSpaceFloor) + " bytes"),
              std::string::npos)
        << r->Err().message();
    EXPECT_FALSE(fs::exists(target));
  }
  // Runs after the refused ones, into the same target, so it also shows that they gave back the
  // space they had used.
  ComposerResultPtr r = UncompressFile(Context::Background(), fits, target.string());
  ASSERT_TRUE(r->Done().WaitFor(60s));
  EXPECT_FALSE(r->Err()) << r->Err().message();
  EXPECT_EQ(fs::file_size(target / "a"), 4u << 20);
}

TEST(VerifyFileTest, DigestsAndPause) {
  subprocess::TempDir dir;
  const std::string path = dir / "pkg.dat";
  // 307207 bytes take three reads of the 128 KiB hash buffer, the last one partial.
  const std::string body(300 * 1024 + 7, 'x');
  std::ofstream(path, std::ios::binary) << body;
  std::string upper = core::digest::Md5Hex(body);
  // The cast matters: toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto run = [](const Context& ctx, const std::string& p, const std::string& md5) {
    ComposerResultPtr r = VerifyFile(ctx, p, md5);
    EXPECT_TRUE(r->Done().WaitFor(60s));
    return r;
  };
  // Upper case, a leading space and a trailing newline must not matter.
  ComposerResultPtr ok = run(Context::Background(), path, " " + upper + "\n");
  EXPECT_FALSE(ok->Err());
  EXPECT_EQ(ok->Total(), body.size());
  EXPECT_EQ(ok->Processed(), body.size());

  ComposerResultPtr bad = run(Context::Background(), path, std::string(32, '0'));
  EXPECT_TRUE(errors::Is(bad->Err(), core::api_errors::ErrChecksumMismatch));
  EXPECT_EQ(core::api_errors::GetCode(bad->Err()), 2007u);
  EXPECT_EQ(bad->Err().message(), "checksum mismatch, please retry again");

  // The file does not exist, so passing with a total of 0 shows that a blank digest never reaches
  // it. The last check below is the contrast: with a real digest the same path fails.
  ComposerResultPtr blank = run(Context::Background(), dir / "missing", "  ");
  EXPECT_FALSE(blank->Err());
  EXPECT_EQ(blank->Total(), 0u);

  auto [ctx, cancel] = context::WithCancelCause(Context::Background());
  // The pause is wrapped, yet the step must report the bare sentinel. File and digest match, so
  // nothing but the context can end this check with an error.
  cancel(errors::Wrap(ErrPaused, "user"));
  EXPECT_EQ(run(ctx, path, upper)->Err(), ErrPaused);
  EXPECT_TRUE(run(Context::Background(), dir / "missing", upper)->Err());
}

TEST(PackageHelpersTest, DeleteOtherFilesKeepsOnlyTheNamedFile) {
  subprocess::TempDir dir;
  fs::create_directories(dir / "sub/deeper");
  std::ofstream(dir / "keep.apk") << "k";
  std::ofstream(dir / "old.apk") << "o";
  std::ofstream(dir / "sub/deeper/x") << "x";
  // Removes a nested directory with its contents as well as a plain file.
  DeleteOtherFilesInDir(dir.path(), "keep.apk");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.apk"});
  // Must return without throwing although the directory does not exist.
  DeleteOtherFilesInDir(dir / "missing", "keep.apk");
}

TEST(PackageHelpersTest, ComposerContextErr) {
  EXPECT_FALSE(ComposerContextErr(Context::Background()));
  auto [a, cancel_a] = context::WithCancelCause(Context::Background());
  cancel_a(errors::Wrap(ErrPaused, "by the user"));
  EXPECT_EQ(ComposerContextErr(a), ErrPaused);
  auto [b, cancel_b] = context::WithCancelCause(Context::Background());
  const Error disk = errors::New("disk gone");
  cancel_b(disk);
  // A cause other than a pause comes back unchanged, not replaced by the general cancel error.
  EXPECT_EQ(ComposerContextErr(b), disk);
  auto [c, cancel_c] = context::WithCancel(Context::Background());
  cancel_c();
  EXPECT_EQ(ComposerContextErr(c), context::ErrCanceled);
}

TEST(RunInstallEngineTest, HandsTheRuntimeToTheFacade) {
  // The test keeps its own reference, to read the call log and to plant an error later while the
  // facade uses the same backend.
  auto backend = std::make_shared<android::emulator::testing::FakeEngine>();
  auto record = records::emulator_engine_repo::NewEngineFromProto({});
  android::emulator::EngineOptions o;
  o.make_backend = [backend] { return backend; };
  o.init_backend = [](lumora::emulator::Engine& e) { return e.Init(""); };
  // The options hold a bare pointer. `record` is declared before the facade and so is destroyed
  // after it.
  o.record = record.get();
  o.idle_cleanup = false;
  auto facade = android::emulator::EmulatorEngine::Make(std::move(o));
  struct Case {
    bool update, verify;
    std::string call;
  };
  // An install also reaches the backend as an Update, but from the record's download directory and
  // not from "/staged". The order of the cases matters, because the log is kept from one to the
  // next.
  for (const Case& c : {Case{false, false, "Update " + record->DownloadVersionDir()},
                        Case{true, false, "Update /staged"}, Case{true, true, "Update /staged"}}) {
    ComposerResultPtr r =
        RunInstallEngine(Context::Background(), "/staged", c.update, c.verify, *facade);
    std::uint64_t seen = 0;
    ASSERT_FALSE(
        WaitProgress(*r, [&](std::uint64_t p, std::uint64_t) { seen = std::max(seen, p); }));
    // The simulated progress stops at 98000, so the full scale shows that the facade answered with
    // success.
    EXPECT_EQ(r->Processed(), 100000u);
    EXPECT_EQ(r->Total(), 100000u);
    // A starts-with test: rfind from position 0 can match only at the front. The backend is
    // initialised last, after its files were updated.
    EXPECT_EQ(backend->log.Calls().back().rfind("Init", 0), 0u);
    // Counts add up over the cases: the plain update logs the first "Update /staged" and the
    // verifying one the second, hence 1 and then 2.
    EXPECT_EQ(backend->log.Count(c.call), c.update ? (c.verify ? 2u : 1u) : 1u);
  }
  // Logged once over all three runs, not once for each.
  EXPECT_EQ(backend->log.Count("CompatHook off *"), 1u);
  backend->SetInitError(errors::New("orvex binary not found"));
  ComposerResultPtr r = RunInstallEngine(Context::Background(), "/staged", true, false, *facade);
  // The facade's error arrives with its text unchanged; a null progress function is allowed and
  // simply not called.
  EXPECT_EQ(WaitProgress(*r, nullptr).message(), "orvex binary not found");
  EXPECT_LT(r->Processed(), 100000u);
}

}  // namespace
}  // namespace lumora::android::android_gamemgr
