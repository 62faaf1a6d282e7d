/*
 * Drives the self-update service from an announced version to the hand-over to the updater, and
 * through the cold start that follows. A local release server announces the version, a content
 * server supplies the disk image, and the tests read the outcome through status and install calls
 * over a socket, from recorded events and from the files on disk. The fixture's hooks point the
 * service at these servers and at a temporary directory. Poll ticks come from a manual clock, and
 * gates hold a release answer, a download or a mount at a chosen point, so that overlapping work
 * can be arranged without relying on timing. The remaining tests call the helper functions for
 * names, checksums, signatures and tree copies directly.
 */
#include "self_update/self_update/self_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "apis/lumpc/selfupdate/selfupdate.pb.h"
#include "composer/downloader/downloader.h"
#include "core/apphooks/apphooks.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/digest/digest.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "platform/diskimage/diskimage.h"
#include "platform/diskimage/testing/image_writer.h"
#include "platform/execx/testing/recording_opener.h"
#include "self_update/self_update/service.h"
#include "testing/codesign_signer/codesign_signer.h"
#include "testing/content_server/content_server.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/subprocess/subprocess.h"
#include "testing/uds_http/uds_http.h"
#include "track/track/track.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::self_update {
namespace {

using nlohmann::json;
using platform::diskimage::testing::ImageEntry;
using server_stand_in::Answer;
using server_stand_in::RecordedRequest;
using server_stand_in::ServerStandIn;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kAppID[] = "lumpc-selfupdate-test";
// One below kNewCode, so the offered version is newer by the smallest possible step.
constexpr char kBuildCode[] = "2026112402";
constexpr std::uint64_t kNewCode = 2026112403;
constexpr char kNewName[] = "2026.11.25-rel.1";
constexpr std::int64_t kMiB = 1024 * 1024;

// Measures its limit on the real steady clock, not on the fixture's manual one. The condition is
// tested before the deadline, so one that already holds returns without a sleep. Conditions may
// have effects: with `svc_->ForcePoll()` as the condition, the call is repeated every 5 ms until
// it is accepted once, and then no more.
template <class F>
bool WaitFor(F done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Md5Of(const std::string& path) { return core::digest::Md5Hex(Read(path)); }

// A bundle with an executable, a framework's version links and the updater.
std::vector<ImageEntry> AppEntries(bool with_app = true, bool with_updater = true,
                                   std::string big = "") {
  // Without the application the same tree lies under Other.app. The image still attaches and holds
  // files, so staging gets as far as looking for Lumora.app and fails there.
  const std::string app = with_app ? "Lumora.app" : "Other.app";
  std::vector<ImageEntry> e = {
      {ImageEntry::kDir, "Applications", 0755, ""},
      {ImageEntry::kFile, app + "/Contents/MacOS/Lumora", 0755, "#!/bin/sh\n"},
      {ImageEntry::kFile, app + "/Contents/Frameworks/K.framework/Versions/A/K", 0644, "lib"},
      {ImageEntry::kSymlink, app + "/Contents/Frameworks/K.framework/Versions/Current", 0777, "A"},
      {ImageEntry::kSymlink, app + "/Contents/Frameworks/K.framework/K", 0777,
       "Versions/Current/K"},
  };
  if (with_updater) {
    e.push_back({ImageEntry::kFile,
                 app + "/Contents/Resources/Lumora Updater.app/Contents/MacOS/Lumora Updater", 0755,
                 "#!/bin/sh\n"});
  }
  // The payload raises the image's size above several download ranges; the tests that do not
  // depend on size leave it out.
  if (!big.empty()) e.push_back({ImageEntry::kFile, app + "/Contents/Resources/big", 0644, big});
  return e;
}

// The events named `name` among the recent performance events.
std::vector<track::Fields> Events(const std::string& name) {
  // Keeps the order of RecentAPMEvents, which the tests rely on when they take back() as the
  // latest event. Events pile up over the cases of a looping test, so such tests compare with a
  // count taken earlier instead of with 1.
  std::vector<track::Fields> out;
  for (const track::APMEvent& e : track::RecentAPMEvents()) {
    if (e.name == name) out.push_back(e.fields);
  }
  return out;
}

// A missing key and a value of another type both give T{}. The type has to match the recorded one
// exactly: downloaded_bytes is read as std::uint64_t, and asking for std::int64_t would give 0
// whatever was stored.
template <class T>
T Field(const track::Fields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end() || !std::holds_alternative<T>(it->second)) return T{};
  return std::get<T>(it->second);
}

// A gate that holds callers until it is opened.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    // Wakes every held caller, since several requests may wait at one gate. Each woken caller
    // checks open_ again under the lock, so a Close that comes first holds it once more.
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(mu_);
    // Counted before the wait, so that Waiting() > 0 tells a test that a caller has arrived and is
    // being held. When the gate is open the wait returns without releasing the lock, so the
    // increment and the decrement are one critical section and Waiting() does not see a caller
    // that merely passes through.
    ++waiting_;
    cv_.wait(l, [&] { return open_; });
    --waiting_;
  }
  int Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Owns one temporary directory, both servers, the socket server and the service under test. SetUp
