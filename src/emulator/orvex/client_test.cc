/*
 * Tests the client against OrvexStandIn, a server on a Unix socket in a temporary directory.
 * ClientTest starts one and dials it for each test; a test can then script the answer with Reply,
 * ReplyStatus or ReplyStream, make the call and check both what came back and what the server
 * recorded. The OrvexDialTest cases handle their own sockets, and OrvexDescriptorTest reads only
 * the compiled service description. An Error that tests false means success throughout.
 */
#include "emulator/orvex/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/context/context.h"
#include "orvex/v1/orvex_service.pb.h"
#include "testing/orvex_stand_in/orvex_stand_in.h"

namespace lumora::emulator::orvex {
namespace {

using orvex_stand_in::OrvexStandIn;

// Each object gets a directory of its own, so tests can reuse the same socket names without
// meeting; it is deleted with all its contents at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/orvex-client-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use client_ and emu_
  // without checking them.
  void SetUp() override {
    emu_ = OrvexStandIn::Start(dir_.path() + "/orvex_0_grpc.sock");
    ASSERT_TRUE(emu_);
    auto client = OrvexServiceClient::Dial(emu_->SocketPath());
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and the
  // directory with the socket last.
  TempDir dir_;
  std::unique_ptr<OrvexStandIn> emu_;
  std::unique_ptr<OrvexServiceClient> client_;
};

TEST(OrvexDescriptorTest, SixteenMethodsWithTheirStreamingKinds) {
  const google::protobuf::ServiceDescriptor* service =
      pb::EmulatorStatus::descriptor()->file()->FindServiceByName("OrvexService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "orvex.v1.OrvexService");
  struct Want {
    const char* name;
    bool server_streaming;
  };
  // The entries follow the order of declaration in the service, because the loop below compares by
  // index.
  const std::vector<Want> want = {
      {"GetStatus", false},       {"WatchEvents", true},           {"TakeOverLifecycle", true},
      {"Shutdown", false},        {"GetWindowState", false},       {"SetWindowState", false},
      {"ExecShell", false},       {"ExecShellStream", true},       {"InstallApp", false},
      {"PushFile", false},        {"SendConnectorMessage", false}, {"SetGameProfileBundle", false},
      {"SetKeymapping", false},   {"SwitchScheme", false},         {"StreamScreenshot", true},
      {"SimulateKeyEvent", false}};
  // This has to be fatal: with more than 16 methods the loop would read past the end of want.
  ASSERT_EQ(service->method_count(), 16);
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->server_streaming(), want[i].server_streaming) << m->name();
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_EQ(std::string(kMethodPrefix) + m->name(), "/" + service->full_name() + "/" + m->name());
  }
  // The answers accepted and the only import.
  ASSERT_EQ(service->file()->dependency_count(), 1);
  EXPECT_EQ(service->file()->dependency(0)->name(), "google/protobuf/empty.proto");
}

TEST_F(ClientTest, EveryOperationCallsItsMethodByFullName) {
  Context ctx;
  Empty empty;
  pb::EmulatorStatus status;
  pb::WindowState window;
  pb::ExecShellResponse shell;
  pb::PushFileResponse pushed;
  pb::SetGameProfileBundleResponse bundle;
  pb::SetKeymappingResponse keymapping;
  pb::SwitchSchemeResponse scheme;
  pb::SimulateKeyEventResponse key;
  EXPECT_FALSE(client_->GetStatus(ctx, empty, &status));
  {
    auto s = client_->WatchEvents(ctx, pb::WatchEventsRequest());
    ASSERT_TRUE(s);
    pb::EmulatorEvent e;
    // Reading to the end also makes sure the server has dealt with this call before the next one
    // starts, which keeps the recorded order the same as the order here.
    EXPECT_TRUE(errors::Is((*s)->Recv(&e), ErrEndOfStream));
  }
  {
    auto s = client_->TakeOverLifecycle(ctx, pb::TakeOverLifecycleRequest());
    ASSERT_TRUE(s);
    pb::LifecycleEvent e;
    EXPECT_TRUE(errors::Is((*s)->Recv(&e), ErrEndOfStream));
  }
  EXPECT_FALSE(client_->Shutdown(ctx, pb::ShutdownRequest(), &empty));
  EXPECT_FALSE(client_->GetWindowState(ctx, empty, &window));
  EXPECT_FALSE(client_->SetWindowState(ctx, pb::SetWindowStateRequest(), &window));
  EXPECT_FALSE(client_->ExecShell(ctx, pb::ExecShellRequest(), &shell));
  {
    auto s = client_->ExecShellStream(ctx, pb::ExecShellRequest());
    ASSERT_TRUE(s);
    pb::ShellOutput e;
    EXPECT_TRUE(errors::Is((*s)->Recv(&e), ErrEndOfStream));
  }
  EXPECT_FALSE(client_->InstallApp(ctx, pb::InstallAppRequest(), &empty));
  EXPECT_FALSE(client_->PushFile(ctx, pb::PushFileRequest(), &pushed));
  EXPECT_FALSE(client_->SendConnectorMessage(ctx, pb::SendConnectorMessageRequest(), &empty));
  EXPECT_FALSE(client_->SetGameProfileBundle(ctx, pb::SetGameProfileBundleRequest(), &bundle));
  EXPECT_FALSE(client_->SetKeymapping(ctx, pb::SetKeymappingRequest(), &keymapping));
  EXPECT_FALSE(client_->SwitchScheme(ctx, pb::SwitchSchemeRequest(), &scheme));
  {
    auto s = client_->StreamScreenshot(ctx, pb::StreamScreenshotRequest());
    ASSERT_TRUE(s);
    pb::ScreenshotFrame e;
    EXPECT_TRUE(errors::Is((*s)->Recv(&e), ErrEndOfStream));
  }
  EXPECT_FALSE(client_->SimulateKeyEvent(ctx, pb::SimulateKeyEventRequest(), &key));

  const google::protobuf::ServiceDescriptor* service =
      pb::EmulatorStatus::descriptor()->file()->FindServiceByName("OrvexService");
  std::vector<orvex_stand_in::Call> calls = emu_->Calls();
  ASSERT_EQ(calls.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(calls[i].method, "/orvex.v1.OrvexService/" + service->method(i)->name());
  }
}

// Checks both directions: scripted fields arrive in the client's message, and the request bytes
// the server recorded parse back to the values set here.
TEST_F(ClientTest, RequestsAndAnswersTravelInWireForm) {
  pb::EmulatorStatus running;
  running.set_phase(pb::PHASE_RUNNING);
  running.set_tss_state(pb::TSS_RUNNING);
  running.mutable_foreground_app()->set_package_name("com.example.game");
  emu_->Reply("GetStatus", running);
  pb::EmulatorStatus got;
  ASSERT_FALSE(client_->GetStatus(Context(), Empty(), &got));
  EXPECT_EQ(got.phase(), pb::PHASE_RUNNING);
  EXPECT_EQ(got.tss_state(), pb::TSS_RUNNING);
  EXPECT_EQ(got.foreground_app().package_name(), "com.example.game");

  pb::ExecShellRequest req;
  req.set_command("pm list packages -3");
  req.set_timeout_ms(30000);
  pb::ExecShellResponse failed;
  failed.set_exit_code(2);
  failed.set_stderr("nope");
  emu_->Reply("ExecShell", failed);
  pb::ExecShellResponse shell;
  // A non-zero exit code is an answer, not a failure.
  ASSERT_FALSE(client_->ExecShell(Context(), req, &shell));
  EXPECT_EQ(shell.exit_code(), 2);
  EXPECT_EQ(shell.stderr(), "nope");
  auto calls = emu_->CallsTo("ExecShell");
  ASSERT_EQ(calls.size(), 1u);
  pb::ExecShellRequest sent;
  ASSERT_TRUE(sent.ParseFromString(calls[0].request));
  EXPECT_EQ(sent.command(), "pm list packages -3");
  EXPECT_EQ(sent.timeout_ms(), 30000);
}

TEST_F(ClientTest, AnAnswerOfThirtyTwoMebibytesIsAcceptedOneByteMoreFails) {
  // stdout (field 2): one tag byte, a four-byte length, then the text.
  auto answer_of = [](std::size_t total) {
    // The text is 5 bytes shorter than the whole message. For 33554432 that is 33554427
    // characters, a length that takes four varint bytes because it lies between 2^21 and 2^28; a
    // much smaller total would need fewer and the sum would be off.
    pb::ExecShellResponse r;
    r.set_stdout(std::string(total - 5, 'x'));
    return r;
  };
  pb::ExecShellResponse exact = answer_of(33554432);
  ASSERT_EQ(exact.ByteSizeLong(), 33554432u);
  emu_->Reply("ExecShell", exact);
  pb::ExecShellResponse got;
  Error err = client_->ExecShell(Context(), pb::ExecShellRequest(), &got);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got.stdout().size(), 33554432u - 5);

