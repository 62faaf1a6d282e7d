/*
 * Drives a whole Server in memory: a request goes in through Handle, and the reply text, headers
 * and log records are checked. The sample schema service is mounted on an implementation that
 * mostly echoes its record, so a reply shows what binding produced. The fixture registers that
 * service in its constructor, before a test can make a call, and the CORS fixtures differ from it
 * only in the options they hand down. The middleware test builds its own server because it needs
 * options and appended middlewares together, and the render test needs no server at all.
 */
#include "ui_api/http_service/http_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/api_errors/api_errors.h"
#include "core/logging/logging.h"
#include "sample_service.pb.h"

namespace lumora::ui_api::http_service {
namespace {

using lumora::sample::EchoRequest;
using lumora::sample::EchoResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Echoes the bound record for three methods and fails or throws in two more. The schema method
// Missing gets no function here, which is what gives RouteTable its "method Missing not
// implemented" answer.
std::shared_ptr<Service> SampleImpl() {
  auto table = std::make_shared<MethodTable>();
  using Fn =
      std::function<Result<std::unique_ptr<EchoResponse>>(const Context&, const EchoRequest&)>;
  Fn echo = [](const Context& ctx,
               const EchoRequest& req) -> Result<std::unique_ptr<EchoResponse>> {
    auto resp = std::make_unique<EchoResponse>();
    *resp->mutable_echo() = req;
    // The probe header overwrites inner.name after the copy, so a test can tell that the handler
    // reached the request of its own call and not just the record.
    if (const ServerContext* sc = ServerContextFrom(ctx)) {
      resp->mutable_echo()->mutable_inner()->set_name(sc->request->Header("X-Probe"));
    }
    // 99 has no name in the enum, so the method succeeds and the reply then fails while it is
    // rendered; RouteTable expects "invalid value 99" for it.
    if (req.small() == 99) resp->set_kind(static_cast<EchoRequest::Kind>(99));
    return resp;
  };
  table->On<EchoRequest, EchoResponse>("Get", echo);
  table->On<EchoRequest, EchoResponse>("Post", echo);
  table->On<EchoRequest, EchoResponse>("Account", echo);
  table->On<EchoRequest, EchoResponse>(
      "Fail", [](const Context&, const EchoRequest& req) -> Result<std::unique_ptr<EchoResponse>> {
        // A body with small 1 takes the throwing path and any other the returned error, so one
        // route covers both ways a method can fail.
        if (req.small() == 1) throw std::runtime_error("boom");
        // The code sits on the inner error and the text is wrapped around it: the reply must still
        // carry 42, with the message "outer: inner failure".
        return tl::unexpected(
            errors::Wrap(core::api_errors::NewWithCode(42, "inner failure"), "outer"));
      });
  table->On<EchoRequest, EchoResponse>(
      "Crash", [](const Context&, const EchoRequest&) -> Result<std::unique_ptr<EchoResponse>> {
        // SecretsNeverReachTheLog searches the log for this text, so the two must stay the same.
        throw std::runtime_error("secret-in-exception");
      });
  return table;
}

class FrameworkTest : public ::testing::Test {
 protected:
  explicit FrameworkTest(std::vector<Option> options = {}) : server_(std::move(options)) {
    logging::Global().SetLevel(logging::Level::kError);  // the ring still keeps every record
    // Takes the first service declared in the file that also declares EchoRequest; a service put
    // before it in that file would be mounted instead.
    auto desc = DescFromProto(*lumora::sample::EchoRequest::descriptor()->file()->service(0));
    EXPECT_TRUE(desc.has_value());
    server_.RegisterService(*desc, SampleImpl());
  }

  // Builds the request by hand and passes it straight to Handle, so no socket or HTTP parsing is
  // involved.
  http_server::Response Call(std::string method, std::string target, std::string body = "",
                             http_server::Headers headers = {}) {
    http_server::Request req;
    req.method = std::move(method);
    req.target = target;
    // Splits at the first question mark: "/sample/get?flag=yes" gives the path "/sample/get" and
    // the query "flag=yes". Without one, q is npos, the path is the whole target and the query
    // stays empty.
    const std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.body = std::move(body);
    req.headers = std::move(headers);
    return server_.Handle(req);
  }

