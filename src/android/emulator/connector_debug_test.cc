// The connector debug server on 127.0.0.1:17121 (the ctest lock
// lumora_fixed_loopback_ports keeps other users of the port away).
#include "android/emulator/connector_debug.h"
#include "android/emulator/player_work.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "android/emulator/connector.h"
#include "android/emulator/engine.h"
#include "android/emulator/internal/connector_json.h"
#include "android/emulator/orvex_player.h"
#include "android/emulator/testing/fake_backend.h"
#include "core/buildinfo/buildinfo.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "platform/sockowner/sockowner.h"
#include "server_api/server_api/test_support.h"
#include "testing/gate/gate.h"
#include "testing/log_capture/log_capture.h"
#include "testing/other_user/other_user.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::android::emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeInstance;

const Context kBg = Context::Background();

using server_api::test::ScopedEnv;

// Keeps "unset" (null) apart from "set to nothing" (an empty string), a difference the table of
// switch values below relies on.
std::optional<std::string> Opt(const char* v) {
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Starts from the compiled build information, so just the region and the prerelease tag differ
// from the real build.
buildinfo::BuildInfo Build(const std::string& region, const std::string& prerelease) {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = region;
  b.prerelease = prerelease;
  return b;
}

// Tells whether anything accepts on the loopback port, not who does: a plain listener held by the
// test counts as much as the debug server. The error_code overload turns a refused connection into
// false instead of an exception.
bool PortOpen(const std::string& port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  beast::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))},
            ec);
  return !ec;
}

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Sends one request over a fresh connection to the fixed port and reads the whole answer. The Asio
// and Beast calls used here throw on failure, so a refused or dropped connection fails the test at
// once. The host argument changes just the Host header, never the address connected to.
Reply Call(const std::string& method, const std::string& target, const std::string& body,
           std::optional<std::string> origin = std::nullopt, bool chunked = false,
           const std::string& host = "127.0.0.1:17121") {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), 17121});
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, host);
  if (origin) req.set(http::field::origin, *origin);
  req.body() = body;
  req.prepare_payload();
  // Must follow prepare_payload, which sets a Content-Length for the string body; switching to
  // chunked removes that length, so the server learns the body's size only as it arrives.
  if (chunked) req.chunked(true);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {static_cast<int>(res.result_int()), res.body(),
          std::string(res[http::field::content_type])};
}

// The switch alone decides, in every regular build of either region; a port
// already bound (the web-page API's in a region global build) makes the
// second server to bind fail with a warning.
TEST(ConnectorDebugGateTest, ListensWhenSwitchedOnInARegularBuild) {
  // In var and main_debug a null pointer means the variable is unset. exited_logs is the number of
  // warnings expected from a failed listen.
  struct Case {
    const char* var;
    const char* main_debug;
    const char* region;
    const char* prerelease;
    bool port_taken;
    bool listens;
    std::size_t exited_logs;
  };
  // Rows with var null or "" stay silent even with LUMORA_MAIN_DEBUG at "1", and rows with var set
  // listen without it, so that second variable has no say. The last two rows differ only in
  // port_taken: the same global build listens on a free port, and returns null with one warning on
  // a bound one.
  const Case cases[] = {
      {"1", "1", "cn", "rel", false, true, 0},
      {"1", nullptr, "cn", "devel", false, true, 0},
      {nullptr, "1", "cn", "devel", false, false, 0},
      {"1", nullptr, "cn", "rel", false, true, 0},
      {"", "1", "cn", "rel", false, false, 0},
      {"  ", nullptr, "cn", "rel", false, true, 0},
      {"1", nullptr, "global", "rel", false, true, 0},
      {"1", nullptr, "global", "rel", true, false, 1},
  };
  for (const Case& c : cases) {
    // Declared outside the if so that the port stays bound through MaybeStart and the checks that
    // follow.
    std::unique_ptr<netx::Listener> taken;
    if (c.port_taken) {
      auto l = netx::ListenTCP("127.0.0.1:17121");
      ASSERT_TRUE(l) << l.error().message();
      taken = std::move(*l);
    }
    log_capture::ScopedCapture log("emulator");
    ScopedEnv var("LUMORA_MAIN_CONNECTOR_DEBUG", Opt(c.var));
    ScopedEnv main_debug("LUMORA_MAIN_DEBUG", Opt(c.main_debug));
    buildinfo::testing::ScopedBuildInfo build(Build(c.region, c.prerelease));
    std::unique_ptr<ConnectorDebugServer> server = ConnectorDebugServer::MaybeStart();
    const std::string what = std::string(c.var ? c.var : "-") + "/" +
                             (c.main_debug ? c.main_debug : "-") + "/" + c.region + "/" +
                             c.prerelease;
    EXPECT_EQ(server != nullptr, c.listens) << what;
    EXPECT_EQ(log->Count("INFO connector debug: listening"), c.listens ? 1u : 0u) << what;
    EXPECT_EQ(log->Count("WARN connector debug: http server exited"), c.exited_logs) << what;
    // In the last row the port is open although no debug server runs, because the listener in
    // taken still accepts connections.
    EXPECT_EQ(PortOpen("17121"), c.listens || c.port_taken) << what;
    // The port is fixed, so both possible holders have to let go of it before the next row binds
    // it.
    taken.reset();
    if (server) {
      EXPECT_EQ(server->Address(), "127.0.0.1:17121");
      server->Close();
    }
    ASSERT_TRUE(WaitForPlayerWork(60s));
  }
}

