#include "app/servers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "app/console.h"
#include "app/server.h"
#include "app/test_util.h"
#include "console/debugconsole/debugconsole.h"
#include "core/apphooks/apphooks.h"
#include "core/buildinfo/buildinfo.h"
#include "core/context/context.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "core/tasks/handover.h"
#include "gamemgr/gamemgr/main_grpc_port.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "platform/sockowner/sockowner.h"
#include "testing/gate/gate.h"
#include "testing/other_user/other_user.h"
#include "testing/subprocess/subprocess.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::app {
namespace {

using namespace std::chrono_literals;
using testutil::Records;

// The sockets this process holds open. Listeners are sockets; other
// descriptors come and go on other threads (the sanitizers' runtime opens a
// pipe for a moment to check memory), so they are not counted.
int OpenSockets() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0;
  }
  return n;
}

// A port that was free a moment ago, so that this binary never needs the
// build's fixed web-page port.
int SomeFreePort() {
  auto l = netx::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l);
  int port = std::stoi(netx::SplitHostPort((*l)->Addr())->second);
  return port;
}

class ServersTest : public testutil::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    internal::SetWebapiPortForTesting(SomeFreePort());
  }
  void TearDown() override {
    internal::SetWebapiPortForTesting(0);
    TempHome::TearDown();
  }
};

TEST_F(ServersTest, StandardListenersServeAndAnswerTheHealthProbe) {
  const std::string ipc_dir = root_ + "/run/ipc";
  std::filesystem::create_directories(ipc_dir);
  // A socket file left behind by a crashed run.
  std::ofstream(ipc_dir + "/lumpc_cn_http.sock") << "stale";
  gamemgr::SetMainGRPCPort(std::nullopt);
  // The log ring is the process's: an earlier run of this test is in it too.
  const std::string started = "minigame gRPC listener started on lumpc_cn_minigame_grpc";
  const std::size_t started_before = Records(started).size();

  auto list = NewServers();
  ASSERT_TRUE(list) << (list ? "" : list.error().message());
  ASSERT_EQ(list->size(), 6u);
  const std::vector<std::string> want = {
      ipc_dir + "/lumpc_cn_http.sock", ipc_dir + "/lumpc_cn_ws.sock",
      ipc_dir + "/lumpc_cn_lumsdk_grpc.sock", ipc_dir + "/lumpc_cn_minigame_grpc.sock"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*list)[i]->Addr(), want[i]);
    EXPECT_TRUE(std::filesystem::is_socket(want[i])) << want[i];
  }
  // The game SDK's loopback port is published for launched games.
  ASSERT_TRUE(gamemgr::MainGRPCPort());
  EXPECT_EQ((*list)[4]->Addr(), "127.0.0.1:" + *gamemgr::MainGRPCPort());
  EXPECT_EQ((*list)[5]->Addr(), "127.0.0.1:" + std::to_string(WebapiPort()));
  EXPECT_EQ(Records(started).size(), started_before + 1);

  auto servers = testutil::Share(std::move(*list));
  testutil::Serving serving(servers);

  auto [code, status] = testutil::Run(
      "curl -s -o /dev/null -w '%{http_code}' --max-time 20 "
      "--unix-socket '" +
      want[0] + "' http://x/healthz");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(code, "200");

  // Generous limits here: the count must not depend on the machine's load.
  EXPECT_EQ(internal::ProbeServersWithLimit(5s), 3);
  auto probes = Records("probe servers completed success=3");
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.back().name, "ipc_probe");
  EXPECT_EQ(probes.back().level, logging::Level::kDebug);
  EXPECT_GT(probes.back().cost.count(), 0);

  // The start-up form, with its 10 ms limit, logs the same record.
  const std::size_t before = Records("probe servers completed success=", true).size();
  ProbeServers();
  EXPECT_EQ(Records("probe servers completed success=", true).size(), before + 1);

  // Stop everything at once: the SDK's socket and TCP adapters stop the same
  // gRPC server together.
  std::vector<std::future<Error>> stops;
  for (auto& s : servers) {
    stops.push_back(std::async(std::launch::async, [s] { return s->Shutdown(Context()); }));
  }
  for (auto& f : stops) EXPECT_EQ(f.get(), nullptr);
  for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
  for (const auto& path : want) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST_F(ServersTest, ASocketThatCannotBeOpenedLeavesNoListenerOpen) {
  // Case 1: the socket directory cannot be created (a file is in the way).
  std::ofstream(root_ + "/blocker") << "x";
  core::ipc::SetSocketDir(root_ + "/blocker/ipc");
  const int fds = OpenSockets();
  auto list = NewServers();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("blocker/ipc"), std::string::npos)
      << list.error().message();
  EXPECT_EQ(OpenSockets(), fds);

  // Case 2: a later socket fails after earlier ones were opened.
  const std::string dir = root_ + "/ipc2";
  core::ipc::SetSocketDir(dir);
  std::filesystem::create_directories(dir + "/lumpc_cn_lumsdk_grpc.sock/busy");
  list = NewServers();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("lumpc_cn_lumsdk_grpc.sock"), std::string::npos)
      << list.error().message();
  EXPECT_EQ(OpenSockets(), fds);
  EXPECT_FALSE(std::filesystem::exists(dir + "/lumpc_cn_http.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/lumpc_cn_ws.sock"));
}

