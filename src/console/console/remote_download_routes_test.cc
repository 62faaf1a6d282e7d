// The console's remote-download routes against the HTTPS stand-in of the
// platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/model/pc_remote_download.pb.h"
#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "console/console/testing/serving.h"
#include "console/debugconsole/debugconsole.h"
#include "core/timex/timex.h"
#include "server_api/server_api/test_support.h"

namespace lumora::console {
namespace {

namespace hs = ui_api::http_server;
namespace ss = server_stand_in;
using nlohmann::json;

class ConsoleRemoteDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure here ends SetUp, and GoogleTest then skips the test body, so no test runs against
    // a platform that did not start.
    ASSERT_TRUE(platform_.ok());
    core::timex::SetServerTimeOffset(std::chrono::nanoseconds(0));
    handler_ = NewHandler(nullptr);
  }
  // The target carries path and query together, and the handler's response is returned directly.
  hs::Response Call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    hs::Request req = testing::ConsoleRequest(method, target, body);
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
    return handler_(req);
  }
  // With exceptions turned off, text that is not JSON becomes a discarded value instead of
  // throwing a parse error.
  static json Body(const hs::Response& r) { return json::parse(r.body, nullptr, false); }
  ss::ServerStandIn& server() { return platform_.server(); }

  // Members are built in this order and destroyed in reverse, so the platform exists before the
  // accounts and the handler and outlives both.
  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  hs::Handler handler_;
};

TEST_F(ConsoleRemoteDownloadTest, ServerTaskChecksItsBodyStrictly) {
  // Each check prints the body it sent, because a failure inside the lambda would otherwise not
  // tell which case broke.
  const auto bad = [&](const std::string& body, const std::string& message) {
    hs::Response r = Call("POST", "/api/remote-download/server-task", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Body(r)["error_message"], message) << body;
  };
  // The extra key x alone makes this body fail; the other four fields are well formed.
  bad(R"({"type":"steam","app_id":42,"device_id":"d","drive_key":"k","x":1})", "invalid json body");
  bad(R"({"type":"steam","app_id":42,"device_id":"d","drive_key":"k"} {})", "invalid json body");
  bad(R"({"type":"steam","app_id":42,"device_id":1,"drive_key":"k"})", "invalid json body");
  bad(R"([1])", "invalid json body");
  // From here on the JSON has the right shape and the values are at fault, so the message names
  // the field instead of the body.
  bad(R"({"type":"xbox","app_id":42,"device_id":"d","drive_key":"k"})",
      "type must be pc, steam or epic");
  bad(R"({"type":"steam","app_id":0,"device_id":"d","drive_key":"k"})",
      "app_id must be a positive integer");
  bad(R"({"type":"steam","app_id":"-4","device_id":"d","drive_key":"k"})",
      "app_id must be a positive integer");
  bad(R"({"type":"steam","app_id":1.5,"device_id":"d","drive_key":"k"})",
      "app_id must be a positive integer");
  // The app_id given as the text "42" is accepted, so the check gets as far as drive_key, where
  // two blanks count as missing.
  bad(R"({"type":"steam","app_id":"42","device_id":"d","drive_key":"  "})",
      "drive_key is required");
  bad(R"({"type":"steam","app_id":"42","device_id":"","drive_key":"k"})", "device_id is required");
  // All the refusals above must happen before the platform is contacted.
  EXPECT_TRUE(server().Requests().empty());
  EXPECT_EQ(Call("GET", "/api/remote-download/server-task").status, 405);
}

TEST_F(ConsoleRemoteDownloadTest, ServerTaskCreatesTheTaskOnThePlatform) {
  // The scripted task has a numeric id and no type, so the answer below shows the id turned into
  // text and the type taken from the request.
  server().Reply("POST", "/pc-remote-download/v1/create-task",
                 {200, ss::Envelope(R"({"reused_existing":true,"task":{"id":77,"device_id":"d",
                     "app_id":42,"status":"pending"}})")});
  // The blanks and the capital letter are deliberate: " Steam" must come back as "steam", and " d
  // " must reach the platform as "d".
  hs::Response r = Call("POST", "/api/remote-download/server-task",
                        R"({"type":" Steam","app_id":"42","device_id":" d ","drive_key":"k1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json({{"ok", true},
                           {"reused_existing", true},
                           {"task", {{"id", "77"}, {"type", "steam"}, {"status", "pending"}}}}));
  auto got = server().RequestsTo("/pc-remote-download/v1/create-task");
  // Stops the test unless exactly one request arrived, since got[0] below needs an element.
  ASSERT_EQ(got.size(), 1u);
  const ss::ValueMap form = ss::ParseForm(got[0].body);
  // A form key maps to a list of values, so comparing with a one-element list also rules out a
  // repeated field.
  EXPECT_EQ(form.at("device_id"), std::vector<std::string>{"d"});
  EXPECT_EQ(form.at("app_id"), std::vector<std::string>{"42"});

  // A task the platform leaves out is an empty answer.
  server().Reply("POST", "/pc-remote-download/v1/create-task", {200, ss::Envelope("{}")});
  r = Call("POST", "/api/remote-download/server-task",
           R"({"type":"pc","app_id":42,"device_id":"d","drive_key":"k1"})");
  // The platform answered 200, yet without a task the console has nothing to show and reports a
  // bad gateway.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Body(r)["error_message"], "server returned empty remote download task");
}

