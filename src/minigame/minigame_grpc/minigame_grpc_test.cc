// The runtime's host services with their real parts: the runtime API server
// on a Unix socket of this process, this test holding the trusted command
// stream as the runtime does, the mini-game server played by the HTTPS
// stand-in, the account store and game records in a database file, and a
// connection of the process's push hub that acknowledges pushes or not.
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "core/ipc/ipc.h"
#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"
#include "minigame/minigame_grpc/navigate.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/digest/digest.h"
#include "core/tasks/handover.h"
#include "core/urlscheme/urlscheme.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "minigame/api/api.grpc.pb.h"
#include "minigame/minigame.grpc.pb.h"
#include "minigame/minigame_grpc/internal/handlers.h"
#include "minigame/minigame_grpc/internal/refusal_log.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "records/game_repo/store.h"
#include "server_api/http/http.h"
#include "server_api/server_api/sign.h"
#include "server_api/server_api/test_support.h"
#include "testing/account_fixture/account_fixture.h"
#include "testing/log_capture/log_capture.h"
#include "testing/minigame_runtime_stand_in/serve.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/server_stand_in/verify.h"
#include "testing/subprocess/subprocess.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/ws/hub.h"

namespace lumora::minigame::minigame_grpc {
namespace {

namespace pb = ::minigame;
namespace repo = settings::account_repo;
namespace test = server_api::test;
using json = nlohmann::json;
using server_stand_in::Answer;
using server_stand_in::RecordedRequest;
using namespace std::chrono_literals;
using test::Eventually;

// Ids of the two stored games and the signed-in player. Expected texts further down spell them out
// as literals ("501", "/app/502", "VID=12345", the digest of "12345"), so changing a value here
// means changing those texts as well.
constexpr std::uint64_t kApp = 501;
constexpr const char* kMiniapp = "mg-501";
constexpr std::uint64_t kOtherApp = 502;
constexpr const char* kOtherMiniapp = "mg-502";
constexpr std::uint64_t kUser = 12345;
constexpr std::size_t kTenMiB = 10485760;

using ui_push_conn::UIConn;
using Steady = std::chrono::steady_clock;

// The threads of this process, from /proc/self/status.
int ThreadCount() {
  // The prefix "Threads:" is 8 characters long, so substr(8) starts at the blank before the
  // number, which std::stoi skips. If the line is missing the result is -1, which the cap test
  // catches by requiring a count above 0 before it goes on.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A mini-game server that takes requests and answers none until told to:
// it counts the requests it holds and notes when a client closes one.
class HeldUpstream {
 public:
  // The constructor checks with EXPECT because gtest's ASSERT macros cannot be used in a
  // constructor. A failed step therefore marks the test as failed but still runs the steps after
  // it.
  HeldUpstream() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port at bind.
    // getsockname then reads that port back for URL(), and servers made one after another or side
    // by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Loop accepts one connection per pass. Further connections wait in this backlog, and poll
    // reports the listening socket again on the next pass until they are taken.
    EXPECT_EQ(::listen(listen_, 512), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    // Started last, because Loop reads listen_ and wake_ without the lock and needs both in place
    // from its first poll.
    loop_ = std::thread([this] { Loop(); });
  }
  ~HeldUpstream() {
    {
      // Loop sleeps in poll without a timeout, so setting the flag alone would not end it: the
      // flag is set under mu_, then the wake byte makes poll return and the loop sees it. The join
      // comes before the descriptors are closed, otherwise the loop could poll numbers that no
      // longer belong to it.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    loop_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until at least `n` requests are held.
  bool WaitHeld(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
  }
  // Waits until clients closed `n` connections that held a request; the
  // time of the n-th close.
  std::optional<Steady::time_point> WaitClosed(std::size_t n, std::chrono::seconds limit) {
    // `n` counts from 1, because the n-th close is read at index n - 1; 0 is not a valid argument.
    // Closes are appended in the order in which Loop notices them, so closed_[0] is the earliest.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return closed_.size() >= n; })) return std::nullopt;
    return closed_[n - 1];
  }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // The high-water mark shows that a limit was not exceeded even for a moment, which a single
  // reading of Held() cannot show.
  std::size_t MostHeld() {
    std::lock_guard lock(mu_);
    return most_held_;
  }
  // Answers every held request and every later one with 200 "ok".
  void AnswerAll() {
    {
      // This only sets the flag; Loop does the sending on its own thread. The wake-up is needed
      // because a held connection has already delivered its request and would give poll no further
      // event.
      std::lock_guard lock(mu_);
      answer_ = true;
    }
    Wake();
  }

 private:
  // `held` is true from the first bytes of an unanswered request until the answer goes out or the
  // client closes. Loop is the one place that changes it, always together with held_, so held_
  // equals the number of connections with the flag set.
  struct Conn {
    int fd;
    bool held = false;
  };
  // The byte carries no meaning; it just makes poll return. The `!` before the cast to void keeps
  // compilers from warning about an ignored result, which a plain cast does not do everywhere.
  void Wake() { (void)!::write(wake_[1], "x", 1); }
  static void Answer(int fd) {
    // The body "ok" is 2 bytes, matching Content-Length, so the client knows where the answer ends
    // although the connection stays open. MSG_NOSIGNAL turns a write to a connection the client
    // has closed into an error instead of a SIGPIPE that would end the test program.
    static const std::string kOK =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    (void)!::send(fd, kOK.data(), kOK.size(), MSG_NOSIGNAL);
  }
  // One thread owns every connection. Each pass polls without the lock, then takes mu_ and handles
  // the stop flag, the wake pipe, pending answers, readable connections and at last a new
  // connection. `conns` is local to this thread and needs no lock; the counters and flags shared
  // with the test's threads are touched only under mu_.
  void Loop() {
    std::vector<Conn> conns;
    for (;;) {
      // Slot 0 is the listening socket and slot 1 the wake pipe, so conns[i] sits in slot i + 2.
      // The set is rebuilt on each pass because connections come and go.
      std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      // A failed poll, for example one interrupted by a signal, leaves nothing to read from
      // revents, so the pass starts over.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      std::unique_lock lock(mu_);
      if (stop_) break;
      // Up to 64 wake bytes are taken at once. Several wake-ups may fold into one pass without
      // loss, since what counts is the state of stop_ and answer_, not the number of bytes.
      if (fds[1].revents & POLLIN) {
        char b[64];
        (void)!::read(wake_[0], b, sizeof b);
      }
      // Answers the requests held from before the flag was set. Clearing `held` makes later passes
      // skip them, so a request is answered here once.
      if (answer_) {
        for (Conn& c : conns) {
          if (!c.held) continue;
          Answer(c.fd);
          c.held = false;
          --held_;
        }
      }
      // The bound is fds.size(), not conns.size(), and the accept comes after this loop: a
      // connection added earlier in the pass would have no poll slot yet and would break the i - 2
      // mapping.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns[i - 2];
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        // 0 means the client closed its side and a negative value an error such as a reset; both
        // count as the end of the connection. The time is noted only if a request was still
        // unanswered, so an idle connection closed after its answer does not show up in
        // WaitClosed.
        if (n <= 0) {
          if (c.held) {
            --held_;
            closed_.push_back(Steady::now());
          }
          ::close(c.fd);
          // The entry is marked rather than erased here, because erasing would shift the later
          // connections away from their poll slots. The marked ones are removed after the loop.
          c.fd = -1;
          continue;
        }
        // One read is treated as one request. While requests are being held, one that arrives in
        // several pieces is still counted once, because `held` is already set when the second
        // piece comes.
        if (answer_) {
          Answer(c.fd);
        } else if (!c.held) {
          c.held = true;
          // Raises the current count and the high-water mark in one step: with held_ at 31 and
          // most_held_ at 31, both become 32.
          most_held_ = std::max(most_held_, ++held_);
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd});
      }
      // Sent on every pass, even when no counter changed. The waiters test their own predicates,
      // so a needless wake-up just sends them back to sleep.
      cv_.notify_all();
    }
    // Reached after stop_ ends the loop. Connections still open are closed here because `conns`
    // exists on this thread alone; a client waiting on one sees its connection end.
    for (const Conn& c : conns) ::close(c.fd);
  }

  // The descriptors and the port are set in the constructor before the thread starts and stay
  // unchanged until it has been joined, which is why they carry no lock.
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                       // guarded by mu_
  bool answer_ = false;                     // guarded by mu_
  std::size_t held_ = 0;                    // guarded by mu_
  std::size_t most_held_ = 0;               // guarded by mu_
  std::vector<Steady::time_point> closed_;  // guarded by mu_
  std::thread loop_;
};

// Starts from the compiled build info, so members not set here, such as the version that the cloud
// save test reads back for the user agent, keep their compiled values.
buildinfo::BuildInfo MultiAccountBuild() {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = "cn";
  b.server = "prod";
  return b;
}

class MinigameHostTest : public ::testing::Test {
 protected:
  // The account and the games are stored before the server exists, and the trusted stream is
  // opened last, so a test body starts with everything in place. When an ASSERT fails here gtest
  // skips the body but still runs TearDown, which therefore has to cope with parts that were not
  // made.
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    // An Error tests true when it holds a failure, so ASSERT_FALSE means success. A Result is the
    // other way round: true when it holds a value.
    ASSERT_FALSE(data_.Open());
    repo::Deps rd;
    rd.db = &data_.Db();
    accounts_ = std::make_unique<repo::Store>(std::move(rd));
    default_accounts_ = std::make_unique<repo::testing::ScopedDefault>(*accounts_);
    ASSERT_FALSE(accounts_->Init(Context(), fake_.Func()));
    // The fake platform has to know this token and its user before ImportCredential asks it about
    // them; the import then makes that user the active account, as the next check confirms.
    fake_.Accept(repo::testing::Token("carol"), kUser);
    ASSERT_TRUE(
        accounts_->ImportCredential(Context(), repo::testing::Token("carol"), fake_.Func()));
    ASSERT_EQ(accounts_->ActiveUserID(), kUser);

    games_ = std::make_unique<records::game_repo::Store>(data_.Db());
    for (auto [app, id] :
         {std::pair<std::uint64_t, const char*>{kApp, kMiniapp}, {kOtherApp, kOtherMiniapp}}) {
      Result<records::game_repo::MiniappGamePtr> g = games_->GetOrCreateMiniapp(app);
      ASSERT_TRUE(g);
      (*g)->SetMiniappId(id);
      ASSERT_FALSE(games_->SaveMiniapp({*g}));
    }

    ui_api::ws::DefaultHub().AddConn(ui_);
    stream_ = std::make_unique<minigame_stream::CommandStream>();
    // Members left unset here, among them client_token, user_agent, region, credential_snapshot
    // and send_unlock, take the process's own parts. The tests check those against
    // GetSignSecret(), buildinfo::Get() and the pushes the hub delivers.
    Deps d;
    d.stream = stream_.get();
    // tracked_pid_ starts at -1, so the tracked-group rule admits no process of this test until a
    // test stores its own pid; before that, trust comes from the command stream alone.
    d.is_tracked_process = [this](int pid) { return pid == tracked_pid_.load(); };
    // An unknown app id leaves through ASSIGN_OR_RETURN as an error, which is what the "no stored
    // game" navigation case relies on.
    d.miniapp_id = [this](const Context&, std::uint64_t app) -> Result<std::string> {
      ASSIGN_OR_RETURN(records::game_repo::MiniappGamePtr g, games_->GetMiniapp(app));
      return g->MiniappId();
    };
    d.miniapp_games =
        [this](const Context&) -> Result<std::vector<std::pair<std::uint64_t, std::string>>> {
      ASSIGN_OR_RETURN(std::vector<records::game_repo::GamePtr> all, games_->List());
      std::vector<std::pair<std::uint64_t, std::string>> out;
      for (const auto& g : all) {
        // A game without a mini-app part is skipped before Miniapp() is asked for the id.
        if (g->HasMiniappGame()) out.emplace_back(g->AppID(), g->Miniapp()->MiniappId());
      }
      return out;
    };
    d.client_id = [] { return std::string("client-1"); };
    d.language = [] { return std::string("zh-CN"); };
    d.data_dir = [this] { return (data_.Dir() / "minigame" / "cloudsave").string(); };
    d.xua = [] { return test::StandInPlatform::XUAFor(""); };
    d.xua_for_user = [](const std::string& u) { return test::StandInPlatform::XUAFor(u); };
    // Asked by the server while it handles calls, not at construction, so SetHost takes effect
    // after the server is running. The lock is needed because the handlers run on other threads
    // than the test.
    d.miniapp_host = [this] {
      std::lock_guard lock(mu_);
      return host_.empty() ? platform_.server().BaseURL() : host_;
    };
    // Stands in for the manager's start. It records the arguments first, so a test can wait for
    // Plays() to grow and know that the handler is inside the start, and then returns play_error_,
    // which is a success until FailPlays sets something else.
    d.play = [this](const Context& ctx, std::uint64_t app, const std::string& id,
                    const std::string& track) -> Error {
      std::unique_lock lock(mu_);
      plays_.push_back({app, id, track});
      if (hold_plays_) {
        // A start that waits (for a lock, an install) until its caller
        // gives up.
        cv_.notify_all();
        // The lock is dropped during the wait. Held, it would block Plays() and WaitNoted in the
        // test's thread, and the test could not reach the point where it cancels the call.
        lock.unlock();
        const bool ended = ctx.WaitFor(120s);
        lock.lock();
        play_returned_.push_back(Steady::now());
        cv_.notify_all();
        if (ended) return ctx.Err();
      }
      return play_error_;
    };
    // The push waits for its acknowledgement without mu_ held. The time of return is noted whether
    // the push was acknowledged or not, since the tests measure how soon the wait ended.
    d.open_url = [this](const Context& ctx, const std::string& url) {
      apis::lumpc::m::ws::Message_CUSTOM_URL_SCHEME_OPEN push;
      push.set_url(url);
      Error err = ui_api::ws::SendAndWait(ctx, apis::lumpc::m::ws::CUSTOM_URL_SCHEME_OPEN, &push);
      std::lock_guard lock(mu_);
      open_returned_.push_back(Steady::now());
      cv_.notify_all();
      return err;
    };
    // With a manual clock the six hours of a referrer and the interval of the refusal log pass
    // only when a test advances it; the real duration of a test has no influence on either.
    d.clock = &clock_;
    grpc_ = New(d);
    ASSERT_NE(grpc_, nullptr);
    // A socket of this test's own: other test programs serve the same name.
    core::ipc::SetSocketDir((data_.Dir() / "ipc").string());
    Result<std::unique_ptr<minigame_serve::SocketServer>> s =
        minigame_serve::SocketServer::Start(grpc_.get(), "lumpc_cn_minigame_grpc");
    ASSERT_TRUE(s) << s.error().message();
    serve_ = std::move(*s);
    runtime_ = Dial();
    ASSERT_TRUE(Watch(runtime_, *minigame_stream::AuthToken()));
  }

  // The order matters. WatchCommands stays open until its call ends, so both client streams are
  // closed first and Shutdown need not use up its 5 s, after which gRPC cancels what is left. The
  // server goes before stream_, because its handlers hold a raw pointer to the stream and their
  // callbacks capture this fixture.
  void TearDown() override {
    Close(runtime_);
    Close(other_);
    if (serve_) serve_->Stop();
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + 5s);
    core::tasks::TakeOver(lumsdk::lumsdk_grpc::CallsEnded());
    grpc_.reset();
    stream_.reset();
    ui_api::ws::DefaultHub().ClearConn(ui_);
    // Ends the hub's reader of this connection.
    (void)ui_->Close();
  }