  Server server_;
};

TEST_F(FrameworkTest, RouteTable) {
  struct Case {
    std::string method, target, body, want_prefix;
  };
  // The order of the pipeline shows in pairs of rows. GET "/nope" binds an empty query and reaches
  // "unimplemented", while POST "/nope" with no body already stops at binding and needs "{}" to
  // get as far.
  const std::vector<Case> cases = {
      {"GET", "/nope", "", R"({"code":4,"error_message":"unimplemented"})"},
      {"POST", "/nope", "", R"({"code":1,"error_message":"binding: json unmarshal)"},
      {"POST", "/nope", "{}", R"({"code":4,"error_message":"unimplemented"})"},
      // The verb is judged after binding: a GET to a POST route binds its query first.
      {"GET", "/sample/post?small=3", "", R"({"code":3,"error_message":"method not allowed"})"},
      {"GET", "/sample/post?small=x", "",
       R"({"code":1,"error_message":"binding: query: field Small)"},
      {"POST", "/sample/get", "", R"({"code":1,"error_message":"binding: json unmarshal)"},
      {"POST", "/sample/get", "{}", R"({"code":3,"error_message":"method not allowed"})"},
      {"GET", "/sample/get?flag=yes", "",
       R"({"code":1,"error_message":"binding: query: field Flag)"},
      {"GET", "/sample/get?big=-1", "", R"({"code":1,"error_message":"binding: query: field Big)"},
      {"POST", "/sample/fail", "{}", R"({"code":42,"error_message":"outer: inner failure"})"},
      {"POST", "/sample/fail", R"({"small":1})", R"({"code":1,"error_message":"panic: boom)"},
      {"POST", "/settings/update", "{}",
       R"({"code":8,"error_message":"credential operation failed"})"},
      {"POST", "/sample/missing", "{}",
       R"({"code":1,"error_message":"method Missing not implemented"})"},
      {"POST", "/sample/post", R"({"small":99})",
       R"({"code":1,"error_message":"invalid value 99"})"},
      {"POST", "/accounts/sample", R"({"app_id":"a","zzz":1})",
       R"({"code":5,"error_message":"invalid arguments"})"},
      {"POST", "/accounts/sample", R"({"inner":{"zzz":1}})",
       R"({"code":5,"error_message":"invalid arguments"})"},
      {"POST", "/accounts/sample", R"({"app_id":"a"} {})",
       R"({"code":5,"error_message":"invalid arguments"})"},
      {"POST", "/accounts/sample", "", R"({"code":5,"error_message":"invalid arguments"})"},
      {"POST", "/accounts/sample", R"({"APP_ID":"a"})",
       R"({"code":0,"data":{"echo":{"app_id":"a")"},
      // Unknown members elsewhere are ignored.
      {"POST", "/sample/post", R"({"app_id":"a","zzz":1})",
       R"({"code":0,"data":{"echo":{"app_id":"a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    http_server::Response r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200);
    // Only the start is compared, since binding messages go on with details of the parser and
    // successful replies with the rest of the echoed record.
    EXPECT_THAT(r.body, StartsWith(c.want_prefix));
    // The two shapes of the envelope exclude each other: code 0 comes without "error_message", and
    // any other code without "data".
    if (r.body.starts_with(R"({"code":0,)")) {
      EXPECT_THAT(r.body, Not(HasSubstr("error_message")));
    } else {
      EXPECT_THAT(r.body, Not(HasSubstr("\"data\"")));
      // Parsing with exceptions off turns bad JSON into a discarded value, which is no object, so
      // a broken envelope fails the check and prints the body instead of throwing.
      EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).is_object()) << r.body;
    }
  }
}

TEST_F(FrameworkTest, HealthzIsEmptyAndSilent) {
  // Marks the end of the log before the call, so that records of earlier tests in the same process
  // are not judged.
  const std::size_t before = logging::RecentRecords().size();
  http_server::Response r = Call("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  std::vector<logging::Log> logs = logging::RecentRecords();
  for (std::size_t i = before; i < logs.size(); ++i)
    EXPECT_THAT(logs[i].name, Not(HasSubstr("api.http")));
}

TEST_F(FrameworkTest, QueryBinding) {
  // One query covers the conversions: the repeated tags collect into a list, "%20" becomes a
  // space, "T" is read as true, and the escaped inner value is a JSON object. The number is 2^64 -
  // 1, the largest unsigned 64-bit value.
  http_server::Response r = Call(
      "GET",
      "/sample/get?AppId=camel&app_id=json&tags=x&tags=y%20z&kind=slow&big=18446744073709551615"
      "&ratio=0.5&flag=T&inner=%7B%22name%22%3A%22n%22%7D",
      "", {{"X-Probe", "probe"}});
  auto j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j["code"], 0) << r.body;
  const auto& echo = j["data"]["echo"];
  EXPECT_EQ(echo["app_id"], "json");  // the JSON name wins over the CamelCase name
  EXPECT_EQ(echo["tags"], nlohmann::json::array({"x", "y z"}));
  EXPECT_EQ(echo["kind"], "slow");
  // The 64-bit number comes back as a string; a JSON reader that keeps numbers as doubles could
  // not hold it exactly.
  EXPECT_EQ(echo["big"], "18446744073709551615");
  EXPECT_EQ(echo["ratio"], 0.5);
  EXPECT_EQ(echo["flag"], true);
  EXPECT_EQ(echo["inner"]["name"], "probe");  // set by the handler from the request header

  // With no "app_id" in the query the CamelCase name is used. The kinds "3" and "SLOW" do not fail
  // the binding as a bad number or flag does; both end as "kind_none", so only the exact
  // lower-case name "slow" selects that kind.
  j = nlohmann::json::parse(Call("GET", "/sample/get?AppId=camel&kind=3").body);
  EXPECT_EQ(j["data"]["echo"]["app_id"], "camel");
  EXPECT_EQ(j["data"]["echo"]["kind"], "kind_none");
  j = nlohmann::json::parse(Call("GET", "/sample/get?kind=SLOW&small=-5").body);
  EXPECT_EQ(j["data"]["echo"]["kind"], "kind_none");
  EXPECT_EQ(j["data"]["echo"]["small"], -5);
}

