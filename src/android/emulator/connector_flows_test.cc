// Sign-in, real-name and DLC flows of guest activities against the
// platform's stand-in, with the pushes read by a "/ws" client of the push
// socket.
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/oauth/oauth.h"
#include "android/emulator/connector.h"
#include "android/emulator/engine.h"
#include "android/emulator/orvex_player.h"
#include "android/emulator/player_work.h"
#include "android/emulator/testing/fake_backend.h"
#include "apis/clientapi/partner/partner.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "server_api/client_api/client_api.h"
#include "server_api/server_api/test_support.h"
#include "testing/gate/gate.h"
#include "testing/log_capture/log_capture.h"
#include "ui_api/lumpc_ws/lumpc_ws.h"
#include "ui_api/ws/hub.h"

namespace lumora::android::emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using nlohmann::json;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using testing::Eventually;
using testing::FakeInstance;
namespace ws_pb = ::apis::lumpc::m::ws;

// Runs the connector flows end to end: a FakeInstance delivers guest events to a started
// OrvexPlayer, a local HTTP platform answers the server calls, and a PushClient on the push socket
// plays the user interface. Tests feed events in, read the guest answers from the instance and the
// pushes from the client, and call the finish functions as the interface would. Work runs on other
// threads, so tests wait for a count to be reached, and settle the player work before checking
// that something did not happen.
const Context kFlowsBg = Context::Background();

// A user interface on the push socket: reads and acknowledges every push.
class PushClient {
 public:
  // Connects and shakes hands on the calling thread; the reader starts only after that, so no read
  // can overlap the handshake.
  explicit PushClient(const std::string& path) : ws_(io_) {
    ws_.next_layer().connect(asio::local::stream_protocol::endpoint(path));
    ws_.handshake("localhost", "/ws");
    reader_ = std::thread([this] { Read(); });
  }
  // Shutting the socket down makes the blocked read return with an error, which ends Read and lets
  // the join finish. The error code is ignored since the server may have closed first.
  ~PushClient() {
    beast::error_code ec;
    ws_.next_layer().shutdown(asio::socket_base::shutdown_both, ec);
    reader_.join();
  }
  // The pushes of a command number, by message id (resends counted once).
  std::vector<json> Of(int command) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    std::set<std::string> seen;
    for (const json& f : frames_) {
      const json& c = f["command"];
      // The command may be encoded as a number or as text; a text form does not match here and is
      // found by the other overload.
      const bool match = c.is_number() ? c.get<int>() == command : false;
      if (match && seen.insert(f["message_id"].get<std::string>()).second) out.push_back(f);
    }
    return out;
  }
  // A command name form for enums written as text.
  std::vector<json> Of(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    std::set<std::string> seen;
    for (const json& f : frames_) {
      const json& c = f["command"];
      if (c.is_string() && c.get<std::string>() == name &&
          seen.insert(f["message_id"].get<std::string>()).second) {
        out.push_back(f);
      }
    }
    return out;
  }

 private:
  // Acknowledges a frame before storing it. A sender that has seen the acknowledgement can
  // therefore rely on earlier readable frames being in frames_, though not yet on that frame
  // itself.
  void Read() {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return;
      json j = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (j.is_discarded()) continue;
      ws_.text(true);
      // The write is synchronous, so the temporary string lives long enough for the buffer that
      // points into it.
      ws_.write(asio::buffer(R"({"message_id":")" + j["message_id"].get<std::string>() + R"("})"),
                ec);
      // Locked only to store the frame, so readers of frames_ never wait on the socket.
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(j));
    }
  }

  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io_;
  beast::websocket::stream<asio::local::stream_protocol::socket, false> ws_;
  mutable std::mutex mu_;
  std::vector<json> frames_;
  std::thread reader_;
};