// Runs the real server on the fixed port against a started player whose guest is a FakeInstance.
// The request handler finds that player through the replaced connector dependencies, so the
// default lookup by index is covered as well. Tests that need a different lookup close server_ and
// start their own.
class ConnectorDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = std::make_shared<FakeInstance>(1);
    player_ = NewOrvexPlayer(kBg, 0, 1, "com.game", inst_, testing::QuietPlayerOptions());
    // Start returns an error object that is false on success.
    ASSERT_FALSE(player_->Start(kBg));
    ConnectorDeps deps;
    // Answers for index 1 alone, the one the debug server asks for, and only while with_player_ is
    // true. Clearing the flag makes the player vanish between two requests without a restart.
    deps.player_by_index = [this](std::int64_t index) -> Result<std::shared_ptr<Player>> {
      if (index == 1 && with_player_) return std::shared_ptr<Player>(player_);
      return tl::unexpected(ErrPlayerNotFound);
    };
    deps_ = std::make_unique<testing::ScopedConnectorDeps>(std::move(deps));
    server_ = ConnectorDebugServer::MaybeStart();
    ASSERT_NE(server_, nullptr);
  }
  // The latch is released first, so a test that stopped early while holding it does not leave a
  // send blocked during Shutdown. The server closes before the player shuts down, and the
  // dependencies, whose lookup reads this fixture, go after both.
  void TearDown() override {
    inst_->send_latch.Release();
    if (server_) server_->Close();
    server_.reset();
    player_->Shutdown(kBg);
    deps_.reset();
    ASSERT_TRUE(WaitForPlayerWork(60s));
  }

  // The switch and the build are members, so they are in place before SetUp calls MaybeStart and
  // are restored only after TearDown.
  ScopedEnv var_{"LUMORA_MAIN_CONNECTOR_DEBUG", "1"};
  ScopedEnv main_debug_{"LUMORA_MAIN_DEBUG", "1"};
  buildinfo::testing::ScopedBuildInfo build_{Build("cn", "rel")};
  std::shared_ptr<FakeInstance> inst_;
  std::shared_ptr<OrvexPlayer> player_;
  // Atomic because the test thread writes it while the server's handler reads it.
  std::atomic<bool> with_player_{true};
  std::unique_ptr<testing::ScopedConnectorDeps> deps_;
  std::unique_ptr<ConnectorDebugServer> server_;
};