  pb::ExecShellResponse over = answer_of(33554433);
  ASSERT_EQ(over.ByteSizeLong(), 33554433u);
  emu_->Reply("ExecShell", over);
  err = client_->ExecShell(Context(), pb::ExecShellRequest(), &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusCodeOf(err), 8) << err.message();  // RESOURCE_EXHAUSTED
  EXPECT_EQ(err.message().rfind("rpc error: code = ResourceExhausted desc = ", 0), 0u)
      << err.message();

  // The connection still carries calls afterwards.
  emu_->Reply("ExecShell", pb::ExecShellResponse());
  EXPECT_FALSE(client_->ExecShell(Context(), pb::ExecShellRequest(), &got));
}

TEST_F(ClientTest, AFailedCallReturnsItsStatus) {
  emu_->ReplyStatus("InstallApp", 13, "install broke");
  Empty empty;
  Error err = client_->InstallApp(Context(), pb::InstallAppRequest(), &empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusCodeOf(err), 13);
  EXPECT_EQ(err.message(), "rpc error: code = Internal desc = install broke");
}

TEST_F(ClientTest, StreamsGiveTheirMessagesThenTheEnd) {
  std::vector<std::string> events;
  for (int i = 0; i < 3; ++i) {
    pb::EmulatorEvent e;
    e.set_type(pb::EVENT_CONNECTOR);
    e.mutable_connector()->set_action("a" + std::to_string(i));
    events.push_back(orvex_stand_in::Encode(e));
  }
  emu_->ReplyStream("WatchEvents", events);
  auto stream = client_->WatchEvents(Context(), pb::WatchEventsRequest());
  ASSERT_TRUE(stream);
  pb::EmulatorEvent e;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE((*stream)->Recv(&e));
    EXPECT_EQ(e.connector().action(), "a" + std::to_string(i));
  }
  EXPECT_TRUE(errors::Is((*stream)->Recv(&e), ErrEndOfStream));
  // A second Recv after the end must not touch the finished reader; it gives the same answer
  // again.
  EXPECT_TRUE(errors::Is((*stream)->Recv(&e), ErrEndOfStream));

  // The request travelled with an empty list of types.
  auto calls = emu_->CallsTo("WatchEvents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, "");

  // No messages, not held open, and status 14 at the end. Opening the stream still succeeds, and
  // the failure shows up at the first Recv.
  emu_->ReplyStream("TakeOverLifecycle", {}, false, 14, "gone");
  auto lifecycle = client_->TakeOverLifecycle(Context(), pb::TakeOverLifecycleRequest());
  ASSERT_TRUE(lifecycle);
  pb::LifecycleEvent le;
  Error err = (*lifecycle)->Recv(&le);
  EXPECT_EQ(StatusCodeOf(err), 14) << err.message();
}