class ConnectorFlowsTest : public ::testing::Test {
 protected:
  ConnectorFlowsTest() : build_(server_api::test::BuildWith("cn", "lumpc", "rel")) {}

  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    // The player and the connector keep the global level of their making: a
    // test reads their WARN records.
    core::logging::Global().SetLevel(core::logging::Level::kWarn);
    // The process id keeps test processes running side by side out of each other's socket
    // directory.
    dir_ = ::testing::TempDir() + "/android_connector_ws_" + std::to_string(::getpid());
    core::ipc::SetSocketDir(dir_);
    auto l = core::ipc::Listen("lumpc_cn_ws");
    ASSERT_TRUE(l) << l.error().message();
    push_server_ = ui_api::lumpc_ws::New();
    // Takes over the listener and runs until Close in TearDown makes Serve return.
    serve_ = std::thread([this, l = std::move(*l)]() mutable {
      (void)push_server_->Serve(netx::FromIPC(std::move(l)));
    });
    push_ = std::make_unique<PushClient>(core::ipc::SocketPath("lumpc_cn_ws"));
    // The handshake can finish on the client before the hub counts the connection; a push sent in
    // between could miss it.
    ASSERT_TRUE(Eventually([] { return ui_api::ws::NumConnections() >= 1; }));

    accounts::oauth::Deps od;
    const std::string base = platform_.server().BaseURL();
    od.api_host = [base] { return base; };
    oauth_ = std::make_unique<accounts::oauth::Exchanger>(od);

    inst_ = std::make_shared<FakeInstance>(1);
    player_ = NewOrvexPlayer(kFlowsBg, 5005, 1, "com.game", inst_, testing::QuietPlayerOptions());
    // Start returns an error value, so false means success.
    ASSERT_FALSE(player_->Start(kFlowsBg));
    ConnectorDeps deps;
    // Knows index 1 alone; the tests use index 9 for an id that parses but names no player.
    deps.player_by_index = [this](std::int64_t index) -> Result<std::shared_ptr<Player>> {
      if (index == 1) return std::shared_ptr<Player>(player_);
      return tl::unexpected(ErrPlayerNotFound);
    };
    // A raw pointer: TearDown drops deps_ while oauth_ is still alive.
    deps.oauth = oauth_.get();
    deps_ = std::make_unique<testing::ScopedConnectorDeps>(std::move(deps));

    // Sign-ins pass the partner check unless a test replaces this reply.
    platform_.server().Reply("GET", "/partner/v1/check",
                             Answer(200, Envelope(R"({"matched":true})")));
    // The server API's transport runs a task of its own from its first call.
    ::apis::clientapi::partner::CheckRequest warm;
    (void)server_api::client_api::Partner().Check(kFlowsBg, warm);
    // Forgets the warm-up check, so tests can expect exactly their own requests. The baseline is
    // taken after it, with the transport's task already counted.
    platform_.server().ClearRequests();
    baseline_ = LiveTasksBesidesPlayerWork();
  }
  // The tasks of the test have ended (those of the process stay).
  bool Settled() const { return WaitForPlayerWork(60s, baseline_); }
  // The order matters: handlers may still use the overridden lookup and exchanger, so the work
  // settles before deps_ goes, and the player stops after that. Closing the push server is what
  // lets the join return.
  void TearDown() override {
    EXPECT_TRUE(Settled());
    deps_.reset();
    player_->Shutdown(kFlowsBg);
    (void)push_server_->Close();
    serve_.join();
    push_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // the socket directory of this test
  }

  // Every message sent to the guest so far.
  std::vector<json> Sent() const {
    std::vector<json> out;
    // One entry of ConnectorSent is a JSON array that may hold several messages; they are
    // flattened in sending order.
    for (const std::string& s : inst_->ConnectorSent()) {
      for (const json& m : json::parse(s)) out.push_back(m);
    }
    return out;
  }
  // Delivers one "send" event of the guest and waits for `answers` more
  // messages to the guest.
  std::vector<json> SendAndWait(const json& messages, std::size_t answers) {
    // Counts from what was already sent, so earlier answers of the test are left out of the
    // result.
    const std::size_t before = Sent().size();
    inst_->Deliver("send", messages.dump());
    EXPECT_TRUE(Eventually([&] { return Sent().size() >= before + answers; }));
    // Settling after the wait lets surplus answers arrive too, which is why callers can check for
    // an exact size. With answers at 0 this is the only real wait.
    EXPECT_TRUE(Settled());
    std::vector<json> all = Sent();
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  static json Activity(const std::string& id, const std::string& source, json extras,
                       json intent = json::object()) {
    // Extras already in the intent are overwritten; callers pass just package fields there.
    intent["extras"] = std::move(extras);
    return json::array({{{"cmd", "activity_started"},
                         {"timestamp", 1},
                         {"data", {{"activity_id", id}, {"source", source}, {"intent", intent}}}}});
  }
  // The pushes of a command, its number or its name, whichever the push uses.
  std::vector<json> Pushes(int number, const std::string& name) const {
    // Tries the numeric form first and falls back to the name, so the tests hold for either
    // encoding of the enum.
    auto a = push_->Of(number);
    if (!a.empty()) return a;
    return push_->Of(name);
  }
  bool WaitPushes(int number, const std::string& name, std::size_t n) const {
    return Eventually([&] { return Pushes(number, name).size() >= n; });
  }

  buildinfo::testing::ScopedBuildInfo build_;
  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  std::string dir_;
  std::unique_ptr<ui_api::http_server::Server> push_server_;
  std::thread serve_;
  std::unique_ptr<PushClient> push_;
  std::unique_ptr<accounts::oauth::Exchanger> oauth_;
  std::shared_ptr<FakeInstance> inst_;
  std::shared_ptr<OrvexPlayer> player_;
  std::unique_ptr<testing::ScopedConnectorDeps> deps_;
  // Live tasks at the end of SetUp, the level Settled waits for.
  std::size_t baseline_ = 0;
};