TEST_F(ConnectorDebugTest, RequestsAndTheirAnswers) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // The rows follow the order of the checks in Handle. The GET is refused before its empty body is
  // looked at, a body of blanks counts as empty, " SEND " is trimmed and lower-cased to "send",
  // and a query without "params" passes an empty string on. "/other" fails on its path although
  // its body is valid.
  const Case cases[] = {
      {"GET", "/connector", "", 405, ""},
      {"POST", "/connector", " \n\t ", 200,
       R"({"ok":false,"error":"empty body"})"
       "\n"},
      {"POST", "/connector", R"({"func":" SEND ","params":"[]"})", 200,
       R"({"ok":true,"result":"[]"})"
       "\n"},
      {"POST", "/connector", R"({"func":"query"})", 200,
       R"({"ok":true,"result":"[]"})"
       "\n"},
      {"POST", "/connector", R"({"func":"ping"})", 200,
       R"({"ok":false,"error":"unsupported func: ping"})"
       "\n"},
      {"POST", "/other", R"({"func":"query"})", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    }
  }
  Reply bad = Call("POST", "/connector", "{not json");
  EXPECT_EQ(json::parse(bad.body)["ok"], false);
  // Only the prefix is compared, since the rest is the JSON library's own wording.
  EXPECT_EQ(json::parse(bad.body)["error"].get<std::string>().rfind("invalid request json: ", 0),
            0u);
  // A browser page is refused.
  Reply page = Call("POST", "/connector", R"({"func":"query"})", "http://evil.example");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "");
  // A page under a name made to resolve to this machine is refused too.
  for (const std::string host : {"rebound.example", "rebound.example:17121"}) {
    Reply foreign = Call("POST", "/connector", R"({"func":"query"})", std::nullopt, false, host);
    EXPECT_EQ(foreign.status, 421) << host;
  }
  // Localhost is accepted as a name for this machine, also without a port.
  EXPECT_EQ(
      Call("POST", "/connector", R"({"func":"query"})", std::nullopt, false, "localhost").status,
      200);
  // No player of index 1.
  with_player_ = false;
  Reply none = Call("POST", "/connector", R"({"func":"query"})");
  EXPECT_EQ(json::parse(none.body),
            json({{"ok", false}, {"error", "get player failed: player not found"}}));
}

