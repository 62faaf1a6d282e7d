// The self-update end to end, with the real deliverables: the back end (the
// test host with lumora.dylib, running from inside a client bundle) finds an
// update on a loopback release platform (setting 201 from the environment),
// downloads and stages the installer image from the content server, and on
// "/self-update/install" hands over to the updater program copied out of its
// own bundle; the updater (under Xvfb) checks the staged bundle's signature
// (a test CA written as the test build's trust anchor), replaces the client
// bundle and starts the new client, the `lumora` program, whose start
// confirms the update and cleans up.
//
// A release build ("rel"): self-update is skipped in development builds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/process_test_util.h"
#include "core/buildinfo/buildinfo.h"
#include "core/digest/digest.h"
#include "platform/diskimage/testing/image_writer.h"
#include "testing/codesign_signer/codesign_signer.h"
#include "testing/content_server/content_server.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/subprocess/subprocess.h"
#include "testing/x_display/x_display.h"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using subprocess::Child;
using namespace std::chrono_literals;

// Sanitizer builds on a loaded two-core machine copy and hash a client of
// some hundred megabytes several times over.
constexpr auto kLimit = 240s;

std::string InfoPlist(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>CFBundleExecutable</key><string>" +
         executable +
         "</string>\n"
         "<key>CFBundleIdentifier</key><string>com.lumora.launcher</string>\n"
         "<key>CFBundleName</key><string>Lumora</string>\n"
         "</dict></plist>\n";
}

void CopyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

// A copy of the program without its debug sections (the sanitizer build is
// large, and the client is downloaded, unpacked, copied and hashed several
// times over); a plain copy without objcopy.
void CopyProgram(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  if (fs::exists("/usr/bin/objcopy") &&
      std::system(("/usr/bin/objcopy --strip-debug '" + from + "' '" + to + "'").c_str()) == 0) {
    ::chmod(to.c_str(), 0755);
    return;
  }
  CopyExecutable(from, to);
}

