#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include "core/textx/textx.h"

namespace lumora::core::digest {
namespace {

TEST(DigestTest, KnownDigestsRawAndHex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(textx::HexLower(Sha256("abc")), Sha256Hex("abc"));
  EXPECT_EQ(textx::HexLower(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5("abc").size(), 16u);
}

}  // namespace
}  // namespace lumora::core::digest
