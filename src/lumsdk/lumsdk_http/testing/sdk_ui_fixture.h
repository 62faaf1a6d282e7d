// Test-only: the game SDK with the desktop user interface in this process.
// The SDK server of lumsdk_grpc::New on a Unix socket of a fresh directory
// (C++ gRPC clients with sessions and event streams), the SDK server API at
// testing/server_stand_in (setting PCSDK_HOST), alice (42, active) and bob
// (43) signed in, the UI API server with the LumSDK and Launcher services on
// the same directory's "lumpc_cn_http" socket, and a push-hub connection that
// records every push (acknowledging them unless told not to). The build is
// the multi-account one (cn) or a global one, by the fixture's constructor.
//
// The flows' and compliance's stream-closed handlers are registered for each
// test (the event stream's registrations are reset between tests).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "lumsdk/compliance/compliance.grpc.pb.h"
#include "lumsdk/compliance/compliance.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_http/lumsdk_http.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/sdk_ui/sdk_ui.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"
#include "settings/account_repo/account_repo.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/launcher/launcher.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::testing {

using namespace std::chrono_literals;

inline buildinfo::BuildInfo GlobalBuild() {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = "global";
  return b;
}

// One game: its saved session and its open event stream, read on a thread of
// the test's own.
class Game {
 public:
  Game(const std::shared_ptr<grpc::Channel>& channel, lumsdk_session::Session s)
      : stub_(::lumsdk::LumSDK::NewStub(channel)) {
    session = lumsdk_session::Save(std::move(s));
    ctx_.AddMetadata("lumsdk-session", session->SessionId);
    stream_ = stub_->Stream(&ctx_);
    reader_ = std::thread([this] {
      ::lumsdk::StreamMessage m;
      while (stream_->Read(&m)) {
        std::lock_guard lock(mu_);
        got_.push_back(m);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Game() { Close(); }

  // Whether the stream was accepted within the limit.
  bool Open() const {
    return server_api::test::Eventually([&] { return lumsdk_stream::HasSession(session); }, 60s);
  }
  // Waits for at least `n` messages (at most 30 s) and gives all so far.
  std::vector<::lumsdk::StreamMessage> Events(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return got_.size() >= n || ended_; });
    return got_;
  }
  // The messages that came before a marker sent now (what was sent before
  // this call has arrived by then; the marker itself is left out).
  std::vector<::lumsdk::StreamMessage> Flush() {
    const std::string marker = "marker-" + std::to_string(++markers_);
    lumsdk_stream::SendToSessionEx(session->SessionId, ::lumsdk::EventId_SystemStateChanged, marker,
                                   0, nullptr);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] {
      for (const auto& m : got_) {
        if (m.trace_id() == marker) return true;
      }
      return ended_;
    });
    std::vector<::lumsdk::StreamMessage> out;
    for (const auto& m : got_) {
      if (m.trace_id() == marker) break;
      if (m.trace_id().rfind("marker-", 0) == 0) continue;
      out.push_back(m);
    }
    got_.clear();
    return out;
  }
  // Ends the stream from the game's side.
  void Close() {
    if (closed_) return;
    closed_ = true;
    ctx_.TryCancel();
    if (reader_.joinable()) reader_.join();
    (void)stream_->Finish();
  }
  // The context of an in-process call of this game: the session and its
  // account bound as the SDK server's chain binds them.
  Context CallContext() const {
    Context ctx = lumsdk_session::WithSession(Context(), session);
    ctx = server_api::ContextWithUserID(ctx, session->AccountUserID);
    return server_api::ContextWithReference(
        ctx, settings::account_repo::Default().ReferenceForUser(session->AccountUserID));
  }
  std::unique_ptr<grpc::ClientContext> Call() const {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    c->AddMetadata("lumsdk-session", session->SessionId);
    return c;
  }

  lumsdk_session::SessionPtr session;

 private:
  std::unique_ptr<::lumsdk::LumSDK::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<::lumsdk::StreamRequest, ::lumsdk::StreamMessage>>
      stream_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::lumsdk::StreamMessage> got_;
  bool ended_ = false;
  bool closed_ = false;
  int markers_ = 0;
};

