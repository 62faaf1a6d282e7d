#include "android/apkhash/apkhash.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/subprocess/subprocess.h"

namespace lumora::android::apkhash {
namespace {

namespace fs = std::filesystem;

// "make OUT SIZE ENTRY..." writes a zip of ENTRY "name:size:seed:method"
// (method s stored, d deflated; a name ending "/" is a directory; a name
// "raw!HEX" is stored as those bytes without the UTF-8 flag), padded with a
// stored "assets/pad" entry to exactly SIZE bytes when SIZE is not 0.
// "hash FILE" prints the fingerprint computed with zipfile and hashlib, the
// entries ordered by their stored bytes.
constexpr char kScript[] = R"PY(
import hashlib, os, random, sys, zipfile
TAIL = 1048576
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp437'), self.flag_bits
def info(name):
    if name.startswith('raw!'):
        return Raw(bytes.fromhex(name[4:]).decode('cp437'))
    return zipfile.ZipInfo(name)
def stored(i):
    return i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
def body(size, seed):
    r = random.Random(int(seed))
    half = size // 2
    return r.randbytes(half) + bytes([65 + int(seed) % 26]) * (size - half)
def write(out, entries, pad):
    with zipfile.ZipFile(out, 'w') as z:
        for spec in entries:
            name, size, seed, method = spec.rsplit(':', 3)
            if name.endswith('/'):
                z.writestr(zipfile.ZipInfo(name), b'')
                continue
            kind = zipfile.ZIP_DEFLATED if method == 'd' else zipfile.ZIP_STORED
            z.writestr(info(name), body(int(size), seed), compress_type=kind)
        if pad is not None:
            z.writestr(zipfile.ZipInfo('assets/pad'), b'p' * pad)
if sys.argv[1] == 'make':
    out, size, entries = sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    if size == 0:
        write(out, entries, None)
    else:
        write(out, entries, 0)
        write(out, entries, size - os.path.getsize(out))
        assert os.path.getsize(out) == size
else:
    path = sys.argv[2]
    size = os.path.getsize(path)
    if size < TAIL:
        print('')
        sys.exit(0)
    h = hashlib.md5()
    with zipfile.ZipFile(path) as z:
        entries = sorted((i for i in z.infolist()
                          if stored(i).startswith(b'META-INF/') and len(stored(i)) > 8
                          and not i.is_dir()), key=stored)
        for i in entries:
            h.update(z.read(i))
    with open(path, 'rb') as f:
        f.seek(size - TAIL)
        h.update(f.read(TAIL))
    print(h.hexdigest())
)PY";

class ApkHashTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "apk.py") << kScript; }

  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string Python(const std::vector<std::string>& args) {
    std::string cmd = "python3 " + Quote(dir_ / "apk.py");
    for (const std::string& a : args) cmd += " " + Quote(a);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      EXPECT_EQ(::pclose(p), 0) << cmd;
    } else {
      ADD_FAILURE() << "cannot run " << cmd;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string Make(const std::string& name, std::uint64_t size,
                   const std::vector<std::string>& entries) {
    const std::string out = dir_ / name;
    std::vector<std::string> args = {"make", out, std::to_string(size)};
    args.insert(args.end(), entries.begin(), entries.end());
    Python(args);
    return out;
  }
  std::string Hash(const std::string& path) {
    Result<std::string> got = ApkHash(path);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got ? *got : "<error>";
  }

  subprocess::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// Each APK against the independent script, and its expected shape.
TEST_F(ApkHashTest, AgreesWithAnIndependentScript) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::vector<std::string> entries;
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"one-byte-short", 1048575, {"META-INF/MANIFEST.MF:300:1:d", "classes.dex:4000:2:s"}, false},
      {"exactly-one-mib", 1048576, {"META-INF/MANIFEST.MF:300:1:d", "classes.dex:4000:2:s"}, true},
      // Names out of order in the archive, a directory entry, other cases of
      // the prefix, a bare "META-INF" file, a nested entry and an empty one.
      {"unsorted",
       0,
       {"META-INF/z.RSA:2000:3:d", "res/a:700000:4:s", "META-INF/:0:0:s", "meta-inf/low:50:5:d",
        "META-INF:10:6:s", "META-INF/A.SF:900:7:d", "META-INF/sub/x:40:8:s", "META-INF/empty:0:9:s",
        "META-INF/MANIFEST.MF:3000:10:d", "lib/x.so:900000:11:d"},
       true},
      {"no-meta-inf", 2 * 1048576, {"classes.dex:10000:12:d"}, true},
      // One entry whose name is flagged UTF-8 (as zipfile writes it): read
      // in the C locale, its name came back empty and it was left out.
      {"utf8-name", 0, {"META-INF/\xc3\xa9.txt:1200000:31:s"}, true},
      // Names without the flag, in code page 437 (0x82 e-acute, 0x9b cent
      // sign, 0xe0 alpha) and GBK: ordered by their stored bytes, which is
      // not the order of their CP437 readings in UTF-8.
      {"cp437-names",
       0,
       {"raw!4d4554412d494e462fe0:300:32:s", "raw!4d4554412d494e462f82:400:33:d",
        "raw!4d4554412d494e462f9b:500:34:s", "raw!4d4554412d494e462fd6d0cec4:600:35:s",
        "META-INF/MANIFEST.MF:3000:36:d", "classes.dex:1100000:37:s"},
       true},
      {"large-entries",
       0,
       {"META-INF/CERT.SF:800000:13:d", "META-INF/BIG:1500000:14:s", "assets/x:1200000:15:d"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name + ".apk", c.size, c.entries);
    if (c.size != 0) {
      ASSERT_EQ(fs::file_size(path), c.size);
    }
    const std::string want = Python({"hash", path});
    const std::string got = Hash(path);
    EXPECT_EQ(got, want);
    if (c.hashed) {
      ASSERT_EQ(got.size(), 32u);
      EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
    } else {
      EXPECT_EQ(got, "");
    }
  }
  // The names were read as UTF-8 without touching the process's locale.
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
}

