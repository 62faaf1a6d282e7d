/*
 * Checks the hub on three levels: hubs made inside a test, the message encoding alone, and the
 * process-wide hub behind a real server on a local socket. Tests on the process-wide hub share its
 * connections, in-flight table and session source, so what one leaves behind is seen by the next;
 * some waits and cleanups exist for that reason alone. Time limits are lower bounds or generous
 * upper ones, because the hub's loop, its ack tasks and the I/O thread run beside the test.
 */
#include "ui_api/ws/hub.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "gtest/gtest.h"
#include "testing/subprocess/subprocess.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/lumpc_ws/lumpc_ws.h"

namespace lumora::ui_api::ws {
namespace {

namespace pb = ::apis::lumpc::m::ws;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// The hub's logger takes the global level when it is first used.
const bool kDebugLevel = (logging::Global().SetLevel(logging::Level::kDebug), true);

// Turns each log record into one line of the form message|key=value| so that a test can search it.
// Fields that are not strings are left out. Locked, because the hub's loop logs from its own task.
class Capture : public logging::Writer {
 public:
  errors::Error Flush() override { return nullptr; }
  logging::Level level() const override { return logging::Level::kDebug; }
  void SetLevel(logging::Level) override {}
  std::string String() const override { return "capture"; }
  void Write(const logging::Log& r) override {
    std::lock_guard lock(mu_);
    text_ += r.message + "|";
    for (const auto& [k, v] : r.fields) {
      if (const auto* t = std::get_if<std::string>(&v)) text_ += k + "=" + *t + "|";
    }
    text_ += "\n";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Hub, SendAndWaitWithNobodyConnectedTimesOut) {
  // Tick 100 ms, retry 3 s, age limit 1.5 s, history 1000: the push is given up by the first scan
  // that finds it 1.5 s old.
  Hub hub(Hub::Options{100ms, 3000ms, 1500ms, 1000});
  const auto start = std::chrono::steady_clock::now();
  Error err = hub.SendAndWait(Context(), pb::RESTORE_WINDOW, nullptr);
  EXPECT_TRUE(errors::Is(err, ErrTimeout)) << err.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  // Holds without waiting because Discard empties the table before it sets the error.
  EXPECT_EQ(hub.NumInFlight(), 0u);
  // A context that ends first gives its own error.
  auto [ctx, cancel] = context::WithTimeout(Context(), 100ms);
  // The 100 ms deadline passes long before the 1.5 s age limit, so the context's error comes
  // first.
  EXPECT_TRUE(
      errors::Is(hub.SendAndWait(ctx, pb::RESTORE_WINDOW, nullptr), context::ErrDeadlineExceeded));
}

TEST(Hub, AShortenedAgeGivesUpPushesAlreadyInFlight) {
  Hub hub(Hub::Options{100ms, 3000ms, 60000ms, 10});
  Result<std::shared_ptr<Message>> m =
      hub.SendWithMetadata(Context(), pb::RESTORE_WINDOW, nullptr, nullptr);
  ASSERT_TRUE(m.has_value());
  // The limit is read afresh for each message in a scan, so the push leaves at the first scan that
  // finds it 200 ms old instead of after 60 s.
  hub.SetTTL(200ms);
  EXPECT_TRUE(errors::Is(WaitDelivered(Context(), **m), ErrTimeout));
  EXPECT_EQ(hub.NumInFlight(), 0u);
}

TEST(Hub, PublishAndSendAndWaitCarryTheContextsSession) {
  SetLumSdkSessionSource([](const Context&) -> std::optional<LumSdkSession> {
    return LumSdkSession{"client-1", "session-1", 7, "l", "c"};
  });
  auto ui = std::make_shared<ui_push_conn::UIConn>();
  DefaultHub().AddConn(ui);
  pb::Message_LUMSDK_INIT init;
  init.set_mode("rel");
  Result<std::shared_ptr<Message>> m = Publish(Context(), pb::LUMSDK_INIT, &init);
  ASSERT_TRUE(m.has_value());
  // Null comes only from an ack, so the first push is acknowledged before the next one is sent.
  EXPECT_EQ(WaitDelivered(Context(), **m), nullptr);
  EXPECT_EQ(SendAndWait(Context(), pb::LUMSDK_INIT, &init), nullptr);
  std::vector<nlohmann::json> got = ui->Of("lumsdk_init", 2);
  ASSERT_EQ(got.size(), 2u);
  for (const nlohmann::json& f : got) {
    EXPECT_EQ(f["metadata"]["lumsdk"]["session_id"], "session-1") << f.dump();
    EXPECT_EQ(f["metadata"]["lumsdk"]["client_id"], "client-1");
  }
  EXPECT_EQ(got[0]["message_id"], (*m)->id);
  DefaultHub().ClearConn(ui);
  (void)ui->Close();
  // The source outlives this test; left in place, it would add a session to whatever is published
  // through Publish later in the process.
  SetLumSdkSessionSource(nullptr);
}

TEST(Hub, HistoryRingAndSensitiveCommandsStayOutOfHistoryAndLogs) {
  auto cap = std::make_shared<Capture>();
  auto old = logging::Global().Output();
  logging::Global().SetOutput(cap);
  ASSERT_TRUE(kDebugLevel);
  // The ring holds 3. Messages 1 and 2 are sensitive and skip it, 3 to 6 pass through it and 7
  // fails to encode but is stored too, so 5, 6 and 7 remain.
  Hub hub(Hub::Options{1000ms, 3000ms, 60000ms, 3});
  pb::Message_CUSTOM_URL_SCHEME_OPEN secret;
  secret.set_url("lumora://secret-token-123");
  pb::Message_LUMSDK_OPEN_UI ui;
  ui.set_page_url("secret-page-456");
  ASSERT_TRUE(hub.SendWithMetadata(Context(), pb::CUSTOM_URL_SCHEME_OPEN, &secret, nullptr));
  ASSERT_TRUE(hub.SendWithMetadata(Context(), pb::LUMSDK_OPEN_UI, &ui, nullptr));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(hub.SendWithMetadata(Context(), pb::RESTORE_WINDOW, nullptr, nullptr));
  }
  // A payload that cannot be encoded fails the send but still takes an id.
  pb::Message_Game_Need_Restart bad;
  // The cast makes a value that the encoder refuses; the message enters the history before it is
  // encoded.
  bad.set_game_type(static_cast<pb::GameType>(9));
  auto failed = hub.SendWithMetadata(Context(), pb::GAME_NEED_RESTART, &bad, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("invalid value 9"), std::string::npos);