  // A runtime connection of this process: its own channel, never shared.
  struct Client {
    // Members are destroyed in reverse order, so the reader goes before the context it was opened
    // with, and both go before the stubs and the channel.
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::MiniGame::Stub> stub;
    std::unique_ptr<pb::ApiService::Stub> api;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReader<pb::GameCommand>> reader;
  };
  Client Dial() {
    grpc::ChannelArguments args;
    // gRPC shares connections between channels of one process that have the same target and
    // arguments. Without this setting `other_` could travel over the connection of `runtime_` and
    // pass as the trusted caller, and the refusal tests would check nothing.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Proxied answers reach 10 MiB.
    args.SetMaxReceiveMessageSize(16 * 1024 * 1024);
    Client c;
    c.channel = grpc::CreateCustomChannel("unix:" + serve_->path(),
                                          grpc::InsecureChannelCredentials(), args);
    c.stub = pb::MiniGame::NewStub(c.channel);
    c.api = pb::ApiService::NewStub(c.channel);
    return c;
  }
  // Opens WatchCommands; true once the stream is current and names this
  // process (the back end sends its metadata when it accepted it).
  bool Watch(Client& c, const std::string& token) {
    // A ClientContext serves one call, so each Watch makes a new one. Use it on a client without
    // an open reader: the old context is released here, before the old reader is replaced.
    c.ctx = std::make_unique<grpc::ClientContext>();
    pb::WatchCommandsRequest r;
    r.set_auth_token(token);
    c.reader = c.stub->WatchCommands(c.ctx.get(), r);
    // Blocks until the server has accepted or ended the call. Without it the checks below could
    // look at the stream before the server has handled the request.
    c.reader->WaitForInitialMetadata();
    return token.empty() ? stream_->CurrentClientIdentity() == std::nullopt
                         : stream_->IsConnected();
  }
  static void Close(Client& c) {
    // A client without a reader is left alone, so a test may close `runtime_` itself and TearDown
    // may do so again. The channel and its stubs stay usable: calls other than the command stream
    // can still be made over them.
    if (!c.reader) return;
    c.ctx->TryCancel();
    (void)c.reader->Finish();
    c.reader.reset();
  }