// Bytes changed inside a non-META-INF entry before the last MiB do not move
// the hash; another META-INF content or a change inside the tail does.
TEST_F(ApkHashTest, OnlyMetaInfAndTheTailCount) {
  const std::vector<std::string> entries = {
      "assets/big:1500000:20:s", "META-INF/MANIFEST.MF:5000:21:s", "classes.dex:1200000:22:s"};
  const std::string base = Make("base.apk", 0, entries);
  const std::string data = subprocess::ReadFile(base);
  ASSERT_GT(data.size(), 2 * 1048576u);
  const auto patched = [&](const std::string& name, std::size_t at) {
    std::string copy = data;
    copy[at] = static_cast<char>(copy[at] ^ 0x5a);
    const std::string path = dir_ / name;
    subprocess::WriteFile(path, copy);
    return path;
  };
  // Inside assets/big (its data starts right after its 30 + 10 byte header).
  const std::string outside = patched("outside.apk", 1000);
  // Inside the stored MANIFEST.MF: its CRC no longer matches, which is an
  // error (as for zipfile), not a silently different hash.
  const std::size_t manifest = data.find("META-INF/MANIFEST.MF") + 20 + 100;
  const std::string bad_crc = patched("bad-crc.apk", manifest);
  // Another MANIFEST.MF of the same size.
  const std::string meta = Make(
      "meta.apk", 0,
      {"assets/big:1500000:20:s", "META-INF/MANIFEST.MF:5000:23:s", "classes.dex:1200000:22:s"});
  const std::string tail = patched("tail.apk", data.size() - 1048576 + 10);

  const std::string h = Hash(base);
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(Hash(outside), h);
  EXPECT_EQ(Python({"hash", outside}), h);
  EXPECT_NE(Hash(meta), h);
  EXPECT_EQ(Hash(meta), Python({"hash", meta}));
  EXPECT_FALSE(ApkHash(bad_crc).has_value());
  EXPECT_NE(Hash(tail), h);
  EXPECT_EQ(Hash(tail), Python({"hash", tail}));
}

TEST_F(ApkHashTest, UnreadableFilesAreErrors) {
  EXPECT_FALSE(ApkHash((dir_ / "missing.apk").string()).has_value());
  const std::string junk = dir_ / "junk.apk";
  subprocess::WriteFile(junk, std::string(1048576 + 5, 'x'));
  EXPECT_FALSE(ApkHash(junk).has_value());
  // Too small to be hashed: no need to be a zip.
  const std::string small = dir_ / "small.apk";
  subprocess::WriteFile(small, std::string(1000, 'x'));
  ASSERT_TRUE(ApkHash(small).has_value());
  EXPECT_EQ(*ApkHash(small), "");
}

}  // namespace
}  // namespace lumora::android::apkhash