  auto recent = hub.RecentMessages();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0]->id, "5");
  EXPECT_EQ(recent[1]->id, "6");
  EXPECT_EQ(recent[2]->id, "7");
  EXPECT_TRUE(recent[2]->Err());
  // Makes sure message 7 is discarded without waiting for the next tick, so that its log line is
  // written before the capture is removed.
  hub.ScanAndProcess();
  logging::Global().SetOutput(old);
  const std::string logs = cap->Text();
  EXPECT_NE(logs.find("send CUSTOM_URL_SCHEME_OPEN message(1) to no connections"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("<redacted>"), std::string::npos);
  EXPECT_NE(logs.find("discard message(7) because of invalid value 9"), std::string::npos);
  EXPECT_EQ(logs.find("secret-token-123"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("secret-page-456"), std::string::npos) << logs;
}

TEST(Message, EnvelopeEscapesPayloadText) {
  Message m;
  m.id = "12";
  m.command = pb::OPEN_BROWSER_URL;
  auto d = std::make_shared<pb::Message_OPEN_BROWSER_URL>();
  d->set_url("a<b>&\"c\"");
  m.data = d;
  Result<std::string> b = m.Bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, R"({"message_id":"12","metadata":null,"command":"open_browser_url",)"
                R"("data":"{\"url\":\"a\u003cb\u003e\u0026\\\"c\\\"\"}"})");
}

// A producer that sets every list of its payload has them written as [],
// in the envelope and in the payload's own text; others write them as null.
TEST(Message, ListsOfAProducerThatSetsThemAreWrittenEmpty) {
  auto d = std::make_shared<pb::Message_PC_SAVE_STATUS_UPDATE>();
  // Setting the prompt makes status present while its two lists stay unset, so they show up in the
  // text.
  d->mutable_status()->mutable_prompt()->set_kind("recovery");
  Message m;
  m.id = "3";
  m.command = pb::PC_SAVE_STATUS_UPDATE;
  m.data = d;
  Result<std::string> plain = m.DataJson();
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find(R"("cloud":null,"local":null)"), std::string::npos) << *plain;

  Hub hub;
  auto sent = hub.SendWithMetadata(Context(), pb::PC_SAVE_STATUS_UPDATE, d.get(), nullptr,
                                   /*empty_lists=*/true);
  ASSERT_TRUE(sent);
  Result<std::string> data = (*sent)->DataJson();
  ASSERT_TRUE(data);
  EXPECT_NE(data->find(R"("cloud":[],"local":[])"), std::string::npos) << *data;
  Result<std::string> bytes = (*sent)->Bytes();
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find(R"(\"cloud\":[],\"local\":[])"), std::string::npos) << *bytes;
  EXPECT_EQ(hub.RecentMessages().back()->DataJson().value_or(""), *data);
}

