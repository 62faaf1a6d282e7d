/*
 * Runs the store against real files in a fresh temporary folder for each test, set through the
 * folder override. One test follows an item from absent to written, replaced and removed; the
 * other checks that exposed files, links and malformed names are refused.
 */
#include "platform/keystore/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lumora::platform::keystore {
namespace {

namespace fs = std::filesystem;

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-keystore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    internal::SetDirForTesting(root_ + "/keystore");
  }
  void TearDown() override {
    // Clears the process-wide override, so later code does not use the deleted folder.
    internal::SetDirForTesting("");
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(KeystoreTest, ItemsArePrivateFilesThatRoundTrip) {
  EXPECT_FALSE(Read("sls-key")->has_value());
  // The explicit length keeps the bytes after the NUL; a plain literal would end at "v1".
  ASSERT_FALSE(Write("sls-key", std::string("v1\0x", 4)));
  ASSERT_FALSE(Write("sls-key", "v2"));
  EXPECT_EQ(Read("sls-key")->value(), "v2");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/keystore/sls-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/keystore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The iterator also lists dot files, so a count of 1 shows that neither write left its temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/keystore"), fs::directory_iterator()),
            1);
  ASSERT_FALSE(Remove("sls-key"));
  // The second removal meets ENOENT, which Remove treats as success.
  ASSERT_FALSE(Remove("sls-key"));
  EXPECT_FALSE(Read("sls-key")->has_value());
}

TEST_F(KeystoreTest, ItemsOthersCanReadAndLinksAreRefused) {
  ASSERT_FALSE(Write("open", "secret"));
  ASSERT_EQ(::chmod((root_ + "/keystore/open").c_str(), 0644), 0);
  Result<std::optional<std::string>> open = Read("open");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), "key store item open is not private");
  std::ofstream(root_ + "/elsewhere") << "x";
  fs::create_symlink(root_ + "/elsewhere", root_ + "/keystore/link");
  EXPECT_FALSE(Read("link").has_value());
  for (const char* bad : {"", "../x", ".hidden", "a/b", "a b"}) {
    EXPECT_TRUE(errors::Is(Read(bad).error(), ErrInvalidItem)) << bad;
    EXPECT_TRUE(errors::Is(Write(bad, "v"), ErrInvalidItem)) << bad;
  }
}

}  // namespace
}  // namespace lumora::platform::keystore