TEST_F(ConnectorDebugTest, QueryTakesUpToTenQueuedMessagesAndSendReachesThePlayer) {
  // While the latch is held the first batch stays in the sending stage, so what remains in the
  // queue is known exactly and can be taken by queries.
  inst_->send_latch.Hold();
  std::vector<ConnectorOutgoingCommand> cmds;
  for (int i = 0; i < 25; ++i) {
    cmds.push_back(
        internal::MakeRawCommand("activity_set_result", {{"activity_id", std::to_string(i)}}));
  }
  player_->SendCommand(cmds);
  // Without this wait a query could run before the sender has taken its batch and would then get
  // ids 0 to 9. After it, 0 to 9 are in flight and 10 to 24 are queued.
  ASSERT_TRUE(inst_->send_latch.WaitArrived(1));  // the first ten are being sent
  log_capture::ScopedCapture log("emulator");
  json got = json::parse(Call("POST", "/connector", R"({"func":"query"})").body);
  ASSERT_EQ(got["ok"], true);
  json batch = json::parse(got["result"].get<std::string>());
  ASSERT_EQ(batch.size(), 10u);
  EXPECT_EQ(batch[0]["data"]["activity_id"], "10");
  EXPECT_EQ(batch[9]["data"]["activity_id"], "19");
  EXPECT_EQ(log->Count("DEBUG connector debug: query result"), 1u);
  // The first query removed ids 10 to 19 from the queue, so five are left: 20 to 24.
  got = json::parse(Call("POST", "/connector", R"({"func":"query"})").body);
  EXPECT_EQ(json::parse(got["result"].get<std::string>()).size(), 5u);
  inst_->send_latch.Release();

  // "send": the guest's request is handled by the player (the unsupported
  // source is answered through the queue).
  json params = json::array({{{"cmd", "activity_started"},
                              {"timestamp", 1},
                              {"data", {{"activity_id", "a<1>"}, {"source", "DEEPLINK"}}}}});
  // The message array is dumped to text first, because Handle reads "params" as a string and would
  // reject a nested array as invalid request JSON.
  json body = {{"func", "send"}, {"params", params.dump()}};
  Reply sent = Call("POST", "/connector", body.dump());
  // The immediate answer is "[]" even though the request gets a refusal; that one travels through
  // the player's queue and is looked for among the sent messages further down.
  EXPECT_EQ(sent.body, R"({"ok":true,"result":"[]"})"
                       "\n");
  EXPECT_EQ(log->Count("DEBUG connector debug: recv send"), 1u);
  // Params carrying a token reach the log masked.
  json secret =
      json::array({{{"cmd", "log"},
                    {"timestamp", 1},
                    {"data", {{"message", "m"}, {"fields", {{"mac_key", "MAC-SECRET"}}}}}}});
  Call("POST", "/connector", json({{"func", "send"}, {"params", secret.dump()}}).dump());
  // Looks through each captured record, not just the "recv send" line, so a leak from the player's
  // own logging while it handles the message would be found too. Fields that are not strings are
  // passed over.
  for (const logging::Log& r : log->Records()) {
    for (const auto& [key, value] : r.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(text->find("MAC-SECRET"), std::string::npos) << r.message << " " << key;
      }
    }
  }
  // Sending happens in the background after the HTTP answer, so the refusal text is polled for.
  ASSERT_TRUE(testing::Eventually([&] {
    for (const std::string& s : inst_->ConnectorSent()) {
      if (s.find("暂不支持此功能") != std::string::npos) return true;
    }
    return false;
  }));
  // HTML-sensitive characters of an answer are escaped.
  ASSERT_TRUE(testing::Eventually([&] { return player_->ConnectorPendingForTesting() == 0; }));
  // The count is taken while the queue is empty, so that sends + 1 can only be the message "x".
  // Once "x" is held at the latch the sender is busy, and the next message stays queued for the
  // query instead of being sent.
  const std::size_t sends = inst_->log.Count("SendConnectorMessage");
  inst_->send_latch.Hold();
  player_->SendCommand({internal::MakeRawCommand("activity_set_result", {{"activity_id", "x"}})});
  ASSERT_TRUE(inst_->log.WaitFor("SendConnectorMessage", sends + 1));
  player_->SendCommand(
      {internal::MakeRawCommand("activity_set_result", {{"activity_id", "<b>&"}})});
  Reply html = Call("POST", "/connector", R"({"func":"query"})");
  // The raw body is checked for the escapes first; then parsing twice, the answer and the text in
  // "result", has to give back the original "<b>&".
  EXPECT_EQ(html.body.find('<'), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("\\u003cb\\u003e"), std::string::npos) << html.body;
  EXPECT_EQ(
      json::parse(json::parse(html.body)["result"].get<std::string>())[0]["data"]["activity_id"],
      "<b>&");
  // Lets the held "x" go out.
  inst_->send_latch.Release();
}

// A body above 1 MiB goes on cut to its first 1 MiB, also a chunked one.
TEST_F(ConnectorDebugTest, ALongBodyIsReadToItsFirstMiB) {
  const std::string query = R"({"func":"query"})";
  // 2 MiB of blanks, twice the server's limit. Blanks are harmless on either side of JSON, so the
  // answer depends only on whether the request lies within the first MiB.
  const std::string padding(2u << 20, ' ');
  // With a Content-Length the excess is known before the body is read; with chunks it shows only
  // on the way. Both have to be cut at the same byte.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    // The request, then blanks past the limit: the first MiB is the request.
    EXPECT_EQ(Call("POST", "/connector", query + padding, std::nullopt, chunked).body,
              R"({"ok":true,"result":"[]"})"
              "\n");
    // Only blanks within the first MiB, the request after it.
    EXPECT_EQ(Call("POST", "/connector", padding + query, std::nullopt, chunked).body,
              R"({"ok":false,"error":"empty body"})"
              "\n");
    // Cut inside the request: what is left is not JSON.
    const std::string cut = std::string((1u << 20) - 5, ' ') + query;
    // The blanks take 1,048,571 of the 1,048,576 bytes allowed, so just the first five characters
    // of the request, {"fun, survive the cut. The trimmed body is not empty, and parsing it fails.
    Reply r = Call("POST", "/connector", cut, std::nullopt, chunked);
    EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind("invalid request json: ", 0),
              0u)
        << r.body;
  }
}

