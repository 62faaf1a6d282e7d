/*
 * Exercises the launcher service end to end: tests send JSON requests over a Unix socket to a real
 * server running on a thread of its own, and compare the JSON that comes back. The fixture creates
 * a temporary directory for the socket and files, starts the server and installs the service over
 * a telemetry object that records its calls. A test that needs other hooks installs again while
 * the server runs. The shutdown hook, the mounted service and the system opener are shared by the
 * whole process, so the fixtures take them out again in TearDown before the next test starts.
 */
#include "ui_api/launcher/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "apis/lumpc/launcher/launcher.pb.h"
#include "core/apphooks/apphooks.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "platform/disks/disks.h"
#include "platform/execx/system_opener.h"
#include "platform/systeminfo/systeminfo.h"
#include "schema/codec.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/launcher/standins.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::ui_api::launcher {
namespace {

namespace fs = std::filesystem;
namespace ipc = core::ipc;
using json = nlohmann::json;
using ::testing::HasSubstr;

// Spelled out rather than read from the descriptor, so the route count at the end of the file also
// checks the name by which the service is known.
constexpr char kService[] = "apis.lumpc.launcher.Launcher";

// Polls every 10 ms. The condition is tested before the deadline, so one that already holds
// returns without sleeping, and one that comes true during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A file that cannot be opened reads as "". That lets a test poll for a log which the opener
// script has not created yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier contents. The stream closes on return, so the file is complete before a request
// refers to it; binary mode keeps the bytes of an image as they are.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Telemetry that records what reaches it and answers as told.
class RecordingTelemetry final : public Telemetry {
 public:
  Events UploadRawAPMEvents(const Events& events) override {
    Note("apm", events);
    return events;  // given back: not looked at
  }
  Error UploadRawABEvents(const Events& events) override {
    // Noted before the answer is chosen, so a refused upload shows up in calls() too.
    Note("ab", events);
    return ab_error;
  }
  Events ResolveHeartbeatEvents(Events events) override {
    Note("resolve", events);
    // Handed on unchanged, so the tracking upload that follows must report the same count.
    return events;
  }
  Error UploadTrackingEvents(const Events& events) override {
    Note("tracking", events);
    return tracking_error;
  }
  Result<std::unique_ptr<pb::BeginHeartbeatResponse>> BeginHeartbeat(
      const pb::BeginHeartbeatRequest& req) override {
    auto resp = std::make_unique<pb::BeginHeartbeatResponse>();
    (*resp->mutable_fields())["session"] = req.session_id();
    // event_trigger_ts is left unset on purpose of the comparison: the reply must still carry it,
    // as 0.
    resp->set_diff_duration_ms(7);
    return resp;
  }
  Result<std::unique_ptr<pb::BeginTrackingContextResponse>> BeginTrackingContext(
      const pb::BeginTrackingContextRequest& req) override {
    auto resp = std::make_unique<pb::BeginTrackingContextResponse>();
    // Joins all three request fields, so one string shows that each arrived: "o", 42 and 3 give
    // "o:42:3".
    resp->set_context_id(req.owner_id() + ":" + std::to_string(req.expected_user_id()) + ":" +
                         std::to_string(req.expected_account_revision()));
    return resp;
  }
  Result<std::unique_ptr<pb::SealTrackingContextResponse>> SealTrackingContext(
      const pb::SealTrackingContextRequest&) override {
    // Fails whatever is asked, with a code other than the general 1, so a test can see that the
    // code survives the trip.
    return Fail(
        api_errors::NewWithCode(api_errors::kCodeForbidden, "tracking boundary already fixed"));
  }

  // A copy made under the lock, because Note runs on the server's request threads.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Null, meaning success, until a test sets one. They are not guarded by mu_, so set them only
  // while no request is in flight.
  Error ab_error;
  Error tracking_error;