TEST_F(ClientTest, AHeldStreamCarriesPushesAndEndsWithItsContext) {
  // The true keeps the stream open after its empty list of messages, so that a later Push can
  // still use it.
  emu_->ReplyStream("TakeOverLifecycle", {}, true);
  auto [ctx, cancel] = context::WithCancel(Context());
  auto stream = client_->TakeOverLifecycle(ctx, pb::TakeOverLifecycleRequest());
  ASSERT_TRUE(stream);
  // Opening returns without waiting for the server, so the test waits until the stream is there; a
  // push sent earlier could reach no stream and not return 1.
  ASSERT_TRUE(emu_->WaitForOpenStreams(1, std::chrono::seconds(10)));
  pb::LifecycleEvent exit;
  exit.set_type(pb::LIFECYCLE_EVENT_EXIT_REQUESTED);
  exit.set_exit_reason(pb::LIFECYCLE_EXIT_REASON_WINDOW_CLOSE);
  EXPECT_EQ(emu_->Push("TakeOverLifecycle", exit), 1);
  pb::LifecycleEvent got;
  ASSERT_FALSE((*stream)->Recv(&got));
  EXPECT_EQ(got.type(), pb::LIFECYCLE_EVENT_EXIT_REQUESTED);
  EXPECT_EQ(got.exit_reason(), pb::LIFECYCLE_EXIT_REASON_WINDOW_CLOSE);
  // Ending the context runs the callback from Prepare, which cancels the call and wakes the read.
  // The cause is not a deadline, so the code stays 1.
  cancel();
  Error err = (*stream)->Recv(&got);
  EXPECT_EQ(StatusCodeOf(err), 1) << err.message();  // CANCELLED
}