// The processes whose executable is `exe`, or lies below it when `below`.
std::vector<pid_t> ProcessesOf(const std::string& exe, bool below = false) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    const fs::path target = fs::read_symlink(it->path() / "exe", lec);
    const bool match = below ? target.string().starts_with(exe + "/") : target == exe;
    if (!lec && match) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// The lines of a log file.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(subprocess::ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The messages of the back end's JSON log.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(path)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(j.value("message", ""));
  }
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class SelfUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::string(LUMORA_E2E_DIR).starts_with("/")) << LUMORA_E2E_DIR;
    ASSERT_NE(buildinfo::Get().prerelease, "devel") << "self-update runs in release builds only";
    // A display of this test's own, with a window manager.
    fs::create_directories(home());
    display_ = x_display::OwnDisplay::Start(dir_.path(), 100, home());
    ASSERT_NE(display_, nullptr);
    release_ = server_stand_in::ServerStandIn::Start({.tls = false});
    ASSERT_NE(release_, nullptr);
    fs::create_directories(dir_ / "served");
    content_ = content_server::ContentServer::Start(dir_ / "served");
    ASSERT_NE(content_, nullptr);
  }

  void TearDown() override {
    // Whatever still runs from this test's home: the new client, the updater's
    // copy (a failed one keeps its failure panel open).
    for (pid_t pid : ProcessesOf(home(), true)) ::kill(pid, SIGKILL);
    subprocess::WaitUntil([&] { return ProcessesOf(home(), true).empty(); }, 30s);
    std::error_code ec;
    fs::remove(anchor_path(), ec);
  }

  std::string home() const { return dir_ / "home"; }
  std::string install_path() const { return home() + "/Applications/Lumora.app"; }
  std::string client_exe() const { return install_path() + "/Contents/MacOS/lumora"; }
  std::string logs() const { return home() + "/Library/Logs/Lumora"; }
  // The first path below the home that has this name; "" for none.
  std::string Find(const std::string& name) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == name) return it->path().string();
    }
    return "";
  }
  static std::string anchor_path() { return std::string(LUMORA_E2E_DIR) + "/codesign-anchor.pem"; }

  // The client as it runs now: the test host in the bundle, the updater
  // template in its resources.
  void MakeRunningClient() {
    fs::create_directories(install_path() + "/Contents/Resources");
    subprocess::WriteFile(install_path() + "/Contents/Info.plist", InfoPlist("lumora"));
    CopyExecutable(LUMORA_TEST_HOST, install_path() + "/Contents/MacOS/lumora_test_host");
    fs::copy(fs::path(LUMORA_E2E_UPDATER).parent_path().parent_path().parent_path(),
             install_path() + "/Contents/Resources/Lumora Updater.app",
             fs::copy_options::recursive);
  }

  // The new client (the `lumora` program and the updater), signed by the
  // build's team under a test CA that the test updater trusts, as an installer
  // image; offered with the build's own version name and a higher code.
  void OfferNewClient(const std::string& version_name = buildinfo::Get().version) {
    const std::string src = dir_ / "new";
    const std::string app = src + "/Lumora.app";
    fs::create_directories(app + "/Contents/Resources");
    subprocess::WriteFile(app + "/Contents/Info.plist", InfoPlist("lumora"));
    CopyProgram(LUMORA_PROGRAM, app + "/Contents/MacOS/lumora");
    fs::copy(fs::path(LUMORA_E2E_UPDATER).parent_path().parent_path().parent_path(),
             app + "/Contents/Resources/Lumora Updater.app", fs::copy_options::recursive);
    const codesign_signer::KeyPair ca = codesign_signer::MakeCA("Lumora Test Root");
    const codesign_signer::KeyPair id =
        codesign_signer::MakeIdentity(ca, "Developer ID Application", {.team = LUMORA_TEAM_ID});
    ASSERT_FALSE(codesign_signer::SignBundle(app, id));
    subprocess::WriteFile(anchor_path(), ca.cert_pem);
    const std::string image = dir_ / "served/Lumora_new.dmg";
    ASSERT_FALSE(platform::diskimage::testing::WriteImageOfTree(image, src));
    fs::remove_all(src);
    const buildinfo::BuildInfo& b = buildinfo::Get();
    json v = {{"version_name", version_name},
              {"code", std::stoull(b.code) + 1},
              {"update_url", content_->BaseURL() + "/Lumora_new.dmg"},
              {"log", "notes"},
              {"notify_type", "FORCE"},
              {"file_size", fs::file_size(image)},
              {"hash_md5", core::digest::Md5Hex(subprocess::ReadFile(image))}};
    release_->Reply("GET", "/api/pc/version/v1/lumpc-main-cn",
                    server_stand_in::Answer(200, server_stand_in::Envelope(v.dump())));
  }

  // The session file's record; null when there is none.
  json Session() const {
    const std::string path = Find("self_update_session.json");
    return path.empty() ? json() : json::parse(subprocess::ReadFile(path), nullptr, false);
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + home(),
            "LUMORA_RELEASE_PLATFORM_HOST=" + release_->BaseURL(),
            "LUMORA_LOG_LEVEL=debug",
            "LUMORA_MAIN_DEBUG",
            "LUMORA_MAIN_DEBUG_DISABLE_SELF_UPDATE",
            "LUMORA_MAIN_CONNECTOR_DEBUG",
            "LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR=127.0.0.1:0",
            "LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR=127.0.0.1:0",
            "LUMORA_MAIN_DEBUG_RECOVERY_LISTEN_ADDR=" + recovery_,
            "LUMORA_MAIN_WEBAPI_LISTEN_ADDR=127.0.0.1:0",
            "TMPDIR",
            "HTTPS_PROXY",
            "HTTP_PROXY",
            "https_proxy",
            "http_proxy",
            "ALL_PROXY",
            "all_proxy",
            "DISPLAY=" + display_->name(),
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  subprocess::TempDir dir_;
  // A development build's debug console would register: its recovery entry
  // goes on a port of this run.
  std::string recovery_ = testutil::PickedLoopbackAddr();
  std::unique_ptr<x_display::OwnDisplay> display_;
  std::unique_ptr<server_stand_in::ServerStandIn> release_;
  std::unique_ptr<content_server::ContentServer> content_;
};

