// The cloud-save routes and the status push inside this process: the real
// user-interface and push servers on Unix sockets, a "/ws" client, and the
// service over the stand-ins of the platform and the object storage.
#include "pcsave/pcsave/handlers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "pcsave/pcsave/sync_fixture.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/lumpc_ws/lumpc_ws.h"
#include "ui_api/ws/hub.h"

namespace lumora::pcsave {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ipc = core::ipc;
using Json = nlohmann::json;
using test::kApp;
using test::kUser;

// A "/ws" client of the push channel; acknowledges every push it reads.
class PushClient {
 public:
  explicit PushClient(const std::string& path) : ws_(io_) {
    ws_.next_layer().connect(asio::local::stream_protocol::endpoint(path));
    timeval tv{60, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("localhost", "/ws");
  }
  ~PushClient() {
    beast::error_code ec;
    ws_.close(beast::websocket::close_code::normal, ec);
  }

  // The status of the next push 303 not seen before; null on time-out.
  Json NextStatus() {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return nullptr;
      Json frame = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (frame.is_discarded()) continue;
      const std::string id = frame.value("message_id", "");
      ws_.text(true);
      ws_.write(asio::buffer(Json{{"message_id", id}}.dump()), ec);
      if (!seen_.insert(id).second || frame.value("command", "") != "pc_save_status_update") {
        continue;
      }
      Json data = Json::parse(frame.value("data", ""), nullptr, false);
      return data.is_object() ? data["status"] : Json(nullptr);
    }
  }

  // The next status push that satisfies `want`.
  template <class F>
  Json NextWhere(F&& want) {
    for (;;) {
      Json s = NextStatus();
      if (s.is_null() || want(s)) return s;
    }
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::local::stream_protocol::socket> ws_;
  std::set<std::string> seen_;
};

class HandlersTest : public test::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    ipc::SetSocketDir(tree_.Mkdir("ipc"));
    auto http = ipc::Listen(core::ipc::kLumPC_HTTP);
    auto ws = ipc::Listen(core::ipc::kLumPC_WS);
    ASSERT_TRUE(http && ws);
    sock_ = ipc::SocketPath(core::ipc::kLumPC_HTTP);
    ws_path_ = ipc::SocketPath(core::ipc::kLumPC_WS);
    ui_ = ui_api::lumpc_http::New();
    push_ = ui_api::lumpc_ws::New();
    serving_.emplace_back(
        [this, l = netx::FromIPC(std::move(*http))]() mutable { (void)ui_->Serve(std::move(l)); });
    serving_.emplace_back(
        [this, l = netx::FromIPC(std::move(*ws))]() mutable { (void)push_->Serve(std::move(l)); });
    ASSERT_FALSE(ui_api::lumpc_http::SetServiceImpl("apis.lumpc.pcsave.PCSave", NewAPI(service_)));
    auto [ctx, cancel] = context::WithCancel(Context());
    stop_push_ = cancel;
    StartPushLoop(service_, ui_api::ws::DefaultHub(), ctx);
  }
  void TearDown() override {
    stop_push_();
    if (ui_) (void)ui_->Close();
    if (push_) (void)push_->Close();
    for (auto& t : serving_) t.join();
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.pcsave.PCSave", nullptr);
    SyncFixture::TearDown();
  }

  Json Post(const std::string& target, const std::string& body) {
    auto r = uds_http::Call(sock_, "POST", target, body);
    EXPECT_EQ(r.status, 200);
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  std::string sock_, ws_path_;
  std::unique_ptr<ui_api::http_server::Server> ui_, push_;
  std::vector<std::thread> serving_;
  std::function<void()> stop_push_;
};

TEST_F(HandlersTest, AGameThatNeverSyncedHasAnEmptyStatus) {
  Json r = Post("/pc-save/get-status", R"({"app_id":7})");
  ASSERT_EQ(r["code"], 0) << r;
  const Json& status = r["data"]["status"];
  EXPECT_EQ(status["app_id"], 7);
  EXPECT_EQ(status["user_id"], kUser);
  EXPECT_EQ(status["sequence"], 0);
  EXPECT_EQ(status["operation_id"], "");
  EXPECT_EQ(status["stage"], "");
  EXPECT_EQ(status["phase"], "");
  EXPECT_TRUE(status["prompt"].is_null());
  EXPECT_TRUE(status["result"].is_null());
  ASSERT_TRUE(r["data"].contains("statuses"));
  EXPECT_TRUE(r["data"]["statuses"].is_null());

  // With every account's statuses: the list, empty.
  r = Post("/pc-save/get-status", R"({"app_id":7,"include_accounts":true})");
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["statuses"], Json::array());
  EXPECT_EQ(r["data"]["status"]["user_id"], kUser);
}