// The permissions mix valid names with an empty string and a number to exercise the scope filter.
// Response type and redirect URI are left out so the defaults show up in the push; the game's
// challenge counts just for version 1.
json LoginExtras(const std::string& version) {
  return {{"com.lumora.sdk.request.permissions", json::array({"basic", "", 7, "friends"})},
          {"com.lumora.sdk.request.info", "ua-info"},
          {"com.lumora.sdk.request.track_info", R"({"session_id":"track-1"})"},
          {"com.lumora.sdk.request.login_version", version},
          {"com.lumora.sdk.request.client_id", "client-9"},
          {"com.lumora.sdk.request.sdk_version", "2.1.0"},
          {"com.lumora.sdk.request.state", "st"},
          {"com.lumora.sdk.request.code_challenge", "game-challenge"}};
}

// The refusal comes before the pending row is stored and before the push, so both must be absent
// afterwards.
TEST_F(ConnectorFlowsTest, ASignInWhosePartnerCheckFailsAnswersSignatureNotMatch) {
  platform_.server().Reply("GET", "/partner/v1/check",
                           Answer(200, Envelope(R"({"matched":false})")));
  json intent = {{"package_name", "com.game"}, {"package_sign", "SIGN"}};
  auto answers = SendAndWait(Activity("act-1", "LUMSDK_LOGIN", LoginExtras("2"), intent), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["cmd"], "activity_set_result");
  EXPECT_EQ(answers[0]["data"]["activity_id"], "act-1");
  EXPECT_EQ(answers[0]["data"]["result_code"], 0);
  EXPECT_EQ(answers[0]["data"]["result_data"],
            json({{"com.lumora.sdk.response.error", "signature not match"}}));
  auto checks = platform_.server().RequestsTo("/partner/v1/check");
  // Exactly one, because SetUp cleared its own warm-up check.
  ASSERT_EQ(checks.size(), 1u);
  auto q = checks[0].Query();
  EXPECT_EQ(q["client_id"], std::vector<std::string>{"client-9"});
  EXPECT_EQ(q["platform"], std::vector<std::string>{"android"});
  EXPECT_EQ(q["version"], std::vector<std::string>{"2.1.0"});
  EXPECT_EQ(q["package_sign"], std::vector<std::string>{"SIGN"});
  // The handler has ended (SendAndWait settles): a push of it was published
  // before this marker, and the user interface receives pushes in the order
  // they were published, so once the marker is acknowledged the 201 would be
  // there.
  ws_pb::Message_Game_Status_Update marker;
  marker.set_app_id(5005);
  ASSERT_FALSE(ui_api::ws::SendAndWait(kFlowsBg, ws_pb::GAME_STATUS_UPDATE, &marker));
  EXPECT_TRUE(Pushes(201, "lumsdk_authorize").empty());
  EXPECT_EQ(testing::PendingSignIns(), 0u);
}

