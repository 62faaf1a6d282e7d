#include "settings/slscredentials/slscredentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace lumora::settings::slscredentials {
namespace {

std::string B64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  return out;
}

const std::string kKey(32, '\x5a');

TEST(SLSCredentials, ValidNeedsNonBlankIdAndSecret) {
  EXPECT_TRUE((Credentials{"id", "secret", ""}).Valid());
  EXPECT_FALSE((Credentials{" ", " ", "tok"}).Valid());
  EXPECT_FALSE((Credentials{"id", "", ""}).Valid());
  EXPECT_FALSE((Credentials{"", "secret", ""}).Valid());
}

TEST(SLSCredentials, StringNeverShowsValues) {
  Credentials c{"AKID123", "SECRET456", "TOKEN789"};
  EXPECT_EQ(c.String(), "[redacted SLS credentials]");
  EXPECT_EQ(Credentials{}.String(), "[redacted SLS credentials]");
}

TEST(SLSCredentials, SealThenOpenGivesTheValues) {
  Credentials c{"AKID", "SECRET", "TOKEN"};
  std::string sealed = Seal(c, "prod", kKey);
  ASSERT_FALSE(sealed.empty());
  Result<Credentials> got = Open("prod", 1, "prod", B64(kKey), sealed);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->access_key_id, "AKID");
  EXPECT_EQ(got->access_key_secret, "SECRET");
  EXPECT_EQ(got->security_token, "TOKEN");

  Result<Credentials> no_token =
      Open("rnd", 1, "rnd", B64(kKey), Seal({"a", "b", ""}, "rnd", kKey));
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->security_token, "");
}

TEST(SLSCredentials, EveryMismatchIsTheOneInvalidError) {
  const std::string prod = Seal({"AKID", "SECRET", ""}, "prod", kKey);
  const std::string key = B64(kKey);
  auto invalid = [](const Result<Credentials>& r) {
    return !r && errors::Is(r.error(), ErrInvalid) &&
           r.error().message() == "invalid embedded SLS credentials";
  };
  // A record made for prod opened by a staging build.
  EXPECT_TRUE(invalid(Open("prod", 1, "rnd", key, prod)));
  // Claimed as rnd: the additional data differs, so the tag fails.
  EXPECT_TRUE(invalid(Open("rnd", 1, "rnd", key, prod)));
  EXPECT_TRUE(invalid(Open("prod", 2, "prod", key, prod)));
  EXPECT_TRUE(invalid(Open("test", 1, "test", key, prod)));
  EXPECT_TRUE(invalid(Open("prod", 1, "prod", B64(std::string(32, 'x')), prod)));  // wrong key
  EXPECT_TRUE(invalid(Open("prod", 1, "prod", B64(std::string(31, 'x')), prod)));  // short key
  EXPECT_TRUE(invalid(Open("prod", 1, "prod", "not base64!", prod)));
  std::string tampered = prod;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(invalid(Open("prod", 1, "prod", key, tampered)));
  // 27 decoded bytes: shorter than nonce and tag, refused before any decryption.
  EXPECT_TRUE(invalid(Open("prod", 1, "prod", key, B64(std::string(27, 'q')))));
  // Plain text that is JSON but lacks a valid key pair.
  EXPECT_TRUE(invalid(Open("prod", 1, "prod", key, Seal({" ", "x", ""}, "prod", kKey))));
}

TEST(SLSCredentials, WipeZeroesTheBuffer) {
  std::string s = "secret";
  Wipe(s);
  EXPECT_EQ(s, std::string(6, '\0'));
}

}  // namespace
}  // namespace lumora::settings::slscredentials