 private:
  // Records the operation and the number of events, such as "ab:2"; the events' contents are not
  // kept.
  void Note(const std::string& what, const Events& events) {
    std::lock_guard lock(mu_);
    calls_.push_back(what + ":" + std::to_string(events.size()));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Gives each test a fresh directory, socket, server and telemetry. Requests need nothing but
// sock_; server_ is exposed for the test that shuts it down.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Global().SetLevel(logging::Level::kError);
    char tmpl[] = "/tmp/launcher_test.XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory. The short path under /tmp
    // matters, as a Unix socket path may hold only about a hundred bytes.
    dir_ = ::mkdtemp(tmpl);
    // Must come before Listen and SocketPath, which both place the socket in this directory.
    ipc::SetSocketDir(dir_ + "/ipc");
    fs::create_directories(dir_ + "/ipc");
    // Listening starts before the serving thread does, so an early request waits in the socket's
    // backlog and no test has to wait for the server to be ready.
    auto l = ipc::Listen(ipc::kLumPC_HTTP);
    ASSERT_TRUE(l.has_value());
    sock_ = ipc::SocketPath(ipc::kLumPC_HTTP);
    server_ = lumpc_http::New();
    // The listener is moved into the closure and from there into Serve, which is why the lambda is
    // mutable. Serve blocks this thread until the server is closed.
    serving_ = std::thread([this, listener = netx::FromIPC(std::move(*l))]() mutable {
      (void)server_->Serve(std::move(listener));
    });
    // Gathered here, once per process, so that no request thread sets up
    // OpenSSL's per-thread state for it while the test process ends.
    (void)platform::systeminfo::Get();
    (void)MD5Hex("");
    // Shared with the service, so a test can set errors and read the calls while the server uses
    // the same object.
    telemetry_ = std::make_shared<RecordingTelemetry>();
    Deps deps;
    deps.telemetry = telemetry_;
    InstallWith(std::move(deps));
  }
  void TearDown() override {
    // A hook set by a test refers to local variables of that test's body, which are gone by now,
    // so it must not stay installed.
    apphooks::SetShutdown(nullptr);
    (void)lumpc_http::SetServiceImpl(kService, nullptr);
    (void)server_->Close();
    // Close, just above, makes Serve return; without it this join would not end. The directory
    // goes last because the socket lies in it.
    serving_.join();
    fs::remove_all(dir_);
  }

  // Replaces whatever was mounted, so a test can change its Deps between two requests without
  // restarting the server.
  void InstallWith(Deps deps) { ASSERT_EQ(Install(std::move(deps)), nullptr); }