// Answers each call with the caller's identity as the server finds it.
class WhoAmI final : public grpc::CallbackGenericService {
 public:
  std::atomic<int> calls{0};

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    calls.fetch_add(1);
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      // gRPC orders the constructor and the reactions inside its library:
      // each hands the reactor over (core/tasks/handover.h).
      explicit Reactor(grpc::GenericCallbackServerContext* ctx) {
        Context c = core::ipc::UnaryServerConnInfoInjector(Context(), ctx->peer());
        auto info = core::ipc::ConnInfoFromContext(c);
        std::string text =
            info ? std::to_string(info->process_id) + "/" + info->connection_id : "none";
        grpc::Slice slice(text);
        out_ = grpc::ByteBuffer(&slice, 1);
        core::tasks::HandOver(this);
        StartRead(&in_);
      }
      void OnReadDone(bool ok) override {
        core::tasks::TakeOver(this);
        core::tasks::HandOver(this);
        core::tasks::LibraryCode grpc_code;
        if (!ok) return Finish(grpc::Status::OK);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // In the call's own memory (lumsdk/lumsdk_grpc/reactors.h): only the
      // members end here.
      void OnDone() override {
        core::tasks::TakeOver(this);
        std::destroy_at(&in_);
        std::destroy_at(&out_);
        core::tasks::HandOver(lumsdk::lumsdk_grpc::CallsEnded());
      }

     private:
      grpc::ByteBuffer in_, out_;
    };
    return new (lumsdk::lumsdk_grpc::InCallArena<Reactor>(ctx)) Reactor(ctx);
  }
};

// `own_connection`: a channel that opens a connection of its own (not one
// shared with other channels of the process).
std::string CallWhoAmI(const std::string& target, bool own_connection = false) {
  grpc::ChannelArguments args;
  if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  grpc::Slice slice(std::string("?"));
  grpc::ByteBuffer req(&slice, 1), resp;
  // The answer is taken on this thread, so that everything the call writes
  // is written here.
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
      stub.PrepareUnaryCall(&ctx, "/test.WhoAmI/Get", req, &cq);
  call->StartCall();
  grpc::Status st;
  call->Finish(&resp, &st, &st);
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok) || tag != &st) st = grpc::Status(grpc::StatusCode::INTERNAL, "no answer");
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!st.ok()) return "error: " + st.error_message();
  std::vector<grpc::Slice> slices;
  (void)resp.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

TEST_F(ServersTest, GRPCHandlersFindTheCallersIdentityFromThePeer) {
  WhoAmI service;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  auto handle = ShareGRPCServer(builder.BuildAndStart());
  auto unix_l = core::ipc::Listen("who");
  ASSERT_TRUE(unix_l);
  auto tcp_l = netx::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp_l);
  const std::string tcp_addr = (*tcp_l)->Addr();
  std::vector<std::shared_ptr<Server>> servers = {
      NewGRPCServer(netx::FromIPC(std::move(*unix_l)), handle),
      NewGRPCServer(std::move(*tcp_l), handle)};
  testutil::Serving serving(servers);

  const std::string got = CallWhoAmI("unix:" + core::ipc::SocketPath("who"));
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(got.substr(0, pid.size() + 1), pid + "/") << got;
  EXPECT_EQ(got.size(), pid.size() + 1 + 32) << got;  // a connection id
  // Over TCP the peer's port stands in for the connection id, and the
  // loopback peer's process is found from the socket tables.
  const std::string tcp = CallWhoAmI("ipv4:" + tcp_addr);
  ASSERT_EQ(tcp.rfind(pid + "/", 0), 0u) << tcp;
  EXPECT_GT(std::stoi(tcp.substr(pid.size() + 1)), 0) << tcp;
  for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
}