// A WebSocket client in this process on the push socket.
class PushSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing a socket.
    dir_ = ::testing::TempDir() + "/lumpc_ws_" + std::to_string(::getpid());
    core::ipc::SetSocketDir(dir_);
    auto l = core::ipc::Listen("lumpc_cn_ws");
    ASSERT_TRUE(l) << l.error().message();
    path_ = core::ipc::SocketPath("lumpc_cn_ws");
    server_ = lumpc_ws::New();
    serve_ = std::thread(
        [this, l = std::move(*l)]() mutable { (void)server_->Serve(netx::FromIPC(std::move(l))); });
  }
  void TearDown() override {
    (void)server_->Close();
    // Close comes first so that Serve can return; the thread must be joined before server_, which
    // it uses, is destroyed.
    serve_.join();
  }

  std::string dir_, path_;
  std::unique_ptr<http_server::Server> server_;
  std::thread serve_;
};

// Reads one frame into `buf`; false when none came within `limit`.
template <typename Stream>
bool ReadFor(asio::io_context& io, Stream& c, beast::flat_buffer& buf,
             std::chrono::milliseconds limit) {
  bool done = false;
  beast::error_code ec;
  c.async_read(buf, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // A context that ran out of work counts as stopped, and run_for would return at once without
  // this.
  io.restart();
  io.run_for(limit);
  return done && !ec;
}

TEST_F(PushSocket, EnvelopeResendAndAck) {
  asio::io_context io;
  beast::websocket::stream<asio::local::stream_protocol::socket, false> c(io);
  c.next_layer().connect(asio::local::stream_protocol::endpoint(path_));
  c.handshake("localhost", "/ws");
  // The client's handshake can return before the server thread has added the connection; a push
  // sent too early would first be written by a scan.
  ASSERT_TRUE(subprocess::WaitUntil([] { return DefaultHub().NumConnections() == 1; }, 30s));

  auto sent = DefaultHub().SendWithMetadata(Context(), pb::RESTORE_WINDOW, nullptr, nullptr);
  ASSERT_TRUE(sent);
  const std::string id = (*sent)->id;
  beast::flat_buffer buf;
  ASSERT_TRUE(ReadFor(io, c, buf, 60s));
  EXPECT_FALSE(c.got_text());
  const std::string first = beast::buffers_to_string(buf.data());
  EXPECT_EQ(first, R"({"message_id":")" + id +
                       R"(","metadata":null,"command":"restore_window","data":""})");
  buf.consume(buf.size());

  // Not acknowledged: the same envelope is written again.
  ASSERT_TRUE(ReadFor(io, c, buf, 60s));
  EXPECT_EQ(beast::buffers_to_string(buf.data()), first);
  buf.consume(buf.size());
  EXPECT_EQ((*sent)->acked_at.load(), 0);
  EXPECT_EQ(DefaultHub().NumInFlight(), 1u);

  // A frame that is not JSON is ignored; the ack completes the push, which
  // then leaves the in-flight table and is written no more.
  c.text(true);
  c.write(asio::buffer(std::string("not json")));
  c.write(asio::buffer(R"({"message_id":")" + id + R"(","x":1})"));
  EXPECT_TRUE(subprocess::WaitUntil([&] { return (*sent)->acked_at.load() != 0; }, 30s));
  // acked_at is set just before the entry is erased, so seeing the stamp does not yet mean the
  // table is empty.
  EXPECT_TRUE(subprocess::WaitUntil([] { return DefaultHub().NumInFlight() == 0; }, 30s));
  EXPECT_FALSE((*sent)->Err());
  EXPECT_EQ(DefaultHub().NumConnections(), 1u);

  // Frames of the acknowledged push written before the ack was seen may still
  // be queued. A resend of a push published after the ack comes from a scan
  // that no longer knows the first one, so nothing of it follows that resend.
  auto frame_id = [](const std::string& frame) {
    // Parses without throwing; bad input gives a value that is not an object, and so an empty id.
    const nlohmann::json j = nlohmann::json::parse(frame, nullptr, false);
    return j.is_object() ? j.value("message_id", std::string()) : std::string();
  };
  auto later = DefaultHub().SendWithMetadata(Context(), pb::RESTORE_WINDOW, nullptr, nullptr);
  ASSERT_TRUE(later);
  const std::string later_id = (*later)->id;
  // The send itself writes one copy, so the second must come from a scan. Leftover frames of the
  // acknowledged push are allowed until then.
  for (int copies = 0; copies < 2;) {
    ASSERT_TRUE(ReadFor(io, c, buf, 60s));
    const std::string got = frame_id(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    ASSERT_TRUE(got == id || got == later_id) << got;
    if (got == later_id) ++copies;
  }
  auto last = DefaultHub().SendWithMetadata(Context(), pb::RESTORE_WINDOW, nullptr, nullptr);
  ASSERT_TRUE(last);
  const std::string last_id = (*last)->id;
  // Frames of later_id may still turn up here and are passed over; one of the first push fails the
  // test.
  for (std::string got; got != last_id;) {
    ASSERT_TRUE(ReadFor(io, c, buf, 60s));
    got = frame_id(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    EXPECT_NE(got, id);
  }
  // Both are acknowledged so that the shared hub's table is empty for the tests that follow.
  c.write(asio::buffer(R"({"message_id":")" + later_id + R"("})"));
  c.write(asio::buffer(R"({"message_id":")" + last_id + R"("})"));
  EXPECT_TRUE(subprocess::WaitUntil([] { return DefaultHub().NumInFlight() == 0; }, 30s));
  c.close(beast::websocket::close_code::normal);
}

// RFC 6455 4.2.1: an upgrade must be an HTTP/1.1 GET whose key is 16 bytes
// in base64, and speak version 13.
TEST_F(PushSocket, MalformedUpgradesAreRefused) {
  struct Case {
    std::string version;  // "1.1"
    std::string key;
    std::string ws_version;
    std::string want;  // the answer's start
    std::string also;  // a header the answer has
  };
  const std::string good = "dGhlIHNhbXBsZSBub25jZQ==";
  // The good key has 24 characters and decodes to 16 bytes. The 17-byte key has 24 characters as
  // well, so only decoding tells them apart. The HTTP/1.0 case skips the key check in Handshake
  // and is refused by the WebSocket layer.
  const std::vector<Case> cases = {
      {"1.1", good, "13", "HTTP/1.1 101", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"1.1", "aGVsbG8=", "13", "HTTP/1.1 400", ""},                  // 5 bytes
      {"1.1", "dGhlIHNhbXBsZSBub25jZTE=", "13", "HTTP/1.1 400", ""},  // 17 bytes
      {"1.1", "dGhlIHNhbXBsZSBub25jZQ", "13", "HTTP/1.1 400", ""},    // unpadded
      {"1.1", "not base64 at all!!!!!==", "13", "HTTP/1.1 400", ""},
      {"1.0", good, "13", "HTTP/1.0 400", ""},
      {"1.1", good, "12", "HTTP/1.1 426", "Sec-WebSocket-Version: 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.key + " " + c.ws_version);
    asio::io_context io;
    asio::local::stream_protocol::socket sock(io);
    sock.connect(asio::local::stream_protocol::endpoint(path_));
    const std::string req = "GET /ws HTTP/" + c.version +
                            "\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Version: " +
                            c.ws_version + "\r\nSec-WebSocket-Key: " + c.key + "\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    std::string head;
    beast::error_code ec;
    asio::read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(head.rfind(c.want, 0), 0u) << head;
    if (!c.also.empty()) {
      EXPECT_NE(head.find(c.also), std::string::npos) << head;
    }
    sock.close();
  }
  // The one accepted upgrade was registered with the hub; its connection leaves only after the
  // server has seen the socket close.
  EXPECT_TRUE(subprocess::WaitUntil([] { return DefaultHub().NumConnections() == 0; }, 30s));
}

// Another process may call nothing on the push socket: "/ws" answers it 401
// with "unauthorized client process" and logs why.
TEST_F(PushSocket, OtherProcessGets401) {
  // curl runs as a child process with an id of its own. Its headers form a valid upgrade, so they
  // give no other ground for refusal. The -w option appends a space and the status code to the
  // body.
  const std::string cmd = "curl -s -w ' %{http_code}' --unix-socket '" + path_ +
                          "' -H 'Connection: Upgrade' -H 'Upgrade: websocket'"
                          " -H 'Sec-WebSocket-Version: 13'"
                          " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' http://x/ws";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[128] = {};
  size_t n = fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(out, n), "unauthorized client process 401");
  EXPECT_EQ(DefaultHub().NumConnections(), 0u);
  bool logged = false;
  for (const logging::Log& r : logging::RecentRecords()) {
    logged |= r.level == logging::Level::kError &&
              r.message == "unauthorized client process, process id is not self process";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace lumora::ui_api::ws