  // Failures of a handler also come with HTTP status 200; they show in the body's code and
  // error_message. Text that is not JSON parses to a discarded value instead of throwing, so the
  // caller's comparison fails with a readable message.
  json Post(const std::string& path, const std::string& body) {
    const uds_http::Reply r = uds_http::Call(sock_, "POST", path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.raw;
    return json::parse(r.body, nullptr, false);
  }
  json Get(const std::string& target) {
    const uds_http::Reply r = uds_http::Call(sock_, "GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.raw;
    return json::parse(r.body, nullptr, false);
  }

  std::string dir_, sock_;
  std::unique_ptr<http_server::Server> server_;
  std::thread serving_;
  std::shared_ptr<RecordingTelemetry> telemetry_;
};

// The digest of "abc" holds a "/" in Base64, which tells the standard alphabet from the URL-safe
// one. The second request leaves data out and must get the digest of the empty string.
TEST_F(LauncherTest, MD5AnswersLowerCaseHexAndPaddedBase64OfTheSameDigest) {
  EXPECT_EQ(Post("/launcher/md5", R"({"data":"abc"})"),
            json::parse(R"({"code":0,"data":{"md5_hex":"900150983cd24fb0d6963f7d28e17f72",
                                              "md5_base64":"kAFQmDzST7DWlj99KOF/cg=="}})"));
  EXPECT_EQ(Post("/launcher/md5", "{}"),
            json::parse(R"({"code":0,"data":{"md5_hex":"d41d8cd98f00b204e9800998ecf8427e",
                                              "md5_base64":"1B2M2Y8AsgTpgAmY7PhCfg=="}})"));
  // 24, not 25: the terminating NUL of the encoder must not remain in the string.
  EXPECT_EQ(MD5Base64("abc").size(), 24u);
}

TEST_F(LauncherTest, ListDrivesAnswersTheRootVolumeAsThePlatformReportsIt) {
  const json j = Get("/launcher/list-drives");
  ASSERT_EQ(j.value("code", -1), 0) << j.dump();
  const json& drives = j["data"]["drives"];
  ASSERT_TRUE(drives.is_array()) << j.dump();
  // The expected values describe a Mac with its single root volume, so the test depends on the
  // machine it runs on.
  ASSERT_EQ(drives.size(), 1u) << j.dump();
  const json& d = drives[0];
  EXPECT_EQ(d["letter"], "/");
  EXPECT_EQ(d["name"], "Macintosh HD");
  EXPECT_EQ(d["file_system"], "APFS");
  EXPECT_EQ(d["disk_type"], "ssd");
  auto platform = platform::disks::ListDrives();
  ASSERT_TRUE(platform.has_value());
  ASSERT_EQ(platform->size(), 1u);
  // The total size is stable and can be compared with a second call to the platform. Free space
  // may change between the two calls, so the available bytes are only checked against the total.
  EXPECT_EQ(d["total_bytes"].get<std::uint64_t>(), platform->front().total_bytes);
  EXPECT_GT(d["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(d["available_bytes"].get<std::uint64_t>(), d["total_bytes"].get<std::uint64_t>());
  // The order of the record's members is the schema's.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Looks at the raw text because the parsed object sorts its keys: there "disk_type" would come
  // before "letter" whatever the server had sent.
  const std::string body = uds_http::Call(sock_, "GET", "/launcher/list-drives").body;
  EXPECT_LT(body.find("\"letter\""), body.find("\"disk_type\""));
}

TEST_F(LauncherTest, ShutdownAnswersOnceTheHookHasReturned) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, returned = false;
  Error cause;
  // Parks the request's thread inside the hook until the test sets release. Waiting on cv gives up
  // mu, so the test can take the lock in the meantime.
  apphooks::SetShutdown([&](Error c) {
    std::unique_lock lock(mu);
    cause = std::move(c);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    returned = true;
  });
  // Sent from another thread, as the call blocks until the answer is there.
  auto reply = std::async(std::launch::async, [&] {
    return uds_http::Call(sock_, "POST", "/launcher/shutdown", "{}");
  });
  {
    std::unique_lock lock(mu);
    // Without this wait, the missing answer checked next could merely mean that the request had
    // not reached the hook.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  // While the stop runs, no answer comes.
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  const uds_http::Reply r = reply.get();
  EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(R"({"code":0,"data":{}})")) << r.raw;
  // returned and cause were written on the server's thread, so they are read under the same lock.
  std::lock_guard lock(mu);
  EXPECT_TRUE(returned);
  // Matches the sentinel itself, not only its text.
  EXPECT_TRUE(errors::Is(cause, apphooks::ErrAPIShutdown)) << (cause ? cause.message() : "");
}

TEST_F(LauncherTest, ShutdownIsAnsweredWhileThisServerShutsDown) {
  // As the orderly stop does: the server's shutdown starts on a task of its
  // own (waiting for the requests in flight) and is not awaited by the hook.
  std::thread stopping;
  // Starts as an error, so that a hook that never ran cannot pass for a clean stop.
  Error stop_result = errors::New("not run");
  apphooks::SetShutdown([&](Error) {
    // Shutdown waits for requests in flight, and the one that runs this hook is among them. Were
    // the hook to wait for Shutdown, each would hold up the other until the 60-second limit.
    stopping = std::thread([&] {
      auto [ctx, cancel] = context::WithTimeout(Context(), std::chrono::seconds(60));
      stop_result = server_->Shutdown(ctx);
      cancel();
    });
  });
  const uds_http::Reply r = uds_http::Call(sock_, "POST", "/launcher/shutdown", "{}");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(R"({"code":0,"data":{}})")) << r.raw;
  // Joined before stop_result is read: the other thread writes it, and it refers to locals of this
  // test.
  stopping.join();
  EXPECT_EQ(stop_result, nullptr) << stop_result.message();
}

TEST_F(LauncherTest, EveryShutdownRequestCallsTheHook) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  // No call returns before release is set, so calls can reach 3 only if three requests are inside
  // the hook at the same time. That shows the requests are neither merged into one nor served one
  // after another.
  apphooks::SetShutdown([&](Error) {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::vector<std::future<json>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&] { return Post("/launcher/shutdown", "{}"); }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return calls == 3; }));
    release = true;
    cv.notify_all();
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get(), json::parse(R"({"code":0,"data":{}})"));
}