// starts the servers but makes no service, so a test can first prepare files, gates and the
// offered version. The hooks read the fixture's members when they are called, so changing such a
// member affects a service that already exists.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LUMORA_MAIN_DEBUG");
    track::internal::ClearRecentEventsForTesting();  // Events() sees this test's only
    // A launch result with contents, because install treats a default LaunchedApp as a failed
    // start; the tests of failing starts replace it.
    opener_.SetLaunchResult(platform::execx::LaunchedApp{4242, "com.lumora.updater"});
    ServerStandIn::Options plain;
    // Plain HTTP, because a server started without options serves HTTPS under a certificate
    // authority that the client does not trust.
    plain.tls = false;
    release_ = ServerStandIn::Start(plain);
    ASSERT_NE(release_, nullptr);
    release_->Handle("GET", std::string("/api/pc/version/v1/") + kAppID,
                     [this](const RecordedRequest&) {
                       // The gate comes before the lock. A held request therefore does not block
                       // SetVersion, and it answers with the version that is set when the gate
                       // opens, not the one that was set when the request arrived.
                       release_gate_.Pass();
                       std::lock_guard<std::mutex> l(mu_);
                       return Answer(200, server_stand_in::Envelope(version_.dump()));
                     });
    fs::create_directories(dir_ / "content/files");
    content_ = content_server::ContentServer::Start(dir_ / "content");
    ASSERT_NE(content_, nullptr);
    content_->BeforeServe([this](const RecordedRequest& r) {
      // Holds GET requests whose path begins with gated_path_. HEAD requests pass, so a closed
      // gate stops the transfer of the installer and not the questions asked about it.
      if (r.method == "GET" && r.path.rfind(gated_path_, 0) == 0) content_gate_.Pass();
    });
    fs::create_directories(temp_dir());
    composer::downloader::testing::SetRetryUnit(1ms);

    // Has to precede Listen and SocketPath, so that both work in this test's directory and not in
    // one shared with other processes.
    core::ipc::SetSocketDir(dir_ / "ipc");
    auto listener = core::ipc::Listen(core::ipc::kLumPC_HTTP);
    ASSERT_TRUE(listener.has_value());
    sock_ = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
    // An Error converts to true when it holds an error, so ASSERT_FALSE means success here and in
    // the other checks of this kind. The handlers are registered before the serving thread starts.
    ASSERT_FALSE(InstallService());
    server_ = ui_api::lumpc_http::New();
    // The listener is moved into the closure, which then owns it; `mutable` is needed because
    // Serve takes it by moving it out again.
    serving_ = std::thread([this, l = core::netx::FromIPC(std::move(*listener))]() mutable {
      (void)server_->Serve(std::move(l));
    });
  }

  void TearDown() override {
    // The gates open before anything is stopped. A handler or mount held in Pass has nothing else
    // to wake it, so waiting for it with its gate closed would not end.
    content_gate_.Open();
    release_gate_.Open();
    mount_gate_.Open();
    // Null in a test that made no service, such as a cold start that works from the session file
    // alone.
    if (svc_) svc_->Stop();
    testing::SetDefault(nullptr);
    (void)server_->Close();
    // Close comes first because the thread runs Serve, which goes on until the server is closed;
    // joining earlier would block.
    serving_.join();
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.selfupdate.SelfUpdate", nullptr);
    platform::diskimage::testing::SetToolPath("");
    // The stand-ins' handlers use members declared after them (the version,
    // its lock, the gates), which go first: the stand-ins stop here.
    content_.reset();
    release_.reset();
  }

  std::string app_dir() const { return dir_ / "app"; }
  // Lies in a folder of its own below the temporary directory, so tests may place backups and
  // other bundles beside it and remove the whole parent.
  std::string install_path() const { return dir_ / "Applications/Lumora.app"; }
  // The installer as the offer without "filename" names it.
  std::string installer() const { return updates() + "/Lumora_" + kNewName + ".dmg"; }
  std::string session_path() const { return app_dir() + "/self_update_session.json"; }
  std::vector<Error> Shutdowns() {
    // Copies under the lock, because the service calls the shutdown hook from a task of its own.
    std::lock_guard<std::mutex> l(mu_);
    return shutdowns_;
  }
  // The running application with its updater (optionally without the
  // updater's executable).
  void MakeRunningApp(bool with_updater_exe = true) {
    // Builds over whatever is already there and removes nothing. Asking for a bundle without the
    // updater's executable therefore needs install_path() removed first if an earlier call created
    // that file. It also points template_path_ at this updater, so a test that wants a missing
    // template sets the path after this call.
    const fs::path updater = fs::path(install_path()) / "Contents/Resources/Lumora Updater.app";
    fs::create_directories(fs::path(install_path()) / "Contents/MacOS");
    fs::create_directories(updater / "Contents/MacOS");
    std::ofstream(updater / "Contents/Info.plist") << "<plist/>";
    if (with_updater_exe) std::ofstream(updater / "Contents/MacOS/Lumora Updater") << "#!/bin/sh\n";
    template_path_ = updater.string();
  }
  std::vector<std::string> UpdaterDirs() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms make a missing updates directory give an empty list instead of an
    // exception. Tests look here after failures that may have removed or not yet made the
    // directory.
    for (fs::directory_iterator it(updates(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind("lumora-updater-", 0) == 0)
        out.push_back(it->path());
    }
    return out;
  }
  // A service that has downloaded and staged the offered version.
  void ReachReady() {
    // The offer names no file, so the download lands at installer(), not under Lumora_9.dmg, which
    // is just its name on the content server. A failed ASSERT below ends this helper but not the
    // calling test, as usual in GoogleTest.
    Offer("Lumora_9.dmg", AppEntries());
    MakeService()->Start();
    ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  }
  std::string temp_dir() const { return dir_ / "tmp"; }
  std::string updates() const { return dir_ / "app/updates"; }

  // Each call returns a separate Hooks, but all of them share this fixture's clock, opener,
  // counters and servers. A service from MakeService and a cold start run with a second
  // MakeHooks() therefore act on the same directories and add to the same counts.
  Hooks MakeHooks() {
    Hooks h;
    release_platform::Deps deps;
    deps.host = [this] { return release_->BaseURL(); };
    deps.client_app_id = [] { return std::string(kAppID); };
    deps.xua = [] { return std::string(); };
    deps.channel = [] { return std::string(); };
    deps.version_code = [this] { return build_code_; };
    // Takes `deps` by value, since the local is gone when the service polls. The functions inside
    // it capture the fixture, so later changes of build_code_ still arrive.
    h.check_version = [deps](const Context& ctx, std::string_view product) {
      return release_platform::CheckVersion(ctx, product, deps);
    };
    h.release_platform_id = [] { return std::string(kAppID); };
    h.app_data_dir = [this] { return app_dir(); };
    h.temp_dir = [this] { return temp_dir(); };
    h.mount_dmg = [this](const std::string& image) {
      // Counted before the gate, so attaches_ includes a mount that is still held there. A test
      // that expects a single mount compares this number after the work has ended.
      ++attaches_;
      mount_gate_.Pass();
      return DefaultMountDarwinDMG(image, temp_dir());
    };
    h.version_code = [this] { return build_code_; };
    h.version_name = [this] { return running_name_; };
    h.clock = &clock_;
    h.install_path = [this] { return install_path(); };
    h.updater_template_path = [this] { return template_path_; };
    h.opener = &opener_;
    h.stop_game_tasks = [this](const Context&) {
      ++game_stops_;
      // Both stop hooks fail on purpose. The hand-over tests still expect the install to succeed,
      // which pins down that a failure to stop tasks does not hold up an update.
      return errors::New("stop failed");
    };
    h.stop_android_tasks = [this](const Context&) {
      ++android_stops_;
      return errors::New("not available");
    };
    h.shutdown_app = [this](Error cause) {
      // Records the cause and returns, so the test process goes on after a hand-over that would
      // end the real application.
      std::lock_guard<std::mutex> l(mu_);
      shutdowns_.push_back(cause);
    };
    return h;
  }

  std::shared_ptr<Service> MakeService() {
    // Makes the service without starting its loop, so a test can poll by hand on its own thread. A
    // service that was started before is not stopped here; the looping tests call Stop before they
    // come back.
    svc_ = Service::New(MakeHooks());
    testing::SetDefault(svc_);
    return svc_;
  }

  void SetVersion(json v) {
    std::lock_guard<std::mutex> l(mu_);
    version_ = std::move(v);
  }

  // The installer image under content/files/<name>, and the platform's
  // record of it.
  json Offer(const std::string& name, const std::vector<ImageEntry>& entries,
             const std::string& query = "", std::string version_name = kNewName) {
    const std::string path = dir_ / ("content/files/" + name);
    // EXPECT instead of ASSERT, because ASSERT needs a function that returns void and this one
    // returns the record.
    EXPECT_FALSE(platform::diskimage::testing::WriteImage(path, entries));
    // The type is given as " force " so that the tests can expect "FORCE" and thereby cover
    // trimming and upper-casing. The size and checksum are taken from the image just written. The
    // record is published and also returned, so a caller can alter one field, such as the
    // checksum, and publish it again with SetVersion.
    json v = {{"version_name", version_name},
              {"code", kNewCode},
              {"update_url", content_->BaseURL() + "/files/" + name + query},
              {"log", "notes"},
              {"notify_type", " force "},
              {"file_size", fs::file_size(path)},
              {"hash_md5", Md5Of(path)}};
    SetVersion(v);
    return v;
  }

  json Status() {
    // Asks over the socket instead of calling the service, so the tests compare the form a client
    // sees, with version_info as null and an unset failure_reason left out altogether. The reply's
    // code has to be 0 even when the update itself has failed, since that is a state and not an
    // error of the call.
    uds_http::Reply r = uds_http::Call(sock_, "POST", "/self-update/status", "{}",
                                       {{"Content-Type", "application/json"}});
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("code", -1), 0) << r.body;
    return j.contains("data") ? j["data"] : json();
  }
  std::string StatusName() { return Status().value("status", ""); }

  std::string InstallError() {
    uds_http::Reply r = uds_http::Call(sock_, "POST", "/self-update/install", "{}",
                                       {{"Content-Type", "application/json"}});
    // An empty result means the reply carried no error message, which is how tests recognise an
    // accepted install.
    return json::parse(r.body, nullptr, false).value("error_message", "");
  }

  std::size_t ContentGets() const { return content_->Count("GET", "/files/"); }
  std::size_t ReleaseRequests() const { return release_->RequestCount(); }

  std::vector<std::string> MountDirs() const {
    std::vector<std::string> out;
    // Unlike UpdaterDirs this throws when the directory is missing; SetUp creates temp_dir(), so
    // its absence would itself be a fault worth seeing.
    for (const auto& e : fs::directory_iterator(temp_dir())) {
      if (e.path().filename().string().rfind("lumora-dmg-mount-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  // Lets the poll loop reach its sleep, then moves the clock.
  void Advance(core::clock::Duration d) {
    // Moving the clock while the loop is still busy with a poll would make it unclear which tick
    // the move belongs to. With a sleeper registered, a jump that reaches the next tick wakes the
    // loop.
    ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
    clock_.Advance(d);
  }

  // Declared first because dir_ is initialised from it and because members are destroyed in
  // reverse order, so the directory outlives the servers and the service that use it.
  subprocess::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<ServerStandIn> release_;
  std::unique_ptr<content_server::ContentServer> content_;
  std::string sock_;
  std::unique_ptr<ui_api::http_server::Server> server_;
  std::thread serving_;
  core::clock::ManualClock clock_;
  // Read by the hooks without a lock, so it is changed only while no poll is running.
  std::string build_code_ = kBuildCode;
  std::mutex mu_;
  json version_ = json::object();  // guarded by mu_
  Gate release_gate_, content_gate_, mount_gate_;
  // Read by the content server's handler without a lock; a test that narrows it does so before
  // starting its service.
  std::string gated_path_ = "/files/";
  std::atomic<int> attaches_{0};
  std::shared_ptr<Service> svc_;
  // Differs from the offered name, so a session for kNewName counts as an install still to be
  // done. The test of an arrived version uses this very name as the session's target.
  std::string running_name_ = "2026.11.24-rel.2";
  std::string template_path_;
  platform::execx::testing::RecordingOpener opener_;
  std::atomic<int> game_stops_{0}, android_stops_{0};
  std::vector<Error> shutdowns_;  // guarded by mu_
};

TEST_F(SelfUpdateTest, StatusBeforeAnyAnswerAndTheVersionOrder) {
  const json empty = {{"status", "up_to_date"},
                      {"downloaded_bytes", 0},
                      {"total_bytes", 0},
                      {"version_info", nullptr},
                      {"notify_type", ""}};
  // The first pair is answered without a service, the second by a service that has not polled.
  // Status looks the same in both, while the install error tells them apart.
  EXPECT_EQ(Status(), empty);
  EXPECT_EQ(InstallError(), "self_update service not initialized");
  MakeService();
  EXPECT_EQ(Status(), empty);
  EXPECT_EQ(InstallError(), "not ready to install");

  struct Case {
    std::string build;
    std::uint64_t code;
    bool newer;
  };
  // Being newer means strictly greater. The same code and the one below it are ignored, and a
  // build code that is not a number counts as 0: an offered code of 0 is then not newer, while 1
  // is.
  const std::vector<Case> cases = {
      {kBuildCode, 2026112402, false}, {kBuildCode, 2026112401, false}, {"not-a-number", 0, false},
      {"not-a-number", 1, true},       {kBuildCode, kNewCode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build + " " + std::to_string(c.code));
    MakeService();
    // Set after the service is made; the hook reads it at the poll below.
    build_code_ = c.build;
    json v = Offer("Lumora_9.dmg", AppEntries());
    v["code"] = c.code;
    SetVersion(v);
    // Taken anew for each case, as the recorded events carry over from one case to the next.
    const std::size_t checks = Events("selfUpdateCheck").size();
    // The loop was not started, so no other poll can be running and this one is accepted at once.
    ASSERT_TRUE(svc_->PollOnceGuarded(Context(), "test"));
    const json s = Status();
    if (!c.newer) {
      EXPECT_EQ(s, empty);
      EXPECT_EQ(Events("selfUpdateCheck").size(), checks);
    } else {
      EXPECT_EQ(s["version_info"]["version_name"], kNewName);
      EXPECT_EQ(Events("selfUpdateCheck").size(), checks + 1);
    }
    // A newer version may have started a download. It has to end before the next case writes the
    // same image file again.
    svc_->Stop();
  }
}

TEST_F(SelfUpdateTest, AHigherCodeDownloadsVerifiesAndStages) {
  // The query names the installer with folders in front, and only the last part may be used: the
  // file is expected at updates()/Lumora_9.dmg and not below sub/dir.
  const json v = Offer("Lumora_9.dmg", AppEntries(), "?filename=sub/dir/Lumora_9.dmg");
  // Closed before the start, otherwise the small image could be fetched and staged before the test
  // sees "downloading".
  content_gate_.Close();
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "downloading"; })) << Status();
  json s = Status();
  // The total comes from the announced file_size while the gate still holds the installer's bytes.
  EXPECT_EQ(s["total_bytes"], v["file_size"]);
  EXPECT_EQ(s["version_info"],
            json({{"version_name", kNewName}, {"log", "notes"}, {"file_size", v["file_size"]}}));
  EXPECT_EQ(s["notify_type"], "FORCE");
  EXPECT_FALSE(s.contains("failure_reason"));
  content_gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  s = Status();
  EXPECT_EQ(s["downloaded_bytes"], v["file_size"]);
  EXPECT_EQ(s["total_bytes"], v["file_size"]);

  EXPECT_TRUE(fs::is_regular_file(updates() + "/Lumora_9.dmg"));
  EXPECT_FALSE(fs::exists(updates() + "/Lumora_9.dmg.tmp"));
  const std::string app = updates() + "/" + kNewName + "/Lumora.app";
  EXPECT_TRUE(fs::is_directory(app));
  // Compares the link's own text. A copy that followed links would have put a directory in place
  // of Versions/Current, which reading as a link would reject.
  EXPECT_EQ(fs::read_symlink(app + "/Contents/Frameworks/K.framework/Versions/Current"), "A");
  EXPECT_EQ(fs::status(app + "/Contents/MacOS/Lumora").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  const json session = json::parse(Read(app_dir() + "/self_update_session.json"));
  const std::string sid = session.value("session_id", "");
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{32}"))) << session;
  EXPECT_EQ(session["target_version_name"], kNewName);
  EXPECT_EQ(session["install_trigger"], "");
  EXPECT_EQ(session["notify_type"], "FORCE");
  EXPECT_GT(session["created_at_ms"].get<std::int64_t>(), 0);
  // The mark is written only when it is true; a freshly staged version has no such key at all.
  EXPECT_FALSE(session.contains("cold_start_resume_attempted"));
  EXPECT_FALSE(fs::exists(app_dir() + "/self_update_session.json.tmp"));

  // The steps of one update are tied together by the session id, which has to equal the one in the
  // session file. The ASSERT on the count guards the access to element 0.
  for (const char* name : {"selfUpdateCheck", "selfUpdateDownloadStart", "selfUpdateVerify",
                           "selfUpdateDownloadFinish"}) {
    SCOPED_TRACE(name);
    const auto events = Events(name);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Field<std::string>(events[0], "session_id"), sid);
    EXPECT_EQ(Field<std::string>(events[0], "target_version_name"), kNewName);
    EXPECT_EQ(Field<std::string>(events[0], "notify_type"), "FORCE");
  }
  const track::Fields start = Events("selfUpdateDownloadStart")[0];
  EXPECT_EQ(Field<std::string>(start, "url"), v["update_url"]);
  EXPECT_EQ(Field<std::uint64_t>(start, "downloaded_bytes"), 0u);
  EXPECT_EQ(Field<std::uint64_t>(start, "total_bytes"), v["file_size"].get<std::uint64_t>());
  EXPECT_TRUE(Field<bool>(Events("selfUpdateDownloadFinish")[0], "success"));
  EXPECT_EQ(attaches_.load(), 1);

  // The next tick confirms the installer again without fetching or mounting.
  const std::size_t gets = ContentGets();
  Advance(300s);
  ASSERT_TRUE(WaitFor([&] { return Events("selfUpdateVerify").size() == 2; }));
  // PollOnceGuarded refuses while another poll runs, so its first acceptance means that the tick's
  // poll has ended. The call polls once more itself, and neither poll may fetch, mount or begin a
  // new session.
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "test"); }));
  EXPECT_EQ(StatusName(), "ready_to_install");
  EXPECT_EQ(ContentGets(), gets);
  EXPECT_EQ(attaches_.load(), 1);
  EXPECT_EQ(Events("selfUpdateCheck").size(), 1u);
}

