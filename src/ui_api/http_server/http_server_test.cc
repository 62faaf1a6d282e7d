#include "ui_api/http_server/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/ipc/accept_retry.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/logging/std_writer.h"
#include "core/tasks/tasks.h"
#include "testing/subprocess/subprocess.h"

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
  void Start(Handler h, Options options = {}) {
    server_ = std::make_unique<Server>(std::move(h), std::move(options));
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
  ASSERT_TRUE(
      c.Write("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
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

// Runs of requests on one keep-alive connection, sent right behind each
// other's answers, pipelined, split over writes, or followed by a bad one: each
// is answered in order, whichever thread reads it.
TEST_F(HTTPServerTest, RunsOfRequestsOnOneConnectionAreAnsweredInOrder) {
  Options options;
  options.max_body_bytes = 16;
  Start(
      [](const Request& r) {
        return Response{200, {}, r.method + " " + r.path + " " + r.body};
      },
      std::move(options));
  struct Write {
    std::string bytes;
    std::chrono::milliseconds pause_after{0};
    std::chrono::milliseconds pause_before{0};
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::vector<std::string> answers;  // the start of each answer, in order
    bool closed_after;
  };
  auto get = [](int i) { return "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"; };
  Case run{"a run of 100", {}, {}, false};
  for (int i = 0; i < 100; ++i) {
    run.writes.push_back({get(i)});
    run.answers.push_back("HTTP/1.1 200");
  }
  const std::vector<Case> cases = {
      run,
      {"pipelined",
       {{get(1) + "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi" + get(2)}},
       {"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 200"},
       false},
      {"split over writes",
       {{get(1)},
        {"POST /s HTTP/1.1\r\nHost: t\r\nConte", 50ms},
        {"nt-Length: 3\r\n\r\nab", 50ms},
        {"c"}},
       {"HTTP/1.1 200", "HTTP/1.1 200"},
       false},
      // Longer than a worker waits for the next request: each one comes back
      // through the I/O thread.
      {"with pauses",
       {{get(1)}, {get(2), 0ms, 50ms}, {get(3), 0ms, 50ms}},
       {"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 200"},
       false},
      {"then malformed",
       {{get(1)}, {"NOT A REQUEST\r\n\r\n"}},
       {"HTTP/1.1 200", "HTTP/1.1 400"},
       true},
      {"then too large",
       {{get(1)}, {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n"}},
       {"HTTP/1.1 200", "HTTP/1.1 413"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::Conn conn = DialT();
    std::string pending;
    std::vector<std::string> got;
    // Writes that end a request wait for its answer before the next write,
    // as a client does; the others are sent at once.
    for (const Write& w : c.writes) {
      std::this_thread::sleep_for(w.pause_before);
      ASSERT_TRUE(conn.Write(w.bytes));
      std::this_thread::sleep_for(w.pause_after);
      if (w.pause_after.count() == 0 && c.writes.size() > 1 && got.size() < c.answers.size()) {
        got.push_back(ReadResponse(conn, pending));
      }
    }
    while (got.size() < c.answers.size()) got.push_back(ReadResponse(conn, pending));
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(got[i].rfind(c.answers[i], 0), 0u) << i << ": " << got[i];
    }
    if (std::string(c.name) == "pipelined") {
      EXPECT_NE(got[0].find("GET /r1 "), std::string::npos) << got[0];
      EXPECT_NE(got[1].find("POST /p hi"), std::string::npos) << got[1];
      EXPECT_NE(got[2].find("GET /r2 "), std::string::npos) << got[2];
    }
    if (std::string(c.name) == "split over writes") {
      EXPECT_NE(got[1].find("POST /s abc"), std::string::npos) << got[1];
    }
    if (std::string(c.name) == "a run of 100") {
      for (int i = 0; i < 100; ++i) {
        EXPECT_NE(got[i].find("GET /r" + std::to_string(i) + " "), std::string::npos) << got[i];
      }
    }
    if (c.closed_after) {
      EXPECT_TRUE(SeesEOF(conn, 10s));
    }
  }
}

// Answers far larger than the socket's buffer are sent whole to a client that
// reads them in pieces, and the connection goes on serving: the worker waits
// for room on the socket instead of failing or cutting the answer.
TEST_F(HTTPServerTest, AnswersLargerThanTheSocketBufferArriveWhole) {
  std::string big(4u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Start([&big](const Request& r) {
    return Response{200, {}, r.path == "/big" ? big : std::string("small")};
  });
  ipc::Conn c = DialT();
  // Reads one answer: the head, then exactly its Content-Length.
  auto read_answer = [&c](std::string& head) {
    std::string got;
    std::vector<char> buf(64u << 10);
    (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      auto n = c.Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
      const std::size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        head = got.substr(0, end + 4);
        const std::size_t cl = head.find("Content-Length: ");
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16)));
      }
    }
    return want == std::string::npos ? std::string() : got.substr(head.size());
  };
  for (const char* path : {"/big", "/big", "/small"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.Write(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string head;
    const std::string body = read_answer(head);
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_TRUE(body == (std::string(path) == "/big" ? big : "small")) << body.size();
  }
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

TEST_F(HTTPServerTest, OversizeBodiesCanReachTheHandlerUnread) {
  Options options;
  options.max_body_bytes = 8;
  options.answer_oversize_body = true;
  Start(
      [](const Request& r) {
        return Response{200,
                        {},
                        std::string(r.body_too_large ? "large" : "fits") + " body=" + r.body +
                            " x=" + r.Header("X-A")};
      },
      std::move(options));
  {
    // Exactly the limit passes and the connection stays open.
    ipc::Conn c = DialT();
    std::string pending;
    ASSERT_TRUE(
        c.Write("POST / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nContent-Length: 8\r\n\r\n12345678"));
    EXPECT_NE(ReadResponse(c, pending).find("fits body=12345678 x=1"), std::string::npos);
    ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(ReadResponse(c, pending).find("fits body= x="), std::string::npos);
    // An oversize body right behind answered requests is judged the same.
    ASSERT_TRUE(c.Write("POST / HTTP/1.1\r\nHost: t\r\nX-A: 3\r\nContent-Length: 9\r\n\r\n123"));
    EXPECT_NE(ReadResponse(c, pending).find("large body= x=3"), std::string::npos);
    EXPECT_TRUE(SeesEOF(c, 10s));
  }
  const std::vector<std::string> oversize = {
      // A declared length is judged from the header; the body never comes.
      "POST / HTTP/1.1\r\nHost: t\r\nX-A: 2\r\nContent-Length: 9\r\n\r\n123",
      "POST / HTTP/1.1\r\nHost: t\r\nX-A: 2\r\nContent-Length: 99999999999\r\n\r\n",
      // A chunked body is read up to the limit.
      "POST / HTTP/1.1\r\nHost: t\r\nX-A: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n12345\r\n5\r\n67890\r\n",
  };
  for (const std::string& req : oversize) {
    SCOPED_TRACE(req);
    ipc::Conn c = DialT();
    std::string pending;
    ASSERT_TRUE(c.Write(req));
    const std::string resp = ReadResponse(c, pending);
    EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
    EXPECT_NE(resp.find("large body= x=2"), std::string::npos) << resp;
    // Closed after the answer, without waiting for the rest.
    EXPECT_TRUE(SeesEOF(c, 10s));
  }
}

// With the prefix kept, an oversize body reaches the handler cut to the
// limit (a huge declared length costs no room for it); the rest is unread.
TEST_F(HTTPServerTest, OversizeBodiesCanReachTheHandlerCutToTheLimit) {
  Options options;
  options.max_body_bytes = 8;
  options.answer_oversize_body = true;
  options.keep_body_prefix = true;
  Start(
      [](const Request& r) {
        return Response{
            200, {}, std::string(r.body_too_large ? "large" : "fits") + " body=" + r.body + "|"};
      },
      std::move(options));
  struct Case {
    std::string request;
    std::string answer;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n12345678", "fits body=12345678|",
       false},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n123456789012",
       "large body=12345678|", true},
      // The body comes in pieces after its header.
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n1234", "", true},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\n12345\r\n5\r\n67890\r\n",
       "large body=12345678|", true},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\n123\r\n2\r\n45\r\n0\r\n\r\n",
       "fits body=12345|", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ipc::Conn conn = DialT();
    std::string pending;
    ASSERT_TRUE(conn.Write(c.request));
    if (c.answer.empty()) {
      ASSERT_TRUE(conn.Write("5678ABCD"));
    }
    const std::string resp = ReadResponse(conn, pending);
    EXPECT_NE(resp.find(c.answer.empty() ? "large body=12345678|" : c.answer), std::string::npos)
        << resp;
    if (c.closed) {
      EXPECT_TRUE(SeesEOF(conn, 10s));
    } else {
      ASSERT_TRUE(conn.Write("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
      EXPECT_NE(ReadResponse(conn, pending).find("fits body=|"), std::string::npos);
    }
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
  auto open_stream = [](ipc::Conn& conn) {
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

// ---------------------------------------------------------------- limits

// The threads of this process now.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Keeps the WARN records of the global logger while it lives.
class WarnRecorder : public logging::Writer {
 public:
  Error Flush() override { return nullptr; }
  logging::Level level() const override { return logging::Level::kWarn; }
  void SetLevel(logging::Level) override {}
  std::string String() const override { return "warn-recorder"; }
  void Write(const logging::Log& record) override {
    if (record.level < logging::Level::kWarn) return;
    std::lock_guard lock(mu_);
    messages_.push_back(record.message);
  }
  std::size_t Count(const std::string& part) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& m : messages_) n += m.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// Asks for "/" on a connection kept open and reads the answer.
std::string Ask(ipc::Conn& conn, std::string& pending) {
  if (!conn.Write("GET / HTTP/1.1\r\nHost: t\r\n\r\n")) return "";
  return ReadResponse(conn, pending);
}

// Connections with half-sent headers hold no thread each and are closed,
// unanswered, once the read limit has passed; meanwhile others are served.
TEST_F(HTTPServerTest, HalfSentHeadersHoldNoThreadsAndEndAfterTheReadLimit) {
  Options o;
  o.read_timeout = 300ms;
  o.max_workers = 4;
  o.max_connections = 0;
  std::atomic<int> handled{0};
  Start(
      [&](const Request&) {
        handled.fetch_add(1);
        return Response{200, {}, "ok"};
      },
      std::move(o));
  {
    ipc::Conn warm = DialT();
    std::string pending;
    ASSERT_NE(Ask(warm, pending).find("HTTP/1.1 200"), std::string::npos);
  }
  const std::size_t before = ThreadCount();
  constexpr int kConns = 200;
  std::vector<ipc::Conn> half;
  std::size_t most = before;
  for (int i = 0; i < kConns; ++i) {
    half.push_back(DialT());
    ASSERT_TRUE(half.back().Write("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
    most = std::max(most, ThreadCount());
  }
  // Another client is served while they wait.
  ipc::Conn other = DialT();
  std::string pending;
  EXPECT_NE(Ask(other, pending).find("HTTP/1.1 200"), std::string::npos);
  most = std::max(most, ThreadCount());
  EXPECT_LE(most, before + 4) << "threads before: " << before;
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(SeesEOF(half[i], 60s));
  }
  EXPECT_EQ(handled.load(), 2);
  EXPECT_LE(ThreadCount(), before + 4);
  half.clear();
  other = ipc::Conn();
  EXPECT_TRUE(subprocess::WaitUntil([&] { return server_->NumConnections() == 0; }, 60s));
}

// A body shorter than its Content-Length is dropped once the read limit has
// passed; the handler never sees it.
// A client that asks for a large answer and stops reading loses it after the
// write limit: its connection is closed and the one worker answers another
// client, plain and streamed replies alike.
TEST_F(HTTPServerTest, AClientThatStopsReadingLosesItsAnswerAndFreesTheWorker) {
  const std::string big(16u << 20, 'x');
  std::atomic<int> big_asked{0};
  Options o;
  o.write_timeout = 200ms;
  o.max_workers = 1;
  Start(
      [&](const Request& r) {
        if (r.path == "/big") {
          ++big_asked;
          return Response{200, {}, big};
        }
        if (r.path == "/stream") {
          ++big_asked;
          Response resp{200, {}, {}};
          resp.stream = [&big](StreamWriter& w) {
            while (!w.Write(std::string_view(big).substr(0, 1u << 20))) {
            }
          };
          return resp;
        }
        return Response{200, {}, "small"};
      },
      std::move(o));
  for (const char* path : {"/big", "/stream"}) {
    SCOPED_TRACE(path);
    const int asked = big_asked.load();
    ipc::Conn stalled = DialT();
    ASSERT_TRUE(stalled.Write(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(subprocess::WaitUntil([&] { return big_asked.load() > asked; }, 60s));
    // The worker is held by the stalled answer until its limit.
    ipc::Conn other = DialT();
    std::string pending;
    const std::string answer = Ask(other, pending);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("small"), std::string::npos) << answer;
    // What reached the stalled client is a part of the answer, then the end.
    std::size_t got = 0;
    bool eof = false;
    std::vector<char> buf(64u << 10);
    (void)stalled.SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    for (;;) {
      auto n = stalled.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) break;
      if (*n == 0) {
        eof = true;
        break;
      }
      got += *n;
    }
    EXPECT_TRUE(eof);
    EXPECT_LT(got, big.size());
  }
}

TEST_F(HTTPServerTest, AShortBodyIsDroppedAfterTheReadLimit) {
  for (const bool answer_oversize : {false, true}) {
    SCOPED_TRACE(answer_oversize);
    Options o;
    o.read_timeout = 200ms;
    o.answer_oversize_body = answer_oversize;
    std::atomic<int> handled{0};
    if (serving_.valid()) {
      (void)server_->Close();
      serving_.wait();
    }
    Start(
        [&](const Request&) {
          handled.fetch_add(1);
          return Response{200, {}, "ok"};
        },
        std::move(o));
    ipc::Conn c = DialT();
    ASSERT_TRUE(c.Write("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(SeesEOF(c, 60s));
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(subprocess::WaitUntil([&] { return server_->NumConnections() == 0; }, 60s));
  }
}

// A keep-alive connection that waits for its next request longer than the
// idle limit is closed, as is one that never sends its first.
TEST_F(HTTPServerTest, IdleConnectionsAreClosedAfterTheIdleLimit) {
  Options o;
  o.idle_timeout = 200ms;
  Start([](const Request&) { return Response{200, {}, "ok"}; }, std::move(o));
  ipc::Conn kept = DialT();
  ipc::Conn silent = DialT();
  std::string pending;
  const std::string first = Ask(kept, pending);
  EXPECT_NE(first.find("HTTP/1.1 200"), std::string::npos) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  EXPECT_TRUE(SeesEOF(kept, 60s));
  EXPECT_TRUE(SeesEOF(silent, 60s));
  EXPECT_TRUE(subprocess::WaitUntil([&] { return server_->NumConnections() == 0; }, 60s));
}

// At the cap of a listener a newcomer is closed at once (one WARN for the
// run), while the connections already open are still answered and another
// listener of the same server is served; once some have gone, new ones are
// served again.
TEST_F(HTTPServerTest, ConnectionsBeyondTheCapAreRefusedWhileOthersAreServed) {
  auto recorder = std::make_shared<WarnRecorder>();
  const std::shared_ptr<logging::Writer> saved = logging::Global().Output();
  logging::Global().SetOutput(recorder);
  Options o;
  o.max_connections = 2;
  // This process's connections are never refused: here they count as an
  // outside peer's.
  o.admit = [](const netx::Accepted&) { return Admission{Admission::kOutside, "test"}; };
  o.outside_header_timeout = std::chrono::nanoseconds::zero();
  Start([](const Request&) { return Response{200, {}, "ok"}; }, std::move(o));
  ipc::Conn a = DialT();
  ipc::Conn b = DialT();
  std::string pa, pb;
  ASSERT_NE(Ask(a, pa).find("HTTP/1.1 200"), std::string::npos);
  ASSERT_NE(Ask(b, pb).find("HTTP/1.1 200"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    ipc::Conn refused = DialT();
    EXPECT_TRUE(SeesEOF(refused, 60s)) << i;
  }
  EXPECT_NE(Ask(a, pa).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(recorder->Count("connection limit reached"), 1u);

  // Another listener has a cap of its own.
  auto l2 = ipc::Listen("t2");
  ASSERT_TRUE(l2);
  auto serving2 = std::async(
      std::launch::async,
      [this, l = netx::FromIPC(std::move(*l2))]() mutable { return server_->Serve(std::move(l)); });
  {
    auto c = ipc::Dial("t2");
    ASSERT_TRUE(c);
    std::string p;
    EXPECT_NE(Ask(*c, p).find("HTTP/1.1 200"), std::string::npos);
  }

  b = ipc::Conn();
  ASSERT_TRUE(subprocess::WaitUntil([&] { return server_->NumConnections() == 1; }, 60s));
  ipc::Conn fresh = DialT();
  std::string pf;
  EXPECT_NE(Ask(fresh, pf).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(Ask(a, pa).find("HTTP/1.1 200"), std::string::npos);
  // A new run at the cap is logged again, once.
  ipc::Conn refused = DialT();
  EXPECT_TRUE(SeesEOF(refused, 60s));
  EXPECT_EQ(recorder->Count("connection limit reached"), 2u);
  (void)server_->Close();
  EXPECT_EQ(serving2.get(), ErrServerClosed);
  logging::Global().SetOutput(saved);
}

// ---------------------------------------------------------------- admission

int ConnectTCP(int port);

// Holds `count` connections to a Unix socket path or a TCP port of
// 127.0.0.1, each with half a request header sent (or nothing, for "idle"),
// and prints "held <n>"; then keeps them until killed.
constexpr char kHolder[] = R"PY(
import socket, sys, time, resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
where, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
held = []
for i in range(count):
    if where.startswith("/"):
        c = socket.socket(socket.AF_UNIX)
        addr = where
    else:
        c = socket.socket(socket.AF_INET)
        addr = ("127.0.0.1", int(where))
    c.settimeout(30)
    try:
        c.connect(addr)
        if mode == "half":
            c.send(b"GET / HTTP/1.1\r\nHost: t\r\n")
        held.append(c)
    except OSError:
        c.close()
print("held", len(held), flush=True)
time.sleep(3600)
)PY";

// The holder's output goes to `dir` (the test's own; other runs of this
// program start holders too).
subprocess::Child Holder(const std::string& dir, const std::string& where, int count,
                         const std::string& mode, bool other_user = false) {
  std::vector<std::string> argv = {"/usr/bin/python3",    "-c", kHolder, where,
                                   std::to_string(count), mode};
  if (other_user) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  return subprocess::Child::Start(argv, {}, dir, "holder");
}

// 1000 half-sent requests from another process fill the outside budget;
// this process still connects (beyond the cap) and is answered, and the
// outside peer holds no more than its budget.
TEST_F(HTTPServerTest, AnOutsideProcessCannotLockTheOwnProcessOut) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  Options o;
  o.max_connections = 16;
  Start([](const Request&) { return Response{200, {}, "ok"}; }, std::move(o));
  subprocess::Child holder = Holder(dir_, ipc::SocketPath("t"), 1000, "half");
  ASSERT_TRUE(holder.WaitForOutput("held ", 120s)) << holder.Out() << holder.Err();
  // More of this process's connections than the cap, all kept open: each is
  // answered, and the outside peer holds no more than its budget beside them.
  std::vector<ipc::Conn> own;
  for (int i = 0; i < 20; ++i) {
    own.push_back(DialT());
    std::string pending;
    const std::string answer = Ask(own.back(), pending);
    ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << i << ": " << answer;
    EXPECT_LE(server_->NumConnections(), 16u + own.size());
  }
  holder.Signal(SIGKILL);
  (void)holder.Wait(60s);
}

// An outside connection that sends nothing gives its place back after the
// header deadline; the own process's idle limit stays as it was.
TEST_F(HTTPServerTest, ASilentOutsideConnectionEndsAtTheHeaderDeadline) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  Options o;
  o.outside_header_timeout = 200ms;
  Start([](const Request&) { return Response{200, {}, "ok"}; }, std::move(o));
  ipc::Conn own = DialT();
  subprocess::Child holder = Holder(dir_, ipc::SocketPath("t"), 3, "idle");
  ASSERT_TRUE(holder.WaitForOutput("held 3", 120s)) << holder.Out() << holder.Err();
  EXPECT_TRUE(subprocess::WaitUntil([&] { return server_->NumConnections() == 1; }, 60s));
  std::string pending;
  EXPECT_NE(Ask(own, pending).find("HTTP/1.1 200"), std::string::npos);
  holder.Signal(SIGKILL);
  (void)holder.Wait(60s);
}

// On TCP each peer user has a budget of its own: another user's idle
// connections fill theirs, and this user's connections are answered.
TEST(HTTPServerAdmission, AnotherUsersTCPConnectionsTakeOnlyTheirOwnBudget) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and python3 to connect as another user";
  }
  Options o;
  o.max_connections = 8;
  o.outside_header_timeout = std::chrono::nanoseconds::zero();
  Server server([](const Request&) { return Response{200, {}, "ok"}; }, std::move(o));
  auto l = netx::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = (*l)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto serving = std::async(std::launch::async, [&server, l = std::move(*l)]() mutable {
    return server.Serve(std::move(l));
  });
  subprocess::TempDir out;
  subprocess::Child holder =
      Holder(out.path(), std::to_string(port), 80, "idle", /*other_user=*/true);
  ASSERT_TRUE(holder.WaitForOutput("held ", 120s)) << holder.Out() << holder.Err();
  ASSERT_TRUE(subprocess::WaitUntil([&] { return server.NumConnections() == 8; }, 60s));
  for (int i = 0; i < 5; ++i) {
    const int fd = ConnectTCP(port);
    ASSERT_GE(fd, 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string answer;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << i << ": " << answer;
  }
  holder.Signal(SIGKILL);
  (void)holder.Wait(60s);
  (void)server.Close();
  EXPECT_EQ(serving.get(), ErrServerClosed);
}

// ---------------------------------------------------------------- HTTP rules
//
// What real clients send: raw bytes over a Unix-domain or a loopback TCP
// socket, and curl.

// A blocking socket of either kind, with a read time-out.
class RawConn {
 public:
  static RawConn Unix(const std::string& path) {
    RawConn c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) c.Close();
    return c;
  }
  static RawConn TCP(int port) {
    RawConn c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) c.Close();
    return c;
  }
  RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~RawConn() { Close(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The whole of `data`; errno of the failure, or 0.
  int Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }
  // What arrives until `done` holds of it, the peer closes or the time-out
  // passes.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done) {
    std::string got;
    char buf[4096];
    while (!done(got)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::string ReadToEOF() {
    return ReadUntil([](const std::string&) { return false; });
  }
  // Everything up to the end of the next head ("\r\n\r\n").
  std::string ReadHead() {
    return ReadUntil([](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
  }

 private:
  explicit RawConn(int fd) : fd_(fd) {
    timeval tv{30, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd_;
};

// A server on a Unix-domain socket and on a loopback TCP port.
class HTTPRulesTest : public HTTPServerTest {
 protected:
  void StartBoth(Handler h, Options options = {}) {
    Start(h, options);
    tcp_server_ = std::make_unique<Server>(std::move(h), std::move(options));
    auto l = netx::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    const std::string addr = (*l)->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    tcp_serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable {
      return tcp_server_->Serve(std::move(l));
    });
  }
  void TearDown() override {
    if (tcp_serving_.valid()) {
      (void)tcp_server_->Close();
      tcp_serving_.wait();
    }
    tcp_server_.reset();
    HTTPServerTest::TearDown();
  }
  RawConn Connect(bool tcp) {
    return tcp ? RawConn::TCP(port_) : RawConn::Unix(ipc::SocketPath("t"));
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<Server> tcp_server_;
  std::future<Error> tcp_serving_;
  int port_ = 0;
};

// RFC 9112 3.2 on every connection; on TCP, a Host must name this machine.
TEST_F(HTTPRulesTest, HostIsRequiredOnceAndOnTCPMustNameThisMachine) {
  std::atomic<int> calls{0};
  StartBoth([&](const Request& r) {
    ++calls;
    return Response{200, {}, "v" + std::to_string(r.version)};
  });
  struct Case {
    bool tcp;
    std::string head;  // request line and headers, without the empty line
    std::string want;  // status line start
  };
  const std::vector<Case> cases = {
      {false, "GET / HTTP/1.1\r\nHost: anything", "HTTP/1.1 200"},
      {false, "GET / HTTP/1.1", "HTTP/1.1 400"},
      {false, "GET / HTTP/1.1\r\nHost: a\r\nHost: a", "HTTP/1.1 400"},
      {false, "GET / HTTP/1.0\r\nHost: a\r\nhost: b", "HTTP/1.1 400"},
      {false, "GET / HTTP/1.0", "HTTP/1.1 200"},
      {true, "GET / HTTP/1.1\r\nHost: 127.0.0.1", "HTTP/1.1 200"},
      {true, "GET / HTTP/1.1\r\nHost: 127.0.0.1:17109", "HTTP/1.1 200"},
      {true, "GET / HTTP/1.1\r\nHost: localhost:17109", "HTTP/1.1 200"},
      {true, "GET / HTTP/1.1\r\nHost: LocalHost", "HTTP/1.1 200"},
      {true, "GET / HTTP/1.1\r\nHost: [::1]:17109", "HTTP/1.1 200"},
      {true, "GET / HTTP/1.1\r\nHost: [::1]", "HTTP/1.1 200"},
      {true, "GET / HTTP/1.0", "HTTP/1.1 200"},
      {true, "GET / HTTP/1.1", "HTTP/1.1 400"},
      {true, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1", "HTTP/1.1 400"},
      {true, "GET / HTTP/1.1\r\nHost: rebound.example", "HTTP/1.1 421"},
      {true, "GET / HTTP/1.1\r\nHost: rebound.example:17109", "HTTP/1.1 421"},
      {true, "GET / HTTP/1.0\r\nHost: rebound.example", "HTTP/1.1 421"},
      {true, "GET / HTTP/1.1\r\nHost: 127.0.0.1.rebound.example", "HTTP/1.1 421"},
      {true, "GET / HTTP/1.1\r\nHost: localhost:x", "HTTP/1.1 421"},
      {true, "GET / HTTP/1.1\r\nHost: ", "HTTP/1.1 421"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.tcp ? "tcp: " : "unix: ") + c.head);
    const int before = calls.load();
    RawConn conn = Connect(c.tcp);
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(conn.Send(c.head + "\r\nConnection: close\r\n\r\n"), 0);
    const std::string got = conn.ReadToEOF().substr(0, 200);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    const bool served = c.want == "HTTP/1.1 200";
    EXPECT_EQ(calls.load() - before, served ? 1 : 0);
    if (served) {
      const bool v10 = c.head.find("HTTP/1.0") != std::string::npos;
      EXPECT_NE(got.find(v10 ? "v10" : "v11"), std::string::npos) << got;
    }
  }
}

// A server that judges the Host itself serves any on TCP.
TEST_F(HTTPRulesTest, AnyHostLeavesTheJudgementToTheHandler) {
  Options o;
  o.any_host = true;
  StartBoth([](const Request& r) { return Response{200, {}, "host=" + r.Header("Host")}; }, o);
  RawConn conn = Connect(true);
  ASSERT_EQ(conn.Send("GET / HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n"), 0);
  const std::string got = conn.ReadToEOF();
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("host=rebound.example"), std::string::npos) << got;
  // The rules of RFC 9112 still hold.
  RawConn bare = Connect(true);
  ASSERT_EQ(bare.Send("GET / HTTP/1.1\r\n\r\n"), 0);
  EXPECT_EQ(bare.ReadToEOF().rfind("HTTP/1.1 400", 0), 0u);
}

// "Expect: 100-continue": the interim answer comes before the body is sent;
// a request answered from its header alone gets its final answer instead.
TEST_F(HTTPRulesTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Options o;
  o.max_body_bytes = 8u << 10;
  o.answer_oversize_body = true;
  StartBoth(
      [](const Request& r) {
        return Response{
            200, {}, r.body_too_large ? "large" : "got " + std::to_string(r.body.size())};
      },
      o);
  const std::string body(4096, 'b');
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    const std::string host = tcp ? HostPort() : "t";
    {
      RawConn conn = Connect(tcp);
      ASSERT_EQ(conn.Send("POST /x HTTP/1.1\r\nHost: " + host +
                          "\r\nExpect: 100-continue\r\nContent-Length: 4096\r\n\r\n"),
                0);
      // Nothing of the body has been sent yet.
      EXPECT_EQ(conn.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_EQ(conn.Send(body), 0);
      const std::string got = conn.ReadUntil(
          [](const std::string& g) { return g.find("got 4096") != std::string::npos; });
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
      EXPECT_NE(got.find("got 4096"), std::string::npos) << got;
      // The connection stays open for the next request, which may ask again.
      ASSERT_EQ(conn.Send("POST /x HTTP/1.1\r\nHost: " + host +
                          "\r\nexpect: 100-Continue\r\nContent-Length: 4096\r\n\r\n"),
                0);
      EXPECT_EQ(conn.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_EQ(conn.Send(body), 0);
      EXPECT_NE(conn.ReadHead().find("HTTP/1.1 200"), std::string::npos);
    }
    {
      // Over the limit: the final answer at once, no interim one.
      RawConn conn = Connect(tcp);
      ASSERT_EQ(conn.Send("POST /x HTTP/1.1\r\nHost: " + host +
                          "\r\nExpect: 100-continue\r\nContent-Length: 99999\r\n\r\n"),
                0);
      const std::string got = conn.ReadToEOF();
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
      EXPECT_NE(got.find("large"), std::string::npos) << got;
    }
    if (tcp) {
      // Refused from the header: the refusal at once, no interim answer.
      RawConn conn = Connect(tcp);
      ASSERT_EQ(conn.Send("POST /x HTTP/1.1\r\nHost: rebound.example\r\n"
                          "Expect: 100-continue\r\nContent-Length: 4096\r\n\r\n"),
                0);
      EXPECT_EQ(conn.ReadToEOF().rfind("HTTP/1.1 421", 0), 0u);
    }
  }
}

// curl asks for "100 Continue" when told to (and by itself for bodies over
// 1 MiB), and waits up to a second for it before it sends the body.
TEST_F(HTTPRulesTest, CurlGetsTheInterimAnswerItAsksFor) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs curl";
  StartBoth([](const Request& r) {
    return Response{200, {}, "got " + std::to_string(r.body.size())};
  });
  subprocess::TempDir dir;
  const std::string body_file = dir.path() + "/body";
  {
    FILE* f = std::fopen(body_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string body(4096, 'c');
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  for (const std::string& target : {"--unix-socket " + ipc::SocketPath("t") + " http://localhost/x",
                                    "http://" + HostPort() + "/x"}) {
    SCOPED_TRACE(target);
    const std::string cmd =
        "curl -sS -v --expect100-timeout 30 -H 'Expect: 100-continue' "
        "--data-binary @" +
        body_file + " " + target + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("got 4096"), std::string::npos) << out;
  }
}

// An answer sent before the body is read reaches a client that is still
// writing the body: the server reads and drops the rest before it closes.
TEST_F(HTTPRulesTest, AnAnswerBeforeTheBodyReachesAClientStillWriting) {
  constexpr std::size_t kLimit = 1u << 20;
  const std::string body(3 * kLimit / 2, 'z');  // more than the socket buffers hold
  struct Case {
    std::string name;
    bool oversize_to_handler;
    bool tcp;
    std::string host;
    std::string want;
  };
  for (const bool to_handler : {true, false}) {
    Options o;
    o.max_body_bytes = kLimit;
    o.answer_oversize_body = to_handler;
    if (!to_handler) {
      // A fresh pair of servers with the other options.
      TearDown();
      SetUp();
    }
    StartBoth(
        [](const Request& r) {
          return Response{200, {}, r.body_too_large ? "too large" : "fits"};
        },
        o);
    const std::vector<Case> cases = {
        {"oversize", to_handler, false, "t", to_handler ? "too large" : "HTTP/1.1 413"},
        {"oversize", to_handler, true, HostPort(), to_handler ? "too large" : "HTTP/1.1 413"},
        // (the server's own size limit is judged while the header is read)
        {"foreign host", to_handler, true, "rebound.example",
         to_handler ? "HTTP/1.1 421" : "HTTP/1.1 413"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (c.tcp ? " tcp" : " unix") + (to_handler ? " handler" : " server"));
      for (int round = 0; round < 5; ++round) {
        RawConn conn = Connect(c.tcp);
        ASSERT_TRUE(conn.ok());
        std::promise<int> sent;
        std::thread writer([&] {
          sent.set_value(conn.Send("POST /settings/update HTTP/1.1\r\nHost: " + c.host +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
        });
        const std::string got = conn.ReadToEOF();
        const int send_errno = sent.get_future().get();
        writer.join();
        EXPECT_EQ(send_errno, 0) << std::strerror(send_errno);
        EXPECT_NE(got.find(c.want), std::string::npos) << got.substr(0, 300);
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
      }
    }
  }
  EXPECT_TRUE(subprocess::WaitUntil(
      [&] { return server_->NumConnections() == 0 && tcp_server_->NumConnections() == 0; }, 30s));
}

// A lingering close ends once the client closes, at the bound of what it
// reads, or after kDrainTime; Shutdown ends it at once.
TEST_F(HTTPRulesTest, ALingeringCloseIsBounded) {
  Options o;
  o.max_body_bytes = 64u << 10;
  o.answer_oversize_body = true;
  StartBoth([](const Request&) { return Response{200, {}, "too large"}; }, o);
  {
    // Far more than twice the limit: read up to the bound, then closed
    // (the rest of the writes fail).
    RawConn conn = Connect(false);
    const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999\r\n\r\n";
    ASSERT_EQ(conn.Send(head), 0);
    EXPECT_NE(conn.ReadHead().find("HTTP/1.1 200"), std::string::npos);
    int err = 0;
    std::size_t sent = 0;
    const std::string piece(64u << 10, 'q');
    while (err == 0 && sent < (64u << 20)) {
      err = conn.Send(piece);
      if (err == 0) sent += piece.size();
    }
    EXPECT_NE(err, 0);
    EXPECT_GE(sent, 2 * (64u << 10));
  }
  {
    // A client that neither sends nor closes: closed after kDrainTime.
    RawConn conn = Connect(true);
    ASSERT_EQ(conn.Send("POST / HTTP/1.1\r\nHost: " + HostPort() +
                        "\r\nContent-Length: 99999999\r\n\r\n"),
              0);
    EXPECT_NE(conn.ReadToEOF().find("too large"), std::string::npos);
    EXPECT_TRUE(subprocess::WaitUntil([&] { return tcp_server_->NumConnections() == 0; }, 60s));
  }
  {
    RawConn conn = Connect(false);
    ASSERT_EQ(conn.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999\r\n\r\n"), 0);
    EXPECT_NE(conn.ReadToEOF().find("too large"), std::string::npos);
    ASSERT_EQ(server_->NumConnections(), 1u);
    EXPECT_FALSE(server_->Shutdown(Context::Background()));
    EXPECT_EQ(server_->NumConnections(), 0u);
  }
}

// A listener whose first accepts fail as the system's do in a shortage of
// descriptors or when a peer gave up, and then hands out its real
// listener's connections.
class FlakyListener final : public netx::Listener {
 public:
  FlakyListener(std::unique_ptr<netx::Listener> real, std::vector<int> errs)
      : real_(std::move(real)), errs_(std::move(errs)) {}
  Result<netx::Accepted> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (next_ < errs_.size()) {
        return Fail(errors::PathErrorFromErrno("accept", "flaky", errs_[next_++]));
      }
    }
    return real_->Accept();
  }
  Error Close() override { return real_->Close(); }
  std::string Network() const override { return real_->Network(); }
  std::string Addr() const override { return real_->Addr(); }
  std::size_t Failed() {
    std::lock_guard lock(mu_);
    return next_;
  }

 private:
  std::unique_ptr<netx::Listener> real_;
  std::mutex mu_;
  std::vector<int> errs_;  // guarded by mu_
  std::size_t next_ = 0;   // guarded by mu_
};

// The serving loop keeps its listener through the transient failures that
// the listener returns (EMFILE, ENFILE, ECONNABORTED) and ends on any other.
TEST_F(HTTPServerTest, ServingOutlivesTransientAcceptFailuresAndEndsOnOthers) {
  server_ = std::make_unique<Server>([](const Request&) { return Response{200, {}, "served"}; });
  auto l = ipc::Listen("t");
  ASSERT_TRUE(l);
  auto flaky = std::make_unique<FlakyListener>(netx::FromIPC(std::move(*l)),
                                               std::vector<int>{EMFILE, ECONNABORTED, ENFILE});
  FlakyListener* seen = flaky.get();
  serving_ = std::async(std::launch::async, [this, l = std::move(flaky)]() mutable {
    return server_->Serve(std::move(l));
  });
  ipc::Conn c = DialT();
  std::string pending;
  ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(ReadResponse(c, pending).find("served"), std::string::npos);
  EXPECT_EQ(seen->Failed(), 3u);

  Server other([](const Request&) { return Response{200, {}, "served"}; });
  auto broken = ipc::Listen("broken");
  ASSERT_TRUE(broken);
  Error err = other.Serve(
      std::make_unique<FlakyListener>(netx::FromIPC(std::move(*broken)), std::vector<int>{EBADF}));
  EXPECT_EQ(errors::ErrnoOf(err), EBADF) << (err ? err.message() : "none");
}

// ---------------------------------------------------------------- faults
//
// Each fault runs in a child process of this binary: one with SIGPIPE at its
// default disposition, one with a lowered descriptor limit.

constexpr char kChildVar[] = "LUMORA_HTTP_SERVER_TEST_CHILD";

bool IsChild(const char* name) { return subprocess::IsChildCase(kChildVar, name); }

TEST_F(HTTPServerTest, ChildAnswerToAPeerThatLeft) {
  if (!IsChild("AnswerToAPeerThatLeft")) GTEST_SKIP() << "runs as a child of HTTPServerFault";
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  std::promise<void> entered;
  std::promise<void> left;
  std::shared_future<void> left_f = left.get_future().share();
  Start([&](const Request&) {
    entered.set_value();
    left_f.wait();
    return Response{200, {}, std::string(8u << 20, 'x')};  // more than the socket buffers take
  });
  {
    ipc::Conn c = DialT();
    ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    entered.get_future().wait();
    ASSERT_TRUE(c.Close().ok());
  }
  left.set_value();
  // The answer meets a closed peer: the write fails and the connection ends.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return server_->NumConnections() == 0; }, 30s));

  // The same for a plain connection of ipc.
  auto l = ipc::Listen("plain");
  ASSERT_TRUE(l);
  auto client = ipc::Dial("plain");
  ASSERT_TRUE(client);
  auto peer = l->Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Close().ok());
  Result<std::size_t> w;
  for (int i = 0; i < 100 && (w = client->Write(std::string(64u << 10, 'y'))).has_value(); ++i) {
  }
  ASSERT_FALSE(w.has_value());
  std::printf("survived: %s\n", w.error().message().c_str());
  std::fflush(stdout);
}

TEST(HTTPServerFault, WritesToAPeerThatLeftFailWithoutSigpipe) {
  subprocess::TempDir dir;
  subprocess::Child c =
      subprocess::Child::SelfTest("HTTPServerTest.ChildAnswerToAPeerThatLeft",
                                  {std::string(kChildVar) + "=AnswerToAPeerThatLeft"}, dir.path());
  ASSERT_TRUE(c.Started());
  const std::optional<int> status = c.Wait(60s);
  EXPECT_EQ(c.TermSignal(), 0) << c.Out() << c.Err();
  EXPECT_EQ(status, 0) << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("survived: "), std::string::npos) << c.Out();
}

int ConnectTCP(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(HTTPServerFaultChild, ServeWithFewDescriptors) {
  if (!IsChild("ServeWithFewDescriptors")) GTEST_SKIP() << "runs as a child of HTTPServerFault";
  logging::Global().SetOutput(std::make_shared<logging::StdWriter>(logging::Level::kInfo));
  // Idle connections are kept, so that descriptors stay short until the
  // parent closes some.
  Options o;
  o.outside_header_timeout = std::chrono::nanoseconds::zero();
  o.idle_timeout = std::chrono::nanoseconds::zero();
  Server server([](const Request&) { return Response{200, {}, "served"}; }, std::move(o));
  auto l = netx::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  const std::string addr = (*l)->Addr();
  std::thread serving([&server, l = std::move(*l)]() mutable {
    Error err = server.Serve(std::move(l));
    std::printf("serve returned: %s\n", err ? err.message().c_str() : "none");
    std::fflush(stdout);
    std::_Exit(1);
  });
  serving.detach();
  // The same server on a Unix-domain socket of ipc, whose Accept returns a
  // shortage as it comes: the serving loop tries again (when the client's
  // connection meets one).
  char tmpl[] = "/tmp/lumora-hsf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ipc::SetSocketDir(tmpl);
  auto u = ipc::Listen("few");
  ASSERT_TRUE(u) << u.error().message();
  std::thread serving_unix([&server, u = netx::FromIPC(std::move(*u))]() mutable {
    Error err = server.Serve(std::move(u));
    std::printf("serve returned: %s\n", err ? err.message().c_str() : "none");
    std::fflush(stdout);
    std::_Exit(1);
  });
  serving_unix.detach();
  // One request first, so that what the server sets up once (its I/O
  // context) exists before descriptors run short.
  const int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
  const int fd = ConnectTCP(port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[512];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  ASSERT_TRUE(subprocess::WaitUntil([&] { return server.NumConnections() == 0; }, 30s));
  // A connection that leaves without a request, and the retry's own log: the
  // paths that run while descriptors are short run once with some to spare.
  // (The undefined-behaviour sanitizer checks a type the first time it meets
  // it through a pipe, which cannot be made while none are free.)
  const int quiet = ConnectTCP(port);
  ASSERT_GE(quiet, 0);
  ::close(quiet);
  ASSERT_TRUE(subprocess::WaitUntil([&] { return server.NumConnections() == 0; }, 30s));
  {
    core::ipc::AcceptRetry warm("accept warm-up");
    auto [stopped, stop] = context::WithCancel(Context());
    stop();
    EXPECT_FALSE(warm.Pause(stopped, EMFILE));
    warm.Recovered();
    // The admission of a TCP peer fails to read the socket table then.
    (void)errors::PathErrorFromErrno("open", "/proc/net/tcp", EMFILE);
  }

  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = static_cast<rlim_t>(subprocess::OpenDescriptors() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::printf("unix socket %s\n", ipc::SocketPath("few").c_str());
  std::printf("listening on %s\n", addr.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);  // ended by the parent
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(HTTPServerFault, RunningOutOfDescriptorsKeepsTheListenerAndServesLater) {
  subprocess::TempDir dir;
  subprocess::Child c = subprocess::Child::SelfTest(
      "HTTPServerFaultChild.ServeWithFewDescriptors",
      {std::string(kChildVar) + "=ServeWithFewDescriptors"}, dir.path());
  ASSERT_TRUE(c.Started());
  ASSERT_TRUE(c.WaitForOutput("listening on 127.0.0.1:", 60s)) << c.Out() << c.Err();
  const std::string out = c.Out();
  const int port = std::atoi(out.c_str() + out.find("listening on 127.0.0.1:") + 23);
  ASSERT_GT(port, 0) << out;

  // Idle connections from outside, far more than the server's descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    const int fd = ConnectTCP(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // What the child logged once its descriptors ran short.
  auto since_limit = [&] {
    const std::string o = c.Out();
    return o.substr(o.find("listening on"));
  };
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] { return since_limit().find("accept failed") != std::string::npos || !c.Running(); },
      60s));
  ASSERT_NE(since_limit().find("accept failed"), std::string::npos) << c.Out() << c.Err();
  // A client of the Unix-domain socket waits in its queue meanwhile.
  const std::size_t at = out.find("unix socket ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string unix_path = out.substr(at + 12, out.find('\n', at) - at - 12);
  RawConn unix_client = RawConn::Unix(unix_path);
  ASSERT_TRUE(unix_client.ok()) << unix_path;
  ASSERT_EQ(unix_client.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"), 0);
  // Some time for further tries, each of which must stay silent.
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(c.Running()) << c.Out() << c.Err();

  // Most of them go; the server takes the rest and then a new client.
  for (std::size_t i = 0; i < 75; ++i) ::close(idle[i]);
  idle.erase(idle.begin(), idle.begin() + 75);
  const int fresh = ConnectTCP(port);
  ASSERT_GE(fresh, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fresh, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fresh, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fresh);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << c.Out() << c.Err();
  EXPECT_NE(answer.find("served"), std::string::npos) << answer;
  const std::string unix_answer = unix_client.ReadToEOF();
  EXPECT_NE(unix_answer.find("HTTP/1.1 200"), std::string::npos) << unix_answer << c.Out();
  EXPECT_NE(unix_answer.find("served"), std::string::npos) << unix_answer;
  for (int fd : idle) ::close(fd);

  // Descriptors may run short again while the queue drains; such a run ends
  // with the next accept that works, which a probe connection gives it.
  // The TCP listener's marks (the Unix-domain one keeps its own).
  auto tcp_log = [&] {
    std::string lines;
    const std::string all = since_limit();
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = std::min(all.find('\n', at), all.size());
      const std::string line = all.substr(at, end - at);
      if (line.find("accept tcp") != std::string::npos) lines += line + "\n";
      at = end + 1;
    }
    return lines;
  };
  auto last_mark_is_works = [&] {
    const std::string l = tcp_log();
    const std::size_t f = l.rfind("accept failed"), w = l.rfind("accept works again");
    return w != std::string::npos && (f == std::string::npos || w > f);
  };
  EXPECT_TRUE(subprocess::WaitUntil(
      [&] {
        if (last_mark_is_works()) return true;
        const int probe = ConnectTCP(port);
        if (probe >= 0) ::close(probe);
        return false;
      },
      30s))
      << c.Out();
  EXPECT_TRUE(c.Running()) << c.Out() << c.Err();
  const std::string log = since_limit();
  EXPECT_EQ(log.find("serve returned"), std::string::npos) << log;
  // One WARN for a run of failed tries however many there were, then one INFO
  // when accept works again (descriptors may run short again while the
  // queue drains: a new run, logged the same way).
  const std::string tcp = tcp_log();
  std::vector<std::string> marks;
  for (std::size_t at = 0;;) {
    const std::size_t f = tcp.find("accept failed", at), w = tcp.find("accept works again", at);
    if (f == std::string::npos && w == std::string::npos) break;
    marks.push_back(f < w ? "failed" : "works");
    at = std::min(f, w) + 1;
  }
  ASSERT_FALSE(marks.empty());
  for (std::size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(marks[i], i % 2 == 0 ? "failed" : "works") << i << "\n" << log;
  }
  EXPECT_EQ(marks.back(), "works") << log;
  EXPECT_GE(CountOf(log, "accept failed"), 1u) << log;
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
}

}  // namespace
}  // namespace lumora::ui_api::http_server