  template <class Req, class Resp, class Call>
  grpc::Status Unary(Call call, const Req& r, Resp* out) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return call(&ctx, r, out);
  }
  // The call must succeed at the gRPC level whatever happens to the proxied request, because the
  // proxy reports its failures in `error`. Callers can therefore look at the answer alone. The
  // deadline makes a call that is not answered fail the test instead of hanging it.
  pb::ApiRequestResponse Request(Client& c, const std::string& method, const std::string& url,
                                 const std::map<std::string, std::string>& headers = {},
                                 const std::string& body = "") {
    pb::ApiRequestRequest r;
    r.set_method(method);
    r.set_url(url);
    for (const auto& [k, v] : headers) (*r.mutable_headers())[k] = v;
    r.set_body(body);
    pb::ApiRequestResponse out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    grpc::Status st = c.api->Request(&ctx, r, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  }
  grpc::Status CloudSave(Client& c, std::uint64_t app, const std::string& id,
                         const std::string& version, pb::CloudSaveConfigResponse* out) {
    pb::CloudSaveConfigRequest r;
    r.set_app_id(app);
    r.set_miniapp_id(id);
    r.set_runtime_version(version);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return c.stub->CloudSaveConfig(&ctx, r, out);
  }
  grpc::Status Nav(Client& c, const pb::NavigateRequest& r, pb::NavigateResponse* out) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return c.stub->Navigate(&ctx, r, out);
  }
  grpc::Status Referrer(Client& c, std::uint64_t app, const std::string& id,
                        pb::GetNavigateReferrerResponse* out) {
    pb::GetNavigateReferrerRequest r;
    r.set_app_id(app);
    r.set_miniapp_id(id);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return c.stub->GetNavigateReferrer(&ctx, r, out);
  }
  // Builds a request that passes the handler's checks, with the source fixed to the first stored
  // game. The table of faulty requests changes it field by field, so the expected message can be
  // tied to that change.
  static pb::NavigateRequest NavTo(std::uint64_t target, const std::string& target_id,
                                   const std::string& type = "navigate",
                                   const std::string& extra = "") {
    pb::NavigateRequest r;
    r.set_app_id(kApp);
    r.set_miniapp_id(kMiniapp);
    r.set_runtime_version("1.2.3");
    r.set_target_app_id(target);
    r.set_target_miniapp_id(target_id);
    r.set_navigate_type(type);
    r.set_extra_data(extra);
    return r;
  }
  // The launch link of a web page, as the user interface receives it.
  static std::string LinkOf(const std::string& page) {
    // The page address is escaped so that it stays one value of the `url` parameter, whatever
    // separators it contains itself.
    const core::urlscheme::SchemeConfig& s = core::urlscheme::DefaultScheme();
    return s.scheme + "://" + s.host + "/to?open_type=C2&url=" + core::textx::QueryEscape(page);
  }
  // An ASSERT in a helper returns from the helper only. Callers wrap this in
  // ASSERT_NO_FATAL_FAILURE so that a failed sign-out also ends the test. An active user id of 0
  // means that no account is signed in.
  void SignOut() {
    ASSERT_TRUE(accounts_->LogoutWithUsage(
        kUser, [] { return false; }, [] { return false; }));
    ASSERT_EQ(accounts_->ActiveUserID(), 0u);
  }

  struct PlayCall {
    std::uint64_t app;
    std::string id, track;
  };
  // Returns a copy, so the test can read it without the lock while a server thread may be adding
  // another start.
  std::vector<PlayCall> Plays() {
    std::lock_guard lock(mu_);
    return plays_;
  }
  void FailPlays(Error err) {
    std::lock_guard lock(mu_);
    play_error_ = std::move(err);
  }
  void SetHost(std::string host) {
    std::lock_guard lock(mu_);
    host_ = std::move(host);
  }
  // Waits until `n` of `times` were noted; the n-th.
  std::optional<Steady::time_point> WaitNoted(const std::vector<Steady::time_point>& times,
                                              std::size_t n) {
    // `times` refers to one of the fixture's lists guarded by mu_. It is passed by reference and
    // read only under the lock, so it can grow while this waits. `n` counts from 1.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return times.size() >= n; })) return std::nullopt;
    return times[n - 1];
  }

  // The order of the members is the order of their lifetimes. The build info comes first, so the
  // other parts are made and destroyed while it is in force; the database outlives the account and
  // game stores that use it, and the scoped default goes before the account store it points to.
  buildinfo::testing::ScopedBuildInfo build_{MultiAccountBuild()};
  test::StandInPlatform platform_;
  repo::testing::TempData data_{"minigame_grpc"};
  repo::testing::FakePlatform fake_;
  std::unique_ptr<repo::Store> accounts_;
  std::unique_ptr<repo::testing::ScopedDefault> default_accounts_;
  std::unique_ptr<records::game_repo::Store> games_;
  std::shared_ptr<UIConn> ui_ = std::make_shared<UIConn>();
  core::clock::ManualClock clock_;
  std::unique_ptr<minigame_stream::CommandStream> stream_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<minigame_serve::SocketServer> serve_;
  Client runtime_, other_;
  // Atomic because a test changes it while server threads may be reading it through
  // is_tracked_process.
  std::atomic<int> tracked_pid_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PlayCall> plays_;  // guarded by mu_
  Error play_error_;             // guarded by mu_
  std::string host_;             // guarded by mu_: the mini-game server when set
  bool hold_plays_ = false;      // guarded by mu_
  std::vector<Steady::time_point> play_returned_, open_returned_;  // guarded by mu_
};

// ---- the server-call proxy

TEST_F(MinigameHostTest, TheProxyRefusesURLsThatAreNotRelativePaths) {
  // The first three do not begin with "/". The last one does, but holds "://", which is refused as
  // well. A request count of 0 at the end shows that the refusal comes before anything is sent,
  // and a status code of 0 that no server answered.
  for (const std::string url : {"http://x/y", "y", "", "/a://b"}) {
    pb::ApiRequestResponse a = Request(runtime_, "GET", url);
    EXPECT_EQ(a.error(), "invalid request URL: must be a relative path starting with /") << url;
    EXPECT_EQ(a.status_code(), 0);
  }
  EXPECT_EQ(platform_.server().RequestCount(), 0u);
}

TEST_F(MinigameHostTest, TheProxySendsSignedForThePlayerAndReturnsAnyStatus) {
  // The handler echoes the body to show that it arrived unchanged. The repeated header checks a
  // rule of the answer: its headers are a map with one value per name, and the first value is the
  // one kept.
  platform_.server().Handle("*", "/p", [](const RecordedRequest& r) {
    Answer a{200, "hello " + r.body, "text/plain"};
    a.headers = {{"X-Twice", "first"}, {"X-Twice", "second"}};
    return a;
  });
  pb::ApiRequestResponse a = Request(runtime_, "POST", "/p?b=2&a=1",
                                     {{"Authorization", "Bearer runtime-own"},
                                      {"x-lum-internal-achievement-toast-enabled", "true"},
                                      {"content-type", "text/plain"}},
                                     "body");
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.status_code(), 200);
  EXPECT_EQ(a.body(), "hello body");
  EXPECT_EQ(a.headers().at("X-Twice"), "first");

  ASSERT_EQ(platform_.server().RequestCount(), 1u);
  const RecordedRequest got = platform_.server().Requests()[0];
  EXPECT_EQ(got.method, "POST");
  // The query goes out with its keys in byte order, not as the runtime wrote them: "b=2&a=1" comes
  // back as "a=1&b=2", with X-UA in front because capital letters sort before small ones. The X-UA
  // text carries the player's id, 12345.
  EXPECT_EQ(
      got.raw_query,
      "X-UA=" + core::textx::QueryEscape("PN=LumMac&UID=device-1&V=1&VID=12345") + "&a=1&b=2");
  EXPECT_EQ(got.Header("Content-Type"), "text/plain");
  // The notification flag is meant for this process and is removed before sending, here even
  // though it was written in small letters.
  EXPECT_EQ(got.HeaderValues("X-Lum-Internal-Achievement-Toast-Enabled").size(), 0u);
  EXPECT_EQ(
      server_stand_in::VerifyHeaderSignature(got, test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)),
      "");
  // The runtime's own authorisation is replaced by the player's.
  EXPECT_EQ(got.HeaderValues("Authorization").size(), 1u);
  EXPECT_EQ(server_stand_in::VerifyMacAuthorization(got, "kid-carol", "mac-key-secret-carol",
                                                    "hmac-sha-256"),
            "");

  // A status such as 404 or 500 is an ordinary answer: its body and headers come back and `error`
  // stays empty. An error text is kept for calls that got no complete answer.
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    // The lambda is called on the spot, so Reply gets a finished Answer and the reference to
    // `status` is not used after this iteration.
    platform_.server().Reply("GET", "/fail", [&] {
      Answer f{status, "{\"why\":\"no\"}"};
      f.headers = {{"X-Reason", "r" + std::to_string(status)}};
      return f;
    }());
    pb::ApiRequestResponse f = Request(runtime_, "GET", "/fail");
    EXPECT_EQ(f.error(), "");
    EXPECT_EQ(f.status_code(), status);
    EXPECT_EQ(f.body(), "{\"why\":\"no\"}");
    EXPECT_EQ(f.headers().at("X-Reason"), "r" + std::to_string(status));
  }
}