TEST_F(SelfUpdateTest, InstallerNamesChecksumsAndFailureReasons) {
  struct NameCase {
    std::string url, version, want, error;
  };
  // The expected names show the order of the steps. The query value is decoded first, so
  // "a%252Fb.dmg" becomes "a%2Fb.dmg"; decoding it again gives "a/b.dmg", of which the last part
  // "b.dmg" is kept. For "%25zz" the second decoding is impossible and "%zz" stays. A name that
  // comes to nothing usable, such as "..", "/" or blanks, falls back to "Lumora_<version>.dmg".
  // The first decodable filename counts even when it is empty, while a pair that does not decode
  // is passed over.
  const std::vector<NameCase> names = {
      {"https://h/x?filename=sub/dir/Lumora_9.dmg", "9", "Lumora_9.dmg", ""},
      {"https://h/x?filename=..", "9", "Lumora_9.dmg", ""},
      {"https://h/x?filename=%2F", "9", "Lumora_9.dmg", ""},
      {"https://h/x?filename=%20%20", " 9 ", "Lumora_9.dmg", ""},
      {"https://h/x", "9", "Lumora_9.dmg", ""},
      {"http://h/x?a=1&filename=a%252Fb.dmg", "9", "b.dmg", ""},
      {"HTTPS://h/x?filename=Lumora+9.dmg", "9", "Lumora 9.dmg", ""},
      {"http://h/x?filename=%25zz", "9", "%zz", ""},
      // Pairs that do not decode, or hold a ';', are left out.
      {"http://h/x?filename=%zz", "9", "Lumora_9.dmg", ""},
      {"http://h/x?filename=%zz&filename=b.dmg", "9", "b.dmg", ""},
      {"https://h/x?filename=a;b.dmg", "9", "Lumora_9.dmg", ""},
      {"https://h/x?filename=&filename=b.dmg", "9", "Lumora_9.dmg", ""},
      // Bytes a URL holds only escaped are read as they are.
      {"https://h/files/Lumora 9.dmg?filename=Lumora 9.dmg", "9", "Lumora 9.dmg", ""},
      {"https://h/\xe4\xb8\xad|{x}?filename=\xe4\xb8\xad.dmg#a b", "9", "\xe4\xb8\xad.dmg", ""},
      {"  ", "9", "", "update_url is empty"},
      {"https://h/x", " ", "", "version_name is empty"},
      {"file:///etc/hosts?filename=hosts", "9", "", "unsupported update_url scheme: file"},
      {"ftp://h/x.dmg", "9", "", "unsupported update_url scheme: ftp"},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.url);
    Result<std::string> got = FilenameFromUpdateURL(c.url, c.version);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // These have to be refused as a whole, even where the query holds a usable filename: a bad
  // escape in the path or the fragment, a control byte, a space in the host and a missing scheme.
  // The wording of the error is left open.
  for (const char* bad : {"::not a url", "http://h/a%zz?filename=b.dmg", "http://h/x#%zz",
                          "http://h/x\x01?filename=b.dmg", "http://h h/x", "h/x.dmg"}) {
    EXPECT_FALSE(FilenameFromUpdateURL(bad, "9").has_value()) << bad;
  }

  const std::string file = dir_ / "f.bin";
  std::ofstream(file) << "abc";
  // The MD5 of the three bytes "abc" written above.
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  EXPECT_FALSE(VerifyMD5(file, ""));
  // A blank checksum means there is nothing to compare, so even a missing file passes. With a real
  // checksum the same missing file is an error, as the last check shows.
  EXPECT_FALSE(VerifyMD5(dir_ / "missing", " "));
  EXPECT_FALSE(VerifyMD5(file, " 900150983CD24FB0D6963F7D28E17F72 "));
  // The message holds the expected value in lower case, so the given one is normalised before it
  // is compared and reported.
  EXPECT_EQ(VerifyMD5(file, "ABCD").message(), "checksum mismatch: got=" + md5 + " expect=abcd");
  EXPECT_TRUE(VerifyMD5(dir_ / "missing", md5));

  namespace dl = composer::downloader;
  struct ReasonCase {
    Error err;
    FailureReason want;
  };
  // The reason is found through wrapped and joined errors. Timeouts have their own reason, and a
  // transfer that broke off on the network is "interrupted". Two causes take precedence over that:
  // ErrRequestFailed alone is an interruption but joined with ErrTLSFailed a failure, and a read
  // error joined with a file error such as ENOSPC is a failure too.
  const std::vector<ReasonCase> reasons = {
      {errors::Wrap(dl::ErrDownloadTimeout, "download attempt 7 failed"),
       FailureReason::kDownloadTimeout},
      {context::ErrDeadlineExceeded, FailureReason::kDownloadTimeout},
      {errors::Wrap(dl::ErrResponseTooLarge, "download attempt 7 failed"),
       FailureReason::kDownloadInterrupted},
      {dl::ErrUnexpectedEOF, FailureReason::kDownloadInterrupted},
      {dl::ErrConnectionReset, FailureReason::kDownloadInterrupted},
      {dl::ErrDNSResolveFailed, FailureReason::kDownloadInterrupted},
      {dl::ErrRequestFailed, FailureReason::kDownloadInterrupted},
      {errors::Join({dl::ErrRequestFailed, dl::ErrTLSFailed}), FailureReason::kDownloadFailed},
      {errors::WithCause("failed to read response: Recv failure", dl::ErrReadResponseFailed),
       FailureReason::kDownloadInterrupted},
      // The file could not be written while the answer was read.
      {errors::Join({dl::ErrReadResponseFailed,
                     errors::PathErrorFromErrno("write", "/u/Lumora_9.dmg.tmp", ENOSPC)}),
       FailureReason::kDownloadFailed},
      {errors::PathErrorFromErrno("open", "/u/Lumora_9.dmg.tmp", EACCES),
       FailureReason::kDownloadFailed},
      {errors::New("head status: 500 Internal Server Error"), FailureReason::kDownloadFailed},
      {dl::ErrNotFound, FailureReason::kDownloadFailed},
  };
  for (const ReasonCase& c : reasons) {
    EXPECT_EQ(DownloadFailureReason(c.err), c.want) << c.err.message();
  }

  // Only the exact names "." and ".." are refused among names made of dots; "..." is an ordinary
  // directory name. A valid name is later joined to the updates directory, so a slash or an empty
  // name must not pass.
  for (const char* ok : {"2026.11.25-rel.1", "a_b-C.9", "..."}) EXPECT_TRUE(ValidVersionName(ok));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "x;y", "\xc3\xbc"}) {
    EXPECT_FALSE(ValidVersionName(bad)) << bad;
  }
  EXPECT_TRUE(std::regex_match(NewSessionID(), std::regex("[0-9a-f]{32}")));
  // Two calls have to differ, since the id alone separates one update's events from the next
  // one's.
  EXPECT_NE(NewSessionID(), NewSessionID());
  // Without random bytes: the time in nanoseconds.
  EXPECT_TRUE(std::regex_match(NewSessionIDFrom([](std::span<std::uint8_t>) { return false; }),
                               std::regex("sid_[0-9]{19}")));
}

TEST_F(SelfUpdateTest, LeavingReadyDeletesTheSessionFile) {
  Offer("Lumora_9.dmg", AppEntries());
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  const std::string session = app_dir() + "/self_update_session.json";
  ASSERT_TRUE(fs::exists(session));
  // The platform stops announcing the version.
  SetVersion(json::object());
  // Waits for its turn because the poll that made the version ready may not have ended when the
  // status already says so.
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "test"); }));
  EXPECT_EQ(Status()["status"], "up_to_date");
  EXPECT_TRUE(Status()["version_info"].is_null());
  EXPECT_FALSE(fs::exists(session));
}

TEST_F(SelfUpdateTest, SettersFailOnlyAKnownVersionAndLeavingReadyDropsTheSession) {
  const json empty = {{"status", "up_to_date"},
                      {"downloaded_bytes", 0},
                      {"total_bytes", 0},
                      {"version_info", nullptr},
                      {"notify_type", ""}};
  // Without a known version there is nothing that could have failed, so both setters leave the
  // status as it was.
  MakeService()->SetFailed(errors::New("no version yet"));
  EXPECT_EQ(Status(), empty);
  svc_->SetFailedWithReason(FailureReason::kDownloadFailed, errors::New("no version yet"));
  EXPECT_EQ(Status(), empty);
  svc_.reset();

  ReachReady();
  ASSERT_TRUE(fs::exists(session_path()));
  // The failure is set by hand on a ready service, which shows that the setter itself drops the
  // session file and resets the counts, without any poll taking part.
  svc_->SetFailedWithReason(FailureReason::kPreparationFailed, errors::New("staging"));
  const json s = Status();
  EXPECT_EQ(s["status"], "update_failed");
  EXPECT_EQ(s["failure_reason"], "preparation_failed");
  EXPECT_EQ(s["downloaded_bytes"], 0);
  EXPECT_EQ(s["total_bytes"], 0);
  EXPECT_EQ(s["version_info"]["version_name"], kNewName);
  EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(SelfUpdateTest, APollDuringADownloadRefreshesItsCountAndAWithdrawnVersionCancelsIt) {
  Offer("Lumora_9.dmg", AppEntries());
  content_gate_.Close();
  MakeService()->Start();
  // A held GET means that the transfer has begun and that none of its bytes have arrived, so the
  // temporary file has just the content the test gives it below.
  ASSERT_TRUE(WaitFor([&] { return content_gate_.Waiting() > 0; }));
  ASSERT_EQ(StatusName(), "downloading");
  ASSERT_EQ(Events("selfUpdateDownloadStart").size(), 1u);
  const std::size_t gets = ContentGets();
  // Bytes on disk that the transfer has not reported.
  const std::string tmp = installer() + ".tmp";
  // The poll takes the count from the file's size: 0 bytes from the held transfer plus 1234
  // appended here give downloaded_bytes 1234. No second start event and no further GET may follow,
  // since the running download is kept.
  std::ofstream(tmp, std::ios::binary | std::ios::app) << std::string(1234, 'x');
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "test"); }));
  EXPECT_EQ(Status()["downloaded_bytes"], 1234);
  EXPECT_EQ(StatusName(), "downloading");
  EXPECT_EQ(Events("selfUpdateDownloadStart").size(), 1u);
  EXPECT_EQ(ContentGets(), gets);

  // The platform stops announcing the version: the download is cancelled
  // and its end changes nothing.
  SetVersion(json::object());
  // A single call is enough. The previous poll has ended, and the manual clock stands still, so no
  // tick can compete.
  ASSERT_TRUE(svc_->PollOnceGuarded(Context(), "test"));
  EXPECT_EQ(StatusName(), "up_to_date");
  content_gate_.Open();
  // Stop follows the opened gate so that the cancelled transfer gets to its end before the checks;
  // a late finish would otherwise go unnoticed.
  svc_->Stop();
  EXPECT_EQ(StatusName(), "up_to_date");
  EXPECT_TRUE(Status()["version_info"].is_null());
  EXPECT_TRUE(Events("selfUpdateDownloadFinish").empty());
  EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(SelfUpdateTest, ABackOffOutlivesAResetAndAnInstallerOnDiskNeedsNoDownload) {
  json v = Offer("Lumora_9.dmg", AppEntries());
  const std::string right = v["hash_md5"];
  // A well-formed checksum that does not belong to the image: the download completes and fails in
  // the verification, which starts the back-off.
  v["hash_md5"] = "0123456789abcdef0123456789abcdef";
  SetVersion(v);
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "update_failed"; })) << Status();
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "idle"); }));
  SetVersion(json::object());
  ASSERT_TRUE(svc_->PollOnceGuarded(Context(), "test"));
  ASSERT_EQ(StatusName(), "up_to_date");
  // The version comes back within its 300 s: a new session, no download.
  const std::size_t gets = ContentGets();
  // The offer is now correct, yet the status still reports the earlier verification failure. The
  // second selfUpdateCheck event shows that a new session began, so the back-off belongs to the
  // version and not to the session.
  v["hash_md5"] = right;
  SetVersion(v);
  ASSERT_TRUE(svc_->PollOnceGuarded(Context(), "test"));
  EXPECT_EQ(Status()["status"], "update_failed");
  EXPECT_EQ(Status()["failure_reason"], "verification_failed");
  EXPECT_EQ(ContentGets(), gets);
  EXPECT_EQ(Events("selfUpdateCheck").size(), 2u);
  svc_->Stop();

  // A complete installer on disk when a new session begins: staged and
  // ready in that poll, nothing fetched.
  fs::copy_file(dir_ / "content/files/Lumora_9.dmg", installer());
  // A new service starts without the old one's back-off, which lives in the service and not on
  // disk. Polling by hand, without Start, also shows that staging is finished when the poll
  // returns.
  MakeService();
  ASSERT_TRUE(svc_->PollOnceGuarded(Context(), "test"));
  EXPECT_EQ(StatusName(), "ready_to_install");
  EXPECT_EQ(ContentGets(), gets);
  EXPECT_TRUE(fs::is_directory(updates() + "/" + kNewName + "/Lumora.app"));
  EXPECT_TRUE(fs::exists(session_path()));
}