TEST_F(ClientTest, TheContextDeadlineBecomesTheCallDeadline) {
  emu_->ReplyStream("WatchEvents", {}, true);
  // Two timers run for the same 200 ms. Whether gRPC's fires first or the context's cancels the
  // call, FromCallStatus makes the result 4.
  auto [ctx, cancel] = context::WithTimeout(Context(), std::chrono::milliseconds(200));
  auto stream = client_->WatchEvents(ctx, pb::WatchEventsRequest());
  ASSERT_TRUE(stream);
  pb::EmulatorEvent e;
  Error err = (*stream)->Recv(&e);
  EXPECT_EQ(StatusCodeOf(err), 4) << err.message();  // DEADLINE_EXCEEDED
  // A context past its deadline fails the next call as a deadline at once.
  ASSERT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  pb::EmulatorStatus late;
  // An unchanged count shows that the call was refused on the client side, before anything reached
  // the server.
  std::size_t calls = emu_->Calls().size();
  err = client_->GetStatus(ctx, Empty(), &late);
  EXPECT_EQ(StatusCodeOf(err), 4) << err.message();
  EXPECT_EQ(emu_->Calls().size(), calls);
  cancel();

  // An ended context fails a unary call before anything is sent.
  auto [done, cancel_done] = context::WithCancel(Context());
  cancel_done();
  pb::EmulatorStatus status;
  std::size_t before = emu_->Calls().size();
  err = client_->GetStatus(done, Empty(), &status);
  EXPECT_EQ(StatusCodeOf(err), 1) << err.message();
  EXPECT_EQ(emu_->Calls().size(), before);
}

TEST_F(ClientTest, DestroyingAnOpenStreamCancelsIt) {
  emu_->ReplyStream("StreamScreenshot", {}, true);
  {
    // Dropped at the closing brace without a single Recv, so its destructor has to cancel the
    // call.
    auto stream = client_->StreamScreenshot(Context(), pb::StreamScreenshotRequest());
    ASSERT_TRUE(stream);
    // Without this wait, the zero checked at the end could mean a stream that had not opened yet.
    ASSERT_TRUE(emu_->WaitForOpenStreams(1, std::chrono::seconds(10)));
  }
  // The server learns of the cancellation a little later, so the count is polled every 10 ms for
  // up to 10 s.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (emu_->OpenStreams() != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(emu_->OpenStreams(), 0);
}

TEST(OrvexDialTest, AMissingSocketFailsTheDial) {
  TempDir dir;
  auto client = OrvexServiceClient::Dial(dir.path() + "/orvex_9_grpc.sock");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message().rfind("gRPC dial failed: ", 0), 0u)
      << client.error().message();
  EXPECT_EQ(errors::ErrnoOf(client.error()), ENOENT);

  auto bad = OrvexServiceClient::FromConnectedFd(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("gRPC dial failed: ", 0), 0u);
}

TEST(OrvexDialTest, ASocketWeConnectedCarriesTheCalls) {
  TempDir dir;
  auto emu = OrvexStandIn::Start(dir.path() + "/orvex_1_grpc.sock");
  ASSERT_TRUE(emu);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array, so the last zero from addr{} stays as the
  // terminator.
  std::strncpy(addr.sun_path, emu->SocketPath().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The client owns fd from here on, so the test does not close it.
  auto client = OrvexServiceClient::FromConnectedFd(fd);
  ASSERT_TRUE(client) << client.error().message();
  pb::EmulatorStatus status;
  EXPECT_FALSE((*client)->GetStatus(Context(), Empty(), &status));

  // The emulator goes away: the channel never reconnects and calls fail.
  emu->Stop();
  // A new server listens at the same path, so a client that reconnected would reach it; the empty
  // call list below shows that this did not happen.
  emu = OrvexStandIn::Start(dir.path() + "/orvex_1_grpc.sock");
  ASSERT_TRUE(emu);
  auto [ctx, cancel] = context::WithTimeout(Context(), std::chrono::seconds(5));
  Error err = (*client)->GetStatus(ctx, Empty(), &status);
  EXPECT_TRUE(err);
  EXPECT_TRUE(emu->Calls().empty());
}

}  // namespace
}  // namespace lumora::emulator::orvex
