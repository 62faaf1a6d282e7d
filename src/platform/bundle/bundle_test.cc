/*
 * Exercises property list reading and bundle opening against real files in a fresh temporary
 * folder per test. Lists are produced by the fixture library or written byte by byte, then read
 * back through the public functions. Opening is observed from outside: started scripts leave mark
 * files, and a FakeOpen in the opener's place records its calls. The opener path and PATH are
 * process-wide, so tests that change them put them back.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bundle/testing/bundle_fixture.h"

namespace lumora::platform::bundle {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpen;

// Gives each test its own folder and removes it with everything inside afterwards, so tests can
// reuse file names.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumora-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Links in the path are resolved (on macOS "/tmp" is itself one), so the folder compares equal
    // to what a script's pwd reports.
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as given, which the UTF-16 and binary lists need. The
  // stream is a temporary that closes at the end of its statement, so the file is complete on
  // return. Folders within `name` must already exist.
  std::string WriteText(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(BundleTest, ReadsTheIdentifierFromXmlAndBinaryLists) {
  for (const bool binary : {false, true}) {
    const std::string bundle = dir_ + (binary ? "/Bin.app" : "/Xml.app");
    // An Error converts to true when something failed, so ASSERT_FALSE means the write succeeded.
    // The identifier carries a leading space and a trailing newline to show that ReadIdentifier
    // trims both.
    ASSERT_FALSE(testing::WriteInfoPlist(
        InfoPlistPath(bundle),
        {{"CFBundleName", "Lumora"}, {"CFBundleIdentifier", " com.lumora.launcher\n"}}, binary));
    Result<std::string> id = ReadIdentifier(bundle);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, "com.lumora.launcher") << "binary=" << binary;
    Result<std::string> name = ReadInfoString(InfoPlistPath(bundle), "CFBundleName");
    EXPECT_EQ(name.value_or("?"), "Lumora");
  }
}

TEST_F(BundleTest, PrintValueReadsBinaryListsAndStopsOnAnEndedContext) {
  const std::string plist = dir_ + "/B.app/Contents/Info.plist";
  ASSERT_FALSE(testing::WriteInfoPlist(plist, {{"CFBundleExecutable", "Game"}}, true));
  Result<std::string> got = PrintValue(Context(), plist, "CFBundleExecutable");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Game");
  EXPECT_FALSE(PrintValue(Context(), plist, "Missing"));
  auto [ended, cancel] = context::WithCancel(Context());
  // The same file and key were read successfully above, so the failure that follows can come only
  // from the cancelled context.
  cancel();
  Result<std::string> late = PrintValue(ended, plist, "CFBundleExecutable");
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), context::ErrCanceled));
}

// `utf8` in UTF-16 of either byte order, with or without the mark.
std::string Utf16(const std::string& utf8, bool big_endian, bool mark) {
  std::u16string units;
  if (mark) units += u'\uFEFF';
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length of the sequence. The input must be well-formed UTF-8, as the
    // continuation bytes are read without a check.
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // 0x7F >> n keeps the payload bits of a longer lead byte. For C3 A9, n is 2 and the mask 0x1F,
    // leaving 3; then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    // Code points past 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600: the upper
    // ten bits give D800 + 3D = D83D, the lower ten give DC00 + 200 = DE00.
    if (cp >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  std::string out;
  // Each unit is split into two bytes in the chosen order; the mark FEFF comes out as FF FE in
  // little-endian and FE FF in big-endian.
  for (char16_t u : units) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// What PrintValue prints for each kind of value and form of list: negative
// integers as negative (-7 printed as 18446744073709551609), UTF-16 XML by
// its mark or its declaration (refused as no list), a UTF-8 mark.
TEST_F(BundleTest, PrintValueTable) {
  // Neg and Big have the same low 64 bits, so they come out right only if the stored width is
  // respected. Min is the lowest signed 64-bit value, and Pos takes the short route for values up
  // to 2^63 - 1. Text holds a two-byte and a four-byte character, so the UTF-16 forms include a
  // surrogate pair.
  const std::string values =
      "<dict><key>Neg</key><integer>-7</integer><key>Pos</key><integer>7</integer>"
      "<key>Min</key><integer>-9223372036854775808</integer>"
      "<key>Big</key><integer>18446744073709551609</integer>"
      "<key>Real</key><real>2.5</real><key>Yes</key><true/>"
      "<key>Text</key><string>caf\xc3\xa9 \xf0\x9f\x98\x80</string></dict></plist>\n";
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + values;
  const std::string utf16 =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist version=\"1.0\">\n" + values;
  // {"K": -7, "U": 2^64 - 7} in binary form (an 8-byte and a 16-byte integer).
  const std::string binary(
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x51\x4b\x51\x55\x13\xff\xff"
      "\xff\xff\xff\xff\xff\xf9\x14\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff\xff"
      "\xff\xff\xf9\x08\x0d\x0f\x11\x1a\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00"
      "\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2b",
      80);
  // The four UTF-16 forms pair both byte orders with and without a mark; without one, the reader
  // has only the declaration and the byte pattern to go by.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"utf-8", utf8},
      {"utf-8 with a mark", "\xef\xbb\xbf" + utf8},
      {"utf-16le with a mark", Utf16(utf16, false, true)},
      {"utf-16be with a mark", Utf16(utf16, true, true)},
      {"utf-16le by its declaration", Utf16(utf16, false, false)},
      {"utf-16be by its declaration", Utf16(utf16, true, false)},
  };
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Neg", "-7"},
      {"Pos", "7"},
      {"Min", "-9223372036854775808"},
      {"Big", "18446744073709551609"},
      {"Real", "2.5"},
      {"Yes", "true"},
      {"Text", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& [form, content] : forms) {
    SCOPED_TRACE(form);
    // Each form overwrites the same file, as ofstream truncates on opening; the trace above names
    // the form in a failure.
    const std::string path = WriteText("values.plist", content);
    for (const auto& [key, text] : want) {
      Result<std::string> got = PrintValue(Context(), path, key);
      ASSERT_TRUE(got) << key << ": " << got.error().message();
      EXPECT_EQ(*got, text) << key;
    }
    EXPECT_EQ(ReadInfoString(path, "Text").value_or("?"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  }
  const std::string path = WriteText("binary.plist", binary);
  EXPECT_EQ(PrintValue(Context(), path, "K").value_or("?"), "-7");
  EXPECT_EQ(PrintValue(Context(), path, "U").value_or("?"), "18446744073709551609");
  // UTF-16 that is not well formed is no list.
  const std::string odd = WriteText("odd.plist", Utf16(utf16, false, true) + "x");
  // The extra "x" makes the byte count odd, so the last 16-bit unit is only half there.
  EXPECT_FALSE(PrintValue(Context(), odd, "Pos"));
}

TEST_F(BundleTest, UnusableListsAreErrors) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  struct Case {
    std::string name;
    std::string content;  // written as is; "<none>": no file
    std::string want;     // the error text after "<path>"
  };
  // The wanted texts show the stage that refused the file: "open " before any read, "parse " when
  // there is no dictionary at the top, and the key's name once the dictionary was found. The huge
  // case is 16777217 bytes, one more than the limit.
  const Case cases[] = {
      {"missing", "<none>", "open "},
      {"empty", "", "parse "},
      {"garbage", "\x01\x02 not a list", "parse "},
      {"array", head + "<array><string>com.lumora.launcher</string></array></plist>\n", "parse "},
      {"no-key", head + "<dict><key>CFBundleName</key><string>L</string></dict></plist>\n",
       "CFBundleIdentifier does not exist"},
      {"number", head + "<dict><key>CFBundleIdentifier</key><integer>7</integer></dict></plist>\n",
       "CFBundleIdentifier is not text"},
      {"huge", std::string((16 << 20) + 1, ' '), "larger than"},
  };
  for (const Case& c : cases) {
    const std::string path =
        c.content == "<none>" ? dir_ + "/" + c.name : WriteText(c.name, c.content);
    Result<std::string> got = ReadInfoString(path, "CFBundleIdentifier");
    ASSERT_FALSE(got) << c.name << " read " << *got;
    // The text is searched for anywhere in the message, so the path and the system's wording of
    // the cause may vary.
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().message();
  }
}

#if !defined(__APPLE__)
// Where no opener knows bundles, the bundle's own program is started, as a
// new instance each time, and the call waits for its start.
TEST_F(BundleTest, OpenNewInstanceStartsTheBundlesProgram) {
  const std::string bundle = dir_ + "/Applications/Lumora 2.app";
  const std::string marks = dir_ + "/marks";
  fs::create_directories(marks);
  // The script writes to a ".tmp" name and then renames it, so a mark without that ending is
  // complete. Naming it by the shell's process id gives each instance its own file.
  ASSERT_FALSE(testing::MakeBundle(
      bundle, {.identifier = "com.lumora.launcher",
               .executable = "Lumora",
               .program = "#!/bin/sh\n{ echo \"argc=$#\"; echo \"pwd=$(pwd)\"; } > '" + marks +
                          "'/$$.tmp && mv '" + marks + "'/$$.tmp '" + marks + "'/$$\n",
               .extra_strings = {{"CFBundleExecutable", "Lumora"}}}));
  // The macOS opener's seam is not what runs here.
  FakeOpen open(dir_ + "/opener");
  ASSERT_FALSE(OpenNewInstance(bundle));
  ASSERT_FALSE(OpenNewInstance(bundle));
  std::vector<std::string> seen;
  // OpenNewInstance waits for the start, not for the script's work, so the marks may appear later.
  // The loop polls for up to 1000 x 10 ms, about ten seconds, and lists the folder afresh each
  // time.
  for (int i = 0; i < 1000 && seen.size() < 2; ++i) {
    seen.clear();
    for (const auto& e : fs::directory_iterator(marks)) {
      if (e.path().extension() != ".tmp") seen.push_back(e.path().string());
    }
    if (seen.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);  // two instances
  for (const std::string& mark : seen) {
    std::ifstream in(mark);
    std::stringstream text;
    text << in.rdbuf();
    // The program is started without arguments and with "/" as its working directory.
    EXPECT_EQ(text.str(), "argc=0\npwd=/\n");
  }
  EXPECT_TRUE(open.Calls().empty());
}

TEST_F(BundleTest, OpenNewInstanceFailuresNameTheBundle) {
  const std::string unnamed = dir_ + "/Unnamed.app";
  // `executable` only creates the program file. The name in Info.plist would have to come from
  // `extra_strings`, so here the opener finds a program but no key naming it.
  ASSERT_FALSE(testing::MakeBundle(unnamed, {.identifier = "x", .executable = "Lumora"}));
  EXPECT_EQ(OpenNewInstance(unnamed).message(),
            "open -n " + unnamed + ": " + unnamed + ": no executable named in Contents/Info.plist");

  const std::string plain = dir_ + "/Plain.app";
  // The key is present this time, but the file has mode 0644, so the failure comes from the start
  // itself.
  ASSERT_FALSE(testing::MakeBundle(plain, {.identifier = "x",
                                           .executable = "Lumora",
                                           .program_executable = false,
                                           .extra_strings = {{"CFBundleExecutable", "Lumora"}}}));
  EXPECT_EQ(OpenNewInstance(plain).message(), "open -n " + plain + ": fork/exec " + plain +
                                                  "/Contents/MacOS/Lumora: Permission denied");

  const std::string missing = dir_ + "/Missing.app";
  const Error err = OpenNewInstance(missing);
  ASSERT_TRUE(err);
  // Only the prefix is compared, which leaves the wording of the cause open.
  EXPECT_TRUE(err.message().starts_with("open -n " + missing + ": ")) << err.message();
}
#endif

// The program route, as macOS runs it.
TEST_F(BundleTest, OpenNewInstanceWithProgramRunsOpenAndWaitsForIt) {
  const std::string bundle = dir_ + "/Applications/Lumora 2.app";
  {
    FakeOpen open(dir_);
    ASSERT_FALSE(internal::OpenNewInstanceWithProgram(bundle));
    // The call has finished when it returns.
    const std::vector<FakeOpen::Call> calls = open.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", bundle}));
    // FakeOpen's script reports its own folder, which shows that the opener runs in the folder
    // holding it and not in the test's working directory.
    EXPECT_EQ(calls[0].pwd, open.bin_dir());
    EXPECT_TRUE(calls[0].stdin_empty);
  }
  {
    // The earlier FakeOpen went out of scope with its block, so this one saves and later restores
    // the real default.
    FakeOpen failing(dir_ + "/failing", 1);
    Error err = internal::OpenNewInstanceWithProgram(bundle);
    EXPECT_EQ(err.message(), "open -n " + bundle + ": exit status 1");
  }
  {
    // An opener missing at its path fails to start, whatever PATH holds.
    const char* old = getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", dir_.c_str(), 1);
    const std::string missing = dir_ + "/no-such-open";
    internal::SetOpenProgram(missing);
    Error err = internal::OpenNewInstanceWithProgram(bundle);
    // The opener and PATH are put back before the assertions, because a failing ASSERT leaves the
    // test at once.
    internal::SetOpenProgram("");
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("open -n " + bundle + ": "), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(missing), std::string::npos) << err.message();
  }
}

TEST_F(BundleTest, TheOpenerIsRunByItsAbsolutePathNeverFromPath) {
  // Holds only if earlier tests in the process have restored the opener.
  EXPECT_EQ(internal::OpenProgram(), std::string(kOpenProgram));
  EXPECT_EQ(std::string(kOpenProgram), "/usr/bin/open");

  // A program named "open" first on PATH, recording that it ran.
  const std::string decoy_dir = dir_ + "/decoy";
  const std::string decoy_mark = dir_ + "/decoy-ran";
  fs::create_directories(decoy_dir);
  WriteText("decoy/open", "#!/bin/sh\ntouch '" + decoy_mark + "'\nexit 0\n");
  // Without the execute bit a PATH search would pass over the decoy, and its missing mark would
  // prove nothing.
  fs::permissions(decoy_dir + "/open", fs::perms(0755));
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  // The old PATH stays behind the decoy folder so that scripts can still find tools such as touch.
  setenv("PATH", (decoy_dir + ":" + saved).c_str(), 1);

  const std::string bundle = dir_ + "/Applications/Lumora.app";
  {
    FakeOpen open(dir_ + "/opener");
    EXPECT_EQ(internal::OpenProgram(), open.bin_dir() + "/open");
    const Error err = internal::OpenNewInstanceWithProgram(bundle);
    EXPECT_FALSE(err) << err.message();
    const std::vector<FakeOpen::Call> calls = open.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", bundle}));
    EXPECT_EQ(calls[0].pwd, open.bin_dir());
  }
  // The recorded call above shows that an opener did run, so the missing mark means it was not the
  // one on PATH.
  EXPECT_FALSE(fs::exists(decoy_mark));
  EXPECT_EQ(internal::OpenProgram(), std::string(kOpenProgram));  // restored
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumora::platform::bundle