TEST_F(SelfUpdateTest, AForcedPollWaitsForTheInitialOneAndLateTicksAreSkipped) {
  SetVersion(json::object());
  release_gate_.Close();
  MakeService()->Start();
  // The initial poll is now held inside its request to the release server, so it counts as running
  // and a forced poll is refused.
  ASSERT_TRUE(WaitFor([&] { return release_gate_.Waiting() == 1; }));
  EXPECT_FALSE(svc_->ForcePoll());
  release_gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return svc_->ForcePoll(); }));
  // One request from the initial poll and one from the accepted forced poll; the refused one asked
  // nothing.
  ASSERT_TRUE(WaitFor([&] { return ReleaseRequests() == 2; }));

  // A tick's poll held past two more ticks: those are skipped, and the next
  // poll comes with the tick after them.
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "idle"); }));
  // Taken after another accepted poll, when no forced poll can still add a request to the count.
  const std::size_t before = ReleaseRequests();
  release_gate_.Close();
  Advance(300s);
  ASSERT_TRUE(WaitFor([&] { return release_gate_.Waiting() == 1; }));
  // The clock stood at 300 s, where the tick's poll is held, and moves to 900 s, past the ticks at
  // 600 s and 900 s. After the gate opens the loop does not make up for them, so the count stays
  // at before + 1.
  clock_.Advance(600s);
  release_gate_.Open();
  // Once the loop sleeps again, the held poll is over and a catch-up poll would already have been
  // counted.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  EXPECT_EQ(ReleaseRequests(), before + 1);
  // 900 s plus 299 s is 1199 s, just short of the tick at 1200 s; the one further second below
  // brings the next poll. The loop thus keeps to multiples of 300 s instead of counting from the
  // end of the delayed poll.
  clock_.Advance(299s);
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  EXPECT_EQ(ReleaseRequests(), before + 1);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return ReleaseRequests() == before + 2; }));
}

TEST_F(SelfUpdateTest, AWrongChecksumBacksOffForThreeHundredSeconds) {
  json v = Offer("Lumora_9.dmg", AppEntries());
  std::string right = v["hash_md5"];
  v["hash_md5"] = "0123456789abcdef0123456789abcdef";
  SetVersion(v);
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "update_failed"; })) << Status();
  json s = Status();
  EXPECT_EQ(s["failure_reason"], "verification_failed");
  EXPECT_EQ(s["downloaded_bytes"], 0);
  EXPECT_FALSE(fs::exists(updates() + "/Lumora_9.dmg.tmp"));
  EXPECT_FALSE(fs::exists(updates() + "/Lumora_9.dmg"));
  ASSERT_EQ(Events("selfUpdateDownloadFinish").size(), 1u);
  const track::Fields finish = Events("selfUpdateDownloadFinish")[0];
  EXPECT_FALSE(Field<bool>(finish, "success"));
  EXPECT_EQ(Field<std::string>(finish, "error_msg"),
            "checksum mismatch: got=" + right + " expect=0123456789abcdef0123456789abcdef");

  // Polls within the 300 s start nothing and keep the reason.
  const std::size_t gets = ContentGets();
  // Counted apart from the GETs, because the back-off has to stop an attempt before it even asks
  // for the file's size.
  const std::size_t heads = content_->Count("HEAD", "/files/");
  Advance(299s);
  // Polled by hand at 299 s: the failed status and its reason have to survive a poll that finds
  // the version still offered.
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "test"); }));
  EXPECT_EQ(Status()["failure_reason"], "verification_failed");
  EXPECT_EQ(ContentGets(), gets);
  EXPECT_EQ(content_->Count("HEAD", "/files/"), heads);

  // The tick at 300 s downloads again; an upper-case checksum matches.
  for (char& c : right) c = static_cast<char>(std::toupper(c));
  v["hash_md5"] = right;
  SetVersion(v);
  // The second that completes the 300 s wakes the loop, whose tick also finds the back-off over.
  // No poll by hand takes part, so the retry comes from the loop itself.
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  EXPECT_GT(ContentGets(), gets);
}

TEST_F(SelfUpdateTest, InterruptedRangesResumeByRangeAfterTheBackOff) {
  // A 9 MiB installer from a scripted server whose answers to ranges from
  // 4 MiB on end early while the fault is on.
  std::string big(9 * kMiB, '\0');
  // A varying pattern, so that a piece written at the wrong offset would change the checksum; with
  // equal bytes such a mistake could stay hidden.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const std::string image = dir_ / "big.dmg";
  ASSERT_FALSE(platform::diskimage::testing::WriteImage(image, AppEntries(true, true, big)));
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(image));
  const std::string short_copy = dir_ / "short.dmg";
  fs::copy_file(image, short_copy);
  // Holds 1000 bytes beyond the 4 MiB mark. A range from 4 MiB on that is served from this copy
  // announces its full length and ends early.
  fs::resize_file(short_copy, 4 * kMiB + 1000);
  ServerStandIn::Options plain;
  plain.tls = false;
  auto files = ServerStandIn::Start(plain);
  ASSERT_NE(files, nullptr);
  std::atomic<bool> fault{true};
  files->Handle("*", "/big/Lumora_9.dmg", [&](const RecordedRequest& r) {
    Answer a(200, "", "application/octet-stream");
    a.headers = {{"ETag", "\"v1\""}, {"Accept-Ranges", "bytes"}};
    a.body_file = image;
    a.body_length = static_cast<std::uint64_t>(size);
    long long first = 0, last = -1;
    // With no Range header nothing matches and the whole image is answered with 200. "bytes=100-"
    // matches one number and leaves last at -1, which the next line turns into the final byte of
    // the image; an end beyond the image is cut back in the same way.
    if (std::sscanf(r.Header("Range").c_str(), "bytes=%lld-%lld", &first, &last) >= 1) {
      if (last < 0 || last >= size) last = size - 1;
      a.status = 206;
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(size));
      a.body_offset = static_cast<std::uint64_t>(first);
      // Both ends of a range are included: bytes 0 to 2097151 are 2097152 bytes.
      a.body_length = static_cast<std::uint64_t>(last - first + 1);
      // Only ranges from 4 MiB on fail, so the retries keep failing at the same place while the
      // first pieces of the file can be completed. The flag is atomic because the server's threads
      // read it while the test changes it.
      if (fault && first >= 4 * kMiB) {
        // Late enough for the first two pieces to have been written.
        a.delay = 100ms;
        a.body_file = short_copy;
        a.close = true;
      }
    }
    return a;
  });
  SetVersion({{"version_name", kNewName},
              {"code", kNewCode},
              {"update_url", files->BaseURL() + "/big/Lumora_9.dmg"},
              {"file_size", size},
              {"hash_md5", Md5Of(image)}});
  MakeService()->Start();
  // Twice the usual limit, since the download runs through its retries before it gives up.
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "update_failed"; }, 120s)) << Status();
  EXPECT_EQ(Status()["failure_reason"], "download_interrupted");
  const std::string tmp = updates() + "/Lumora_" + kNewName + ".dmg.tmp";
  const std::uint64_t partial = FileSize(tmp);
  EXPECT_GT(partial, 0u);
  // What is kept on disk ends at a piece boundary. With pieces of 2 MiB and faults from 4 MiB on,
  // the partial file holds 2 or 4 MiB and no part of a broken piece.
  EXPECT_EQ(partial % (2 * kMiB), 0u);
  const track::Fields finish = Events("selfUpdateDownloadFinish").at(0);
  EXPECT_FALSE(Field<bool>(finish, "success"));

  // Forgets the first attempt's requests, so that the polls during the back-off can be checked
  // against 0 and the later ranges belong to the resumed download alone.
  files->ClearRequests();
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "test"); }));
  EXPECT_EQ(Status()["failure_reason"], "download_interrupted");
  EXPECT_EQ(files->RequestCount(), 0u);

  fault = false;
  Advance(300s);
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; }, 120s)) << Status();
  std::vector<long long> starts;
  for (const RecordedRequest& r : files->Requests()) {
    long long first = 0;
    if (r.method == "GET" && std::sscanf(r.Header("Range").c_str(), "bytes=%lld-", &first) == 1) {
      starts.push_back(first);
    }
  }
  ASSERT_FALSE(starts.empty());
  // The lowest requested start equals the size of the partial file, so nothing that was already on
  // disk is fetched again. For a partial file of 4194304 bytes the first range begins at byte
  // 4194304.
  EXPECT_EQ(*std::min_element(starts.begin(), starts.end()), static_cast<long long>(partial));
  // Compares whole field values, type included, which is why `partial` is an unsigned 64-bit
  // number.
  EXPECT_EQ(Events("selfUpdateDownloadStart").at(1).at("downloaded_bytes"),
            track::FieldValue(partial));
}

TEST_F(SelfUpdateTest, AnUntrustedCertificateFailsTheDownloadInsteadOfInterruptingIt) {
  // An HTTPS server whose certificate comes from a CA this client does not
  // trust: the handshake fails before any byte of the installer is read.
  auto files = ServerStandIn::Start();
  ASSERT_NE(files, nullptr);
  files->Reply("*", "/Lumora_9.dmg", Answer(200, "never sent", "application/octet-stream"));
  SetVersion({{"version_name", kNewName},
              {"code", kNewCode},
              {"update_url", files->BaseURL() + "/Lumora_9.dmg"},
              {"file_size", 10},
              {"hash_md5", ""}});
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "update_failed"; }, 120s)) << Status();
  EXPECT_EQ(Status()["failure_reason"], "download_failed");
  // No request is recorded because the handshake ends before one can be sent. The reason has to be
  // "download_failed": trying again would not change the certificate, in contrast to a connection
  // that broke off.
  EXPECT_EQ(files->RequestCount(), 0u);
  const track::Fields finish = Events("selfUpdateDownloadFinish").at(0);
  EXPECT_FALSE(Field<bool>(finish, "success"));
  EXPECT_NE(Field<std::string>(finish, "error_msg").find("request failed"), std::string::npos)
      << Field<std::string>(finish, "error_msg");
}

TEST_F(SelfUpdateTest, ANewVersionNameCancelsTheRunningDownload) {
  // Narrowed to the first image, so that the transfer of new.dmg runs freely while the old one
  // stays held.
  gated_path_ = "/files/old.dmg";
  content_gate_.Close();
  Offer("old.dmg", AppEntries(), "", "2026.11.25-rel.1");
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return content_gate_.Waiting() > 0; }));
  ASSERT_EQ(StatusName(), "downloading");
  const std::string old_session = Field<std::string>(Events("selfUpdateCheck").at(0), "session_id");

  // A poll that is running refuses a forced one.
  json next = Offer("new.dmg", AppEntries(), "", "2026.11.25-rel.2");
  // The code rises too, but it is the different version name that makes this a new session; the
  // rename test keeps the name and gets no new one.
  next["code"] = kNewCode + 1;
  SetVersion(next);
  // Closed before the forced poll, so that poll is sure to be held at the release server and the
  // refusal below can be checked without a race.
  release_gate_.Close();
  ASSERT_TRUE(WaitFor([&] { return svc_->ForcePoll(); }));  // once the first poll has ended
  ASSERT_TRUE(WaitFor([&] { return release_gate_.Waiting() > 0; }));
  EXPECT_FALSE(svc_->ForcePoll());
  release_gate_.Open();

  // The new version gets ready while the old transfer is still held, so the service does not wait
  // for the cancelled one.
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  EXPECT_EQ(Status()["version_info"]["version_name"], "2026.11.25-rel.2");
  const auto checks = Events("selfUpdateCheck");
  ASSERT_EQ(checks.size(), 2u);
  const std::string new_session = Field<std::string>(checks[1], "session_id");
  EXPECT_NE(new_session, old_session);

  // The old transfer's late end changes nothing.
  content_gate_.Open();
  svc_->Stop();
  EXPECT_EQ(StatusName(), "ready_to_install");
  // The old session leaves no finish event at all, neither for success nor for failure, and the
  // session file below still belongs to the new session.
  for (const track::Fields& f : Events("selfUpdateDownloadFinish")) {
    EXPECT_EQ(Field<std::string>(f, "session_id"), new_session);
  }
  EXPECT_EQ(json::parse(Read(app_dir() + "/self_update_session.json"))["session_id"], new_session);
}

