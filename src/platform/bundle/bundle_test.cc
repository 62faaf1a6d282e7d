#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle/testing/bundle_fixture.h"

namespace lumora::platform::bundle {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpen;

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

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
  cancel();
  Result<std::string> late = PrintValue(ended, plist, "CFBundleExecutable");
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), context::ErrCanceled));
}

TEST_F(BundleTest, UnusableListsAreErrors) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  struct Case {
    std::string name;
    std::string content;  // written as is; "<none>": no file
    std::string want;     // the error text after "<path>"
  };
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
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().message();
  }
}

TEST_F(BundleTest, OpenNewInstanceRunsOpenAndWaitsForIt) {
  const std::string bundle = dir_ + "/Applications/Lumora 2.app";
  {
    FakeOpen open(dir_);
    ASSERT_FALSE(OpenNewInstance(bundle));
    // The call has finished when OpenNewInstance returns.
    const std::vector<FakeOpen::Call> calls = open.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", bundle}));
    EXPECT_EQ(calls[0].pwd, open.bin_dir());
    EXPECT_TRUE(calls[0].stdin_empty);
  }
  {
    FakeOpen failing(dir_ + "/failing", 1);
    Error err = OpenNewInstance(bundle);
    EXPECT_EQ(err.message(), "open -n " + bundle + ": exit status 1");
  }
  {
    // An opener missing at its path fails to start, whatever PATH holds.
    const char* old = getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", dir_.c_str(), 1);
    const std::string missing = dir_ + "/no-such-open";
    internal::SetOpenProgram(missing);
    Error err = OpenNewInstance(bundle);
    internal::SetOpenProgram("");
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("open -n " + bundle + ": "), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(missing), std::string::npos) << err.message();
  }
}

TEST_F(BundleTest, TheOpenerIsRunByItsAbsolutePathNeverFromPath) {
  EXPECT_EQ(internal::OpenProgram(), std::string(kOpenProgram));
  EXPECT_EQ(std::string(kOpenProgram), "/usr/bin/open");

  // A program named "open" first on PATH, recording that it ran.
  const std::string decoy_dir = dir_ + "/decoy";
  const std::string decoy_mark = dir_ + "/decoy-ran";
  fs::create_directories(decoy_dir);
  WriteText("decoy/open", "#!/bin/sh\ntouch '" + decoy_mark + "'\nexit 0\n");
  fs::permissions(decoy_dir + "/open", fs::perms(0755));
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", (decoy_dir + ":" + saved).c_str(), 1);

  const std::string bundle = dir_ + "/Applications/Lumora.app";
  {
    FakeOpen open(dir_ + "/opener");
    EXPECT_EQ(internal::OpenProgram(), open.bin_dir() + "/open");
    const Error err = OpenNewInstance(bundle);
    EXPECT_FALSE(err) << err.message();
    const std::vector<FakeOpen::Call> calls = open.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", bundle}));
    EXPECT_EQ(calls[0].pwd, open.bin_dir());
  }
  EXPECT_FALSE(fs::exists(decoy_mark));
  EXPECT_EQ(internal::OpenProgram(), std::string(kOpenProgram));  // restored
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumora::platform::bundle
