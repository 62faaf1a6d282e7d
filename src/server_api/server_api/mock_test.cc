/*
 * Checks the HTTP mock registry by storing mocks with SetHTTPMock, looking them up with
 * GetHTTPMock for requests that are built but not sent, and comparing which mock would answer.
 * Further cases cover the built response, the JSON form and the refusal of bad mocks. The
 * fixture's tests share one registry, so it is emptied around each of them, and they hold the
 * debug variable on because the registry calls fail without it. The last suite does without the
 * fixture and switches that variable itself.
 */
#include "server_api/server_api/mock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_api/server_api/test_support.h"

namespace lumora::server_api {
namespace {

using ::testing::HasSubstr;

// The two scoped members are built before SetUp and destroyed after TearDown, so both
// ClearHTTPMocks calls run in debug mode.
class MockTest : public ::testing::Test {
 protected:
  // A returned Error is true on failure, so this also stops a test whose debug switch did not take
  // effect.
  void SetUp() override { ASSERT_FALSE(ClearHTTPMocks()); }
  void TearDown() override { (void)ClearHTTPMocks(); }

  static http::Request Req(std::string method, std::string url, std::string content_type = "",
                           std::string body = "") {
    Result<http::Request> r = http::NewRequest({}, std::move(method), url);
    EXPECT_TRUE(r);
    if (!content_type.empty()) r->header.Set("Content-Type", content_type);
    r->body = std::move(body);
    return std::move(*r);
  }
  static HTTPMock Mock(std::string method, std::string path, std::string body = "{}") {
    HTTPMock m;
    m.method = std::move(method);
    m.path = std::move(path);
    m.body = std::move(body);
    return m;
  }
  // Names the answering mock by its own method, not the request's: a DELETE answered by a "*" mock
  // starts with "*". No match gives "network".
  static std::string Served(const http::Request& req) {
    std::optional<HTTPMock> m = GetHTTPMock(req);
    return m ? m->method + " " + m->body : "network";
  }