TEST_F(SelfUpdateTest, AnInstallerRenamedDuringItsDownloadLandsUnderTheNewName) {
  json v = Offer("Lumora_9.dmg", AppEntries(), "?filename=A.dmg");
  content_gate_.Close();
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return content_gate_.Waiting() > 0; }));
  ASSERT_EQ(StatusName(), "downloading");
  // The same version under another name: the same session, a new installer
  // name.
  v["update_url"] = content_->BaseURL() + "/files/Lumora_9.dmg?filename=B.dmg";
  SetVersion(v);
  // The poll takes over the new name while the transfer goes on. The single selfUpdateCheck event
  // further down shows that the session stayed the same.
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "test"); }));
  EXPECT_EQ(StatusName(), "downloading");
  content_gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  // The final name is chosen when the download ends, not when it starts. A file left as A.dmg
  // would not be found by the next poll, which looks for B.dmg and would fetch the image again.
  EXPECT_TRUE(fs::is_regular_file(updates() + "/B.dmg"));
  EXPECT_FALSE(fs::exists(updates() + "/A.dmg"));
  EXPECT_FALSE(fs::exists(updates() + "/A.dmg.tmp"));
  EXPECT_EQ(Events("selfUpdateCheck").size(), 1u);
  // The next poll finds the installer under its name and fetches nothing.
  const std::size_t gets = ContentGets();
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "test"); }));
  EXPECT_EQ(StatusName(), "ready_to_install");
  EXPECT_EQ(ContentGets(), gets);
  // One verification at the end of the download and one by the poll after it; the poll during the
  // transfer verified nothing.
  EXPECT_EQ(Events("selfUpdateVerify").size(), 2u);
}

TEST_F(SelfUpdateTest, StagingFailuresAreReportedAndLeaveNoMount) {
  // An image without Lumora.app.
  Offer("Lumora_9.dmg", AppEntries(false));
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "update_failed"; })) << Status();
  // The installer itself passed its checksum; what failed is making the application ready from it,
  // which has a reason of its own.
  EXPECT_EQ(Status()["failure_reason"], "preparation_failed");
  EXPECT_EQ(Field<std::string>(Events("selfUpdateDownloadFinish").at(0), "error_msg"),
            "stage darwin app failed: Lumora.app not found in mounted dmg");
  EXPECT_TRUE(MountDirs().empty());
  svc_->Stop();

  // A bundle without its updater fails, yet counts as ready at the next poll.
  fs::remove_all(updates());
  Offer("Lumora_9.dmg", AppEntries(true, false), "", "2026.11.25-rel.3");
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "update_failed"; })) << Status();
  const std::string msg =
      Field<std::string>(Events("selfUpdateDownloadFinish").back(), "error_msg");
  // Only the beginning is compared, as the message ends with the path that was looked for.
  EXPECT_EQ(msg.rfind("stage darwin app failed: staged updater executable not found: ", 0), 0u)
      << msg;
  const int attaches = attaches_.load();
  // The failed attempt left the copied bundle in its version directory. The poll accepts it as it
  // stands, so the number of mounts does not change although the updater is still absent.
  ASSERT_TRUE(WaitFor([&] { return svc_->PollOnceGuarded(Context(), "test"); }));
  EXPECT_EQ(StatusName(), "ready_to_install");
  EXPECT_EQ(attaches_.load(), attaches);
  EXPECT_TRUE(MountDirs().empty());
}

TEST_F(SelfUpdateTest, DetachRetriesWhileBusyThenForces) {
  // Read before the tool path is replaced, because the script passes its calls on to the real
  // tool.
  const std::string real = platform::diskimage::ToolPath();
  const std::string log = dir_ / "tool.log";
  const std::string mode = dir_ / "tool.mode";
  const std::string tool = dir_ / "hdiutil.sh";
  // Writes a wrapper that logs its first and third argument: "attach -nobrowse", "detach " for a
  // plain detach, which has no third argument, and "detach -force". The mode is read from a file
  // at each call, so one script serves all cases. Attaching goes to the real tool, and detaching
  // fails as the mode demands: "busy" only without force, "forcefail" in both ways, and "fail"
  // with an error that does not say busy.
  std::ofstream(tool)
      << "#!/bin/sh\n"
      << "echo \"$1 $3\" >> '" << log << "'\n"
      << "m=$(cat '" << mode << "')\n"
      << "if [ \"$1\" = attach ]; then exec '" << real << "' \"$@\"; fi\n"
      << "if [ \"$3\" = -force ]; then\n"
      << "  [ \"$m\" = forcefail ] && { echo 'hdiutil: detach failed - refused' >&2; exit 1; }\n"
      << "  exec '" << real << "' \"$@\"\nfi\n"
      << "case \"$m\" in\n"
      << "  busy|forcefail) echo 'hdiutil: couldn'\\''t unmount \"disk4\" - Resource busy' >&2; "
         "exit 16;;\n"
      << "  fail) echo 'hdiutil: detach failed - No such device' >&2; exit 1;;\n"
      << "esac\nexec '" << real << "' \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  platform::diskimage::testing::SetToolPath(tool);
  const std::string image = dir_ / "app.dmg";
  ASSERT_FALSE(platform::diskimage::testing::WriteImage(image, AppEntries()));
  MakeService();

  struct Case {
    std::string mode;
    std::string calls;
    std::string error;
  };
  // Only a busy volume is tried again: two plain detaches, then a forced one. The failure that
  // does not say busy ends after the first call. The prefix of the error tells which of the two
  // kinds of detach gave up.
  const std::vector<Case> cases = {
      {"ok", "attach -nobrowse\ndetach \n", ""},
      {"busy", "attach -nobrowse\ndetach \ndetach \ndetach -force\n", ""},
      {"fail", "attach -nobrowse\ndetach \n",
       "detach dmg failed: exit status 1: hdiutil: detach failed - No such device"},
      {"forcefail", "attach -nobrowse\ndetach \ndetach \ndetach -force\n",
       "force detach dmg failed: exit status 1: hdiutil: detach failed - refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::ofstream(mode, std::ios::trunc) << c.mode;
    fs::remove(log);
    // A version of its own for each case; a bundle staged by the case before would otherwise be
    // reused and the tool would not be called.
    const std::string version = "v-" + c.mode;
    Result<std::string> got = svc_->EnsureDarwinStagedAppReady(version, image);
    EXPECT_EQ(Read(log), c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // The copy is complete either way; links stay links.
    const std::string app = svc_->DarwinStagedAppPath(version);
    // Checked for failed detaches as well, since the detach comes after the copy. Reading through
    // both links to "lib" shows that they still lead to the framework's file inside the copy.
    EXPECT_EQ(fs::read_symlink(app + "/Contents/Frameworks/K.framework/K"), "Versions/Current/K");
    EXPECT_EQ(Read(app + "/Contents/Frameworks/K.framework/K"), "lib");
    EXPECT_TRUE(MountDirs().empty());
  }

  // An image the tool cannot attach.
  std::ofstream(dir_ / "junk.dmg") << "not an image";
  // Calls the staging step itself. After a failed attach neither a mount directory nor a directory
  // for the version may remain, because an existing staged bundle would count as ready later.
  Result<std::string> got = svc_->StageDarwinApp("v-junk", dir_ / "junk.dmg");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().message().rfind("attach dmg failed: exit status 1: hdiutil: attach failed - ", 0),
      0u)
      << got.error().message();
  EXPECT_TRUE(MountDirs().empty());
  EXPECT_FALSE(fs::exists(svc_->DarwinStagedVersionDir("v-junk")));
}

TEST_F(SelfUpdateTest, StagingsRunOneAtATime) {
  Offer("Lumora_9.dmg", AppEntries());
  mount_gate_.Close();
  MakeService()->Start();
  // The download task is staging, held inside its mount.
  ASSERT_TRUE(WaitFor([&] { return mount_gate_.Waiting() == 1; }));
  ASSERT_EQ(Events("selfUpdateVerify").size(), 1u);
  // A poll finds the verified installer and waits for that staging.
  ASSERT_TRUE(WaitFor([&] { return svc_->ForcePoll(); }));
  ASSERT_TRUE(WaitFor([&] { return Events("selfUpdateVerify").size() == 2; }));
  // The poll's staging waits for the first one instead of mounting a second
  // time; either outcome ends the wait, and only the first is right.
  ASSERT_TRUE(
      WaitFor([&] { return svc_->StagingWaitersForTesting() == 1 || mount_gate_.Waiting() == 2; }));
  // One caller at the mount gate and one counted as waiting for the running staging. Had the poll
  // started its own mount, the gate would hold two.
  EXPECT_EQ(mount_gate_.Waiting(), 1);
  EXPECT_EQ(svc_->StagingWaitersForTesting(), 1);
  mount_gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  svc_->Stop();
  // The waiting poll used the result of the first staging, so the image was attached once in
  // total.
  EXPECT_EQ(attaches_.load(), 1);
  EXPECT_EQ(StatusName(), "ready_to_install");
  EXPECT_TRUE(fs::is_directory(updates() + "/" + kNewName + "/Lumora.app"));
  // Looks for leftovers of the staging's working copies, which carry ".staged-" in their name.
  for (const auto& e : fs::directory_iterator(updates())) {
    EXPECT_EQ(e.path().filename().string().find(".staged-"), std::string::npos) << e.path();
  }
}

// Every path below `root`, with file contents.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Directories and links to directories map to an empty string, so comparing two results finds
  // added, removed and changed entries but not changed modes or times. A missing root gives an
  // empty map.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out[it->path()] = it->is_regular_file() ? Read(it->path()) : "";
  }
  return out;
}

TEST_F(SelfUpdateTest, UnusableVersionNamesAndSchemesChangeNothing) {
  // Seeds a folder and a session file so that the comparison below would also notice something
  // being deleted, not just something being written.
  fs::create_directories(updates() + "/keep");
  std::ofstream(updates() + "/keep/file") << "kept";
  std::ofstream(app_dir() + "/self_update_session.json") << "{}";
  MakeService();
  json v = Offer("Lumora_9.dmg", AppEntries());
  for (const char* name : {"../evil", "a/b", ".", "..", "1.0 beta", "x;y", "/abs", "\xc3\xbc"}) {
    SCOPED_TRACE(name);
    v["version_name"] = name;
    SetVersion(v);
    // Taken after Offer, and anew for each name. The poll must leave the application's directory
    // exactly as it was, whatever the announced name would point to.
    const auto before = Tree(dir_ / "app");
    ASSERT_TRUE(svc_->PollOnceGuarded(Context(), "test"));
    EXPECT_EQ(Status()["status"], "up_to_date");
    EXPECT_TRUE(Status()["version_info"].is_null());
    EXPECT_EQ(Tree(dir_ / "app"), before);
  }
  EXPECT_TRUE(Events("selfUpdateCheck").empty());
  EXPECT_EQ(content_->Requests().size(), 0u);

  for (const std::string& url :
       {std::string("file://") + (dir_ / "content/files/Lumora_9.dmg").string(),
        std::string("ftp://127.0.0.1:1/Lumora_9.dmg")}) {
    SCOPED_TRACE(url);
    v["version_name"] = kNewName;
    v["update_url"] = url;
    SetVersion(v);
    ASSERT_TRUE(svc_->PollOnceGuarded(Context(), "test"));
    const json s = Status();
    EXPECT_EQ(s["status"], "update_failed");
    // An address that cannot be used fails the version without a reason, in contrast to an
    // unusable name, which leaves no known version at all. No download start is recorded in either
    // case.
    EXPECT_FALSE(s.contains("failure_reason"));
    EXPECT_EQ(s["version_info"]["version_name"], kNewName);
    EXPECT_TRUE(Events("selfUpdateDownloadStart").empty());
  }
  for (const auto& e : fs::directory_iterator(updates())) {
    EXPECT_EQ(e.path().filename(), "keep");
  }
}