TEST_F(FrameworkTest, BodyLimit) {
  // Pads a valid body to exactly `size` bytes: 11 for the opening text, 2 for the closing quote
  // and brace, and the rest filler. For the limit of 33554432 that is 33554419 letters. A size
  // below 13 would wrap around in the subtraction.
  auto body_of = [](std::size_t size) {
    std::string b = R"({"app_id":")";
    b.append(size - b.size() - 2, 'a');
    b += "\"}";
    return b;
  };
  http_server::Response r = Call("POST", "/sample/fail", body_of(kMaxBodyBytes));
  EXPECT_THAT(r.body, StartsWith(R"({"code":42,)"));  // bound, then the method ran
  r = Call("POST", "/sample/fail", body_of(kMaxBodyBytes + 1));
  // The route is the one that answers 42 once its method runs, so code 1 here shows that the
  // larger body was stopped before the method.
  EXPECT_EQ(r.body, R"({"code":1,"error_message":"request body too large"})");
}

TEST_F(FrameworkTest, RecordsAreClearedBetweenCalls) {
  auto j = nlohmann::json::parse(
      Call("POST", "/sample/post", R"({"app_id":"first","tags":["a"]})").body);
  EXPECT_EQ(j["data"]["echo"]["app_id"], "first");
  // The empty object sets no field, so a value left from the first call on this route would show
  // up in the reply. A list without elements is written as null here because the handler did not
  // ask for empty lists.
  j = nlohmann::json::parse(Call("POST", "/sample/post", "{}").body);
  EXPECT_EQ(j["data"]["echo"]["app_id"], "");
  EXPECT_TRUE(j["data"]["echo"]["tags"].is_null());
}

// Flattens the records from index `from` on into one text that can be searched. Strings and errors
// are written out; a field of another type leaves only its key, so a value held in such a type
// would not be found by a search.
std::string LogsText(std::size_t from) {
  std::string all;
  std::vector<logging::Log> logs = logging::RecentRecords();
  for (std::size_t i = from; i < logs.size(); ++i) {
    all += logs[i].name + " " + logs[i].message + " ";
    for (const auto& [k, v] : logs[i].fields) {
      all += k + "=";
      if (const std::string* s = std::get_if<std::string>(&v)) all += *s;
      if (const Error* e = std::get_if<Error>(&v)) all += e->message();
      all += " ";
    }
    if (logs[i].error) all += logs[i].error.message();
    all += "\n";
  }
  return all;
}