TEST_F(LauncherTest, ShutdownWithoutTheHookFails) {
  // The answer is an ordinary error with code 1, while the HTTP status stays 200.
  apphooks::SetShutdown(nullptr);
  EXPECT_EQ(Post("/launcher/shutdown", "{}"),
            json::parse(R"({"code":1,"error_message":"shutdown is not available"})"));
}

// Replaces the system's opener by a shell script that logs its arguments, so nothing is really
// opened.
class OpenFolderTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    log_ = dir_ + "/opened";
    const std::string script = dir_ + "/open";
    // Each run appends the number of arguments, a bar and the arguments: the path "-a" gives
    // "1|-a". A path split at its space would show as "2|...".
    WriteFile(script, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$*\" >> '" + log_ + "'\n");
    ::chmod(script.c_str(), 0755);
    // Set after the base SetUp, since the script lies in the directory created there.
    platform::execx::internal::SetSystemOpener(script);
  }
  void TearDown() override {
    // Taken back before the base removes the directory that holds the script.
    platform::execx::internal::SetSystemOpener("");
    LauncherTest::TearDown();
  }
  std::string log_;
};

TEST_F(OpenFolderTest, AnyNonEmptyPathIsTheOpenersOneArgument) {
  fs::create_directories(dir_ + "/Tool.app");
  WriteFile(dir_ + "/file.txt", "x");
  EXPECT_EQ(Post("/launcher/open-folder", R"({"path":""})"),
            json::parse(R"({"code":1,"error_message":"empty path"})"));
  // Nothing else about the path is examined.
  const std::vector<std::string> paths = {
      dir_ + "/games dir", "relative/dir",    "-a", "https://example.com/x", dir_ + "/none",
      dir_ + "/file.txt",  dir_ + "/Tool.app"};
  // Collects the whole log expected so far, so a repeated or additional run of the opener is
  // noticed as well.
  std::string want;
  for (const std::string& path : paths) {
    EXPECT_EQ(Post("/launcher/open-folder", json{{"path", path}}.dump()),
              json::parse(R"({"code":0,"data":{}})"))
        << path;
    want += "1|" + path + "\n";
    // The reply does not wait for the opener, so the test waits for the log line. Doing so before
    // the next request also keeps the lines in the order of the paths.
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(log_) == want; }, std::chrono::seconds(30)))
        << ReadAll(log_);
  }
}

TEST_F(OpenFolderTest, AnOpenerThatCannotStartFailsTheRequest) {
  // Only the opener's start is reported to the request, so a program that does not exist is the
  // way to make it fail.
  platform::execx::internal::SetSystemOpener(dir_ + "/no-such-opener");
  const json j = Post("/launcher/open-folder", json{{"path", dir_}}.dump());
  // The fallback 0 makes a reply without a code fail this check too.
  EXPECT_NE(j.value("code", 0), 0) << j.dump();
  EXPECT_THAT(j.value("error_message", ""), HasSubstr(dir_ + "/no-such-opener"));
}