TEST_F(MinigameHostTest, AnswersOverTenMiBAreCutWithAnError) {
  struct Case {
    std::size_t size;
    std::string error;
  };
  const std::string cut = "response body exceeds 10485760 bytes";
  // The sizes lie at and around the limit: 10485760 bytes pass whole, 10485761 lose one byte and
  // get the error text, and 12582912 are cut back to 10485760.
  for (const Case& c :
       std::vector<Case>{{kTenMiB, ""}, {kTenMiB + 1, cut}, {12 * 1024 * 1024, cut}}) {
    SCOPED_TRACE(c.size);
    std::string body(c.size, 'x');
    // A varying letter every 4096 bytes ('a' at 0, 'o' at 4096, 'c' at 8192) makes a swapped or
    // lost piece of the body visible; a body of equal bytes would hide it.
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
    platform_.server().Reply("GET", "/big", {200, body, "application/octet-stream"});
    pb::ApiRequestResponse a = Request(runtime_, "GET", "/big");
    EXPECT_EQ(a.error(), c.error);
    // The status is kept for a cut answer too, so a caller has to look at `error` to learn that
    // the body is incomplete.
    EXPECT_EQ(a.status_code(), 200);
    ASSERT_EQ(a.body().size(), std::min(c.size, kTenMiB));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies of 10 MiB on a
    // failure.
    EXPECT_TRUE(a.body() == body.substr(0, kTenMiB));
  }
}

TEST_F(MinigameHostTest, OnlyTheTrustedRuntimesProcessMayUseTheProxy) {
  // A token-less stream of another connection cannot take the trusted one's
  // place; once the trusted one is gone it may, and then nobody is trusted.
  Close(runtime_);
  // The server learns of the closed stream on its own threads, some time after the client's Finish
  // returned, so the state is polled.
  ASSERT_TRUE(Eventually([&] { return !stream_->IsConnected(); }));
  other_ = Dial();
  ASSERT_TRUE(Watch(other_, ""));
  pb::ApiRequestResponse a = Request(other_, "GET", "/p");
  EXPECT_EQ(a.error(), "minigame caller is not the active minigame process");
  EXPECT_EQ(platform_.server().RequestCount(), 0u);
  // A process of a tracked runtime group is the runtime too, over any
  // connection.
  platform_.server().Reply("GET", "/p", {200, "ok", "text/plain"});
  // Both clients belong to this process, so tracking its own pid is enough to admit `other_`,
  // although its stream carries no token. The request count of 1 below shows that the refused call
  // before it sent nothing.
  tracked_pid_ = static_cast<int>(::getpid());
  a = Request(other_, "GET", "/p");
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.body(), "ok");
  EXPECT_EQ(platform_.server().RequestCount(), 1u);
}

constexpr char kFloodSocketVar[] = "LUMORA_MINIGAME_FLOOD_SOCKET";
constexpr int kFloodCalls = 3000;

// Another program of this user: all its server calls at once, then prints
// how they were answered.
TEST(MinigameProxyFloodChild, SendsItsCallsAtOnce) {
  const char* socket = std::getenv(kFloodSocketVar);
  // The body runs only when the parent test sets the variable; in a normal run of the test program
  // this test skips itself.
  if (socket == nullptr) GTEST_SKIP() << "runs as a child of MinigameHostTest";
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(std::string("unix:") + socket,
                                           grpc::InsecureChannelCredentials(), args);
  auto api = pb::ApiService::NewStub(channel);
  struct Call {
    grpc::ClientContext ctx;
    pb::ApiRequestResponse answer;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<pb::ApiRequestResponse>> reader;
  };
  std::vector<std::unique_ptr<Call>> calls;
  grpc::CompletionQueue cq;
  pb::ApiRequestRequest r;
  r.set_method("GET");
  r.set_url("/p");
  // All calls are started before the first answer is collected, which makes them compete for the
  // server at once. `calls` owns the Call objects because gRPC writes the answer and the status
  // through these pointers until the call's tag has been taken.
  for (int i = 0; i < kFloodCalls; ++i) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    c->reader = api->AsyncRequest(&c->ctx, r, &cq);
    c->reader->Finish(&c->answer, &c->status, c.get());
    calls.push_back(std::move(c));
  }
  std::map<std::string, int> answers;
  for (int i = 0; i < kFloodCalls; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    const Call& c = *static_cast<Call*>(tag);
    // Grouping by text gives one line when all calls were answered alike. A failed gRPC status
    // gets its own prefix, so it cannot be mistaken for an answer of the proxy.
    ++answers[c.status.ok() ? c.answer.error() : "status " + c.status.error_message()];
  }
  cq.Shutdown();
  // The parent searches for this exact format, "answer <count>: <text>" and a line break, so the
  // two have to change together.
  for (const auto& [answer, n] : answers) std::printf("answer %d: %s\n", n, answer.c_str());
}

// A flood of server calls from a program that is not the runtime takes none
// of the places of the held calls (it got the runtime's calls "busy"
// answers), and its refusals are logged once per interval with their count,
// without a stack (each wrote a WARN with a stack).
TEST_F(MinigameHostTest, AFloodOfCallsFromAnotherProgramLeavesTheRuntimesCallsAndTheLogAlone) {
  log_capture::ScopedCapture log("ApiRequest", logging::Level::kInfo);
  // The proxy's logger keeps the level it was made with, which may be from
  // before the capture raised the global level.
  const logging::Logger& proxy_log = internal::ProxyLog();
  const logging::Level proxy_level = proxy_log.level();
  proxy_log.SetLevel(logging::Level::kInfo);
  // Puts the level back on every way out, a failed ASSERT included, since the logger is shared by
  // the whole test program.
  struct Restore {
    const logging::Logger& log;
    logging::Level level;
    ~Restore() { log.SetLevel(level); }
  } restore{proxy_log, proxy_level};
  platform_.server().Reply("GET", "/p", {200, "ok", "text/plain"});
  subprocess::TempDir dir;
  subprocess::Child flood = subprocess::Child::SelfTest(
      "MinigameProxyFloodChild.SendsItsCallsAtOnce",
      {std::string(kFloodSocketVar) + "=" + serve_->path()}, dir.path());
  ASSERT_TRUE(flood.Started());
  std::size_t calls = 0;
  std::map<std::string, int> runtime_answers;
  // The second condition guarantees at least one call of the runtime even if the child has already
  // ended when the loop begins.
  while (flood.Running() || calls == 0) {
    ++runtime_answers[Request(runtime_, "GET", "/p").error()];
    ++calls;
  }
  ASSERT_EQ(flood.Wait(120s), 0) << flood.Out() << flood.Err();
  // A single line with the full count proves that all 3000 calls got the same refusal; had some
  // been answered "busy", the count on this line would be lower.
  EXPECT_NE(flood.Out().find("answer " + std::to_string(kFloodCalls) + ": " +
                             internal::kProxyNotRuntime + "\n"),
            std::string::npos)
      << flood.Out();
  // One map entry with the empty error text and a count equal to `calls` means that no call of the
  // runtime was refused while the flood ran.
  EXPECT_EQ(runtime_answers, (std::map<std::string, int>{{"", static_cast<int>(calls)}}));
  std::printf("%zu calls of the runtime during the flood\n", calls);

  const auto refusals = [&] {
    std::vector<logging::Log> out;
    for (const logging::Log& r : log->Records()) {
      if (r.message.find("not the runtime") != std::string::npos) out.push_back(r);
    }
    return out;
  };
  // A missing field or one of another type counts as 0, which fails the check for at least 1 below
  // instead of throwing.
  const auto count = [](const logging::Log& r) -> std::uint64_t {
    const auto it = r.fields.find("count");
    if (it == r.fields.end()) return 0;
    const auto* n = std::get_if<std::uint64_t>(&it->second);
    return n ? *n : 0;
  };
  // The clock stands still: the first refusal was written (with those that
  // came at the same time, which it counts), the rest wait.
  std::vector<logging::Log> got = refusals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, logging::Level::kInfo);
  EXPECT_TRUE(got[0].stack_trace.empty());
  const std::uint64_t first = count(got[0]);
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, static_cast<std::uint64_t>(kFloodCalls));
  EXPECT_EQ(log->Count("Refused API requests: too many in flight"), 0u);

  // With the runtime gone this process is not the runtime either: within the
  // interval nothing more is written; after it, one record counts the rest.
  Close(runtime_);
  ASSERT_TRUE(Eventually([&] { return !stream_->IsConnected(); }));
  other_ = Dial();
  EXPECT_EQ(Request(other_, "GET", "/p").error(), internal::kProxyNotRuntime);
  EXPECT_EQ(refusals().size(), 1u);
  clock_.Advance(internal::kRefusalLogInterval);
  EXPECT_EQ(Request(other_, "GET", "/p").error(), internal::kProxyNotRuntime);
  got = refusals();
  ASSERT_EQ(got.size(), 2u);
  // The two records together cover the flood and the two calls made just above, 3002 in all. If
  // the first record counted 5, the second has to count 2997: the 2995 held back from the flood
  // plus 2.
  EXPECT_EQ(first + count(got[1]), static_cast<std::uint64_t>(kFloodCalls) + 2);
}