TEST_F(SelfUpdateTest, TheSessionFileIsWrittenInPlaceAndDirectoriesKeepTheirModes) {
  // An application data directory that exists keeps its mode.
  fs::create_directories(app_dir());
  // An unusual mode, so that a later change to the 0755 used for new directories would show.
  fs::permissions(app_dir(), static_cast<fs::perms>(0700));
  auto svc = MakeService();
  const std::string path = svc->SessionFilePath();
  ASSERT_FALSE(svc->WriteSessionFile(std::string(32, 'a'), "v1", 5, "", "N", false));
  const std::string first = Read(path);
  // Compares the exact text: the order of the keys, no spaces, and no resume mark while that is
  // false.
  EXPECT_EQ(first, R"({"session_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","target_version_name":"v1",)"
                   R"("created_at_ms":5,"install_trigger":"","notify_type":"N"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(fs::status(app_dir()).permissions() & fs::perms::all, static_cast<fs::perms>(0700));

  // A later write goes into the same file, over the earlier text.
  const std::string link = dir_ / "session.link";
  // A second name for the same file. If the later write replaced the file by a rename, this link
  // would still show the first text; seeing the second one, with an unchanged inode number, proves
  // that the write goes into the existing file.
  fs::create_hard_link(path, link);
  ASSERT_FALSE(svc->WriteSessionFile("b", "v2", 6, "manual", "", true));
  EXPECT_EQ(Read(link), R"({"session_id":"b","target_version_name":"v2","created_at_ms":6,)"
                        R"("install_trigger":"manual","notify_type":"",)"
                        R"("cold_start_resume_attempted":true})");
  struct stat again {};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Missing directories are made with 0755; the updates directory that an
  // installer path names keeps the mode it has.
  fs::remove_all(app_dir());
  ASSERT_FALSE(svc->WriteSessionFile("c", "v3", 7, "", "", false));
  EXPECT_EQ(fs::status(app_dir()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // Asking for the path also creates the updates directory, whose mode is checked next. Without a
  // filename the version gives "Lumora_v3.dmg", and the flag adds ".tmp"; with "a/b.dmg" only the
  // last part is used.
  EXPECT_EQ(svc->UpdateFilePathWithName("v3", true, ""), updates() + "/Lumora_v3.dmg.tmp");
  EXPECT_EQ(fs::status(updates()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  fs::permissions(updates(), static_cast<fs::perms>(0700));
  EXPECT_EQ(svc->UpdateFilePathWithName("v3", false, "a/b.dmg"), updates() + "/b.dmg");
  EXPECT_EQ(fs::status(updates()).permissions() & fs::perms::all, static_cast<fs::perms>(0700));

  Hooks h = MakeHooks();
  // Blanks count as empty, so nothing is written to a path made of spaces.
  h.app_data_dir = [] { return std::string("  "); };
  EXPECT_EQ(Service::New(h)->WriteSessionFile("c", "v3", 7, "", "", false).message(),
            "app data dir is empty");
}

TEST_F(SelfUpdateTest, InstallRefusesUntilReadyAndFailsWithoutTheInstaller) {
  MakeRunningApp();
  Offer("Lumora_9.dmg", AppEntries());
  content_gate_.Close();
  MakeService()->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "downloading"; })) << Status();
  // Only the version is compared with this later, since the byte counts may move while the
  // download runs.
  const json before = Status();
  EXPECT_EQ(InstallError(), "not ready to install");
  EXPECT_EQ(Status()["status"], "downloading");
  EXPECT_EQ(Status()["version_info"], before["version_info"]);
  content_gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  ASSERT_TRUE(fs::exists(session_path()));

  // Removed after the service became ready: install looks at the disk again and does not rely on
  // the status alone.
  ASSERT_TRUE(fs::remove(installer()));
  EXPECT_EQ(InstallError(), "installer not found");
  const json s = Status();
  EXPECT_EQ(s["status"], "update_failed");
  EXPECT_FALSE(s.contains("failure_reason")) << s;
  EXPECT_FALSE(fs::exists(session_path()));
  EXPECT_TRUE(opener_.launches().empty());
  // The missing installer is noticed before any task is stopped, so a refused install does not
  // disturb what the user is running.
  EXPECT_EQ(game_stops_.load(), 0);
  EXPECT_TRUE(Shutdowns().empty());
}

TEST_F(SelfUpdateTest, InstallHandsOverToACopyOfTheUpdaterAndShutsDown) {
  struct Case {
    const char* debug;  // LUMORA_MAIN_DEBUG; null: unset
    bool skip_launch;
  };
  // A blank debug variable counts like an unset one. The value "1" adds "--skip-launch" to the
  // updater's arguments and changes nothing else.
  const std::vector<Case> cases = {{nullptr, false}, {"  ", false}, {"1", true}};
  // The opener is shared by the cases, so each one expects exactly one launch more than before.
  std::size_t launches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug ? std::string("debug='") + c.debug + "'" : "debug unset");
    if (c.debug) {
      ::setenv("LUMORA_MAIN_DEBUG", c.debug, 1);
    } else {
      ::unsetenv("LUMORA_MAIN_DEBUG");
    }
    MakeRunningApp();
    ReachReady();
    const std::size_t shutdowns = Shutdowns().size();
    uds_http::Reply r = uds_http::Call(sock_, "POST", "/self-update/install", "{}",
                                       {{"Content-Type", "application/json"}});
    const json reply = json::parse(r.body, nullptr, false);
    EXPECT_EQ(reply.value("code", -1), 0) << r.body;

    const json session = json::parse(Read(session_path()));
    EXPECT_EQ(session["install_trigger"], "manual");
    EXPECT_EQ(session["target_version_name"], kNewName);
    EXPECT_FALSE(session.contains("cold_start_resume_attempted"));
    const auto starts = Events("selfUpdateInstallStart");
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(Field<std::string>(starts.back(), "install_trigger"), "manual");

    const auto all = opener_.launches();
    ASSERT_EQ(all.size(), launches + 1);
    launches = all.size();
    const platform::execx::AppLaunchRequest& l = all.back();
    const fs::path bundle(l.bundle);
    EXPECT_EQ(bundle.filename(), "Lumora Updater.app");
    // The copy lies at updates/lumora-updater-<suffix>/Lumora Updater.app, hence two steps up to
    // reach the updates directory. Running from a copy matters because the installed bundle,
    // updater included, is what gets replaced.
    EXPECT_EQ(bundle.parent_path().parent_path(), fs::path(updates()));
    EXPECT_EQ(bundle.parent_path().filename().string().rfind("lumora-updater-", 0), 0u);
    EXPECT_TRUE(fs::exists(bundle / "Contents/MacOS/Lumora Updater"));
    std::vector<std::string> want = {"--staged-app", updates() + "/" + kNewName + "/Lumora.app",
                                     "--destination-path", install_path()};
    if (c.skip_launch) want.push_back("--skip-launch");
    EXPECT_EQ(l.args, want);
    EXPECT_TRUE(fs::path(l.args[1]).is_absolute());

    // Lower bounds, as the counters add up over the cases. The hooks return errors, and the
    // install has succeeded all the same.
    EXPECT_GE(game_stops_.load(), 1);
    EXPECT_GE(android_stops_.load(), 1);
    // The shutdown is asked for on a separate task, so the reply can reach the caller first; the
    // test therefore waits for it. The cause has to be ErrSelfUpdate.
    ASSERT_TRUE(WaitFor([&] { return Shutdowns().size() == shutdowns + 1; }));
    EXPECT_TRUE(errors::Is(Shutdowns().back(), apphooks::ErrSelfUpdate));
    EXPECT_EQ(StatusName(), "ready_to_install");
    svc_->Stop();
    // Without the installer, the staged bundle and the session file, the next case goes through
    // the whole path again with its new service.
    fs::remove_all(updates());
    fs::remove(session_path());
  }
  ::unsetenv("LUMORA_MAIN_DEBUG");
}

TEST_F(SelfUpdateTest, UpdaterStartFailuresLeaveNoCopyAndNoShutdown) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // The failures follow the order of the hand-over: a copied template without its executable, no
  // template to copy, an opener that reports an error, and one that reports success with an empty
  // application. In the second case the updater inside the staged bundle is considered in place of
  // the template, but it is unsigned and refused.
  const std::vector<Case> cases = {
      {"template without its executable", [this] { MakeRunningApp(false); },
       "copied updater executable not found"},
      {"no template, unsigned staged one",
       [this] {
         MakeRunningApp();
         template_path_ = (dir_ / "nowhere/Lumora Updater.app").string();
       },
       "staged updater template not found"},
      {"the opener fails",
       [this] {
         MakeRunningApp();
         opener_.SetLaunchResult(Fail(errors::New("no such application")));
       },
       "failed to spawn staged updater"},
      {"the opener returns no application",
       [this] {
         MakeRunningApp();
         opener_.SetLaunchResult(platform::execx::LaunchedApp{});
       },
       "failed to spawn staged updater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MakeRunningApp does not delete, so an executable left from the case before would undo the
    // first arrangement.
    fs::remove_all(install_path());
    opener_.SetLaunchResult(platform::execx::LaunchedApp{4242, "com.lumora.updater"});
    c.arrange();
    // The default verifier (the build's anchor is not on this machine, and
    // the staged template is unsigned anyway).
    Hooks h = MakeHooks();
    // Cleared so that the service falls back to its own verifier.
    h.verify_updater_template = nullptr;
    Offer("Lumora_9.dmg", AppEntries());
    svc_ = Service::New(h);
    testing::SetDefault(svc_);
    svc_->Start();
    ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
    EXPECT_EQ(InstallError(), c.error);
    EXPECT_EQ(StatusName(), "update_failed");
    EXPECT_FALSE(Status().contains("failure_reason"));
    // In the cases that get as far as the opener a copy of the updater had been made; it must be
    // gone after the failure, and so must the session, or the next cold start would take it up
    // again.
    EXPECT_TRUE(UpdaterDirs().empty());
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_TRUE(Shutdowns().empty());
    svc_->Stop();
    fs::remove_all(updates());
  }
}

