#include "ui_api/http_server/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/tasks/tasks.h"

namespace lumora::ui_api::http_server {
namespace {

using namespace std::chrono_literals;
namespace ipc = core::ipc;

// Reads one response (head and Content-Length body); "" when the peer closed
// first.
std::string ReadResponse(ipc::Conn& conn, std::string& pending) {
  char buf[1024];
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t len = 0;
      auto cl = pending.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) len = std::stoul(pending.substr(cl + 16));
      if (pending.size() >= end + 4 + len) {
        std::string out = pending.substr(0, end + 4 + len);
        pending.erase(0, end + 4 + len);
        return out;
      }
    }
    auto n = conn.Read(buf);
    if (!n || *n == 0) return "";
    pending.append(buf, *n);
  }
}

// True when the peer closes the connection (rather than the read timing out).
bool SeesEOF(ipc::Conn& conn, std::chrono::seconds within) {
  char buf[64];
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + within);
  auto n = conn.Read(buf);
  return n && *n == 0;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-hs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ipc::SetSocketDir(dir_);
  }
  void TearDown() override {
    if (serving_.valid()) {
      (void)server_->Close();
      serving_.wait();
    }
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Start(Handler h) {
    server_ = std::make_unique<Server>(std::move(h));
    auto l = ipc::Listen("t");
    ASSERT_TRUE(l) << l.error().message();
    serving_ = std::async(std::launch::async, [this, l = netx::FromIPC(std::move(*l))]() mutable {
      return server_->Serve(std::move(l));
    });
  }
  ipc::Conn DialT() {
    auto c = ipc::Dial("t");
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::string dir_;
  std::unique_ptr<Server> server_;
  std::future<Error> serving_;
};

TEST_F(HTTPServerTest, KeepAliveRequestsCarryThePeersIdentity) {
  Start([](const Request& r) {
    auto info = ipc::ConnInfoFromContext(r.ctx);
    std::string body = r.method + " " + r.path + " q=" + r.query + " body=" + r.body +
                       " pid=" + (info ? std::to_string(info->process_id) : "none") +
                       " id=" + (info ? info->connection_id : "");
    return Response{201, {{"X-Test", "1"}}, body};
  });
  ipc::Conn c = DialT();
  std::string pending;
  ASSERT_TRUE(c.Write("GET /a?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string first = ReadResponse(c, pending);
  ASSERT_TRUE(c.Write("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                      "Connection: close\r\n\r\nabc"));
  std::string second = ReadResponse(c, pending);
  const std::string pid = "pid=" + std::to_string(::getpid());
  EXPECT_NE(first.find("HTTP/1.1 201"), std::string::npos) << first;
  EXPECT_NE(first.find("X-Test: 1"), std::string::npos) << first;
  EXPECT_NE(first.find("GET /a q=x=1 body= " + pid + " id="), std::string::npos) << first;
  EXPECT_NE(second.find("POST /b q= body=abc " + pid), std::string::npos) << second;
  // Both requests came over one connection: one connection id.
  auto id_of = [](const std::string& r) { return r.substr(r.find(" id=")); };
  EXPECT_EQ(id_of(first), id_of(second));
  EXPECT_EQ(id_of(first).size(), 4u + 32u);
  EXPECT_TRUE(SeesEOF(c, 10s));
}

TEST_F(HTTPServerTest, MalformedAndThrowingRequestsAreAnsweredNotFatal) {
  Start([](const Request& r) -> Response {
    if (r.path == "/throw") throw std::runtime_error("boom");
    return Response{200, {}, "ok"};
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 500"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413"},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& [req, want] : cases) {
    SCOPED_TRACE(req);
    ipc::Conn c = DialT();
    std::string pending;
    ASSERT_TRUE(c.Write(req));
    EXPECT_EQ(ReadResponse(c, pending).rfind(want, 0), 0u);
  }
}

TEST_F(HTTPServerTest, ShutdownClosesIdleConnectionsAndWaitsForBusyOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Start([&](const Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Response{200, {}, "late"};
  });
  ipc::Conn idle = DialT();
  ipc::Conn busy = DialT();
  ASSERT_TRUE(busy.Write("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  auto shut = std::async(std::launch::async, [&] { return server_->Shutdown(Context()); });
  EXPECT_EQ(serving_.get(), ErrServerClosed);
  EXPECT_TRUE(SeesEOF(idle, 10s));
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(shut.get(), nullptr);
  std::string pending;
  std::string resp = ReadResponse(busy, pending);
  EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
  EXPECT_NE(resp.find("late"), std::string::npos);
  EXPECT_EQ(server_->NumConnections(), 0u);
  // A closed server only closes what it is given.
  auto l = ipc::Listen("t2");
  ASSERT_TRUE(l);
  EXPECT_EQ(server_->Serve(netx::FromIPC(std::move(*l))), ErrServerClosed);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/t2.sock"));
}

TEST_F(HTTPServerTest, ShutdownReturnsTheContextsErrorWhenABusyRequestOutlastsIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Start([&, released](const Request&) {
    entered.set_value();
    released.wait();
    return Response{200, {}, ""};
  });
  ipc::Conn busy = DialT();
  ASSERT_TRUE(busy.Write("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  entered.get_future().wait();
  auto [ctx, cancel] = context::WithTimeout(Context(), 100ms);
  EXPECT_EQ(server_->Shutdown(ctx), context::ErrDeadlineExceeded);
  release.set_value();
  EXPECT_TRUE(tasks::WaitForIdle(10s));
}

}  // namespace
}  // namespace lumora::ui_api::http_server

namespace lumora::ui_api::http_server {
namespace {

// Everything the peer sends until it closes.
std::string ReadToEOF(ipc::Conn& conn) {
  std::string out;
  char buf[1024];
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(HTTPServerTest, StreamedRepliesAreChunkedWithTrailersOrBrokenOnAbort) {
  Start([](const Request& r) {
    Response resp{200, {{"Trailer", "X-End"}, {"X-Twice", "a"}, {"X-Twice", "b"}}, ""};
    const bool abort = r.path == "/abort";
    resp.stream = [abort](StreamWriter& w) {
      EXPECT_FALSE(w.Write("one"));
      EXPECT_FALSE(w.Write(""));
      EXPECT_FALSE(w.Write("two"));
      w.SetTrailer("X-End", "7");
      if (abort) {
        w.Abort();
        EXPECT_TRUE(w.Write("late"));  // refused after the abort
      }
    };
    return resp;
  });
  ipc::Conn c = DialT();
  ASSERT_TRUE(c.Write("GET /s HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string got = ReadToEOF(c);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Twice: a\r\nX-Twice: b\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "3\r\none\r\n3\r\ntwo\r\n0\r\nX-End: 7\r\n\r\n");

  ipc::Conn d = DialT();
  ASSERT_TRUE(d.Write("GET /abort HTTP/1.1\r\nHost: t\r\n\r\n"));
  got = ReadToEOF(d);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "3\r\none\r\n3\r\ntwo\r\n");
}

// A quiet stream (one that waits on its request's context for more to send)
// ends when its client hangs up, and Shutdown ends the ones still running
// instead of waiting for them forever.
TEST_F(HTTPServerTest, QuietStreamsEndWhenTheClientLeavesAndAtShutdown) {
  std::atomic<int> ended{0};
  Start([&](const Request& r) {
    Response resp{200, {}, ""};
    const Context ctx = r.ctx;
    resp.stream = [&ended, ctx](StreamWriter& w) {
      EXPECT_FALSE(w.Write("hello"));
      ctx.Wait();  // nothing more until the request is cancelled
      ended.fetch_add(1);
    };
    return resp;
  });
  // Opens a stream and reads until its first piece has come.
  auto open_stream = [this](ipc::Conn& conn) {
    std::string got;
    if (!conn.Write("GET /s HTTP/1.1\r\nHost: t\r\n\r\n")) return got;
    char buf[256];
    (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    while (got.find("hello") == std::string::npos) {
      auto n = conn.Read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  {
    ipc::Conn gone = DialT();
    ASSERT_NE(open_stream(gone).find("hello"), std::string::npos);
  }  // the client hangs up
  auto wait_ended = [&](int n) {
    for (int i = 0; i < 1000 && ended.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return ended.load() >= n;
  };
  EXPECT_TRUE(wait_ended(1));

  ipc::Conn staying = DialT();
  std::string pending = open_stream(staying);
  ASSERT_NE(pending.find("hello"), std::string::npos);
  EXPECT_EQ(server_->Shutdown(Context()), nullptr);
  EXPECT_TRUE(wait_ended(2));
  // The client still gets a complete reply: the last chunk follows.
  pending += ReadToEOF(staying);
  EXPECT_NE(pending.find("5\r\nhello\r\n0\r\n\r\n"), std::string::npos) << pending;
  EXPECT_EQ(server_->NumConnections(), 0u);
}

}  // namespace
}  // namespace lumora::ui_api::http_server