TEST_F(HandlersTest, AConflictIsPushedAndAnsweredThroughTheRoutes) {
  PushClient push(ws_path_);
  while (ui_api::ws::NumConnections() == 0) std::this_thread::yield();
  tree_.Write("game/Saves/a.sav", "local bytes");
  ServeMetadata({CloudFile("a.sav", "cloud bytes")});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  std::thread runner([&] { done.set_value(service_->Sync(Context(), Request())); });

  Json prompted = push.NextWhere([](const Json& s) { return !s["prompt"].is_null(); });
  ASSERT_FALSE(prompted.is_null());
  EXPECT_EQ(prompted["stage"], "choice");
  EXPECT_EQ(prompted["app_id"], 7);
  EXPECT_EQ(prompted["user_id"], kUser);
  EXPECT_EQ(prompted["phase"], "before_launch");
  EXPECT_TRUE(prompted["sequence"].is_number());
  const Json& prompt = prompted["prompt"];
  EXPECT_EQ(prompt["kind"], "conflict");
  EXPECT_EQ(prompt["recovery_failed"], false);
  ASSERT_EQ(prompt["cloud"].size(), 1u);
  EXPECT_EQ(prompt["cloud"][0]["path"], "a.sav");
  EXPECT_EQ(prompt["local"][0]["size"], 11);
  const std::string op = prompted["operation_id"];

  // The status route shows the same prompt.
  Json st = Post("/pc-save/get-status", R"({"app_id":7})");
  EXPECT_EQ(st["data"]["status"]["operation_id"], op);
  EXPECT_EQ(st["data"]["status"]["prompt"]["kind"], "conflict");

  auto resolve = [&](const std::string& choice_json) {
    return Post("/pc-save/resolve",
                R"({"app_id":7,"operation_id":")" + op + R"(","choice":)" + choice_json + "}");
  };
  Json r = resolve(R"("choice_unknown")");
  EXPECT_EQ(r["code"], 1) << r;
  EXPECT_EQ(r["error_message"], "invalid cloud save choice");
  r = resolve(R"("whatever")");
  EXPECT_EQ(r["error_message"], "invalid cloud save choice");
  r = resolve("1");
  EXPECT_NE(r["code"], 0) << r;
  EXPECT_NE(r.value("error_message", "").find("binding"), std::string::npos) << r;
  r = Post("/pc-save/resolve", R"({"app_id":7,"operation_id":"other","choice":"skip"})");
  EXPECT_EQ(r["error_message"], "cloud save choice is stale or invalid");
  r = Post("/pc-save/resolve",
           R"({"app_id":7,"operation_id":")" + op + R"(","choice":"skip","user_id":999})");
  EXPECT_EQ(r["error_message"], "登录会话已失效，请重新启动游戏");

  r = resolve(R"("skip")");
  EXPECT_EQ(r["code"], 0) << r;
  Json final = push.NextWhere([](const Json& s) { return !s["result"].is_null(); });
  ASSERT_FALSE(final.is_null());
  EXPECT_EQ(final["result"]["outcome"], "skipped");
  EXPECT_EQ(final["result"]["allow_launch"], true);
  EXPECT_EQ(final["stage"], "choice");
  EXPECT_TRUE(final["prompt"].is_null());
  runner.join();
  EXPECT_EQ(result.get().result.Outcome, kOutcomeSkipped);

  r = resolve(R"("skip")");
  EXPECT_EQ(r["code"], 1) << r;
  EXPECT_EQ(r["error_message"], "cloud save choice is stale or invalid");

  // Every account's statuses: alice's finished run.
  r = Post("/pc-save/get-status", R"({"app_id":7,"include_accounts":true})");
  ASSERT_EQ(r["data"]["statuses"].size(), 1u) << r;
  EXPECT_EQ(r["data"]["statuses"][0]["result"]["outcome"], "skipped");
}

TEST_F(HandlersTest, AnotherStoredAccountsPromptIsAnsweredByItsUserID) {
  tree_.Write("game/Saves/a.sav", "local bytes");
  server().Reply("GET", "/pc-save/v1/get-metadata",
                 {200, MetadataBody(Json::array({CloudFile("a.sav", "cloud bytes")}), 5, 8, 43)});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  std::thread runner(
      [&, r = Request(kPhaseAfterExit, 43, 8)] { done.set_value(service_->Sync(Context(), r)); });
  PushClient push(ws_path_);
  Json prompted = push.NextWhere([](const Json& s) { return !s["prompt"].is_null(); });
  ASSERT_FALSE(prompted.is_null());
  EXPECT_EQ(prompted["user_id"], 43);
  const std::string op = prompted["operation_id"];
  // Without the user id the current account (alice) has no prompt.
  Json r = Post("/pc-save/resolve", R"({"app_id":8,"operation_id":")" + op + R"(","choice":"skip"})");
  EXPECT_EQ(r["error_message"], "cloud save choice is stale or invalid");
  r = Post("/pc-save/resolve",
           R"({"app_id":8,"operation_id":")" + op + R"(","choice":"skip","user_id":43})");
  EXPECT_EQ(r["code"], 0) << r;
  runner.join();
  EXPECT_EQ(result.get().result.Outcome, kOutcomeSkipped);
}

}  // namespace
}  // namespace lumora::pcsave
