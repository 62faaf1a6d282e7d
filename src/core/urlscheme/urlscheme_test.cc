/*
 * Checks which links the URL parser accepts under each build region and how a link is picked out
 * of a command line. Each test installs a scoped build info override first and only then reads the
 * default scheme, because that override decides which configuration comes back. The links are
 * built from the hosts found there, so the tables hold whatever host names are configured. Two
 * tests pass their tables to a shared checker, and the other two compare results directly.
 */
#include "core/urlscheme/urlscheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buildinfo/buildinfo.h"

namespace lumora::core::urlscheme {
namespace {

// Starts from the compiled build info and replaces the region alone, so the other fields keep
// their built values.
buildinfo::BuildInfo InRegion(const std::string& region) {
  buildinfo::BuildInfo info = buildinfo::Compiled();
  info.region = region;
  return info;
}

// The two failures are kept apart: kInvalidURL is a link refused with ErrInvalidURL, kParseError
// is text that cannot be read as a URL and must not match that sentinel.
enum class Want { kOk, kInvalidURL, kParseError };

struct LinkCase {
  std::string link;
  Want want;
};

// A failed ASSERT returns from this helper only: the remaining links of that table are skipped,
// while the calling test goes on.
void CheckLinks(const std::vector<LinkCase>& cases) {
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.link);
    Result<URL> got = ParseURL(c.link);
    switch (c.want) {
      case Want::kOk: EXPECT_TRUE(got.has_value()) << got.error().message(); break;
      case Want::kInvalidURL:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(errors::Is(got.error(), ErrInvalidURL)) << got.error().message();
        // The whole text is compared, so a refusal may not quote the link, which in one case below
        // carries a password.
        EXPECT_EQ(got.error().message(), "invalid url");
        break;
      case Want::kParseError:
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(errors::Is(got.error(), ErrInvalidURL));
        EXPECT_NE(got.error().message().find("parse \""), std::string::npos)
            << got.error().message();
        break;
    }
  }
}

TEST(UrlSchemeTest, RegionCnLinks) {
  buildinfo::testing::ScopedBuildInfo cn(InRegion("cn"));
  const SchemeConfig& g = ConfigForRegion("global");
  const std::string host = DefaultScheme().host;
  const std::string alt = DefaultScheme().alternate_host;
  ASSERT_EQ(DefaultScheme().scheme, "lumora");
  ASSERT_FALSE(alt.empty());
  std::string upper_host = host;
  // The inner cast matters because toupper is undefined for negative char values.
  for (char& ch : upper_host) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Scheme and host match in either letter case, but the host must match whole: adding
  // ".example.com" to it is refused. A user part is refused even when empty, as in "@host", and so
  // is a port. The last three entries fail earlier, as syntax: "%zz" is not a hex escape, and a
  // raw space stands in the path or the scheme.
  CheckLinks({
      {"lumora://" + host + "/to?game=1#top", Want::kOk},
      {"LUMORA://" + upper_host + "/to", Want::kOk},
      {"lumora://" + alt + "/to", Want::kOk},
      {"lumora://" + host, Want::kOk},
      {"lumora://user@" + host + "/to", Want::kInvalidURL},
      {"lumora://user:secret@" + host + "/to", Want::kInvalidURL},
      {"lumora://@" + host + "/to", Want::kInvalidURL},
      {"lumora://" + host + ":8080/to", Want::kInvalidURL},
      {"lumora://" + host + ".example.com/to", Want::kInvalidURL},
      {"lumora://example.com/to", Want::kInvalidURL},
      {"https://" + host + "/to", Want::kInvalidURL},
      {g.scheme + "://" + g.host + "/to", Want::kInvalidURL},
      {"lumora://" + g.host + "/to", Want::kInvalidURL},
      {"lumora:" + host + "/to", Want::kInvalidURL},
      {host + "/to", Want::kInvalidURL},
      {"", Want::kInvalidURL},
      {"lumora://" + host + "/%zz", Want::kParseError},
      {"lumora://" + host + "/a b", Want::kParseError},
      {"lu mora://" + host + "/", Want::kParseError},
  });
}

TEST(UrlSchemeTest, RegionGlobalRefusesCnLinks) {
  buildinfo::testing::ScopedBuildInfo global(InRegion("global"));
  const SchemeConfig& cn = ConfigForRegion("cn");
  const std::string host = DefaultScheme().host;
  ASSERT_EQ(DefaultScheme().scheme, "lumglobal");

  // The other region's scheme and host are tried separately as well as together, so a parser that
  // checked only one of them would fail here.
  CheckLinks({
      {"lumglobal://" + host + "/to", Want::kOk},
      {"LumGlobal://" + host + "/to", Want::kOk},
      {"lumora://" + host + "/to", Want::kInvalidURL},
      {"lumglobal://" + cn.host + "/to", Want::kInvalidURL},
      {"lumglobal://" + cn.alternate_host + "/to", Want::kInvalidURL},
      {"lumora://" + cn.host + "/to", Want::kInvalidURL},
      {"lumglobal://someone@" + host + "/to", Want::kInvalidURL},
  });
}

TEST(UrlSchemeTest, ParsedLinkKeepsItsParts) {
  buildinfo::testing::ScopedBuildInfo cn(InRegion("cn"));
  const std::string host = DefaultScheme().host;
  // "%2D" decodes to "-" and "%21" to "!", so path and fragment are compared decoded, while the
  // query keeps "%20" as written. String() must still give back "%2D", which the decoded path
  // alone could not supply.
  Result<URL> got = ParseURL("LUMORA://" + host + "/internal%2Ddebug?a=1&b=%20x#frag%21");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->scheme, "lumora");
  EXPECT_EQ(got->host, host);
  EXPECT_EQ(got->path, "/internal-debug");
  EXPECT_TRUE(got->has_query);
  EXPECT_EQ(got->raw_query, "a=1&b=%20x");
  EXPECT_TRUE(got->has_fragment);
  EXPECT_EQ(got->fragment, "frag!");
  EXPECT_EQ(got->String(), "lumora://" + host + "/internal%2Ddebug?a=1&b=%20x#frag%21");
}

TEST(UrlSchemeTest, GetFromArgs) {
  buildinfo::testing::ScopedBuildInfo cn(InRegion("cn"));
  const std::string good = "lumora://" + DefaultScheme().host + "/to";
  const std::string other = "lumglobal://" + ConfigForRegion("global").host + "/to";
  struct Case {
    std::vector<std::string> args;
    Error want;  // null: a link is found
  };
  // The link is the argument right after the first "--". A good link before it, or with nothing
  // following the separator, counts as invalid arguments. Once a candidate is chosen there is no
  // second try: with other first and good after a later "--", the result is ErrInvalidURL, and a
  // second "--" is itself taken as the link.
  const std::vector<Case> cases = {
      {{}, ErrInvalidArgs},
      {{"lumora"}, ErrInvalidArgs},
      {{"lumora", "--"}, ErrInvalidArgs},
      {{"lumora", good}, ErrInvalidArgs},
      {{"lumora", "--url", good}, ErrInvalidArgs},
      {{"lumora", good, "--"}, ErrInvalidArgs},
      {{"lumora", "--", good}, nullptr},
      {{"lumora", "--inspect", "--", good, "--", other}, nullptr},
      {{"lumora", "--", other, "--", good}, ErrInvalidURL},
      {{"lumora", "--", "--", good}, ErrInvalidURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<URL> got = GetFromArgs(c.args);
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->String(), good);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace lumora::core::urlscheme