// A runtime that gives up on a call (it cancels it, or its deadline passes)
// ends the request to the mini-game server too, not 60 s later.
TEST_F(MinigameHostTest, AProxiedCallThatTheRuntimeGivesUpEndsItsServerRequestWithinASecond) {
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    HeldUpstream up;
    SetHost(up.URL());
    pb::ApiRequestRequest r;
    r.set_method("GET");
    r.set_url("/held");
    pb::ApiRequestResponse out;
    grpc::ClientContext ctx;
    const auto limit = by_deadline ? 3s : 120s;
    // For the deadline case this is the moment the call will run out. For the cancel case it is a
    // placeholder, overwritten right before TryCancel.
    Steady::time_point give_up = Steady::now() + limit;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    // The blocking call runs on a thread of its own and uses locals by reference. done.get() below
    // is reached before the locals go out of scope, and the destructor of a std::async future
    // waits as well.
    std::future<grpc::Status> done =
        std::async(std::launch::async, [&] { return runtime_.api->Request(&ctx, r, &out); });
    // A failed expectation still ends the call before its parts go.
    EXPECT_TRUE(up.WaitHeld(1, 60s));
    if (!by_deadline) {
      give_up = Steady::now();
      ctx.TryCancel();
    }
    // Measured at the server: the time at which the proxy closed the connection while its request
    // was still unanswered. The runtime's own status would not show that, since it can return
    // earlier.
    const std::optional<Steady::time_point> closed = up.WaitClosed(1, 20s);
    const grpc::Status st = done.get();
    ASSERT_TRUE(closed) << "the server request outlived the call";
    EXPECT_LT(*closed - give_up, 1s);
    if (by_deadline && st.ok()) {
      // The back end's end of the same deadline answered before the runtime's
      // own ended the call: the answer says so.
      EXPECT_EQ(out.error(), "context deadline exceeded");
    } else {
      EXPECT_EQ(st.error_code(),
                by_deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED);
    }
  }
}

// At most 32 calls are held at once; one more gets an answer at once, with
// success and the proxy's own text in `error`. The held calls wait on a
// bounded set of workers: 200 calls held by a silent server do not make a
// thread each.
TEST_F(MinigameHostTest, TheProxyHoldsAtMostItsCapOfCallsAndAnswersTheRestBusyAtOnce) {
  constexpr std::size_t kCap = 32;
  constexpr std::size_t kCalls = 200;
  HeldUpstream up;
  SetHost(up.URL());
  const int threads_before = ThreadCount();
  ASSERT_GT(threads_before, 0);
  struct Call {
    grpc::ClientContext ctx;
    pb::ApiRequestRequest request;
    pb::ApiRequestResponse answer;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<pb::ApiRequestResponse>> reader;
  };
  std::vector<std::unique_ptr<Call>> calls;
  grpc::CompletionQueue cq;
  std::thread collector;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;  // guarded by mu
  // On every way out the calls end before what they write to goes.
  core::scopex::ScopeExit drain{[&calls, &up, &cq, &collector, &mu, &cv, &done] {
    // Cancelling and answering together end the calls whichever side they wait on. Then the count
    // of finished calls must reach the number started before the queue is shut down.
    for (const auto& c : calls) c->ctx.TryCancel();
    up.AnswerAll();
    if (collector.joinable()) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done == calls.size(); });
    }
    // Shutdown makes Next return false once the queue is empty, which ends the collector's loop;
    // joining before it would wait forever.
    cq.Shutdown();
    if (collector.joinable()) collector.join();
  }};
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    c->request.set_method("GET");
    c->request.set_url("/held?n=" + std::to_string(i));
    c->reader = runtime_.api->PrepareAsyncRequest(&c->ctx, c->request, &cq);
    c->reader->StartCall();
    c->reader->Finish(&c->answer, &c->status, c.get());
    calls.push_back(std::move(c));
  }
  // The answers are taken on one thread, started once every call is: each
  // answer is written there as it is taken.
  collector = std::thread([&] {
    void* tag = nullptr;
    bool ok = false;
    // Next takes one finished call per round. Counting under `mu` also lets the test's thread read
    // an answer after it has seen the count that includes it.
    while (cq.Next(&tag, &ok)) {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    }
  });
  ASSERT_TRUE(up.WaitHeld(kCap, 60s));
  {
    std::unique_lock lock(mu);
    // 200 - 32 = 168 calls have to come back while the server is still silent, which shows that
    // the refusals do not wait for a held call to finish.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done >= kCalls - kCap; }))
        << done << " answered while the server holds " << up.Held();
  }
  const int threads_held = ThreadCount();
  EXPECT_EQ(up.Held(), kCap);
  EXPECT_EQ(up.MostHeld(), kCap);
  // The workers (at most the cap) and gRPC's own pools, which grow with load
  // up to a few threads per core; not one per call.
  const int pools = 3 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  EXPECT_LE(threads_held - threads_before, static_cast<int>(kCap) + pools)
      << threads_before << " threads before, " << threads_held << " with the calls held";
  std::printf("threads: %d before, %d with %zu calls held (%zu at the server)\n", threads_before,
              threads_held, kCalls, up.Held());
  std::size_t busy = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& c : calls) {
      // The 32 held calls still have their empty default answer, because the server does not
      // answer before AnswerAll below. An empty error therefore marks a held call at this point
      // and a successful one in the second pass.
      if (c->answer.error().empty()) continue;
      EXPECT_TRUE(c->status.ok()) << c->status.error_message();
      EXPECT_EQ(c->answer.error(), "minigame server calls are busy, try again later");
      EXPECT_EQ(c->answer.status_code(), 0);
      ++busy;
    }
  }
  EXPECT_EQ(busy, kCalls - kCap);

  up.AnswerAll();
  // Declared after `drain`, so this lock is released before drain's destructor locks the same
  // mutex. Declared before it, the two would deadlock at the end of the test.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done == kCalls; }));
  std::size_t answered = 0;
  for (const auto& c : calls) {
    EXPECT_TRUE(c->status.ok()) << c->status.error_message();
    if (c->answer.error().empty()) {
      EXPECT_EQ(c->answer.status_code(), 200);
      EXPECT_EQ(c->answer.body(), "ok");
      ++answered;
    }
  }
  EXPECT_EQ(answered, kCap);
}

// The answer goes to gRPC as the body was read: its chunks become the
// message's slices, not a copy of them.
TEST(MinigameProxyAnswer, TheEncodedAnswerHoldsTheBodyChunksItself) {
  internal::ProxyAnswer a;
  a.meta.set_status_code(201);
  (*a.meta.mutable_headers())["X-A"] = "1";
  std::vector<const char*> chunk_data;
  std::string whole;
  for (std::size_t i = 0; i < 3; ++i) {
    // The chunks differ in length and letter (kChunk bytes of 'a', then 1000 fewer of 'b', then
    // 2000 fewer of 'c'), so a mix-up in order or length would show in the parsed body.
    auto chunk = std::make_unique<std::string>(internal::AnswerBody::kChunk - i * 1000,
                                               static_cast<char>('a' + i));
    // Moving the unique_ptr into the answer does not move the string it owns, so this address
    // stays valid for the comparison with the slices.
    chunk_data.push_back(chunk->data());
    whole += *chunk;
    // The body keeps its total size beside the chunks, so a test that fills it by hand has to add
    // up the size too.
    a.body.size += chunk->size();
    a.body.chunks.push_back(std::move(chunk));
  }
  grpc::ByteBuffer bb = std::move(a).Encode();
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(bb.Dump(&slices).ok());
  std::vector<const char*> slice_data;
  for (const grpc::Slice& sl : slices)
    slice_data.push_back(reinterpret_cast<const char*>(sl.begin()));
  // Comparing addresses, not contents, is what proves that the bytes were not copied. Other slices
  // may lie between the chunks, so each chunk is searched for among all of them.
  for (const char* d : chunk_data) {
    EXPECT_NE(std::find(slice_data.begin(), slice_data.end(), d), slice_data.end());
  }
  pb::ApiRequestResponse parsed;
  // Parsing with the generated type checks the hand-assembled encoding: an ordinary client must be
  // able to read it as one ApiRequestResponse.
  ASSERT_TRUE(grpc::SerializationTraits<pb::ApiRequestResponse>::Deserialize(&bb, &parsed).ok());
  EXPECT_EQ(parsed.status_code(), 201);
  EXPECT_EQ(parsed.headers().at("X-A"), "1");
  EXPECT_EQ(parsed.error(), "");
  EXPECT_TRUE(parsed.body() == whole);
}