TEST_F(LauncherTest, UploadEventsGoesToTheSinkItNames) {
  // One of the two events has no fields. Every count below is 2, so the empty one is not dropped
  // on the way.
  const std::string events = R"("events":[{"fields":{"a":"1"}},{"fields":{}}])";
  EXPECT_EQ(Post("/launcher/upload-events", "{" + events + R"(,"sink":"apm"})"),
            json::parse(R"({"code":0,"data":{}})"));
  EXPECT_EQ(Post("/launcher/upload-events", "{" + events + R"(,"sink":"ab"})"),
            json::parse(R"({"code":0,"data":{}})"));
  // From here on the A/B upload refuses; its text must reach the caller unchanged.
  telemetry_->ab_error = errors::New("AB log missing uid");
  EXPECT_EQ(Post("/launcher/upload-events", "{" + events + R"(,"sink":"ab"})"),
            json::parse(R"({"code":1,"error_message":"AB log missing uid"})"));
  // Upper case is no name: the default sink.
  EXPECT_EQ(Post("/launcher/upload-events", "{" + events + R"(,"sink":"APM"})"),
            json::parse(R"({"code":0,"data":{}})"));
  telemetry_->tracking_error = errors::New("tracking queue full: event not accepted");
  EXPECT_EQ(Post("/launcher/upload-events", "{" + events + "}"),
            json::parse(R"({"code":1,"error_message":"tracking queue full: event not accepted"})"));
  // A number is no enum value.
  const json j = Post("/launcher/upload-events", "{" + events + R"(,"sink":1})");
  EXPECT_EQ(j.value("code", 0), 1);
  EXPECT_THAT(j.value("error_message", ""), HasSubstr("binding"));
  // The refused A/B upload is listed like the accepted one. The two requests that fell to the
  // default sink each give a resolve and then a tracking entry, and the one with a number as sink
  // gives none: it failed before the handler ran.
  EXPECT_EQ(telemetry_->calls(),
            (std::vector<std::string>{"apm:2", "ab:2", "ab:2", "resolve:2", "tracking:2",
                                      "resolve:2", "tracking:2"}));
}

TEST_F(LauncherTest, TelemetryOperationsAnswerAsTelemetryDoes) {
  EXPECT_EQ(Post("/launcher/begin-heartbeat", R"({"session_id":"s1"})"),
            json::parse(R"({"code":0,"data":{"fields":{"session":"s1"},"diff_duration_ms":7,
                                              "event_trigger_ts":0}})"));
  // These ids travel as numbers in quotes. The next request sends the same 42 without quotes and
  // is refused while being decoded.
  EXPECT_EQ(Post("/launcher/begin-tracking-context",
                 R"({"owner_id":"o","expected_user_id":"42","expected_account_revision":"3"})"),
            json::parse(R"({"code":0,"data":{"context_id":"o:42:3"}})"));
  const json bare =
      Post("/launcher/begin-tracking-context", R"({"owner_id":"o","expected_user_id":42})");
  EXPECT_EQ(bare.value("code", 0), 1) << bare.dump();
  EXPECT_THAT(bare.value("error_message", ""), HasSubstr("binding"));
  // Code 6 is the one telemetry attached to its error, so the handler did not reduce it to a
  // general 1.
  EXPECT_EQ(Post("/launcher/seal-tracking-context", R"({"context_id":"x","last_sequence":3})"),
            json::parse(R"({"code":6,"error_message":"tracking boundary already fixed"})"));
}