TEST_F(ConsoleRemoteDownloadTest, PlatformErrorsKeepTheirClientStatusAndOthersAre502) {
  // A 404 passes through with its status, and the blanks around the platform's message are
  // trimmed.
  server().Reply("GET", "/pc-remote-download/v1/task-detail",
                 {404, ss::ErrorEnvelope("not_found", " no such task ")});
  hs::Response r = Call("GET", "/api/remote-download/server-task-detail?id=5");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r), json({{"code", 1}, {"error_message", "no such task"}}));

  // A platform 500 is not handed on as it is: the console's caller sees 502.
  server().Reply("GET", "/pc-remote-download/v1/task-detail",
                 {500, ss::ErrorEnvelope("server_error", "boom")});
  EXPECT_EQ(Call("GET", "/api/remote-download/server-task-detail?id=5").status, 502);

  EXPECT_EQ(Body(Call("GET", "/api/remote-download/server-task-detail?id=0"))["error_message"],
            "id must be a positive integer");
  EXPECT_EQ(
      Body(Call("GET", "/api/remote-download/install-options?type=pc&app_id=x"))["error_message"],
      "app_id must be a positive integer");
  EXPECT_EQ(
      Body(Call("GET", "/api/remote-download/install-options?type=x&app_id=1"))["error_message"],
      "type must be pc, steam or epic");
}

TEST_F(ConsoleRemoteDownloadTest, NetworkFailureIs502) {
  server_api::test::StandInPlatform gone;
  ASSERT_TRUE(gone.ok());
  gone.server().Stop();
  hs::Response r = Call("GET", "/api/remote-download/install-options?type=steam&app_id=1");
  EXPECT_EQ(r.status, 502) << r.body;
  // Only some text is required, because the wording of a connection failure is not fixed here.
  EXPECT_FALSE(Body(r)["error_message"].get<std::string>().empty());
}

TEST_F(ConsoleRemoteDownloadTest, DetailAndOptionsAreShownAsViews) {
  server().Reply("GET", "/pc-remote-download/v1/task-detail",
                 {200, ss::Envelope(R"({"next_poll_after_sec":7,"task":{"id":5,"device_id":"d",
                     "type":"epic","status":"downloading","created_time":10,
                     "game":{"app_id":42,"target":{"drive_key":"k"},
                             "epic":{"namespace":"ns","catalog_item_id":"c","artifact_id":"a"}}}})")});
  hs::Response r = Call("GET", "/api/remote-download/server-task-detail?id=5");
  ASSERT_EQ(r.status, 200) << r.body;
  const json task = Body(r)["task"];
  EXPECT_EQ(Body(r)["next_poll_after_sec"], 7);
  EXPECT_EQ(task["id"], "5");
  EXPECT_EQ(task["type"], "epic");
  EXPECT_EQ(task["status"], "downloading");
  // The platform's created_time is in seconds and the view is in milliseconds, so 10 becomes
  // 10000.
  EXPECT_EQ(task["created_at_unix_ms"], 10000);
  EXPECT_EQ(
      task["game"],
      json({{"app_id", "42"},
            {"drive_key", "k"},
            {"epic", {{"namespace", "ns"}, {"catalog_item_id", "c"}, {"artifact_id", "a"}}}}));
  // The scripted task has no result, yet the view still holds both byte counts, as the text "0".
  EXPECT_EQ(task["result"], json({{"downloaded_bytes", "0"}, {"total_bytes", "0"}}));
  // An absent name is left out of the view, unlike the byte counts above.
  EXPECT_FALSE(task.contains("pc_name"));

  server().Reply("GET", "/pc-remote-download/v1/list-install-options",
                 {200, ss::Envelope(R"({"title":"T","devices":[{"id":"d","name":"Mac","task_id":3,
                     "drives":[{"key":"k","name":"Disk","space_info":"1 GB","is_default":true}]}]})")});
  r = Call("GET", "/api/remote-download/install-options?type=steam&app_id=42");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply gives no is_disabled for the device or the drive, so both appear as false, and
  // task_id 3 becomes text.
  EXPECT_EQ(Body(r), json({{"ok", true},
                           {"title", "T"},
                           {"devices",
                            {{{"id", "d"},
                              {"name", "Mac"},
                              {"drives",
                               {{{"key", "k"},
                                 {"name", "Disk"},
                                 {"space_info", "1 GB"},
                                 {"is_default", true},
                                 {"is_disabled", false}}}},
                              {"is_disabled", false},
                              {"task_id", "3"}}}}}));
}

TEST(ConsoleRemoteDownloadHelpers, NamesNumbersAndTimes) {
  EXPECT_EQ(internal::RemoteDownloadTypeFromString(" EPIC "), 2);
  // The name "unknown" is given out for unrecognized numbers, as the next check shows, but is not
  // accepted as input.
  EXPECT_FALSE(internal::RemoteDownloadTypeFromString("unknown"));
  EXPECT_EQ(internal::RemoteDownloadTypeName(9), "unknown");
  EXPECT_EQ(internal::RemoteDownloadStatusName(6), "pre_downloaded");
  // The argument is raw JSON text, with blanks both outside and inside the quotes.
  EXPECT_EQ(*internal::ParseRemoteDownloadUint64(R"( " 42 " )"), 42u);
  EXPECT_EQ(internal::ParseRemoteDownloadUint64(R"("")").error().message(), "empty integer");
  apis::model::PcRemoteDownloadTask t;
  // The largest 64-bit count of seconds would overflow when turned into milliseconds, so the view
  // must stop at the signed maximum.
  t.set_created_time(~std::uint64_t{0});
  EXPECT_EQ(internal::RemoteDownloadTaskView(t)["created_at_unix_ms"],
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace lumora::console
