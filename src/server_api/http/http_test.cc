/*
 * Checks header storage, query coding, URL splitting and media type parsing on literal inputs,
 * with no network or shared fixture. Each test builds its own values, and the failure cases look
 * only at whether a result is present, not at the error text.
 */
#include "server_api/http/http.h"
#include "core/textx/textx.h"

#include <gtest/gtest.h>

namespace lumora::server_api::http {
namespace {

TEST(HeadersTest, NamesIgnoreCaseAndTravelCanonical) {
  Headers h;
  h.Set("x-lum-ts", "1");
  // Differs from the first name only in case, so both values must land under one name, in order.
  h.Add("X-LUM-TS", "2");
  h.Add("traceparent", "t");
  EXPECT_EQ(h.Get("X-Lum-Ts"), "1");
  EXPECT_EQ(h.Values("x-lum-ts"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.entries()[0].first, "X-Lum-Ts");
  EXPECT_EQ(h.entries()[2].first, "Traceparent");
  // Set must replace both earlier values, not just the first.
  h.Set("X-Lum-Ts", "3");
  EXPECT_EQ(h.Values("x-lum-ts"), std::vector<std::string>{"3"});
  h.Del("TRACEPARENT");
  EXPECT_FALSE(h.Has("traceparent"));
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

TEST(QueryTest, ParseAndEncode) {
  // Covers '+', an escaped slash, an empty pair and a name without '='.
  Result<Values> v = ParseQuery("b=2&a=x+y&a=%2F&&c");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], (std::vector<std::string>{"x y", "/"}));
  EXPECT_EQ((*v)["c"], std::vector<std::string>{""});
  // Names come out sorted and "c" gains its '=', so the text differs from the input though the
  // values are equal.
  EXPECT_EQ(EncodeQuery(*v), "a=x+y&a=%2F&b=2&c=");
  EXPECT_FALSE(ParseQuery("a=%zz").has_value());
  EXPECT_FALSE(ParseQuery("a=1;b=2").has_value());
  EXPECT_FALSE(ParseQuery("a=%4").has_value());
  EXPECT_EQ(core::textx::QueryEscape("a b~*"), "a+b~%2A");
}

TEST(URLTest, PartsOfAnAbsoluteURL) {
  Result<URL> u = URL::Parse("https://API.example.com:8443/a%20b/c?x=1&y=2");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "API.example.com:8443");
  EXPECT_EQ(u->Hostname(), "API.example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path(), "/a b/c");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=2");
  // The colons inside the brackets must not be taken for the port separator, and the missing path
  // must become "/".
  Result<URL> v6 = URL::Parse("http://[::1]:80");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->RequestURI(), "/");
  EXPECT_FALSE(URL::Parse("ftp://x/").has_value());
  EXPECT_FALSE(URL::Parse("/relative").has_value());
  // The URL is valid here, so the space in the method is what fails.
  EXPECT_FALSE(NewRequest({}, "GE T", "https://x/").has_value());
}

TEST(MediaTypeTest, Parse) {
  EXPECT_EQ(*ParseMediaType("Application/X-Protobuf; charset=utf-8"), "application/x-protobuf");
  EXPECT_EQ(*ParseMediaType(""), "");
  // No slash at all, then one too many: two separate checks in ParseMediaType.
  EXPECT_FALSE(ParseMediaType("text").has_value());
  EXPECT_FALSE(ParseMediaType("a/b/c").has_value());
}

}  // namespace
}  // namespace lumora::server_api::http