TEST_F(FrameworkTest, SecretsNeverReachTheLog) {
  // The ring keeps records of every level; the cut-off keeps this test to its own.
  const std::size_t from = logging::RecentRecords().size();
  // The five calls take different paths to the log: a success, a failing method, a failed binding
  // after the token, a route whose bodies are redacted, and malformed JSON on that same route.
  Call("POST", "/sample/post", R"({"app_id":"visible-app","token":"tok-SECRET-1"})");
  Call("POST", "/sample/fail", R"({"token":"tok-SECRET-2"})");
  Call("POST", "/sample/post", R"({"token":"tok-SECRET-3","small":"bad"})");
  Call("POST", "/settings/update", R"({"app_id":"SENSITIVE-4"})");
  Call("POST", "/settings/update", R"({"app_id":"SENSITIVE-5",)");
  const std::string text = LogsText(from);
  // These two checks prove that the log holds bodies and route names at all; without them an empty
  // log would satisfy the checks below.
  EXPECT_THAT(text, HasSubstr("visible-app"));
  EXPECT_THAT(text, HasSubstr("api.http.sample"));
  for (const char* secret :
       {"SECRET-1", "SECRET-2", "SECRET-3", "SENSITIVE-4", "SENSITIVE-5", "secret-in-exception"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

class CORSTest : public FrameworkTest {
 protected:
  CORSTest() : FrameworkTest({WithCORS({"https://a.example", "*"}, false)}) {}
};

std::string HeaderOf(const http_server::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST_F(CORSTest, ReflectsOriginWithCredentialsAlsoThroughTheWildcard) {
  http_server::Response r = Call("POST", "/sample/post", "{}", {{"Origin", "https://a.example"}});
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Credentials"), "true");
  EXPECT_THAT(r.body, StartsWith(R"({"code":0)"));

  r = Call("POST", "/sample/post", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "https://evil.example");
  EXPECT_EQ(HeaderOf(r, "Vary"), "Origin");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Credentials"), "true");

  // Without an Origin header no CORS header is added, and the call still reaches its method
  // because this fixture does not forbid missing origins.
  r = Call("POST", "/sample/post", "{}");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "<none>");
  EXPECT_THAT(r.body, StartsWith(R"({"code":0)"));

  // The preflight is answered by the CORS step itself: had it gone on to the base middleware, its
  // empty body would have failed the JSON binding with status 200.
  r = Call("OPTIONS", "/sample/post", "",
           {{"Origin", "https://a.example"},
            {"Access-Control-Request-Private-Network", "true"},
            {"Access-Control-Request-Headers", "X-A"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Headers"), "X-A");
  // The private network header is matched with case, so "TRUE" does not count as a request for it.
  // With no requested headers to repeat, the reply falls back to the fixed list below.
  r = Call("OPTIONS", "/sample/post", "",
           {{"Origin", "https://a.example"}, {"Access-Control-Request-Private-Network", "TRUE"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Private-Network"), "<none>");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Requested-With");
}

class CORSForbidTest : public FrameworkTest {
 protected:
  CORSForbidTest() : FrameworkTest({WithCORS({"https://a.example"}, true)}) {}
};

// With the forbidding flag on, a missing Origin and an unlisted one are both refused with 403 and
// no envelope, so the caller cannot expect JSON here.
TEST_F(CORSForbidTest, RefusesUnlistedOrMissingOrigin) {
  EXPECT_EQ(Call("POST", "/sample/post", "{}").status, 403);
  http_server::Response r = Call("POST", "/sample/post", "{}", {{"Origin", "https://b.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
}

TEST(MiddlewareTest, OptionsMiddlewaresRunBeforeTheBaseAndCanAnswer) {
  std::vector<std::string> order;
  // Runs before the base middleware, so it may answer without binding or method: it writes the
  // rendered error into the response itself and returns without calling next.
  Middleware outer = [&](const Context& ctx, Message& record, const Handler& next) {
    order.push_back("outer");
    const ServerContext* sc = ServerContextFrom(ctx);
    if (sc->request->Header("X-Refuse") == "1") {
      WriteResponse(JSONRender().ErrorRender(ctx, errors::New("refused")), *sc->response_writer);
      return Result<Reply>(Reply());
    }
    return next(ctx, record);
  };
  Server server({WithMiddleware({outer})});
  // Appended middlewares sit after the base middleware, so this one sees a record that is already
  // bound. The order "outer", "inner" below checks that nesting.
  server.Middleware({[&](const Context& ctx, Message& record, const Handler& next) {
    order.push_back("inner");
    return next(ctx, record);
  }});
  auto desc = DescFromProto(*lumora::sample::EchoRequest::descriptor()->file()->service(0));
  server.RegisterService(*desc, SampleImpl());
  ASSERT_EQ(server.Methods().size(), 6u);
  EXPECT_EQ(server.Methods()[0]->path, "/sample/get");
  EXPECT_EQ(server.Methods()[3]->path, "/accounts/sample");

  http_server::Request req;
  // Only path is set and target is left empty, so the route must be found by the path alone.
  req.method = "POST";
  req.path = "/sample/post";
  req.body = "{}";
  EXPECT_THAT(server.Handle(req).body, StartsWith(R"({"code":0)"));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
  req.headers = {{"X-Refuse", "1"}};
  EXPECT_EQ(server.Handle(req).body, R"({"code":1,"error_message":"refused"})");
  // Outside a framework call there is no context to find, which is why handlers test the pointer
  // before they use it.
  EXPECT_EQ(ServerContextFrom(Context()), nullptr);
}

TEST(RenderTest, EscapesLikeTheSchemas) {
  Response r = JSONRender().ErrorRender(Context(), errors::New("a<b>&\"c\"\n\x01"));
  EXPECT_EQ(r.body, R"({"code":1,"error_message":"a\u003cb\u003e\u0026\"c\"\n\u0001"})");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(JSONRender().DataRender(Context(), nullptr).body, R"({"code":0})");
}

}  // namespace
}  // namespace lumora::ui_api::http_service