// Every text of the log records written since `since`.
std::string LogTextSince(std::chrono::system_clock::time_point since) {
  // Covers logger name, message, error and fields. A field that is neither text nor an error adds
  // its name but no value.
  std::string out;
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.time < since) continue;
    out += r.name + " " + r.message + " " + r.error.message();
    for (const auto& [k, v] : r.fields) {
      out += " " + k + "=";
      if (const auto* t = std::get_if<std::string>(&v)) out += *t;
      if (const auto* e = std::get_if<errors::Error>(&v)) out += e->message();
    }
    out += "\n";
  }
  return out;
}

TEST_F(MinigameHostTest, NoSecretReachesTheLogs) {
  const auto since = std::chrono::system_clock::now() - 1s;
  platform_.server().Reply("POST", "/s", {200, R"({"access_token":"server-secret"})"});
  // Each place that can carry a secret gets its own word (query, header, request body, answer
  // body), so a failure names the place that leaked.
  Request(runtime_, "POST", "/s?access_token=query-secret&x=1",
          {{"Authorization", "Bearer runtime-secret"}}, R"({"password":"body-secret"})");
  platform_.server().Reply("GET", "/gone", {500, "x"});
  Request(runtime_, "GET", "/gone?token=query-secret-2");
  pb::CloudSaveConfigResponse c;
  ASSERT_TRUE(CloudSave(runtime_, kApp, kMiniapp, "1", &c).ok());
  const std::string logs = LogTextSince(since);
  // Proves that the proxy did log and that its records were collected; without it the checks below
  // would pass on an empty text.
  EXPECT_NE(logs.find("HTTP request proxied successfully"), std::string::npos);
  // "query-secret" is also the beginning of "query-secret-2", so one search covers both calls.
  // "MAC id=" stands for an authorisation header of the player written out in full.
  for (const std::string& secret : std::vector<std::string>{
           "runtime-secret", "query-secret", "body-secret", "server-secret", "mac-key-secret-carol",
           "token-secret-carol", "MAC id=", test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
  }
}

// The envelope of an achievement answer with both members.
std::string AchievementAnswer(bool newly, bool success = true) {
  // The text is the same for the same arguments, so a test can call this again to compare the
  // proxied body byte for byte.
  json data = {{"achievement", {{"name", "Gold"}, {"newlyUnlocked", newly}}},
               {"platinumAchievement", {{"name", "Platinum"}, {"newlyUnlocked", newly}}}};
  return json{{"success", success}, {"data", data}}.dump();
}

TEST_F(MinigameHostTest, ANewlyUnlockedAchievementPushesItsNotifications) {
  platform_.server().Reply("POST", "/achievement/v1/unlock", {200, AchievementAnswer(true)});
  const std::string url = std::string("/achievement/v1/unlock?miniappId=") + kMiniapp;
  pb::ApiRequestResponse a =
      Request(runtime_, "POST", url, {{"X-Lum-Internal-Achievement-Toast-Enabled", "True"}});
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.body(), AchievementAnswer(true));
  std::vector<json> got = ui_->Of("lumsdk_achievement_unlocked", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0]["metadata"].is_null());
  // The data of the push is JSON text inside JSON and needs a second parse. Its app id is text,
  // "501", and belongs to the stored game whose mini-app id the request's URL names.
  EXPECT_EQ(json::parse(got[0]["data"].get<std::string>()), json({{"achievement_name", "Gold"},
                                                                  {"is_platinum", false},
                                                                  {"app_id", "501"},
                                                                  {"achievement_id", ""},
                                                                  {"icon", ""},
                                                                  {"user_id", "12345"}}));
  EXPECT_EQ(json::parse(got[1]["data"].get<std::string>())["achievement_name"], "Platinum");
  EXPECT_EQ(json::parse(got[1]["data"].get<std::string>())["is_platinum"], true);

  // The flag under another letter case, an answer with nothing newly
  // unlocked, and no signed-in account push nothing; the call still goes out.
  Request(runtime_, "POST", url, {{"x-lum-internal-achievement-toast-enabled", "True"}});
  platform_.server().Reply("POST", "/achievement/v1/unlock", {200, AchievementAnswer(false)});
  Request(runtime_, "POST", url, {{"X-Lum-Internal-Achievement-Toast-Enabled", "1"}});
  // An answer that is no JSON comes back unchanged, without a push.
  platform_.server().Reply("POST", "/achievement/v1/unlock",
                           {200, "<html>busy</html>", "text/html"});
  a = Request(runtime_, "POST", url, {{"X-Lum-Internal-Achievement-Toast-Enabled", "true"}});
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.body(), "<html>busy</html>");
  platform_.server().Reply("POST", "/achievement/v1/unlock", {200, AchievementAnswer(true)});
  ASSERT_NO_FATAL_FAILURE(SignOut());
  Request(runtime_, "POST", url, {{"X-Lum-Internal-Achievement-Toast-Enabled", "true"}});
  // The first unlock, the flag in small letters, nothing newly unlocked, the answer that is no
  // JSON and the signed-out call make five: the notification rules do not keep a call from the
  // server.
  EXPECT_EQ(platform_.server().RequestCount(), 5u);
  // A later push would have been published by now: the hub writes at once.
  ui_api::ws::DefaultHub().ScanAndProcess();
  EXPECT_EQ(ui_->Of("lumsdk_achievement_unlocked").size(), 2u);
}

TEST_F(MinigameHostTest, TwoStoredGamesWithTheNamedMiniappIdNotifyWithAppIdZero) {
  // Gives both stored games the id mg-501. The lookup by mini-app id then has two matches, and the
  // notifications carry app id "0" instead of one of the two.
  Result<records::game_repo::MiniappGamePtr> g = games_->GetMiniapp(kOtherApp);
  ASSERT_TRUE(g);
  (*g)->SetMiniappId(kMiniapp);
  ASSERT_FALSE(games_->SaveMiniapp({*g}));
  // The method as the runtime wrote it reaches the server; the notification
  // test ignores its letter case.
  platform_.server().Reply("*", "/achievement/v1/increment", {200, AchievementAnswer(true)});
  pb::ApiRequestResponse a =
      Request(runtime_, "post", std::string("/achievement/v1/increment?miniappId=") + kMiniapp,
              {{"X-Lum-Internal-Achievement-Toast-Enabled", "t"}});
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(platform_.server().Requests().at(0).method, "post");
  std::vector<json> got = ui_->Of("lumsdk_achievement_unlocked", 2);
  ASSERT_EQ(got.size(), 2u);
  for (const json& p : got) {
    EXPECT_EQ(json::parse(p["data"].get<std::string>())["app_id"], "0");
    EXPECT_EQ(json::parse(p["data"].get<std::string>())["user_id"], "12345");
  }
}

// ---- navigation