// A listener whose first accepts fail as the system's would in a shortage
// of descriptors or with a peer that gave up, then hands out real
// connections of a Unix-domain listener.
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

// The gRPC servers' serving loop outlives the transient failures of accept
// that the listener returns, and ends on any other.
TEST_F(ServersTest, GRPCServingOutlivesTransientAcceptFailures) {
  WhoAmI service;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  auto handle = ShareGRPCServer(builder.BuildAndStart());
  {
    auto unix_l = core::ipc::Listen("flaky");
    ASSERT_TRUE(unix_l);
    auto flaky = std::make_unique<FlakyListener>(
        netx::FromIPC(std::move(*unix_l)), std::vector<int>{EMFILE, ECONNABORTED, ENFILE, EMFILE});
    FlakyListener* seen = flaky.get();
    std::vector<std::shared_ptr<Server>> servers = {NewGRPCServer(std::move(flaky), handle)};
    testutil::Serving serving(servers);
    const std::string got = CallWhoAmI("unix:" + core::ipc::SocketPath("flaky"));
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(got.substr(0, pid.size() + 1), pid + "/") << got;
    EXPECT_EQ(seen->Failed(), 4u);
    for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
  }
  {
    // Any other failure ends serving with that error.
    WhoAmI other_service;
    grpc::ServerBuilder other;
    other.RegisterCallbackGenericService(&other_service);
    auto other_handle = ShareGRPCServer(other.BuildAndStart());
    auto unix_l = core::ipc::Listen("broken");
    ASSERT_TRUE(unix_l);
    std::shared_ptr<Server> server = NewGRPCServer(
        std::make_unique<FlakyListener>(netx::FromIPC(std::move(*unix_l)), std::vector<int>{EBADF}),
        other_handle);
    Error err = server->Serve();
    EXPECT_EQ(errors::ErrnoOf(err), EBADF) << (err ? err.message() : "none");
    EXPECT_EQ(server->Shutdown(Context()), nullptr);
  }
}

// TCP connections that come while the processes of earlier ones are being
// found wait and share one pass over /proc; none is made on the accept path,
// and the records of closed connections go.
TEST_F(ServersTest, TCPPeersAreFoundOffTheAcceptPathTogetherAndTheirRecordsFreed) {
  WhoAmI service;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  auto handle = ShareGRPCServer(builder.BuildAndStart());
  auto tcp_l = netx::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp_l);
  const std::string target = "ipv4:" + (*tcp_l)->Addr();
  std::vector<std::shared_ptr<Server>> servers = {NewGRPCServer(std::move(*tcp_l), handle)};
  testutil::Serving serving(servers);

  gate::Gate held;
  held.Close();
  internal::SetPeerResolutionHookForTesting([&] { held.Pass(); });
  const std::size_t records = core::ipc::NumPeerFds();
  const std::uint64_t accept_scans = internal::AcceptPathProcScans();
  const std::uint64_t scans = platform::sockowner::testing::ProcScans();
  const std::uint64_t queued = internal::QueuedTCPPeers();
  constexpr int kCalls = 12;
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return CallWhoAmI(target, true); }));
  }
  ASSERT_TRUE(held.WaitArrived(1));
  ASSERT_TRUE(
      subprocess::WaitUntil([&] { return internal::QueuedTCPPeers() - queued == kCalls; }, 60s));
  EXPECT_EQ(internal::AcceptPathProcScans(), accept_scans);
  EXPECT_EQ(platform::sockowner::testing::ProcScans(), scans);
  EXPECT_EQ(service.calls.load(), 0);  // nothing served before its process is known
  held.Open();
  const std::string pid = std::to_string(::getpid());
  for (auto& c : calls) {
    const std::string got = c.get();
    EXPECT_EQ(got.rfind(pid + "/", 0), 0u) << got;
  }
  EXPECT_EQ(platform::sockowner::testing::ProcScans(), scans + 1);
  EXPECT_EQ(internal::AcceptPathProcScans(), accept_scans);
  internal::SetPeerResolutionHookForTesting(nullptr);
  // The clients' channels are gone: the server's ends close and their
  // records are swept.
  EXPECT_TRUE(subprocess::WaitUntil([&] { return core::ipc::NumPeerFds() <= records; }, 60s))
      << core::ipc::NumPeerFds() << " records, " << records << " before";
  for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
}

