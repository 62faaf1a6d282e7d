/*
 * Checks the digests against known values, then checks that hashing in pieces equals hashing in
 * one call. Each hasher is also used again after its final call, which shows that nothing of the
 * earlier input is left in it.
 */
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
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end. The bytes 00 and 0f also show that leading zeros are kept.
  EXPECT_EQ(textx::HexLower(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5("abc").size(), 16u);
}

TEST(DigestTest, IncrementalSha256MatchesOneShot) {
  Sha256Hasher empty;
  EXPECT_EQ(empty.FinalHex(), Sha256Hex(""));

  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  Sha256Hasher h;
  // Uneven pieces, an empty one among them, across block boundaries.
  const std::size_t pieces[] = {1, 0, 63, 64, 65, 65536, 3};
  std::size_t at = 0;
  for (std::size_t n : pieces) {
    h.Update(std::string_view(data).substr(at, n));
    at += n;
  }
  // The pieces cover 65732 bytes, so this hands over the remaining 134268 at once.
  h.Update(std::string_view(data).substr(at));
  const std::string raw = h.Final();
  EXPECT_EQ(raw, Sha256(data));
  EXPECT_EQ(raw.size(), 32u);

  // Final starts the hasher over.
  h.Update("abc");
  EXPECT_EQ(h.FinalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestTest, IncrementalMd5MatchesOneShot) {
  Md5Hasher empty;
  EXPECT_EQ(empty.FinalHex(), "d41d8cd98f00b204e9800998ecf8427e");
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 17 + 3));
  Md5Hasher h;
  // One more than 4096, so each piece starts a byte further into MD5's 64-byte block. The last of
  // the 25 pieces is shorter, as substr stops at the end.
  for (std::size_t at = 0; at < data.size(); at += 4097) {
    h.Update(std::string_view(data).substr(at, 4097));
  }
  EXPECT_EQ(h.Final(), Md5(data));
  h.Update("abc");
  EXPECT_EQ(h.FinalHex(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace lumora::core::digest