TEST_F(SelfUpdateE2E, TheUpdaterReplacesTheClientAndTheNewClientConfirmsTheUpdate) {
  MakeRunningClient();
  OfferNewClient();
  Child host = Child::Start(
      {install_path() + "/Contents/MacOS/lumora_test_host", LUMORA_DYLIB, "calls",
       "UNTILPOST ready_to_install /self-update/status", "POST /self-update/install {}"},
      Env(), home(), "host");
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(host.WaitForOutput("calls done", kLimit)) << host.Out() << host.Err();
  const auto answered = std::chrono::steady_clock::now();
  // The updater's log appears (its first line) while the host shuts down.
  const std::string updater_log = logs() + "/updater.log";
  std::optional<std::chrono::steady_clock::time_point> updater_seen;
  std::optional<std::chrono::steady_clock::time_point> exited;
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!updater_seen && fs::exists(updater_log)) updater_seen = now;
        if (!exited && !host.Running()) exited = now;
        return updater_seen && exited;
      },
      kLimit))
      << host.Out() << host.Err();
  const std::optional<int> status = host.Wait(1s);
  EXPECT_NE(host.Out().find("reply={\"code\":0,\"data\":{}}"), std::string::npos) << host.Out();
  ASSERT_EQ(status, 0) << host.Out() << host.Err();
  EXPECT_NE(host.Out().find("\"status\":\"ready_to_install\""), std::string::npos) << host.Out();
  // Nothing more to offer, so the new client's own poll stays quiet.
  release_->Reply("GET", "/api/pc/version/v1/lumpc-main-cn",
                  server_stand_in::Answer(200, server_stand_in::Envelope("{}")));

  // The updater: its log from the first line to the completed phase.
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] { return Has(Lines(updater_log), "Updater phase changed to "); }, kLimit))
      << subprocess::ReadFile(updater_log);
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        const std::vector<std::string> l = Lines(updater_log);
        return Has(l, "Updater phase changed to 更新完成") ||
               Has(l, "Updater phase changed to 更新失败");
      },
      kLimit))
      << subprocess::ReadFile(updater_log);
  std::vector<std::string> lines = Lines(updater_log);
  ASSERT_FALSE(lines.empty());
  const std::string first = lines.front();
  const std::string launched = "Lumora Updater launched with arguments: ";
  ASSERT_NE(first.find(launched), std::string::npos) << first;
  const std::string args = first.substr(first.find(launched) + launched.size());
  EXPECT_TRUE(args.starts_with(home())) << args;  // the copy under the updates directory
  EXPECT_NE(args.find("/lumora-updater-"), std::string::npos) << args;
  EXPECT_NE(args.find("/Lumora Updater.app/Contents/MacOS/Lumora Updater --staged-app "),
            std::string::npos)
      << args;
  EXPECT_NE(args.find("--destination-path " + install_path()), std::string::npos) << args;
  EXPECT_EQ(args.find("--skip-launch"), std::string::npos) << args;
  std::size_t completed = lines.size(), failed_after = 0, last_phase = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Install completed successfully") != std::string::npos) completed = i;
    if (lines[i].find("Install failed") != std::string::npos && i > completed) ++failed_after;
    if (lines[i].find("Updater phase changed to ") != std::string::npos) last_phase = i;
  }
  ASSERT_LT(completed, lines.size()) << subprocess::ReadFile(updater_log);
  EXPECT_EQ(failed_after, 0u) << subprocess::ReadFile(updater_log);
  EXPECT_NE(lines[last_phase].find("Updater phase changed to 更新完成"), std::string::npos)
      << lines[last_phase];

  // The new client replaced the old one and confirmed the update.
  const std::string main_log = logs() + "/main.log";
  const std::string confirmed = "install success confirmed! version=" + buildinfo::Get().version;
  ASSERT_TRUE(subprocess::WaitUntil([&] { return Has(Messages(main_log), confirmed); }, kLimit))
      << subprocess::ReadFile(main_log).substr(0, 20000);
  EXPECT_FALSE(fs::exists(install_path() + "/Contents/MacOS/lumora_test_host"));
  EXPECT_TRUE(fs::exists(install_path() + "/Contents/_CodeSignature/CodeSignature"));
  const std::vector<pid_t> clients = ProcessesOf(client_exe());
  ASSERT_EQ(clients.size(), 1u);
  // The session file and the download are gone.
  EXPECT_EQ(Find("self_update_session.json"), "");
  EXPECT_EQ(Find("Lumora_new.dmg"), "");
  for (pid_t pid : clients) ::kill(pid, SIGTERM);
  EXPECT_TRUE(subprocess::WaitUntil([&] { return ProcessesOf(client_exe()).empty(); }, kLimit));

  // The figures of the bench script (bench/self_update_handover.sh): the
  // install request's answer to the host's exit, and to the updater's log.
  if (const char* out = std::getenv("LUMORA_SELF_UPDATE_E2E_FIGURES"); out && *out) {
    auto ms = [](auto d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::ofstream(out) << "install_to_host_exit_ms=" << ms(*exited - answered) << "\n"
                       << "install_to_updater_log_ms=" << ms(*updater_seen - answered) << "\n";
  }
}