// Another local user's TCP connection is closed before any handler runs; its
// refusal is logged once however often it comes.
TEST_F(ServersTest, AnotherUsersTCPConnectionIsRefusedBeforeAnyHandlerAndLoggedOnce) {
  LUMORA_NEED_OTHER_USER("/usr/bin/curl");
  WhoAmI service;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  auto handle = ShareGRPCServer(builder.BuildAndStart());
  auto tcp_l = netx::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp_l);
  const std::string addr = (*tcp_l)->Addr();
  std::vector<std::shared_ptr<Server>> servers = {NewGRPCServer(std::move(*tcp_l), handle)};
  testutil::Serving serving(servers);
  const std::size_t logged = Records("grpc: refused a tcp peer of another user").size();

  subprocess::TempDir dir;
  auto curl = [&](bool other) {
    std::vector<std::string> argv = other_user::CurlGrpcCall("http://" + addr + "/test.WhoAmI/Get");
    if (other) argv = other_user::As(argv);
    subprocess::Child c = subprocess::Child::Start(argv, {}, dir.path(), "curl");
    (void)c.Wait(60s);
    return c.Out();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(true), "000");
  EXPECT_EQ(service.calls.load(), 0);
  const auto refused = Records("grpc: refused a tcp peer of another user");
  ASSERT_EQ(refused.size(), logged + 1);
  // This user's call is served.
  EXPECT_EQ(curl(false), "200");
  EXPECT_EQ(service.calls.load(), 1);
  EXPECT_EQ(Records("grpc: refused a tcp peer of another user").size(), logged + 1);
  for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
}