class SdkUiFixture : public ::testing::Test {
 protected:
  explicit SdkUiFixture(bool multi_account)
      : build_(multi_account ? MultiAccountBuild() : GlobalBuild()) {}

  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    ASSERT_NO_FATAL_FAILURE(accounts_.Start());
    platform_.server().Reply("POST", "/pcsdk/core/v1/sdk-fini",
                             {200, server_stand_in::Envelope("{}")});
    char tmpl[] = "/tmp/lumsdk_ui.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lumsdk_session::testing::ClearSessions();
    lumsdk_stream::testing::Reset();
    sdk_ui::testing::Clear();
    compliance::testing::Clear();
    lumsdk_stream::AddStreamClosedHandler(sdk_ui::OnStreamClosed);
    lumsdk_stream::AddStreamClosedHandler(compliance::OnStreamClosed);
    // Games name a launch instance, which admits every stream.
    lumsdk_stream::SetInstanceAdmission(
        [](const lumsdk_session::SessionPtr&) -> Result<std::function<void()>> {
          return std::function<void()>([] {});
        });
    served_ = std::make_unique<lumsdk_grpc::testing::ServedSdk>(dir_, "lumsdk_grpc");
    ASSERT_TRUE(served_->ok());
    // The UI API on the same directory.
    auto l = core::ipc::Listen(core::ipc::kLumPC_HTTP);
    ASSERT_TRUE(l.has_value());
    sock_ = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
    ui_server_ = ui_api::lumpc_http::New();
    serving_ = std::thread([this, listener = netx::FromIPC(std::move(*l))]() mutable {
      (void)ui_server_->Serve(std::move(listener));
    });
    ASSERT_EQ(lumsdk_http::Install(), nullptr);
    ui_api::launcher::Deps deps;
    deps.compliance_open_client_ids = compliance::GetComplianceOpenClientIds;
    ASSERT_EQ(ui_api::launcher::Install(std::move(deps)), nullptr);
    ui_ = std::make_shared<ui_push_conn::UIConn>();
    ui_api::ws::DefaultHub().AddConn(ui_);
  }

  void TearDown() override {
    ui_api::ws::DefaultHub().ClearConn(ui_);
    (void)ui_->Close();
    ui_api::ws::DefaultHub().SetTTL(60s);
    games_.clear();
    EXPECT_TRUE(lumsdk_stream::testing::WaitIdle(30s));
    lumsdk_stream::testing::Reset();
    lumsdk_session::testing::ClearSessions();
    sdk_ui::testing::Clear();
    compliance::testing::Clear();
    lumsdk_http::SetAndroidConnector({});
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.lumsdk.LumSDK", nullptr);
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.launcher.Launcher", nullptr);
    if (ui_server_) (void)ui_server_->Close();
    if (serving_.joinable()) serving_.join();
    served_.reset();
    // A stream whose end the server saw only as it stopped posted its
    // session's end then; it reads the accounts this fixture ends next.
    EXPECT_TRUE(lumsdk_stream::testing::WaitIdle(30s));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A game of `user` with an open stream.
  Game& OpenGame(const std::string& session_id, const std::string& client_id,
                 std::uint64_t app_id = 9, std::uint64_t user = 42) {
    lumsdk_session::Session s;
    s.SessionId = session_id;
    s.ClientId = client_id;
    s.AppId = app_id;
    s.AccountUserID = user;
    s.GameHwnd = "hwnd-" + session_id;
    s.InstanceID = "inst-" + session_id;
    games_.push_back(std::make_unique<Game>(served_->Channel(), std::move(s)));
    EXPECT_TRUE(games_.back()->Open());
    return *games_.back();
  }

  nlohmann::json Post(const std::string& path, const std::string& body) {
    const uds_http::Reply r = uds_http::Call(sock_, "POST", path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.raw;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  nlohmann::json Get(const std::string& path) {
    const uds_http::Reply r = uds_http::Call(sock_, "GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.raw;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // The data of the pushes of a command ("lumsdk_authorize"), after waiting
  // for at least `n`.
  std::vector<nlohmann::json> Pushes(const std::string& command, std::size_t n = 0) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& f : ui_->Of(command, n)) {
      nlohmann::json d = nlohmann::json::parse(f.value("data", ""), nullptr, false);
      d["__metadata"] = f.value("metadata", nlohmann::json());
      out.push_back(std::move(d));
    }
    return out;
  }

  buildinfo::testing::ScopedBuildInfo build_;
  server_api::test::StandInPlatform platform_;
  SignedInAccounts accounts_{"lumsdk_ui"};
  pcsdk_api::testing::ScopedHost host_{platform_.ok() ? platform_.server().BaseURL()
                                                      : std::string()};
  std::string dir_, sock_;
  std::unique_ptr<lumsdk_grpc::testing::ServedSdk> served_;
  std::unique_ptr<ui_api::http_server::Server> ui_server_;
  std::thread serving_;
  std::shared_ptr<ui_push_conn::UIConn> ui_;
  std::vector<std::unique_ptr<Game>> games_;
};

}  // namespace lumora::lumsdk::testing