// An answer that cannot be written is logged.
TEST_F(ConnectorDebugTest, AnAnswerThatCannotBeWrittenIsLogged) {
  // The fixture's server has to free the port first, as the replacement below uses the same
  // default address. Waiting for the tasks to go idle lets its serving task end.
  server_->Close();
  server_.reset();
  ASSERT_TRUE(tasks::WaitForIdle(60s));
  gate::Gate gate;
  gate.Close();
  ConnectorDebugOptions options;
  // Handle calls this after parsing the request and before building an answer, so a closed gate
  // holds the request at a point where the client can still disappear.
  options.player = [&]() -> Result<std::shared_ptr<Player>> {
    gate.Pass();
    return std::shared_ptr<Player>(player_);
  };
  server_ = ConnectorDebugServer::MaybeStart(std::move(options));
  ASSERT_NE(server_, nullptr);
  log_capture::ScopedCapture log("emulator");

  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), 17121});
  // Read before the socket is closed, since the local port is needed afterwards to look the
  // connection up.
  const std::string client_end = "127.0.0.1:" + std::to_string(s.local_endpoint().port());
  http::request<http::string_body> req(http::verb::post, "/connector", 11);
  req.set(http::field::host, "127.0.0.1:17121");
  req.body() = R"({"func":"query"})";
  req.prepare_payload();
  http::write(s, req);
  // From here on the request has been read in full and its handler is waiting at the gate.
  ASSERT_TRUE(gate.WaitArrived(1));
  // The client resets its end while the request is being handled, and the
  // server's end has seen it before the answer goes out.
  linger l{1, 0};
  // Linger with a timeout of zero makes close send a reset instead of an orderly end. After an
  // orderly end the server's write could still succeed and nothing would be logged.
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  s.close();
  ASSERT_TRUE(testing::Eventually([&] {
    Result<platform::sockowner::PeerSocket> end =
        platform::sockowner::LoopbackPeerSocket("127.0.0.1:17121", client_end);
    return !end && errors::Is(end.error(), platform::sockowner::ErrPeerNotFound);
  }));
  // The handler now finishes and its answer meets the reset connection, which runs the
  // on_write_error callback set by MaybeStart.
  gate.Open();
  ASSERT_TRUE(testing::Eventually(
      [&] { return log->Count("WARN connector debug: write response failed") == 1; }));
  // The server goes on answering.
  EXPECT_EQ(Call("POST", "/connector", R"({"func":"query"})").body, R"({"ok":true,"result":"[]"})"
                                                                    "\n");
  // Still one: the answer that was delivered added no warning.
  EXPECT_EQ(log->Count("WARN connector debug: write response failed"), 1u);
}

// The port is open to every local user; another user's connection is closed
// before its request is read.
TEST_F(ConnectorDebugTest, AnotherUserIsRefused) {
  LUMORA_NEED_OTHER_USER("/usr/bin/curl");
  subprocess::TempDir dir;
  // Runs curl as this user or the other one and returns its exit status and standard output. curl
  // gives up after 20 s, well inside the 60 s wait; if the wait itself runs out, the status is -1.
  auto curl = [&](bool other) {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-s",
                                     "-m",
                                     "20",
                                     "-X",
                                     "POST",
                                     "-d",
                                     R"({"func":"query"})",
                                     "http://127.0.0.1:17121/connector"};
    if (other) argv = other_user::As(argv);
    subprocess::Child c = subprocess::Child::Start(argv, {}, dir.path(), "curl");
    const int status = c.Wait(60s).value_or(-1);
    return std::make_pair(status, c.Out());
  };
  EXPECT_EQ(curl(false), std::make_pair(0, std::string(R"({"ok":true,"result":"[]"})"
                                                       "\n")));
  auto [status, out] = curl(true);
  // The connection closes without any HTTP answer, so curl fails and prints nothing; a refusal by
  // status, such as 403, would have left its exit status at 0.
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "");
  with_player_ = false;
  // The error texts are this user's to read, unchanged.
  EXPECT_EQ(curl(false).second, R"({"ok":false,"error":"get player failed: player not found"})"
                                "\n");
  // The other user gets the same silence when the player is gone, so nothing about the player's
  // state reaches them.
  EXPECT_EQ(curl(true).second, "");
}

}  // namespace
}  // namespace lumora::android::emulator