TEST_F(ServersTest, ProbeTimeoutsAreToldApartFromOtherFailures) {
  const std::vector<std::pair<Error, bool>> cases = {
      {nullptr, false},
      {context::ErrDeadlineExceeded, true},
      {errors::Wrap(errors::Wrap(context::ErrDeadlineExceeded, "await headers"), "Get"), true},
      {core::ipc::ErrDeadlineExceeded, true},
      {errors::New("context deadline exceeded"), false},
      {errors::FromErrno(ECONNREFUSED), false},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(IsTimeoutErr(err), want) << err.message();

  // Nobody listens: refused at once, which is not a time-out.
  EXPECT_FALSE(ProbeIPCOnce("nobody", 10ms));
  // A listener that never answers: the probe times out.
  auto silent = core::ipc::Listen("silent");
  ASSERT_TRUE(silent);
  EXPECT_TRUE(ProbeIPCOnce("silent", 10ms));
  EXPECT_TRUE(IsTimeoutErr(internal::ProbeRequest("silent", 10ms)));
}

TEST_F(ServersTest, SecondInstanceHandOffRunsTheInternalDebugHookForItsLink) {
  std::atomic<int> calls{0};
  apphooks::SetInternalDebug([&] {
    calls++;
    return Error();
  });
  auto l = core::ipc::Listen(core::ipc::kLumPC_HTTP);
  ASSERT_TRUE(l);
  std::vector<std::shared_ptr<Server>> servers = {
      NewHTTPServer(netx::FromIPC(std::move(*l)), ui_api::lumpc_http::New())};
  testutil::Serving serving(servers);
  const std::string sock = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
  auto post = [&](const std::string& body) {
    return testutil::Run("curl -s -w ' %{http_code}' --max-time 20 --unix-socket '" + sock +
                         "' -X POST -d '" + body + "' http://x/launcher/handle-second-instance")
        .first;
  };
  EXPECT_EQ(post(R"({"args": ["/app", "--", "lumora://www.lumora.cn/internal-debug"]})"),
            R"({"code":0,"data":{}} 200)");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(post(R"({"args": ["/app"]})"), R"({"code":0,"data":{}} 200)");
  EXPECT_EQ(post(R"({"args": ["/app", "--", "lumora://www.lumora.cn/to?x=1"]})"),
            R"({"code":0,"data":{}} 200)");
  EXPECT_EQ(calls.load(), 1);
  apphooks::SetInternalDebug(nullptr);
}

class ConsoleRegistrationTest : public testutil::TempHome {
 protected:
  std::shared_ptr<Server> NewConsole() {
    auto l = netx::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    return NewConsoleServer(std::move(*l));
  }
  std::vector<std::filesystem::path> RecordFiles() {
    std::vector<std::filesystem::path> out;
    const std::string dir = *console::debugconsole::Directory();
    if (!std::filesystem::exists(dir)) return out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
  void WaitForRegistrations(std::size_t n) {
    for (int i = 0; i < 2000 && internal::NumConsoleRegistrations() != n; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(internal::NumConsoleRegistrations(), n);
  }
};

TEST_F(ConsoleRegistrationTest, RecordIsWrittenOnlyOnceCoordinationIsEnabled) {
  console::debugconsole::testing::ResetSwitches(false);
  SetStopContext(std::nullopt);
  auto console = NewConsole();
  testutil::Serving serving({console});
  WaitForRegistrations(1);
  EXPECT_TRUE(RecordFiles().empty());  // served, but registration is disabled

  EnableConsoleCoordination();
  auto files = RecordFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ((std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"package_kind\":\"regular\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"console_url\":\"http://" + console->Addr() + "\""), std::string::npos)
      << text;
  const auto first_mtime = std::filesystem::last_write_time(files[0]);

  // A second switch-on writes no second record.
  EnableConsoleCoordination();
  files = RecordFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(files[0]), first_mtime);

  CloseConsoleRegistrations();
  EXPECT_TRUE(RecordFiles().empty());
  EXPECT_EQ(internal::NumConsoleRegistrations(), 1u);  // closed, still listed
  for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
  EXPECT_EQ(internal::NumConsoleRegistrations(), 0u);
}

TEST_F(ConsoleRegistrationTest, AConsoleThatStartsAfterTheStopBeganIsNotRegistered) {
  console::debugconsole::testing::ResetSwitches(true);
  auto [stop, cancel] = context::WithCancel(Context());
  SetStopContext(stop);
  cancel();
  auto console = NewConsole();
  testutil::Serving serving({console});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(internal::NumConsoleRegistrations(), 0u);
  EXPECT_TRUE(RecordFiles().empty());
  for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
  SetStopContext(std::nullopt);
}

TEST_F(ConsoleRegistrationTest, DeploymentTimeIsTheNewestOfBuildTimeAndFiles) {
  const std::string exe = root_ + "/app/lumora";
  std::filesystem::create_directories(root_ + "/app/resources");
  std::ofstream(exe) << "x";
  const std::string profile = root_ + "/app/resources/isolation-profile.json";
  std::ofstream(profile) << "{}";
  auto set_mtime = [](const std::string& p, std::int64_t ms) {
    timespec ts[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  set_mtime(exe, 1700000000123);
  set_mtime(profile, 1600000000000);
  const Result<std::string> no_exe = Fail(errors::New("cannot find executable path"));
  struct Case {
    std::string build_time;
    Result<std::string> exe;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"not a time", no_exe, 0},
      {"2026-11-25T07:57:06Z", no_exe, 1795593426000},
      {"2026-11-25T15:57:06.250+08:00", no_exe, 1795593426250},
      {"2026-11-25 07:57:06", no_exe, 0},
      {"bad", exe, 1700000000123},
      {"2026-11-25T07:57:06Z", exe, 1795593426000},
      {"bad", Result<std::string>(root_ + "/missing/exe"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::DeploymentTimeFrom(c.build_time, c.exe), c.want) << c.build_time;
  }
  set_mtime(profile, 1900000000000);
  EXPECT_EQ(internal::DeploymentTimeFrom("2026-11-25T07:57:06Z", exe), 1900000000000);
}

}  // namespace
}  // namespace lumora::app