// A flood of "send" events while the platform holds the first one's server
// call: the player's events wait in their lane in order, the ones that find
// it full are logged and dropped, and no event makes a thread; another
// player's events are handled beside the held lane.
TEST_F(ConnectorFlowsTest, AFloodOfSendEventsStartsNoThreadPerEvent) {
  constexpr int kEvents = 1000;
  gate::Gate held;
  // Closed before the first event, so its handler blocks inside the partner check and the lane
  // behind it fills.
  held.Close();
  platform_.server().Handle("GET", "/partner/v1/check",
                            [&](const server_stand_in::RecordedRequest&) {
                              held.Pass();
                              return Answer(200, Envelope(R"({"matched":false})"));
                            });
  log_capture::ScopedCapture log("orvex_player");
  const std::size_t before = tasks::StartedTotal();
  for (int i = 0; i < kEvents; ++i) {
    inst_->Deliver("send",
                   Activity("flood-" + std::to_string(i), "LUMSDK_LOGIN", LoginExtras("2")).dump());
  }
  ASSERT_TRUE(held.WaitArrived(1));
  // The 1000 deliveries may start at most as many tasks as the executor has workers.
  EXPECT_LE(tasks::StartedTotal() - before, ConnectorExecutor().GetOptions().max_workers);
  const std::size_t dropped = log->Count("WARN connector event dropped, queue is full");
  // One event is held in its handler and the lane keeps kConnectorLaneBound more, so at most bound
  // + 1 are accepted; the other limit allows for the held event taking up a place in the lane.
  // With a bound of 100, for example, 899 or 900 of the 1000 would be dropped.
  EXPECT_GE(dropped, kEvents - 1 - kConnectorLaneBound);
  EXPECT_LE(dropped, kEvents - kConnectorLaneBound);

  // Another player's lane goes on while this one is held.
  auto other_inst = std::make_shared<FakeInstance>(2);
  auto other =
      NewOrvexPlayer(kFlowsBg, 5006, 2, "com.other", other_inst, testing::QuietPlayerOptions());
  ASSERT_FALSE(other->Start(kFlowsBg));
  other_inst->Deliver("send", Activity("other-1", "UNKNOWN_SOURCE", json::object()).dump());
  ASSERT_TRUE(Eventually([&] { return !other_inst->ConnectorSent().empty(); }));
  // Still 1: the lane's second sign-in has not reached the server while the first is held.
  EXPECT_EQ(held.Arrived(), 1);

  // Released, the accepted events are answered in the order they came.
  held.Open();
  // An accepted event gets one answer and a dropped one gets none, so the two counts must add up
  // to 1000.
  const std::size_t accepted = kEvents - dropped;
  ASSERT_TRUE(Eventually([&] { return Sent().size() == accepted; }));
  // Also ends the use of the local gate by the server handler, which captured it by reference.
  ASSERT_TRUE(Settled());
  std::vector<json> answers = Sent();
  EXPECT_EQ(answers.front()["data"]["activity_id"], "flood-0");
  int last = -1;
  for (const json& a : answers) {
    // Skips the six characters of "flood-", so "flood-17" gives 17. Numbers may have gaps from
    // dropped events but must rise strictly, which rules out reordering and double answers.
    const int n = std::stoi(a["data"]["activity_id"].get<std::string>().substr(6));
    EXPECT_GT(n, last);
    last = n;
  }
  other->Shutdown(kFlowsBg);
}