TEST_F(MinigameHostTest, NavigateChecksItsRequestInOrder) {
  // A case changes a request that is otherwise valid. The first one breaks two rules at once, an
  // empty target and an unknown type, so its message tells which check comes first.
  struct Case {
    std::string name;
    std::function<void(pb::NavigateRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty target and bad type",
       [](pb::NavigateRequest& r) {
         r.set_target_miniapp_id("");
         r.set_navigate_type("jump");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "navigate target is incomplete"},
      {"type in other case", [](pb::NavigateRequest& r) { r.set_navigate_type("Navigate"); },
       grpc::StatusCode::INVALID_ARGUMENT, "navigate type is unsupported"},
      {"long runtime version",
       [](pb::NavigateRequest& r) { r.set_runtime_version(std::string(129, 'v')); },
       grpc::StatusCode::INVALID_ARGUMENT, "navigate identity is invalid"},
      {"4097 bytes of extra data",
       [](pb::NavigateRequest& r) { r.set_extra_data(std::string(4097, 'e')); },
       grpc::StatusCode::INVALID_ARGUMENT, "navigate extra_data is too large"},
      {"no runtime version", [](pb::NavigateRequest& r) { r.set_runtime_version(""); },
       grpc::StatusCode::INVALID_ARGUMENT, "navigate identity is incomplete"},
      {"no app id", [](pb::NavigateRequest& r) { r.set_app_id(0); },
       grpc::StatusCode::INVALID_ARGUMENT, "minigame identity is incomplete"},
      {"another game's mini-app id",
       [](pb::NavigateRequest& r) { r.set_miniapp_id(kOtherMiniapp); },
       grpc::StatusCode::PERMISSION_DENIED, "minigame game identity mismatch"},
      {"no stored game", [](pb::NavigateRequest& r) { r.set_app_id(999); },
       grpc::StatusCode::PERMISSION_DENIED, "minigame game identity mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::NavigateRequest r = NavTo(kOtherApp, kOtherMiniapp);
    c.change(r);
    pb::NavigateResponse out;
    grpc::Status st = Nav(runtime_, r, &out);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  // None of the faulty requests reached the start, so the checks come before any effect.
  EXPECT_TRUE(Plays().empty());
  // 4096 bytes pass.
  pb::NavigateResponse out;
  ASSERT_TRUE(
      Nav(runtime_, NavTo(kOtherApp, kOtherMiniapp, "navigate", std::string(4096, 'e')), &out)
          .ok());
  EXPECT_EQ(out.status(), "playing");
  // Another connection of this process is not the runtime.
  other_ = Dial();
  // The same process over another connection is refused here, while the proxy admits by process:
  // navigation is bound to the connection that holds the trusted stream.
  grpc::Status st = Nav(other_, NavTo(kOtherApp, kOtherMiniapp), &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "minigame caller is not the active minigame process");
}

TEST_F(MinigameHostTest, ANavigationStartsTheTargetAndItsReferrerIsGivenOnce) {
  pb::NavigateResponse out;
  ASSERT_TRUE(Nav(runtime_, NavTo(kOtherApp, kOtherMiniapp, "navigate", "from 501"), &out).ok());
  EXPECT_EQ(out.status(), "playing");
  EXPECT_EQ(out.url(), "");
  ASSERT_EQ(Plays().size(), 1u);
  EXPECT_EQ(Plays()[0].app, kOtherApp);
  EXPECT_EQ(Plays()[0].id, kOtherMiniapp);
  const json track = json::parse(Plays()[0].track);
  // Checked on the raw text because the order of the keys is part of the expectation, and the
  // parsed object does not keep it. The check for three members further down excludes additional
  // keys.
  EXPECT_EQ(Plays()[0].track.rfind("{\"page_booth\":\"mini_game_nav\",\"session_id\":\"", 0), 0u);
  EXPECT_EQ(track["session_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(track["start_env_type"], "release");
  EXPECT_EQ(track.size(), 3u);

  // The target asks, as the runtime now running it.
  pb::GetNavigateReferrerResponse ref;
  ASSERT_TRUE(Referrer(runtime_, kOtherApp, kOtherMiniapp, &ref).ok());
  EXPECT_EQ(ref.referrer_app_id(), kApp);
  EXPECT_EQ(ref.referrer_miniapp_id(), kMiniapp);
  EXPECT_EQ(ref.extra_data(), "from 501");
  // Taking a referrer removes it, so the second question finds nothing.
  grpc::Status st = Referrer(runtime_, kOtherApp, kOtherMiniapp, &ref);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "navigate referrer is unavailable");

  // Back: its own page booth and no referrer; exactly 6 hours still counts.
  ASSERT_TRUE(Nav(runtime_, NavTo(kOtherApp, kOtherMiniapp, "navigate_back"), &out).ok());
  EXPECT_EQ(json::parse(Plays().back().track)["page_booth"], "mini_game_nav_back");
  EXPECT_EQ(Referrer(runtime_, kOtherApp, kOtherMiniapp, &ref).error_code(),
            grpc::StatusCode::NOT_FOUND);
  // The back navigation above stored nothing, so a new forward one is needed for each of the two
  // age checks. An entry exactly 6 h old is still given out; one 1 ms older is not.
  ASSERT_TRUE(Nav(runtime_, NavTo(kOtherApp, kOtherMiniapp), &out).ok());
  clock_.Advance(6h);
  ASSERT_TRUE(Referrer(runtime_, kOtherApp, kOtherMiniapp, &ref).ok());
  ASSERT_TRUE(Nav(runtime_, NavTo(kOtherApp, kOtherMiniapp), &out).ok());
  clock_.Advance(6h + 1ms);
  EXPECT_EQ(Referrer(runtime_, kOtherApp, kOtherMiniapp, &ref).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST_F(MinigameHostTest, AFailedStartOpensTheStorePageOnlyWhenTheUserInterfaceAcknowledges) {
  FailPlays(errors::New("runtime not installed"));
  const std::string page = "https://" + WebStoreHost() + "/app/502";
  pb::NavigateResponse out;
  ASSERT_TRUE(Nav(runtime_, NavTo(kOtherApp, kOtherMiniapp), &out).ok());
  EXPECT_EQ(out.status(), "store");
  EXPECT_EQ(out.url(), page);
  EXPECT_EQ(ui_->Links(LinkOf(page)).size(), 1u);
  pb::GetNavigateReferrerResponse ref;
  EXPECT_EQ(Referrer(runtime_, kOtherApp, kOtherMiniapp, &ref).error_code(),
            grpc::StatusCode::NOT_FOUND);

  // Without an acknowledgement the wait for the user interface ends without success, and the call
  // reports that neither the game nor the page was opened.
  ui_->SetAck(false);
  grpc::Status st = Nav(runtime_, NavTo(kOtherApp, kOtherMiniapp), &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "navigate store page could not be opened");
}

// A runtime that gives up on a navigation ends the start it is waiting for
// (the manager's Play gets the call's context) within a second.
TEST_F(MinigameHostTest, ANavigationThatTheRuntimeGivesUpEndsItsStartWithinASecond) {
  {
    std::lock_guard lock(mu_);
    hold_plays_ = true;
  }
  // The lists of starts and returns grow over both rounds, so the second round has to wait for the
  // second entry; waiting for one would find the entry of the first round.
  std::size_t n = 0;
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    ++n;
    const pb::NavigateRequest r = NavTo(kOtherApp, kOtherMiniapp);
    pb::NavigateResponse out;
    grpc::ClientContext ctx;
    const auto limit = by_deadline ? 3s : 120s;
    Steady::time_point give_up = Steady::now() + limit;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    std::future<grpc::Status> done =
        std::async(std::launch::async, [&] { return runtime_.stub->Navigate(&ctx, r, &out); });
    // The call is given up only after the start was entered; an earlier cancel could end the call
    // before it reached the start and would leave nothing to measure.
    EXPECT_TRUE(Eventually([&] { return Plays().size() >= n; }));
    if (!by_deadline) {
      give_up = Steady::now();
      ctx.TryCancel();
    }
    const std::optional<Steady::time_point> returned = WaitNoted(play_returned_, n);
    const grpc::Status st = done.get();
    ASSERT_TRUE(returned) << "the start outlived the call";
    EXPECT_LT(*returned - give_up, 1s);
    // The navigation did not play. At the deadline the runtime's own timer
    // races with the back end's answer to the start that the same deadline
    // ended, which is the store page (this fixture's user interface
    // acknowledges every link); a cancelled call ends on the runtime's side.
    EXPECT_TRUE(!st.ok() || (by_deadline && out.status() == "store"))
        << st.error_code() << " " << out.status();
  }
  // No referrer was stored for a start that did not happen.
  pb::GetNavigateReferrerResponse ref;
  EXPECT_EQ(Referrer(runtime_, kOtherApp, kOtherMiniapp, &ref).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST(MinigameReferrerStore, TheOldestGoesWhenFullAndEntriesLastSixHours) {
  core::clock::ManualClock clock;
  ReferrerStore store(clock);
  // The entries are 1 ms apart, about one second in total, so they have a clear order of age and
  // none comes near six hours while the store fills.
  for (std::size_t i = 0; i < kReferrerEntries; ++i) {
    store.Put("t" + std::to_string(i), i, "s", "");
    clock.Advance(1ms);
  }
  EXPECT_EQ(store.Size(), 1024u);
  // A key already held moves to the newest place and evicts nothing.
  store.Put("t0", 7, "again", "x");
  EXPECT_EQ(store.Size(), 1024u);
  // A 1025th key evicts the oldest, now t1.
  store.Put("new", 1, "s", "");
  EXPECT_EQ(store.Size(), 1024u);
  EXPECT_FALSE(store.Take("t1"));
  std::optional<ReferrerEntry> t0 = store.Take("t0");
  ASSERT_TRUE(t0);
  EXPECT_EQ(t0->miniapp_id, "again");
  EXPECT_TRUE(store.Take("t2"));
  store.Put("", 1, "s", "");
  // 1024 entries less the taken "t0" and "t2" make 1022. Taking the evicted "t1" removed nothing,
  // and a put with an empty key is ignored.
  EXPECT_EQ(store.Size(), 1022u);
  // Expired entries go at the next put.
  clock.Advance(6h + 1s);
  store.Put("late", 1, "s", "");
  EXPECT_EQ(store.Size(), 1u);
}

// ---- cloud save, achievements, shortcuts

TEST_F(MinigameHostTest, CloudSaveConfigGoesOnlyToTheTrustedRuntimeForItsOwnGame) {
  pb::CloudSaveConfigResponse c;
  ASSERT_TRUE(CloudSave(runtime_, kApp, kMiniapp, "1.2.3", &c).ok());
  EXPECT_EQ(c.region(), 0);
  EXPECT_EQ(c.data_dir(), (data_.Dir() / "minigame" / "cloudsave").string());
  EXPECT_EQ(c.client_id(), "client-1");
  // client_token is not set in the fixture, so this is the process's own value. It is also
  // compared with the key the test platform installed, so an empty value on both sides could not
  // pass.
  EXPECT_EQ(c.client_token(), server_api::GetSignSecret());
  EXPECT_EQ(c.client_token(), test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX));
  EXPECT_EQ(c.user_agent(), "LumSDK-CPP/" + buildinfo::Get().version);
  // The X-UA text is the one for the active user's id, and it goes out escaped, while Deps
  // supplies it unescaped.
  EXPECT_EQ(c.xua(), core::textx::QueryEscape(test::StandInPlatform::XUAFor("12345")));
  EXPECT_EQ(c.language(), "zh-CN");
  EXPECT_EQ(c.runtime_version(), "1.2.3");
  EXPECT_EQ(c.access_token_kid(), "kid-carol");
  EXPECT_EQ(c.access_token_key(), "mac-key-secret-carol");

  struct Case {
    std::string name;
    std::uint64_t app;
    std::string id, version;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no version", kApp, kMiniapp, "", grpc::StatusCode::INVALID_ARGUMENT,
       "cloud save identity is incomplete"},
      {"129-byte version", kApp, kMiniapp, std::string(129, 'v'),
       grpc::StatusCode::INVALID_ARGUMENT, "cloud save identity is invalid"},
      {"another game's id", kApp, kOtherMiniapp, "1", grpc::StatusCode::PERMISSION_DENIED,
       "cloud save game identity mismatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pb::CloudSaveConfigResponse out;
    grpc::Status st = CloudSave(runtime_, k.app, k.id, k.version, &out);
    EXPECT_EQ(st.error_code(), k.code);
    EXPECT_EQ(st.error_message(), k.message);
    // A refused call must leave the answer empty, the account's key above all.
    EXPECT_EQ(out.access_token_key(), "");
  }
  // Another connection of this process.
  other_ = Dial();
  pb::CloudSaveConfigResponse out;
  grpc::Status st = CloudSave(other_, kApp, kMiniapp, "1", &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "cloud save caller is not the active minigame process");
  // No account.
  ASSERT_NO_FATAL_FAILURE(SignOut());
  // The connection is still the trusted one, so this shows that trust alone is not enough: without
  // an account there is no key to hand out, and the call ends as unauthenticated.
  st = CloudSave(runtime_, kApp, kMiniapp, "1", &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "cloud save login session is unavailable");
}

TEST_F(MinigameHostTest, ATokenLessStreamGetsNoHostService) {
  Close(runtime_);
  ASSERT_TRUE(Eventually([&] { return !stream_->IsConnected(); }));
  other_ = Dial();
  ASSERT_TRUE(Watch(other_, ""));
  pb::CloudSaveConfigResponse out;
  grpc::Status st = CloudSave(other_, kApp, kMiniapp, "1", &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "cloud save caller is not the active minigame process");
  pb::GetDesktopShortcutStatusRequest r;
  r.set_app_id(kApp);
  r.set_miniapp_id(kMiniapp);
  pb::GetDesktopShortcutStatusResponse s;
  grpc::ClientContext ctx;
  st = other_.stub->GetDesktopShortcutStatus(&ctx, r, &s);
  EXPECT_EQ(st.error_message(), "minigame caller is not the active minigame process");
}

// A runtime that gives up on the achievement page ends the wait for the
// user interface's acknowledgement at once, not at its 2 s limit.
TEST_F(MinigameHostTest, AnAchievementPageThatTheRuntimeGivesUpEndsItsWaitWithinASecond) {
  ui_->SetAck(false);
  pb::OpenAchievementPageRequest r;
  r.set_app_id(kApp);
  r.set_miniapp_id(kMiniapp);
  r.set_runtime_version("1.2.3");
  pb::OpenAchievementPageResponse out;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  std::future<grpc::Status> done = std::async(
      std::launch::async, [&] { return runtime_.stub->OpenAchievementPage(&ctx, r, &out); });
  const std::string page = "https://" + WebStoreHost() + "/app/501/achievement/12345";
  // Once the link has reached the user interface, the handler is waiting for its acknowledgement.
  // Cancelling after this point tests the wait itself, not a call that has yet to start it.
  EXPECT_EQ(ui_->Links(LinkOf(page)).size(), 1u);
  const Steady::time_point give_up = Steady::now();
  ctx.TryCancel();
  const std::optional<Steady::time_point> returned = WaitNoted(open_returned_, 1);
  const grpc::Status st = done.get();
  ASSERT_TRUE(returned);
  EXPECT_LT(*returned - give_up, 1s);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(MinigameHostTest, AchievementScopeAndPageAndShortcuts) {
  pb::AchievementHostContextRequest hr;
  hr.set_app_id(kApp);
  hr.set_miniapp_id(kMiniapp);
  hr.set_runtime_version("1.2.3");
  pb::AchievementHostContextResponse h;
  {
    // A ClientContext cannot be reused for a second call, hence the small blocks that give each
    // call its own.
    grpc::ClientContext ctx;
    ASSERT_TRUE(runtime_.stub->AchievementHostContext(&ctx, hr, &h).ok());
  }
  EXPECT_EQ(h.user_scope(), core::digest::Sha256Hex("12345"));
  // The literal pins the digest of "12345" independently of Sha256Hex, so a change in the helper
  // cannot alter both sides of the comparison unnoticed.
  EXPECT_EQ(h.user_scope(), "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5");

  pb::OpenAchievementPageRequest pr;
  pr.set_app_id(kApp);
  pr.set_miniapp_id(kMiniapp);
  pr.set_runtime_version("1.2.3");
  pb::OpenAchievementPageResponse p;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(runtime_.stub->OpenAchievementPage(&ctx, pr, &p).ok());
  }
  const std::string page = "https://" + WebStoreHost() + "/app/501/achievement/12345";
  EXPECT_EQ(ui_->Links(LinkOf(page)).size(), 1u);
  ui_->SetAck(false);
  {
    grpc::ClientContext ctx;
    grpc::Status st = runtime_.stub->OpenAchievementPage(&ctx, pr, &p);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "achievement page could not be opened");
  }

  pb::CreateDesktopShortcutRequest cr;
  cr.set_app_id(kApp);
  cr.set_miniapp_id(kMiniapp);
  cr.set_runtime_version("1.2.3");
  pb::CreateDesktopShortcutResponse c;
  {
    grpc::ClientContext ctx;
    grpc::Status st = runtime_.stub->CreateDesktopShortcut(&ctx, cr, &c);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "desktop shortcut is not supported on this platform");
  }
  // An identity that is too long is reported before the missing platform support: the same call
  // that was unimplemented above now fails for its 129-byte version.
  cr.set_runtime_version(std::string(129, 'v'));
  {
    grpc::ClientContext ctx;
    EXPECT_EQ(runtime_.stub->CreateDesktopShortcut(&ctx, cr, &c).error_message(),
              "desktop shortcut identity is invalid");
  }
  pb::GetDesktopShortcutStatusRequest sr;
  sr.set_app_id(kApp);
  sr.set_miniapp_id(kMiniapp);
  pb::GetDesktopShortcutStatusResponse s;
  // Set to true beforehand, so the false below must come from the server's answer and not from the
  // default of a new message.
  s.set_has_widget(true);
  {
    grpc::ClientContext ctx;
    // Unlike creating a shortcut, asking for its state succeeds on a platform without shortcuts;
    // the answer says so through `supported`.
    ASSERT_TRUE(runtime_.stub->GetDesktopShortcutStatus(&ctx, sr, &s).ok());
  }
  EXPECT_FALSE(s.has_widget());
  EXPECT_FALSE(s.is_pinned());
  EXPECT_FALSE(s.supported());

  // Without an account both achievement calls refuse.
  ASSERT_NO_FATAL_FAILURE(SignOut());
  grpc::ClientContext ctx;
  grpc::Status st = runtime_.stub->AchievementHostContext(&ctx, hr, &h);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "achievement login session is unavailable");
}

}  // namespace
}  // namespace lumora::minigame::minigame_grpc