TEST_F(LauncherTest, TheStandInsAnswerAsTelemetryInItsNoOpMode) {
  InstallWith(Deps{});
  EXPECT_EQ(Post("/launcher/begin-heartbeat", "{}"),
            json::parse(R"({"code":6,"error_message":"heartbeat ledger requires Windows CN"})"));
  EXPECT_EQ(Post("/launcher/begin-tracking-context", R"({"owner_id":""})"),
            json::parse(R"({"code":1,"error_message":"invalid tracking owner"})"));
  // An owner id of 129 characters gets the same refusal as an empty one, while the short "page"
  // below passes that check and fails only because no contexts are available.
  EXPECT_EQ(
      Post("/launcher/begin-tracking-context", json{{"owner_id", std::string(129, 'o')}}.dump()),
      json::parse(R"({"code":1,"error_message":"invalid tracking owner"})"));
  EXPECT_EQ(Post("/launcher/begin-tracking-context", R"({"owner_id":"page"})"),
            json::parse(R"({"code":1,"error_message":"tracking contexts are not available"})"));
  EXPECT_EQ(Post("/launcher/seal-tracking-context", R"({"context_id":"nope"})"),
            json::parse(R"({"code":1,"error_message":"invalid tracking context"})"));
  EXPECT_EQ(Post("/launcher/upload-events", R"({"events":[{"fields":{"a":"b"}}]})"),
            json::parse(R"({"code":0,"data":{}})"));
  // A context id without a sequence number is "invalid"; the next request, with a sequence number
  // but no context id, is "incomplete". An event with neither, as above, is accepted.
  EXPECT_EQ(Post("/launcher/upload-events",
                 R"({"events":[{"fields":{"a":"b"},"tracking_context_id":"c"}]})"),
            json::parse(R"({"code":1,"error_message":"invalid tracking event ownership"})"));
  EXPECT_EQ(
      Post("/launcher/upload-events", R"({"events":[{"fields":{"a":"b"},"tracking_sequence":2}]})"),
      json::parse(R"({"code":1,"error_message":"incomplete tracking event ownership"})"));

  // Sends a single event with the given fields to the A/B sink.
  auto ab = [&](const json& fields) {
    return Post("/launcher/upload-events",
                json{{"sink", "ab"}, {"events", json::array({json{{"fields", fields}}})}}.dump());
  };
  // A record that is accepted as it stands. The cases below start from a copy and change one field
  // each, so the error can only come from that field.
  const json good = {{"uid", "u"},
                     {"experiment_label", "e"},
                     {"policy_code", "p"},
                     {"extra", R"({"x":1})"},
                     {"policy_base", "true"},
                     {"time", "17"}};
  EXPECT_EQ(ab(good), json::parse(R"({"code":0,"data":{}})"));
  json f = good;
  f.erase("experiment_label");
  EXPECT_EQ(ab(f), json::parse(R"({"code":1,"error_message":"AB log missing experiment_label"})"));
  f = good;
  // Only the case differs from the accepted "true".
  f["policy_base"] = "TRUE";
  EXPECT_EQ(ab(f), json::parse(R"({"code":1,"error_message":"invalid AB policy_base"})"));
  // Both ends of the range: zero, and 19 nines, which is more than a signed 64-bit integer can
  // hold (9223372036854775807).
  for (const char* time : {"0", "9999999999999999999"}) {
    f = good;
    f["time"] = time;
    EXPECT_EQ(ab(f), json::parse(R"({"code":1,"error_message":"invalid AB time"})")) << time;
  }
  f = good;
  // Valid JSON, but an array where the accepted record has an object.
  f["extra"] = "[1]";
  EXPECT_EQ(ab(f), json::parse(R"({"code":1,"error_message":"invalid AB extra"})"));
  json many = json::array();
  // One event above the limit of 100. Each of them is acceptable alone, so only the size of the
  // batch can be refused.
  for (int i = 0; i < 101; ++i) many.push_back(json{{"fields", good}});
  EXPECT_EQ(Post("/launcher/upload-events", json{{"sink", "ab"}, {"events", many}}.dump()),
            json::parse(R"({"code":1,"error_message":"AB log batch exceeds 100 events"})"));
}