TEST_F(ConnectorFlowsTest, ASignInPushes201AndItsAnswerExchangesTheCode) {
  // A matched sign-in sends nothing to the guest yet, so no answer is awaited.
  auto none = SendAndWait(Activity("act-2", "LUMSDK_LOGIN", LoginExtras("2")), 0);
  ASSERT_TRUE(WaitPushes(201, "lumsdk_authorize", 1));
  json push = Pushes(201, "lumsdk_authorize")[0];
  const std::string session = "KVR/1:activity:act-2";
  EXPECT_EQ(push["metadata"]["lumsdk"]["session_id"], session);
  EXPECT_EQ(push["metadata"]["lumsdk"]["client_id"], "client-9");
  EXPECT_EQ(push["metadata"]["lumsdk"]["app_id"], 5005);
  json data = json::parse(push["data"].get<std::string>());
  EXPECT_EQ(data["scope"], "basic,friends");
  EXPECT_EQ(data["response_type"], "code");
  EXPECT_EQ(data["redirect_uri"], "lumoauth://authorize");
  EXPECT_EQ(data["code_challenge_method"], "S256");
  // Version 2 ignores the challenge in the extras and uses the exchanger's. SHA-256 gives 32
  // bytes, and 32 bytes in unpadded base64url are 43 characters.
  EXPECT_NE(data["code_challenge"], "game-challenge");
  EXPECT_EQ(data["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(data["session_id"], "track-1");
  EXPECT_EQ(data["sdk_ua"], "ua-info");
  EXPECT_EQ(data["version"], "2.1.0");
  // The connector's session is kept for the push but refused to gRPC calls.
  auto saved = lumsdk::lumsdk_session::Get(session);
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(saved->connector);

  // Set only now, since the exchange happens when the interface answers and not at the sign-in.
  platform_.server().Reply(
      "POST", "/oauth2/v1/token",
      Answer(200, R"({"success":true,"data":{"kid":"KID-7","token_type":"mac",)"
                  R"("mac_key":"MAC-SECRET","mac_algorithm":"hmac-sha-1","scope":"basic"}})"));
  log_capture::ScopedCapture log("");
  SendCommandFinishAuthorize(session, "lumoauth://authorize?code=C&state=S", "", false);
  // The sign-in itself sent the guest nothing, so a total of 1 is the answer.
  ASSERT_TRUE(Eventually([&] { return Sent().size() == 1; }));
  ASSERT_TRUE(Settled());
  json answer = Sent()[0];
  EXPECT_EQ(answer["data"]["activity_id"], "act-2");
  EXPECT_EQ(answer["data"]["result_code"], -1);
  json rd = answer["data"]["result_data"];
  EXPECT_EQ(rd["com.lumora.sdk.response.login_version"], "2");
  EXPECT_EQ(rd["com.lumora.sdk.response.state"], "S");
  EXPECT_EQ(rd["com.lumora.sdk.response.server_uri"], "lumoauth://authorize?code=C&state=S");
  json token = json::parse(rd["com.lumora.sdk.response.token"].get<std::string>());
  EXPECT_EQ(token["mac_key"], "MAC-SECRET");
  EXPECT_EQ(token["kid"], "KID-7");
  // The exchange sent the verifier whose challenge was pushed.
  auto posts = platform_.server().RequestsTo("/oauth2/v1/token");
  ASSERT_EQ(posts.size(), 1u);
  auto form = posts[0].Form();
  EXPECT_EQ(form["code"], std::vector<std::string>{"C"});
  EXPECT_EQ(form["client_id"], std::vector<std::string>{"client-9"});
  // The push carried just the challenge, so hashing the verifier sent here and comparing the two
  // shows that both came from the same pair.
  ASSERT_EQ(form["code_verifier"].size(), 1u);
  EXPECT_EQ(accounts::oauth::S256Challenge(form["code_verifier"][0]), data["code_challenge"]);
  // No log line holds the secrets.
  for (const auto& r : log->Records()) {
    EXPECT_EQ(r.message.find("MAC-SECRET"), std::string::npos);
    for (const auto& [k, v] : r.fields) {
      if (const auto* s = std::get_if<std::string>(&v)) {
        EXPECT_EQ(s->find("MAC-SECRET"), std::string::npos) << k;
      }
    }
  }

  // A second answer finds no pending sign-in.
  SendCommandFinishAuthorize(session, "lumoauth://authorize?code=C&state=S", "", false);
  ASSERT_TRUE(Eventually([&] { return Sent().size() == 2; }));
  EXPECT_EQ(Sent()[1]["data"]["result_data"],
            json({{"com.lumora.sdk.response.error", "login_session not found"}}));
  EXPECT_EQ(Sent()[1]["data"]["result_code"], 0);
  EXPECT_EQ(log->Count("WARN connector: login_session not found"), 1u);
}

TEST_F(ConnectorFlowsTest, AnswersToVersionOneSignInsCancelsErrorsAndBadIds) {
  struct Case {
    // uri, error and cancel are the arguments of the interface's answer; code and data are the
    // expected result.
    std::string version, uri, error;
    bool cancel;
    int code;
    json data;
  };
  // Rows in order: a URI without a code, which still gives -1 with an empty one; a cancel that
  // outranks the error beside it; an error alone; and nothing at all, which is itself an error.
  const std::vector<Case> cases = {
      {"1",
       "lumoauth://authorize?state=S2",
       "",
       false,
       -1,
       {{"com.lumora.sdk.response.login_version", "1"},
        {"com.lumora.sdk.response.state", "S2"},
        {"com.lumora.sdk.response.server_uri", "lumoauth://authorize?state=S2"},
        {"com.lumora.sdk.response.code", ""}}},
      {"1",
       "",
       "denied",
       true,
       0,
       {{"com.lumora.sdk.response.login_version", "1"}, {"com.lumora.sdk.response.cancel", true}}},
      {"1",
       "",
       "denied",
       false,
       0,
       {{"com.lumora.sdk.response.login_version", "1"},
        {"com.lumora.sdk.response.error", "denied"}}},
      {"1",
       "",
       "",
       false,
       0,
       {{"com.lumora.sdk.response.login_version", "1"},
        {"com.lumora.sdk.response.error", "callback_uri is empty"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string act = "v1-" + std::to_string(n++);
    json extras = LoginExtras(c.version);
    // An empty method must fall back to S256 while the game's own challenge is kept.
    extras["com.lumora.sdk.request.code_challenge_method"] = "";
    SendAndWait(Activity(act, "LUMSDK_LOGIN", extras), 0);
    // Pushes add up over the loop and n was already raised, so the third case waits for three
    // pushes and then reads the newest.
    ASSERT_TRUE(WaitPushes(201, "lumsdk_authorize", static_cast<std::size_t>(n)));
    json data = json::parse(Pushes(201, "lumsdk_authorize").back()["data"].get<std::string>());
    EXPECT_EQ(data["code_challenge"], "game-challenge");
    EXPECT_EQ(data["code_challenge_method"], "S256");
    const std::size_t before = Sent().size();
    SendCommandFinishAuthorize("KVR/1:activity:" + act, c.uri, c.error, c.cancel);
    ASSERT_TRUE(Eventually([&] { return Sent().size() == before + 1; }));
    json answer = Sent().back();
    EXPECT_EQ(answer["data"]["activity_id"], act);
    EXPECT_EQ(answer["data"]["result_code"], c.code) << act;
    EXPECT_EQ(answer["data"]["result_data"], c.data) << act;
  }
  // A failed exchange answers only the error.
  SendAndWait(Activity("v2-fail", "LUMSDK_LOGIN", LoginExtras("2")), 0);
  // Four table cases plus this sign-in make five pushes.
  ASSERT_TRUE(WaitPushes(201, "lumsdk_authorize", cases.size() + 1));
  platform_.server().Reply("POST", "/oauth2/v1/token",
                           Answer(400, R"({"data":{"error":"invalid_grant","msg":"bad code"}})"));
  const std::size_t before = Sent().size();
  SendCommandFinishAuthorize("KVR/1:activity:v2-fail", "lumoauth://authorize?code=X", "", false);
  ASSERT_TRUE(Eventually([&] { return Sent().size() == before + 1; }));
  json rd = Sent().back()["data"]["result_data"];
  // The error replaces the login version, state and URI, so one key is left.
  ASSERT_EQ(rd.size(), 1u);
  EXPECT_TRUE(rd.contains("com.lumora.sdk.response.error"));
  EXPECT_EQ(Sent().back()["data"]["result_code"], 0);
  // Ids that do not parse, or name no player, answer nothing.
  log_capture::ScopedCapture log("emulator");
  // One id of each bad kind: no known form, an index that is not a number, a missing activity
  // part, and twice a well-formed id for a player that does not exist.
  SendCommandFinishAuthorize("sess-1", "", "", true);
  FinishRealNameAuth("KVR/x:activity:a");
  FinishDLCOrder("KVR/1:activity", "p");
  FinishDLCOrder("KVR/9:activity:a", "p");
  FinishRealNameAuth("KVR/9:activity:a");
  EXPECT_EQ(log->Count("ERROR connector: invalid lumsdk_session_id for FinishAuthorize"), 1u);
  EXPECT_EQ(log->Count("ERROR connector: invalid lumsdk_session_id for FinishRealNameAuth"), 1u);
  EXPECT_EQ(log->Count("ERROR connector: invalid lumsdk_session_id for FinishDLCOrder"), 1u);
  // One record comes from each finish function called with index 9; the longer text of
  // FinishRealNameAuth starts with the same words and is counted too.
  EXPECT_EQ(log->Count("INFO connector: get player by index failed"), 2u);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Sent().size(), before + 1);
}

TEST_F(ConnectorFlowsTest, RealNameNotCertifiedShowsTheDialogAndPushes204) {
  platform_.server().Reply("GET", "/account/v1/idcard-certify-data",
                           Answer(200, Envelope(R"({"certified":false})")));
  auto answers = SendAndWait(Activity("rn-1", "LUMSDK_ANTIADDICTION", json::object()), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["cmd"], "activity_show_dialog");
  json d = answers[0]["data"];
  EXPECT_EQ(d["activity_id"], "rn-1");
  EXPECT_EQ(d["title"], "实名认证提示");
  EXPECT_EQ(d["message"], "实名认证未完成，请在 Lumora PC 客户端中完成实名认证后重新进入游戏。");
  EXPECT_EQ(d["primary_button"], json({{"text", "返回游戏"}, {"action", "RETURN_TO_GAME"}}));
  EXPECT_EQ(d["hide_activity_elements"], true);
  // A cancelable of false is not written out at all.
  EXPECT_FALSE(d.contains("cancelable"));
  ASSERT_TRUE(WaitPushes(204, "lumsdk_real_name_auth", 1));
  json push = Pushes(204, "lumsdk_real_name_auth")[0];
  EXPECT_EQ(push["metadata"]["lumsdk"]["session_id"], "KVR/1:activity:rn-1");

  // Certified by now: the answer carries the data, and nothing more is pushed.
  platform_.server().Reply("GET", "/account/v1/idcard-certify-data",
                           Answer(200, Envelope(R"({"certified":true,"encrypted_data":"ENC"})")));
  // Plays the interface reporting completion; the flow reads the changed server reply above and
  // not an earlier result.
  FinishRealNameAuth("KVR/1:activity:rn-1");
  ASSERT_TRUE(Eventually([&] { return Sent().size() == 2; }));
  EXPECT_EQ(Sent()[1]["data"]["result_code"], -1);
  EXPECT_EQ(Sent()[1]["data"]["result_data"], json({{"DATA", "ENC"}}));
  // A certified account answers at once too, without a push; the service
  // call reads the same data.
  SendAndWait(Activity("rn-2", "LUMSDK_ANTIADDICTION", json::object()), 1);
  EXPECT_EQ(Sent()[2]["data"]["result_data"], json({{"DATA", "ENC"}}));
  auto reply = SendAndWait(json::array({{{"cmd", "service_aidl_call"},
                                         {"timestamp", 1},
                                         {"data",
                                          {{"service_id", "svc"},
                                           {"call_id", "c1"},
                                           {"method", "getUserAntiAddictionInfo"},
                                           {"params", json::array()}}}}}),
                           1);
  EXPECT_EQ(reply[0]["cmd"], "service_aidl_reply");
  EXPECT_EQ(reply[0]["data"]["result"], json({{"DATA", "ENC"}}));
  // Still the single push of rn-1: finishing, a certified start and the service call push nothing.
  EXPECT_EQ(Pushes(204, "lumsdk_real_name_auth").size(), 1u);
  // The server fails: the unavailable dialog.
  platform_.server().Reply("GET", "/account/v1/idcard-certify-data",
                           Answer(500, "down", "text/plain"));
  auto failed = SendAndWait(Activity("rn-3", "LUMSDK_ANTIADDICTION", json::object()), 1);
  EXPECT_EQ(failed[0]["data"]["message"], "获取实名认证信息失败，请稍后重试");
}

TEST_F(ConnectorFlowsTest, DLCQueriesAnswerTheProductsAndOrdersPush203) {
  // The id is 2^53 + 1, which a double would round to 9007199254740992, so it shows whether ids
  // stay integers on the way. The reply says is_bought true, yet the guest must get false.
  platform_.server().Reply(
      "GET", "/app-product/v1/list-by-me",
      Answer(200, Envelope(R"({"list":[{"id":9007199254740993,"type":"dlc","title":"Map",)"
                           R"("price":6.5,"price_currency_code":"CNY","description":"d",)"
                           R"("is_bought":true}],"total":1})")));
  auto answers =
      SendAndWait(Activity("dlc-1", "LUMSDK_DLC", {{"cmd", "QUERY"}, {"pkg", "com.game.dlc"}}), 1);
  ASSERT_EQ(answers.size(), 1u);
  // The activity result is -1 for DLC answers with or without success; the outcome is in
  // RESPONSE_CODE.
  EXPECT_EQ(answers[0]["data"]["result_code"], -1);
  json rd = answers[0]["data"]["result_data"];
  EXPECT_EQ(rd["RESPONSE_CODE"], 0);
  EXPECT_EQ(rd["INAPP_DATA_SIGNATURE"], "");
  EXPECT_EQ(rd["LUMORA_CONNECTOR_SERVER"], buildinfo::Get().server);
  json list = json::parse(rd["INAPP_PURCHASE_DATA"].get<std::string>());
  ASSERT_EQ(list["list"].size(), 1u);
  EXPECT_EQ(list["list"][0]["id"].get<std::uint64_t>(), 9007199254740993ull);
  EXPECT_EQ(list["list"][0]["title"], "Map");
  EXPECT_EQ(list["list"][0]["price"], 6.5);
  EXPECT_EQ(list["list"][0]["is_bought"], false);
  auto q = platform_.server().RequestsTo("/app-product/v1/list-by-me");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Query()["identifier"], std::vector<std::string>{"com.game.dlc"});

  // Without "pkg": code 2 at once.
  auto no_pkg = SendAndWait(Activity("dlc-2", "LUMSDK_DLC", {{"cmd", "query"}}), 1);
  EXPECT_EQ(no_pkg[0]["data"]["result_data"]["RESPONSE_CODE"], 2);
  EXPECT_EQ(no_pkg[0]["data"]["result_data"]["INAPP_PURCHASE_DATA"], "");

  // An order: the purchase dialog and push 203; the answer lists the
  // package the user interface names.
  auto order = SendAndWait(Activity("dlc-3", "LUMSDK_DLC",
                                    {{"cmd", "order"}, {"pkg", "com.game.dlc"}, {"sku", "sku-1"}}),
                           1);
  EXPECT_EQ(order[0]["data"]["title"], "购买商品");
  EXPECT_EQ(order[0]["data"]["message"], "请在 Lumora PC 中完成购买");
  ASSERT_TRUE(WaitPushes(203, "lumsdk_dlc_order", 1));
  json push = Pushes(203, "lumsdk_dlc_order")[0];
  json data = json::parse(push["data"].get<std::string>());
  EXPECT_EQ(data["dlc_id"], "sku-1");
  EXPECT_EQ(data["package_name"], "com.game.dlc");
  EXPECT_EQ(push["metadata"]["lumsdk"]["session_id"], "KVR/1:activity:dlc-3");
  const std::size_t before = Sent().size();
  // Names a different package from the order, to show that the answer follows this argument.
  FinishDLCOrder("KVR/1:activity:dlc-3", "com.game.other");
  ASSERT_TRUE(Eventually([&] { return Sent().size() == before + 1; }));
  EXPECT_EQ(Sent().back()["data"]["activity_id"], "dlc-3");
  q = platform_.server().RequestsTo("/app-product/v1/list-by-me");
  // The first query and the finished order; the query without a package and the order itself asked
  // nothing.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].Query()["identifier"], std::vector<std::string>{"com.game.other"});
  // An order without "pkg" gets no answer.
  inst_->Deliver("send", Activity("dlc-4", "LUMSDK_DLC", {{"cmd", "order"}}).dump());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Sent().size(), before + 1);
}

}  // namespace
}  // namespace lumora::android::emulator