TEST_F(SelfUpdateTest, AColdStartConfirmsTheArrivedVersion) {
  struct Case {
    std::string trigger;
    std::string reported;
  };
  // Only "cold_start", after trimming, is reported as such. An empty or unknown trigger is
  // reported as "manual".
  const std::vector<Case> cases = {
      {"", "manual"}, {"manual", "manual"}, {" cold_start ", "cold_start"}, {"other", "manual"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("trigger '" + c.trigger + "'");
    // The session's target equals the running version, which is how a cold start recognises that
    // the update has arrived. The image, the staged version and the updater's copy stand for what
    // such an update leaves behind.
    fs::create_directories(updates() + "/" + running_name_ + "/Lumora.app");
    std::ofstream(updates() + "/Lumora_9.dmg") << "image";
    fs::create_directories(updates() + "/lumora-updater-abc");
    nlohmann::ordered_json j = {{"session_id", "s1"},
                                {"target_version_name", running_name_},
                                {"created_at_ms", 1},
                                {"install_trigger", c.trigger},
                                {"notify_type", "FORCE"}};
    fs::create_directories(app_dir());
    std::ofstream(session_path()) << j.dump();
    const std::size_t events = Events("selfUpdateInstallSuccess").size();
    // False, because no updater was started and the application should go on starting.
    EXPECT_FALSE(HandleColdStartSession(MakeHooks()));
    const auto ev = Events("selfUpdateInstallSuccess");
    ASSERT_EQ(ev.size(), events + 1);
    EXPECT_EQ(Field<std::string>(ev.back(), "install_trigger"), c.reported);
    EXPECT_EQ(Field<std::string>(ev.back(), "session_id"), "s1");
    EXPECT_EQ(Field<std::string>(ev.back(), "target_version_name"), running_name_);
    EXPECT_EQ(Field<std::string>(ev.back(), "notify_type"), "FORCE");
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_TRUE(fs::is_directory(updates()));
    // The directory itself stays and its contents go, whatever their names.
    EXPECT_TRUE(fs::is_empty(updates()));
  }
  // An updates directory that does not exist is cleared at once.
  fs::remove_all(updates());
  EXPECT_FALSE(ClearUpdatesDir(MakeHooks()));
}

TEST_F(SelfUpdateTest, AColdStartResumesAPendingInstallOnce) {
  MakeRunningApp();
  ReachReady();
  // Stopping the service and clearing the slot leaves just the files, as after the process has
  // ended between staging and installing.
  svc_->Stop();
  testing::SetDefault(nullptr);
  const json ready = json::parse(Read(session_path()));
  ASSERT_EQ(ready["install_trigger"], "");

  // True tells the caller to end the process, since the updater has been launched and will replace
  // the bundle.
  EXPECT_TRUE(HandleColdStartSession(MakeHooks()));
  const json resumed = json::parse(Read(session_path()));
  EXPECT_EQ(resumed["install_trigger"], "cold_start");
  // The mark is what limits the resume to one attempt: if the updater fails and the application
  // starts again, the session is dropped instead of being handed over once more, which could
  // otherwise repeat at every start.
  EXPECT_EQ(resumed["cold_start_resume_attempted"], true);
  EXPECT_EQ(resumed["session_id"], ready["session_id"]);
  const auto starts = Events("selfUpdateInstallStart");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(Field<std::string>(starts.back(), "install_trigger"), "cold_start");
  EXPECT_EQ(Field<std::string>(starts.back(), "notify_type"), "FORCE");
  ASSERT_EQ(opener_.launches().size(), 1u);
  EXPECT_EQ(opener_.launches()[0].args,
            (std::vector<std::string>{"--staged-app", updates() + "/" + kNewName + "/Lumora.app",
                                      "--destination-path", install_path()}));
  // The copy has to stay for now, since the launched updater runs from it.
  EXPECT_EQ(UpdaterDirs().size(), 1u);
  EXPECT_EQ(game_stops_.load(), 0);

  // The next start finds the mark: the file goes, and Init's clean-up takes
  // the image, the staged version and the updater copy.
  EXPECT_FALSE(HandleColdStartSession(MakeHooks()));
  EXPECT_FALSE(fs::exists(session_path()));
  EXPECT_EQ(opener_.launches().size(), 1u);
  // The session file is gone by now, so nothing protects the installer and the staged version any
  // longer. With the session still present the same call keeps both.
  CleanupUpdatesOnStartup(MakeHooks());
  EXPECT_FALSE(fs::exists(installer()));
  EXPECT_FALSE(fs::exists(updates() + "/" + kNewName));
  EXPECT_TRUE(UpdaterDirs().empty());
}

TEST_F(SelfUpdateTest, AColdStartWithoutThePlatformKeepsTheSession) {
  MakeRunningApp();
  ReachReady();
  svc_->Stop();
  testing::SetDefault(nullptr);
  const std::string session = Read(session_path());
  // Leftovers of several kinds: a partial download with its validator, a directory whose suffix is
  // in capitals, and updater copies both in the updates directory and in the temporary one.
  std::ofstream(updates() + "/Lumora_10.dmg.tmp") << "part";
  std::ofstream(updates() + "/Lumora_10.dmg.tmp.validator") << "etag";
  fs::create_directories(updates() + "/partial.TMP/x");
  fs::create_directories(updates() + "/lumora-updater-old/Lumora Updater.app");
  fs::create_directories(temp_dir() + "/lumora-updater-older");
  Hooks down = MakeHooks();
  down.check_version = [](const Context&, std::string_view) -> Result<std::optional<Version>> {
    return Fail(errors::New("connection refused"));
  };
  // An unanswered version check proves nothing about the session, so the file stays byte for byte
  // the same and a later start can try again.
  EXPECT_FALSE(HandleColdStartSession(down));
  EXPECT_EQ(Read(session_path()), session);
  EXPECT_TRUE(opener_.launches().empty());

  CleanupUpdatesOnStartup(MakeHooks());
  // With the session present the clean-up is selective: the installer and the staged version stay
  // for that later start, while partial files go in either letter case, directories included.
  EXPECT_TRUE(fs::exists(installer()));
  EXPECT_TRUE(fs::exists(updates() + "/" + kNewName + "/Lumora.app"));
  EXPECT_FALSE(fs::exists(updates() + "/Lumora_10.dmg.tmp"));
  EXPECT_FALSE(fs::exists(updates() + "/Lumora_10.dmg.tmp.validator"));
  EXPECT_FALSE(fs::exists(updates() + "/partial.TMP"));
  EXPECT_TRUE(UpdaterDirs().empty());
  EXPECT_FALSE(fs::exists(temp_dir() + "/lumora-updater-older"));
}

// Keeps the messages of the records written while it is the global output.
class SessionLogCapture : public logging::Writer {
 public:
  // Remembers the output that is in place when the capture is made, so it has to be created before
  // SetOutput installs it. The destructor restores nothing; the test hands saved() back itself.
  SessionLogCapture() : saved_(logging::Global().Output()) {}
  ~SessionLogCapture() override = default;
  errors::Error Flush() override { return nullptr; }
  logging::Level level() const override { return logging::Level::kDebug; }
  void SetLevel(logging::Level) override {}
  std::string String() const override { return "capture"; }
  void Write(const logging::Log& r) override {
    std::lock_guard lock(mu_);
    // Each record is kept twice, with and without its logger's name. The lock is needed because
    // the service logs from several threads.
    text_ += r.message + "\n";
    named_ += r.name + " " + r.message + "\n";
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    // Returns what has gathered and starts afresh, so a looping test sees only the current case.
    // The text with names is kept apart and is not cleared here.
    return std::exchange(text_, std::string());
  }
  // "<logger> <message>" lines.
  std::string TakeNamed() {
    std::lock_guard lock(mu_);
    return std::exchange(named_, std::string());
  }
  std::shared_ptr<logging::Writer> saved() const { return saved_; }

 private:
  std::mutex mu_;
  std::string text_, named_;
  std::shared_ptr<logging::Writer> saved_;
};

TEST_F(SelfUpdateTest, TheHandOverLogsItsStepsInTheirOwnWords) {
  ::unsetenv("LUMORA_MAIN_DEBUG");
  MakeRunningApp();
  ReachReady();
  const std::size_t shutdowns = Shutdowns().size();
  auto capture = std::make_shared<SessionLogCapture>();
  logging::Global().SetOutput(capture);
  uds_http::Reply r = uds_http::Call(sock_, "POST", "/self-update/install", "{}",
                                     {{"Content-Type", "application/json"}});
  // The shutdown it asks for runs on a task of its own.
  EXPECT_TRUE(WaitFor([&] { return Shutdowns().size() == shutdowns + 1; }));
  logging::Global().SetOutput(capture->saved());
  const json reply = json::parse(r.body, nullptr, false);
  EXPECT_EQ(reply.value("code", -1), 0) << r.body;
  // The added line break lets each message be searched as a whole line. That matters here because
  // the first message is also the beginning of the second: without a break at both ends the longer
  // one would satisfy both searches.
  const std::string logs = "\n" + capture->Take();
  EXPECT_NE(logs.find("\nstaged updater launched successfully\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\nstaged updater launched successfully, initiating shutdown\n"),
            std::string::npos)
      << logs;
}

TEST_F(SelfUpdateTest, OperationsLogUnderTheirOwnNames) {
  json v = Offer("Lumora_9.dmg", AppEntries());
  v["hash_md5"] = "0123456789abcdef0123456789abcdef";
  SetVersion(v);
  auto capture = std::make_shared<SessionLogCapture>();
  logging::Global().SetOutput(capture);
  MakeService();
  Init();  // the service exists: nothing more starts
  svc_->Start();
  // Kept in a variable and asserted later, so that a failure cannot leave the test before the
  // global log output has been restored.
  const bool failed = WaitFor([&] { return StatusName() == "update_failed"; });
  svc_->SetFailedWithReason(FailureReason::kPreparationFailed, errors::New("x"));
  logging::Global().SetOutput(capture->saved());
  ASSERT_TRUE(failed) << Status();
  const std::string logs = "\n" + capture->TakeNamed();
  for (const char* line : {
           "self_update.Init self_update service already initialized, skip",
           "self_update.finishDownload download failed, setting UPDATE_FAILED (prev=DOWNLOADING)",
           "self_update.setFailedWithReason self_update failed",
       }) {
    EXPECT_NE(logs.find("\n" + std::string(line) + "\n"), std::string::npos) << line << logs;
  }
  // Init found the service made above, so it neither cleaned the directory nor made a second one.
  EXPECT_EQ(logs.find("initializing self_update service"), std::string::npos);
}

TEST_F(SelfUpdateTest, AColdStartDropsSessionsItCannotUse) {
  Offer("Lumora_9.dmg", AppEntries());
  struct Case {
    const char* name;
    std::string text;
    // The parser's or the reader's account of the fault, after "failed to
    // parse session file: "; empty where the file parses.
    const char* parse_fault = "";
  };
  // A valid target, so that in the cases that use it the one faulty key is the sole cause for
  // dropping the file.
  const std::string target = std::string(R"("target_version_name":")") + kNewName + "\"";
  // Entries with a fault text must fail while the file is parsed, and the others only afterwards.
  // Types are matched strictly: 1 or "false" is no boolean and 1.5 no integer. The number
  // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one.
  // The target of 10 MiB parses without a fault and is dropped later, like a version that is not
  // offered.
  const std::vector<Case> cases = {
      {"malformed", "{not json", "parse error at line 1, column 3"},
      {"truncated", "{\"session_id\":\"s\",\"target_ver", "parse error"},
      {"not an object", "[1,2]", "want a JSON object, got array"},
      {"resume mark null",
       "{\"session_id\":\"s\"," + target + ",\"cold_start_resume_attempted\":null}",
       "key \"cold_start_resume_attempted\": want boolean, got null"},
      {"resume mark a number",
       "{\"session_id\":\"s\"," + target + ",\"cold_start_resume_attempted\":1}",
       "key \"cold_start_resume_attempted\": want boolean, got number"},
      {"resume mark a string",
       "{\"session_id\":\"s\"," + target + ",\"cold_start_resume_attempted\":\"false\"}",
       "key \"cold_start_resume_attempted\": want boolean, got string"},
      {"session id a number", "{\"session_id\":7," + target + "}",
       "key \"session_id\": want string, got number"},
      {"target null", R"({"session_id":"s","target_version_name":null})",
       "key \"target_version_name\": want string, got null"},
      {"trigger an object", "{\"session_id\":\"s\"," + target + ",\"install_trigger\":{}}",
       "key \"install_trigger\": want string, got object"},
      {"notify type an array", "{\"session_id\":\"s\"," + target + ",\"notify_type\":[]}",
       "key \"notify_type\": want string, got array"},
      {"created at a string", "{\"session_id\":\"s\"," + target + ",\"created_at_ms\":\"1\"}",
       "key \"created_at_ms\": want integer, got string"},
      {"created at a fraction", "{\"session_id\":\"s\"," + target + ",\"created_at_ms\":1.5}",
       "key \"created_at_ms\": want integer, got number"},
      {"created at past 64 bits",
       "{\"session_id\":\"s\"," + target + ",\"created_at_ms\":18446744073709551615}",
       "does not fit a signed 64-bit integer"},
      {"a 10 MiB target",
       R"({"session_id":"s","target_version_name":")" + std::string(10 << 20, '9') + "\"}"},
      {"missing keys", "{}"},
      {"no target", R"({"session_id":"s","target_version_name":" "})"},
      {"no session", R"({"session_id":"","target_version_name":"x"})"},
      {"a name that leaves the updates directory",
       R"({"session_id":"s","target_version_name":"../../victim"})"},
      {"a version no longer offered", R"({"session_id":"s","target_version_name":"2026.1.1"})"},
      {"offered but no installer on disk",
       std::string(R"({"session_id":"s","target_version_name":")") + kNewName + "\"}"},
  };
  // The target "../../victim", resolved from app/updates, would lead exactly here. The folder has
  // to survive the whole loop.
  fs::create_directories(dir_ / "victim/keep");
  auto capture = std::make_shared<SessionLogCapture>();
  logging::Global().SetOutput(capture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(app_dir());
    std::ofstream(session_path()) << c.text;
    // Taken per case, because only some of them may ask the release server.
    const std::size_t requests = ReleaseRequests();
    EXPECT_FALSE(HandleColdStartSession(MakeHooks()));
    EXPECT_FALSE(fs::exists(session_path()));
    const std::string logs = capture->Take();
    const std::size_t at = logs.find("failed to parse session file: ");
    if (*c.parse_fault != '\0') {
      // Cut to 2000 characters, since one case carries a version name of 10 MiB that may appear in
      // the log.
      ASSERT_NE(at, std::string::npos) << logs.substr(0, 2000);
      const std::string line = logs.substr(at, logs.find('\n', at) - at);
      EXPECT_NE(line.find(c.parse_fault), std::string::npos) << line;
      // Nothing was asked of the release platform for a file that is unusable.
      EXPECT_EQ(ReleaseRequests(), requests);
    } else {
      EXPECT_EQ(at, std::string::npos) << logs.substr(0, 2000);
    }
    if (std::string(c.name) == "a name that leaves the updates directory") {
      // This file parses, but its version name is refused before the platform is asked and before
      // a path is built from it.
      EXPECT_EQ(ReleaseRequests(), requests);
    }
  }
  // A session path that opens but cannot be read (a folder) is no session
  // file: nothing is deleted and nothing is parsed.
  fs::create_directories(fs::path(session_path()) / "inside");
  EXPECT_FALSE(HandleColdStartSession(MakeHooks()));
  const std::string logs = capture->Take();
  EXPECT_NE(logs.find("no session file found: read "), std::string::npos) << logs;
  EXPECT_EQ(logs.find("failed to parse session file"), std::string::npos) << logs;
  EXPECT_TRUE(fs::exists(fs::path(session_path()) / "inside"));
  fs::remove_all(session_path());
  logging::Global().SetOutput(capture->saved());
  EXPECT_TRUE(fs::exists(dir_ / "victim/keep"));
  EXPECT_TRUE(opener_.launches().empty());
}