TEST_F(LauncherTest, LocalImageAnswersThePictureWithItsTypeAndColour) {
  // A 1x1 red GIF.
  const std::string gif(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
      ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
      "D\x01\x00;",
      35);
  // The bytes contain NULs, so the string was given its length of 35; without it, it would end at
  // the first NUL. The literal is split before "D" because D is a hex digit and would otherwise
  // become part of the escape \x02.
  WriteFile(dir_ + "/red.gif", gif);
  const json j = Post("/launcher/local-image", json{{"path", dir_ + "/red.gif"}}.dump());
  ASSERT_EQ(j.value("code", -1), 0) << j.dump();
  EXPECT_EQ(j["data"]["mime_type"], "image/gif");
  EXPECT_EQ(j["data"]["base64_data"], "R0lGODlhAQABAIAAAP8AAAAAACwAAAAAAQABAAACAkQBADs=");
  EXPECT_EQ(j["data"]["average_color"], "#FF0000");
  const json small =
      Post("/launcher/local-image", json{{"path", dir_ + "/red.gif"}, {"max_bytes", 10}}.dump());
  // The file has 35 bytes, so a limit of 10 is an error; the picture is not cut short.
  EXPECT_EQ(small,
            json::parse(R"({"code":5,"error_message":"invalid arguments: image too large"})"));
  WriteFile(dir_ + "/a.txt", "x");
  EXPECT_EQ(
      Post("/launcher/local-image", json{{"path", dir_ + "/a.txt"}}.dump()),
      json::parse(R"({"code":5,"error_message":"invalid arguments: unsupported image type"})"));
  // Above the reader's own limit means that limit.
  const json huge = Post("/launcher/local-image",
                         R"({"path":")" + dir_ + R"(/red.gif","max_bytes":18446744073709551615})");
  // The largest unsigned 64-bit value is lowered to the reader's limit, under which the 35-byte
  // file still fits.
  EXPECT_EQ(huge.value("code", -1), 0) << huge.dump();
}

TEST_F(LauncherTest, PrepareLocalFileIconAnswersPicturesAndNothingElse) {
  WriteFile(dir_ + "/Icon.PNG", "x");
  WriteFile(dir_ + "/game.exe", "x");
  fs::create_directories(dir_ + "/dir.png");
  // The fallback "?" tells a reply that lacks icon_path from one where it is empty, so the ""
  // expected below must really be sent.
  auto icon = [&](const std::string& p) {
    const json j = Post("/launcher/prepare-local-file-icon", json{{"source_path", p}}.dump());
    EXPECT_EQ(j.value("code", -1), 0) << j.dump();
    return j["data"].value("icon_path", "?");
  };
  // Surrounding white space and the "./" are removed, and an upper-case extension counts. The file
  // holds just "x", so its contents are not examined.
  EXPECT_EQ(icon("  " + dir_ + "/./Icon.PNG \n"), dir_ + "/Icon.PNG");
  EXPECT_EQ(icon(dir_ + "/game.exe"), "");
  // A directory, despite its picture-like name, has no icon.
  EXPECT_EQ(icon(dir_ + "/dir.png"), "");
  EXPECT_EQ(icon(dir_ + "/none.png"), "");
  EXPECT_EQ(icon("smb://host/share/a.png"), "");
  // A path of 2049 characters is also answered with "" and code 0, not with an error.
  EXPECT_EQ(icon("/" + std::string(2048, 'a')), "");
  EXPECT_EQ(icon(""), "");
}

TEST_F(LauncherTest, FixedAnswersOfThisPlatform) {
  // The window handle makes no difference to the answer.
  EXPECT_EQ(Post("/launcher/bring-window-to-front", R"({"hwnd":"12"})"),
            json::parse(R"({"code":1,"error_message":"window: not supported on this platform"})"));
  // The same answer with and without process ids; the empty list is written out as [] rather than
  // left out.
  EXPECT_EQ(Post("/launcher/process-memory", R"({"pids":[1,2,3]})"),
            json::parse(R"({"code":0,"data":{"items":[]}})"));
  EXPECT_EQ(Post("/launcher/process-memory", "{}"),
            json::parse(R"({"code":0,"data":{"items":[]}})"));
  EXPECT_EQ(Get("/launcher/compliance-open-client-ids"),
            json::parse(R"({"code":0,"data":{"client_ids":[]}})"));
  Deps deps;
  deps.compliance_open_client_ids = [] { return std::vector<std::string>{"a", "b"}; };
  InstallWith(std::move(deps));
  EXPECT_EQ(Get("/launcher/compliance-open-client-ids"),
            json::parse(R"({"code":0,"data":{"client_ids":["a","b"]}})"));
}

