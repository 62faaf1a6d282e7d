/*
 * Pins the header signature to known values by fixing the clock and the nonce, then checks the
 * refusal of repeated headers and the default nonce. The expected signatures depend on each byte
 * of the canonical text, so a change in line order or header selection shows up as a mismatch.
 */
#include "server_api/signer/signer.h"

#include <gtest/gtest.h>

namespace lumora::server_api::signer {
namespace {

using std::chrono::system_clock;

// Fixed time, nonce and secret make the signature repeatable.
std::unique_ptr<Signer> FixedSigner() {
  return NewSigner(
      "secret-text",
      {WithGetNow([] { return system_clock::time_point(std::chrono::seconds(1700000000)); }),
       WithGetNonce([] { return std::string("N0NCE"); })});
}

http::Request MakeRequest(std::string method, std::string url, std::string body) {
  Result<http::Request> r = http::NewRequest({}, std::move(method), url);
  EXPECT_TRUE(r.has_value());
  r->body = std::move(body);
  return std::move(*r);
}

// Expected values computed with an independent HMAC-SHA-256 implementation.
TEST(SignerTest, SignsMethodURIHeadersAndBody) {
  http::Request req = MakeRequest("POST", "https://api.example/a/b?x=1", "k=v");
  req.header.Set("X-Lum-Extra", "e");
  // The stale value must be neither signed nor kept: the check below expects exactly one
  // X-Lum-Sign value.
  req.header.Set("X-Lum-Sign", "stale");
  // Lies outside the x-lum- prefix, so it must not affect the signature.
  req.header.Set("X-Other", "not signed");
  ASSERT_FALSE(FixedSigner()->Sign({}, req));
  EXPECT_EQ(req.header.Get("X-Lum-Ts"), "1700000000");
  EXPECT_EQ(req.header.Get("X-Lum-Nonce"), "N0NCE");
  EXPECT_EQ(req.header.Values("X-Lum-Sign"),
            std::vector<std::string>{"Bc9UStU55jUdHDCVZCVihuHavHtCby3JTysQVhA9rcc="});
  EXPECT_EQ(req.body, "k=v");

  // Covers a URL without a path together with an empty body, which still contributes its line
  // feed.
  http::Request get = MakeRequest("GET", "https://api.example", "");
  ASSERT_FALSE(FixedSigner()->Sign({}, get));
  EXPECT_EQ(get.header.Get("x-lum-sign"), "GzEk1qsd6qHaEfgUfv8roGMQP7C41GP9qAnVQBNgBI8=");
}

TEST(SignerTest, RepeatedLumHeaderFailsWithoutSign) {
  http::Request req = MakeRequest("POST", "https://api.example/", "");
  // The two spellings differ only in case and have to be treated as one header with two values.
  req.header.Add("x-lum-extra", "1");
  req.header.Add("X-LUM-EXTRA", "2");
  Error err = FixedSigner()->Sign({}, req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid header, \"x-lum-extra\" has multiple values");
  EXPECT_FALSE(req.header.Has("x-lum-sign"));
}

TEST(SignerTest, DefaultNoncesAreFreshAlphanumerics) {
  auto s = NewSigner("k");
  // Both requests start out equal and share one signer, so a nonce kept between calls would show
  // up as equal values.
  http::Request a = MakeRequest("GET", "https://x/", ""), b = a;
  ASSERT_FALSE(s->Sign({}, a));
  ASSERT_FALSE(s->Sign({}, b));
  std::string n = a.header.Get("x-lum-nonce");
  EXPECT_EQ(n.size(), 12u);
  EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_NE(n, b.header.Get("x-lum-nonce"));
}

}  // namespace
}  // namespace lumora::server_api::signer