TEST_F(SelfUpdateTest, ASignedStagedUpdaterStandsInForAMissingTemplate) {
  MakeRunningApp();
  // The path leads nowhere, so the install has to turn to the updater inside the staged bundle.
  template_path_ = (dir_ / "nowhere/Lumora Updater.app").string();
  const codesign_signer::KeyPair ca = codesign_signer::MakeCA("Test Root");
  const codesign_signer::KeyPair id =
      codesign_signer::MakeIdentity(ca, "Developer ID Application", {.team = LUMORA_TEAM_ID});
  const std::string anchor = dir_ / "anchor.pem";
  subprocess::WriteFile(anchor, ca.cert_pem);
  Hooks h = MakeHooks();
  // Uses the real signature check with the test's own root as the anchor; the identity above is
  // issued by that root for the build's team.
  h.verify_updater_template = [anchor](const Context& ctx, const std::string& bundle) {
    return VerifyBundleSignature(ctx, LUMORA_CODESIGN, anchor, LUMORA_TEAM_ID, bundle);
  };
  Offer("Lumora_9.dmg", AppEntries());
  svc_ = Service::New(h);
  testing::SetDefault(svc_);
  svc_->Start();
  ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
  const std::string staged_updater =
      updates() + "/" + kNewName + "/Lumora.app/Contents/Resources/Lumora Updater.app";
  // Signed after staging, because the image holds an unsigned updater and the signature is not
  // looked at before the install.
  ASSERT_FALSE(codesign_signer::SignBundle(staged_updater, id));
  EXPECT_EQ(InstallError(), "");
  ASSERT_EQ(opener_.launches().size(), 1u);
  EXPECT_EQ(fs::path(opener_.launches()[0].bundle).filename(), "Lumora Updater.app");
  ASSERT_TRUE(WaitFor([&] { return Shutdowns().size() == 1; }));
}

// A staged updater is started only when its signature chains to the anchor
// and was made by the build's team, compared exactly.
TEST_F(SelfUpdateTest, AStagedUpdaterOfAnotherTeamOrAnchorCountsAsNotFound) {
  const codesign_signer::KeyPair ca = codesign_signer::MakeCA("Test Root");
  const codesign_signer::KeyPair other_ca = codesign_signer::MakeCA("Other Root");
  const std::string anchor = dir_ / "anchor.pem";
  subprocess::WriteFile(anchor, ca.cert_pem);
  // The same letters in the other case, to show that the team is compared exactly.
  std::string lower = LUMORA_TEAM_ID;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    codesign_signer::KeyPair identity;
    std::string reason;
  };
  // Each identity departs in one point from the accepted one. The first three are issued under the
  // right root, so only the team can decide; the last has the right team and fails on its chain
  // alone.
  const std::vector<Case> cases = {
      {"another team",
       codesign_signer::MakeIdentity(ca, "Developer ID Application", {.team = "ZZZZZZZZZZ"}),
       std::string("team identifier ZZZZZZZZZZ is not the expected ") + LUMORA_TEAM_ID},
      {"the team in other letter case",
       codesign_signer::MakeIdentity(ca, "Developer ID Application", {.team = lower}),
       "team identifier " + lower + " is not the expected " + LUMORA_TEAM_ID},
      {"no team", codesign_signer::MakeIdentity(ca, "Developer ID Application", {}),
       "the signature records no team identifier"},
      {"the right team under another anchor",
       codesign_signer::MakeIdentity(other_ca, "Developer ID Application",
                                     {.team = LUMORA_TEAM_ID}),
       "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_path());
    MakeRunningApp();
    template_path_ = (dir_ / "nowhere/Lumora Updater.app").string();
    Hooks h = MakeHooks();
    // Shared with the hook, which the service goes on holding after this round's locals are gone.
    // It is needed because the reply gives the same general error in every case and hides which
    // check refused.
    auto reason = std::make_shared<std::string>();
    h.verify_updater_template = [anchor, reason](const Context& ctx, const std::string& bundle) {
      Error err = VerifyBundleSignature(ctx, LUMORA_CODESIGN, anchor, LUMORA_TEAM_ID, bundle);
      if (err) *reason = err.message();
      return err;
    };
    Offer("Lumora_9.dmg", AppEntries());
    svc_ = Service::New(h);
    testing::SetDefault(svc_);
    svc_->Start();
    ASSERT_TRUE(WaitFor([&] { return StatusName() == "ready_to_install"; })) << Status();
    ASSERT_FALSE(codesign_signer::SignBundle(
        updates() + "/" + kNewName + "/Lumora.app/Contents/Resources/Lumora Updater.app",
        c.identity));
    EXPECT_EQ(InstallError(), "staged updater template not found");
    EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    EXPECT_TRUE(opener_.launches().empty());
    EXPECT_TRUE(UpdaterDirs().empty());
    EXPECT_TRUE(Shutdowns().empty());
    svc_->Stop();
    fs::remove_all(updates());
  }
}

// Backups an interrupted updater left beside the running bundle go only
// when that bundle is whole (its signature verifies); copies on their way in
// and other folders are never touched; the service's poll task does it.
TEST_F(SelfUpdateTest, BackupsBesideTheWholeRunningBundleAreRemoved) {
  const codesign_signer::KeyPair ca = codesign_signer::MakeCA("Test Root");
  const codesign_signer::KeyPair id =
      codesign_signer::MakeIdentity(ca, "Developer ID Application", {.team = LUMORA_TEAM_ID});
  const std::string anchor = dir_ / "anchor.pem";
  subprocess::WriteFile(anchor, ca.cert_pem);
  const fs::path parent = fs::path(install_path()).parent_path();
  // The two names differ in "backup" and "tmp": the first is an old bundle that was moved aside,
  // the second a copy still on its way in. Only the first kind may be deleted.
  const std::string backup = (parent / ".Lumora.backup.0F0F0F0F-AAAA-BBBB-CCCC-000000000001.app");
  const std::string tmp = (parent / ".Lumora.tmp.0F0F0F0F-AAAA-BBBB-CCCC-000000000002.app");
  struct Case {
    const char* name;
    bool sign, damage;
    bool removed;
  };
  // The backup may go only when the installed bundle verifies. Otherwise it could be the last
  // usable copy of the application, so a changed or unsigned bundle keeps it.
  const Case cases[] = {
      {"a whole bundle", true, false, true},
      {"a bundle changed after signing", true, true, false},
      {"an unsigned bundle", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent);
    MakeRunningApp();
    std::ofstream(fs::path(install_path()) / "Contents/MacOS/Lumora") << "exe";
    if (c.sign) {
      ASSERT_FALSE(codesign_signer::SignBundle(install_path(), id));
    }
    // Written after the signing, so the executable no longer matches what was signed.
    if (c.damage) std::ofstream(fs::path(install_path()) / "Contents/MacOS/Lumora") << "changed";
    fs::create_directories(fs::path(backup) / "Contents");
    fs::create_directories(fs::path(tmp) / "Contents");
    fs::create_directories(parent / "Other.app");
    Hooks h = MakeHooks();
    h.verify_installed_app = [anchor](const Context& ctx, const std::string& bundle) {
      return VerifyBundleSignature(ctx, LUMORA_CODESIGN, anchor, LUMORA_TEAM_ID, bundle);
    };
    CleanupReplacementBackups(h, Context::Background());
    EXPECT_EQ(fs::exists(backup), !c.removed);
    EXPECT_TRUE(fs::exists(tmp));
    EXPECT_TRUE(fs::exists(parent / "Other.app"));
    EXPECT_TRUE(fs::exists(install_path()));
  }
  // Through the service's start, with a whole bundle.
  fs::remove_all(parent);
  MakeRunningApp();
  ASSERT_FALSE(codesign_signer::SignBundle(install_path(), id));
  fs::create_directories(fs::path(backup) / "Contents");
  Hooks h = MakeHooks();
  h.verify_installed_app = [anchor](const Context& ctx, const std::string& bundle) {
    return VerifyBundleSignature(ctx, LUMORA_CODESIGN, anchor, LUMORA_TEAM_ID, bundle);
  };
  svc_ = Service::New(h);
  testing::SetDefault(svc_);
  svc_->Start();
  // Start returns before the clean-up is done, as that runs on the poll task, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(backup); }));
  // Outside a bundle nothing is looked at.
  fs::create_directories(fs::path(backup) / "Contents");
  // The path has the same parent folder, so the backup lies beside it as before, but it does not
  // name a bundle. The verifier accepts everything here, which leaves the path as the only ground
  // for keeping the backup.
  h.install_path = [this] { return (dir_ / "Applications/bin").string(); };
  h.verify_installed_app = [](const Context&, const std::string&) { return Error(); };
  CleanupReplacementBackups(h, Context::Background());
  EXPECT_TRUE(fs::exists(backup));
}

// A FIFO inside the tree (and one passed as a file) is copied as a file: the
// copy refuses it as not a regular file instead of blocking in its open, and
// the tree's copy ends with that error.
TEST(CopyTreeTest, AFifoFailsTheCopyAndIsNeverOpened) {
  subprocess::TempDir tmp;
  const fs::path src = fs::path(tmp.path()) / "src.app";
  fs::create_directories(src / "Contents/MacOS");
  std::ofstream(src / "Contents/MacOS/Lumora") << "exe";
  fs::create_symlink("MacOS/Lumora", src / "Contents/link");
  ASSERT_EQ(::mkfifo((src / "Contents/pipe").c_str(), 0644), 0);
  const fs::path dst = fs::path(tmp.path()) / "dst.app";
  // Runs on another thread because opening a FIFO for reading blocks until a writer appears.
  // Should the copy do that, the test can still notice it after 60 seconds.
  auto copy = std::async(std::launch::async, [&] {
    Error tree = CopyTree(src.string(), dst.string());
    Error file = CopyFile((src / "Contents/pipe").string(), (dst / "other").string(), 0644);
    return std::make_pair(tree, file);
  });
  const bool returned = copy.wait_for(60s) == std::future_status::ready;
  // The future of std::async waits in its destructor, so a failed assertion alone would leave the
  // test hanging. Opening the pipe for writing lets a blocked reader continue; two rounds cover
  // the tree copy and the single file copy, which run one after the other.
  if (!returned) {
    // Release a copy stuck in the FIFO's open so that the test can end.
    for (int i = 0; i < 2; ++i) {
      const int fd = ::open((src / "Contents/pipe").c_str(), O_WRONLY);
      if (fd >= 0) ::close(fd);
    }
  }
  ASSERT_TRUE(returned);
  auto [tree, file] = copy.get();
  ASSERT_TRUE(tree);
  EXPECT_NE(tree.message().find("not a regular file"), std::string::npos) << tree.message();
  ASSERT_TRUE(file);
  EXPECT_NE(file.message().find("not a regular file"), std::string::npos) << file.message();
  // Entries go by name: the link was copied before the pipe ended the copy.
  EXPECT_EQ(fs::read_symlink(dst / "Contents/link"), "MacOS/Lumora");
  // Looks at the entry itself without following links, so a pipe or a link left at the destination
  // would count as existing too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "Contents/pipe")));
  // The destination folder was made by the tree copy, so a file could have been created here; the
  // refusal has to come before that.
  EXPECT_FALSE(fs::exists(dst / "other"));
}

}  // namespace
}  // namespace lumora::self_update