TEST_F(LauncherTest, SystemInfoAnswersThePlatformsFacts) {
  const json j = Get("/launcher/system-info");
  ASSERT_EQ(j.value("code", -1), 0) << j.dump();
  // Encodes the platform's own record with the schema codec, so the test holds on any machine
  // without naming its facts.
  auto want = schema::EncodeJson(platform::systeminfo::Get());
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(j["data"]["system_info"], json::parse(*want));
}

TEST_F(LauncherTest, RemoteConfigCopiesTheSnapshotOrItsError) {
  // The fixture's Deps leaves remote_config unset, which is the case tested first.
  EXPECT_EQ(Get("/launcher/remote-config"),
            json::parse(R"({"code":1,"error_message":"remote config is not available"})"));
  Deps deps;
  // Atomic because the hook counts on a request thread while the test reads the value here.
  std::atomic<int> reloads{0};
  // Succeeds only when asked to reload, so the two requests below show both the hook's error and
  // its snapshot.
  deps.remote_config = [&](const Context&, bool reload) -> Result<RemoteConfigSnapshot> {
    if (reload) ++reloads;
    if (!reload) return Fail(errors::New("remote config has not completed a successful fetch"));
    return RemoteConfigSnapshot{"rev", 1700, {{"a", "1"}, {"b", "<2>"}}};
  };
  InstallWith(std::move(deps));
  EXPECT_EQ(
      Get("/launcher/remote-config"),
      json::parse(
          R"({"code":1,"error_message":"remote config has not completed a successful fetch"})"));
  EXPECT_EQ(Get("/launcher/remote-config?reload=true"),
            json::parse(R"({"code":0,"data":{"revision":"rev","updated_time":1700,
                            "items":[{"key":"a","value":"1"},{"key":"b","value":"<2>"}]}})"));
  // Exactly one: the request without the parameter must have passed false.
  EXPECT_EQ(reloads.load(), 1);
  // An empty snapshot is a success, with the zero time and the empty list both present in the
  // reply.
  Deps empty;
  empty.remote_config = [](const Context&, bool) -> Result<RemoteConfigSnapshot> {
    return RemoteConfigSnapshot{"r", 0, {}};
  };
  InstallWith(std::move(empty));
  EXPECT_EQ(Get("/launcher/remote-config"),
            json::parse(R"({"code":0,"data":{"revision":"r","updated_time":0,"items":[]}})"));
}

TEST_F(LauncherTest, SecondInstanceIsStillHandedOver) {
  // Checks only that the route is mounted and answers with an empty record.
  EXPECT_EQ(Post("/launcher/handle-second-instance", R"({"args":["lumora"]})"),
            json::parse(R"({"code":0,"data":{}})"));
}

TEST_F(LauncherTest, EveryRouteOfTheServiceIsImplemented) {
  int routes = 0;
  for (const lumpc_http::RouteInfo& r : lumpc_http::Routes()) {
    if (r.service != kService) continue;
    ++routes;
    if (r.method == "Shutdown") continue;  // would stop nothing here, but asks for the stop
    // Uses the verb and path from the route table. Many methods may well answer an empty request
    // with an error, such as "empty path"; only "not implemented" means that the table has no
    // handler.
    const uds_http::Reply reply =
        uds_http::Call(sock_, r.verb, r.path, r.verb == "GET" ? "" : "{}");
    EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("not implemented"))) << r.path;
  }
  // Shutdown is counted although it is not called, since the counter goes up before the skip. The
  // fixed number also keeps the loop from passing without having checked a route, and must change
  // when the service gains or loses a method.
  EXPECT_EQ(routes, 16);
}

}  // namespace
}  // namespace lumora::ui_api::launcher