  buildinfo::testing::ScopedBuildInfo devel_{test::BuildWith("cn", "lumpc", "devel")};
  test::ScopedEnv debug_{"LUMORA_MAIN_DEBUG", "1"};
};

TEST_F(MockTest, MethodAndPathAreNormalisedAndMatchAnyHost) {
  // The method is trimmed and upper-cased and the path gains its leading slash, so " get " and
  // "a/b" are stored as GET and /a/b.
  Result<HTTPMock> stored = SetHTTPMock(Mock(" get ", "a/b"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->method, "GET");
  EXPECT_EQ(stored->path, "/a/b");
  EXPECT_EQ(stored->status_code, 200);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(Served(Req("GET", "https://one.example/a/b")), "GET {}");
  // Scheme, host, port and an unrequested query play no part in the match.
  EXPECT_EQ(Served(Req("GET", "http://127.0.0.1:9/a/b?x=1")), "GET {}");
  EXPECT_EQ(Served(Req("POST", "https://one.example/a/b")), "network");
}

TEST_F(MockTest, OwnMethodFirstThenAnyMethodSkippingDisabledOnes) {
  ASSERT_TRUE(SetHTTPMock(Mock("*", "/p", R"({"w":"any"})")));
  // Stored after the "*" mock and still preferred for GET, so the own method wins whatever the
  // order of storing.
  ASSERT_TRUE(SetHTTPMock(Mock("GET", "/p", R"({"w":"get"})")));
  EXPECT_EQ(Served(Req("GET", "https://h/p")), R"(GET {"w":"get"})");
  EXPECT_EQ(Served(Req("DELETE", "https://h/p")), R"(* {"w":"any"})");
  HTTPMock off = Mock("GET", "/p", R"({"w":"off"})");
  off.enabled = false;
  // enabled_set marks the false as given on purpose, as opposed to a field left out.
  off.enabled_set = true;
  ASSERT_TRUE(SetHTTPMock(off));
  // A disabled own-method mock does not block the path; the lookup goes on to the "*" mock.
  EXPECT_EQ(Served(Req("GET", "https://h/p")), R"(* {"w":"any"})");
  std::vector<HTTPMock> list = ListHTTPMocks();
  // Storing the same method and path again replaced the entry, so three calls leave two mocks.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].method, "*");
  EXPECT_EQ(list[1].method, "GET");
  // Deletion normalises its arguments as storing does. The value tells whether something was
  // removed, so the repeat gives false and no error.
  EXPECT_EQ(*DeleteHTTPMock("get", "p"), true);
  EXPECT_EQ(*DeleteHTTPMock("get", "p"), false);
}

TEST_F(MockTest, QueryConditionsNeedTheExactValuesInOrder) {
  HTTPMock m = Mock("GET", "/q");
  m.query = {{"id", {"1", "2"}}};
  ASSERT_TRUE(SetHTTPMock(m));
  EXPECT_EQ(Served(Req("GET", "https://h/q?id=2&id=1")), "network");
  EXPECT_EQ(Served(Req("GET", "https://h/q?id=1")), "network");
  // Other parameters may stand between the wanted ones; only the values of id and their order
  // count.
  EXPECT_EQ(Served(Req("GET", "https://h/q?id=1&x=9&id=2")), "GET {}");
  http::Request bad = Req("GET", "https://h/q");
  // Set after NewRequest, so the broken escape reaches the matcher. The id values alone would have
  // matched.
  bad.url.raw_query = "id=1&id=2&bad=%zz";  // a query that does not parse
  EXPECT_EQ(Served(bad), "network");
}

TEST_F(MockTest, JSONConditionsArePartialForObjectsAndExactInArrays) {
  HTTPMock m = Mock("POST", "/j");
  m.json_body = R"({"user":{"id":1},"tags":[{"k":"a"}]})";
  ASSERT_TRUE(SetHTTPMock(m));
  // Numbers compare by value, so 1.0 meets 1, and extra object members are allowed at both levels.
  EXPECT_EQ(Served(Req("POST", "https://h/j", "application/json",
                       R"({"user":{"id":1.0,"name":"x"},"tags":[{"k":"a"}],"more":true})")),
            "POST {}");
  // A "+json" media type with a charset parameter still counts as JSON.
  EXPECT_EQ(Served(Req("POST", "https://h/j", "application/vnd.api+json; charset=utf-8",
                       R"({"user":{"id":1e0},"tags":[{"k":"a"}]})")),
            "POST {}");
  // The extra member sits in an object inside an array, where the partial rule no longer holds.
  EXPECT_EQ(Served(Req("POST", "https://h/j", "application/json",
                       R"({"user":{"id":1},"tags":[{"k":"a","extra":1}]})")),
            "network");
  EXPECT_EQ(Served(Req("POST", "https://h/j", "application/json",
                       R"({"user":{"id":2},"tags":[{"k":"a"}]})")),
            "network");
  // A JSON condition never applies to a form body, a form condition never to JSON.
  EXPECT_EQ(Served(Req("POST", "https://h/j", "application/x-www-form-urlencoded", "user=1")),
            "network");
  HTTPMock f = Mock("POST", "/f");
  f.form = {{"a", {"1"}}};
  ASSERT_TRUE(SetHTTPMock(f));
  EXPECT_EQ(Served(Req("POST", "https://h/f", "application/json", R"({"a":"1"})")), "network");
  EXPECT_EQ(Served(Req("POST", "https://h/f", "application/x-www-form-urlencoded", "b=2&a=1")),
            "POST {}");
  // Bodies above 1 MiB are never looked at (and the request goes on whole).
  std::string big = "a=1&pad=" + std::string(1 << 20, 'x');
  // The body is 8 + 1048576 bytes, just over the limit, and its a=1 would match if it were read.
  http::Request large = Req("POST", "https://h/f", "application/x-www-form-urlencoded", big);
  EXPECT_EQ(Served(large), "network");
  EXPECT_EQ(large.body.size(), big.size());
}

TEST_F(MockTest, ValidationMessages) {
  struct Case {
    HTTPMock mock;
    std::string error;
  };
  HTTPMock both = Mock("POST", "/x");
  both.form = {{"a", {"1"}}};
  both.json_body = "{}";
  HTTPMock array_json = Mock("POST", "/x");
  array_json.json_body = "[1]";
  HTTPMock empty_key = Mock("GET", "/x");
  empty_key.query = {{"", {"1"}}};
  HTTPMock no_values = Mock("GET", "/x");
  no_values.query = {{"a", {}}};
  HTTPMock status = Mock("GET", "/x");
  status.status_code = 600;
  HTTPMock huge = Mock("POST", "/x");
  // A well-formed object of 1048584 bytes, so size is the one reason to refuse it.
  huge.json_body = "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}";
  Case cases[] = {
      {Mock("GET", "  "), "path is required"},
      {status, "invalid status_code"},
      {Mock("GET", "/x", "{nope"), "body must be valid json"},
      {empty_key, "query and form conditions need a non-empty key and at least one value"},
      {no_values, "query and form conditions need a non-empty key and at least one value"},
      {both, "form and json_body conditions are mutually exclusive"},
      {huge, "json_body condition exceeds 1 MiB"},
      {array_json, "json_body condition must be a JSON object"},
  };
  for (const Case& c : cases) {
    Result<HTTPMock> r = SetHTTPMock(c.mock);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Refused mocks must leave nothing behind in the registry.
  EXPECT_TRUE(ListHTTPMocks().empty());
  // A body of blanks is replaced by "{}" instead of failing the JSON check.
  Result<HTTPMock> blank = SetHTTPMock(Mock("GET", "/blank", "   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->body, "{}");
}

TEST_F(MockTest, AnswersCarryTheCurrentTimeInEveryNowMember) {
  HTTPMock m = Mock("GET", "/now", R"({"now":1,"data":{"list":[{"now":2,"id":5}],"n":1.50}})");
  m.status_code = 418;
  ASSERT_TRUE(SetHTTPMock(m));
  http::Request req = Req("GET", "https://h/now");
  http::Response resp = NewHTTPMockResponse(req, *GetHTTPMock(req));
  EXPECT_EQ(resp.status, 418);
  EXPECT_EQ(resp.header.Get("X-Lumora-Mock"), "1");
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
  std::string body = *http::ReadAll(resp.body.get());
  // Seven of the ten digits of the seconds count, which change once in 1000 seconds, so a tick
  // between building and checking rarely matters.
  std::string now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count())
                        .substr(0, 7);
  // The rewritten member moves to the end of its object, hence the closing brace of "data" before
  // it.
  EXPECT_THAT(body, HasSubstr("},\"now\":" + now));
  EXPECT_THAT(body, HasSubstr("[{\"id\":5,\"now\":" + now));
  // Other numbers keep their text; 1.50 must not become 1.5.
  EXPECT_THAT(body, HasSubstr("\"n\":1.50"));
  EXPECT_EQ(resp.content_length, static_cast<std::int64_t>(body.size()));
}

TEST_F(MockTest, JSONFormRoundTrips) {
  HTTPMock m = Mock("post", "/rt", R"({"a":1})");
  // The empty second value must survive encoding and decoding.
  m.query = {{"x", {"1", ""}}};
  Result<HTTPMock> stored = SetHTTPMock(m);
  ASSERT_TRUE(stored);
  std::string json = EncodeHTTPMock(*stored);
  EXPECT_THAT(json, HasSubstr("\"query\":{\"x\":[\"1\",\"\"]}"));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("\"form\"")));
  Result<HTTPMock> back = DecodeHTTPMock(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->query, stored->query);
  EXPECT_TRUE(back->enabled_set);
  // The cast cuts the difference to whole microseconds, so a smaller loss in the JSON time still
  // passes.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::microseconds>(back->updated_at - stored->updated_at)
          .count(),
      0);
}

// Without the fixture, since its fixed build and variable would hide the combinations tried here.
TEST(MockSwitchTest, OnWhenTheVariableIsSetInAnyBuild) {
  struct Case {
    const char* prerelease;
    // nullopt leaves the variable unset, "" sets it to empty; both count as off.
    std::optional<std::string> env;
    bool enabled;
  } cases[] = {{"devel", "1", true},
               {"devel", "", false},
               {"devel", std::nullopt, false},
               {"rel", "1", true},
               {"rel", std::nullopt, false}};
  for (const Case& c : cases) {
    buildinfo::testing::ScopedBuildInfo b(test::BuildWith("cn", "lumpc", c.prerelease));
    test::ScopedEnv env("LUMORA_MAIN_DEBUG", c.env);
    EXPECT_EQ(HTTPMockEnabled(), c.enabled) << c.prerelease;
    if (!c.enabled) {
      HTTPMock m;
      // A usable path, so the refusal can come from the switch alone.
      m.path = "/x";
      EXPECT_EQ(SetHTTPMock(m).error().message(), "http mock is only available in debug mode");
      EXPECT_EQ(DeleteHTTPMock("GET", "/x").error().message(),
                "http mock is only available in debug mode");
      EXPECT_EQ(ClearHTTPMocks().message(), "http mock is only available in debug mode");
    }
  }
}

}  // namespace
}  // namespace lumora::server_api