// An update left ready at the last exit is installed at the next start of the
// `lumora` program: the start hands over to the updater and ends early.
TEST_F(SelfUpdateE2E, AnUpdateLeftReadyIsHandedOverAtTheNextStart) {
  MakeRunningClient();
  CopyProgram(LUMORA_PROGRAM, client_exe());
  const std::string next = buildinfo::Get().version + ".next";
  OfferNewClient(next);
  // A run that stages the update and is ended before any install.
  Child host = Child::Start({install_path() + "/Contents/MacOS/lumora_test_host", LUMORA_DYLIB,
                             "calls", "UNTILPOST ready_to_install /self-update/status"},
                            Env(), home(), "host");
  ASSERT_TRUE(host.WaitForOutput("calls done", kLimit)) << host.Out() << host.Err();
  ASSERT_NE(host.Out().find("\"status\":\"ready_to_install\""), std::string::npos) << host.Out();
  host.Signal(SIGTERM);
  ASSERT_EQ(host.Wait(kLimit), 0) << host.Err();
  json session = Session();
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session.value("target_version_name", ""), next);
  EXPECT_FALSE(session.contains("cold_start_resume_attempted")) << session;

  Child program = Child::Start({client_exe()}, Env(), home(), "lumora");
  ASSERT_TRUE(program.Started());
  const std::optional<int> status = program.Wait(kLimit);
  EXPECT_EQ(status, 0) << program.Err().substr(0, 20000);
  const std::string main_log = logs() + "/main.log";
  EXPECT_TRUE(Has(Messages(main_log), "self_update cold start triggered install, exit early"));
  session = Session();
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session.value("install_trigger", ""), "cold_start") << session;
  EXPECT_EQ(session.value("cold_start_resume_attempted", false), true) << session;
  // The updater was started on the staged version.
  const std::string updater_log = logs() + "/updater.log";
  ASSERT_TRUE(subprocess::WaitUntil([&] { return !Lines(updater_log).empty(); }, kLimit));
  const std::string first = Lines(updater_log).front();
  EXPECT_NE(first.find("--staged-app " + home()), std::string::npos) << first;
  EXPECT_NE(first.find("/updates/" + next + "/Lumora.app --destination-path " + install_path()),
            std::string::npos)
      << first;
}

}  // namespace
}  // namespace lumora::app
