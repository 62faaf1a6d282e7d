// A fake `orvex` emulator program for the engine's tests.
//
// It records its argv ("fake_orvex.argv"), environment ("fake_orvex.env",
// both NUL-separated) and pid ("fake_orvex.pid") in its -datadir, prints a
// line, writes the AVD lock "hardware-qemu.ini.lock" (its pid and a zero
// byte), serves the control protocol on its -orvex-grpc-sock (booted at once,
// event and lifecycle streams held open), fakes the guest shell and logs each
// shell command and Shutdown to "fake_orvex.calls" as "ExecShell <timeout_ms>
// <command>" and "Shutdown". A Shutdown makes it exit 0.
//
// Script: the file "fake_orvex.script" in -datadir, "key=value" lines ("\n"
// in a value is a line feed):
//   exit_early=<code>    exit at once with the code, after printing exit_output
//   exit_output=<text>   the text printed before an early exit
//   lock=<text>          the lock file's content instead (lock_nul=1 adds "\0")
//   ignore_shutdown=1    answer Shutdown but keep running
//   crash_on=<command>   exit 3 when the guest shell gets this command
//   pm_list=<text>       the output of "pm list packages ..."
//   foreground=<package> the foreground app GetStatus reports
//   helper=1             start a helper process that never ends by itself
//   foreign_server=1     serve the socket from a process it did not start (its
//                        pid in "fake_orvex.foreign")
//   child_server=1       serve the socket from a child of its own (its pid in
//                        "fake_orvex.child")
//   boot_never=1         GetStatus keeps answering PHASE_BOOTING
//   app_resumed=<pkg>    the event stream starts with an app-resumed event
//   connector=<action>   ... a connector event (data "payload")
//   selection_scheme=<id> ... a manual key-mapping selection of com.x
//   exit_request=1       the lifecycle stream starts with a window-close request
//   frames=<n>           StreamScreenshot sends n frames of 2x1 pixels, then ends
//   listen_late=<ms>     the socket exists (bound, not listening) for ms first
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvex/v1/orvex_service.pb.h"
#include "testing/orvex_stand_in/orvex_stand_in.h"

extern char** environ;

namespace {

namespace pb = ::orvex::v1;
using lumora::orvex_stand_in::Answer;
using lumora::orvex_stand_in::Encode;

std::map<std::string, std::string> ReadScript(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
        unescaped += '\n';
        ++i;
      } else {
        unescaped += value[i];
      }
    }
    out[line.substr(0, eq)] = unescaped;
  }
  return out;
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

void Append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
}

std::mutex g_mu;
std::condition_variable g_cv;
bool g_exit = false;

}  // namespace

int main(int argc, char** argv) {
  std::string datadir, sock;
  std::string args;
  for (int i = 0; i < argc; ++i) {
    args += argv[i];
    args += '\0';
    std::string a = argv[i];
    if (a == "-datadir" && i + 1 < argc) datadir = argv[i + 1];
    if (a == "-orvex-grpc-sock" && i + 1 < argc) sock = argv[i + 1];
  }
  if (datadir.empty()) {
    std::fprintf(stderr, "fake orvex: no -datadir\n");
    return 2;
  }
  std::string env;
  for (char** e = environ; e && *e; ++e) {
    env += *e;
    env += '\0';
  }
  WriteAll(datadir + "/fake_orvex.argv", args);
  WriteAll(datadir + "/fake_orvex.env", env);
  WriteAll(datadir + "/fake_orvex.pid", std::to_string(::getpid()));
  auto script = ReadScript(datadir + "/fake_orvex.script");
  std::printf("fake orvex: starting avd in %s\n", datadir.c_str());
  std::fflush(stdout);

  std::string lock_path = datadir + "/hardware-qemu.ini.lock";
  if (script.count("lock")) {
    std::string lock = script["lock"];
    if (script["lock_nul"] == "1") lock += '\0';
    WriteAll(lock_path, lock);
  } else {
    WriteAll(lock_path, std::to_string(::getpid()) + std::string(1, '\0'));
  }
  if (script.count("exit_early")) {
    std::printf("%s\n", script["exit_output"].c_str());
    std::fflush(stdout);
    return std::atoi(script["exit_early"].c_str());
  }
  if (script.count("helper")) {
    // A helper of its own, which outlives it.
    pid_t helper = ::fork();
    if (helper == 0) {
      WriteAll(datadir + "/fake_orvex.helper", std::to_string(::getpid()));
      for (;;) ::pause();
    }
  }

  if (script.count("foreign_server")) {
    // The socket is served by a process the emulator did not start: a
    // grandchild whose parent is gone belongs to init (or a subreaper).
    pid_t middle = ::fork();
    if (middle > 0) {
      for (;;) ::pause();
    }
    ::setsid();
    if (::fork() > 0) ::_exit(0);
    while (::getppid() == middle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteAll(datadir + "/fake_orvex.foreign", std::to_string(::getpid()));
  }
  if (script.count("child_server")) {
    pid_t server = ::fork();
    if (server > 0) {
      for (;;) ::pause();
    }
    WriteAll(datadir + "/fake_orvex.child", std::to_string(::getpid()));
  }
  std::unique_ptr<lumora::orvex_stand_in::OrvexStandIn> emu;
  if (script.count("listen_late")) {
    // Bind the socket's path without listening, as an emulator does a moment
    // before it serves; then put the served socket in its place.
    int early = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (early < 0 || ::bind(early, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    emu = lumora::orvex_stand_in::OrvexStandIn::Start(sock + ".late");
    if (!emu) return 3;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atoi(script["listen_late"].c_str())));
    if (::rename((sock + ".late").c_str(), sock.c_str()) != 0) return 3;
    ::close(early);
  } else {
    emu = lumora::orvex_stand_in::OrvexStandIn::Start(sock);
  }
  if (!emu) return 3;
  pb::EmulatorStatus status;
  status.set_phase(pb::PHASE_RUNNING);
  status.set_tss_state(pb::TSS_RUNNING);
  if (script.count("foreground"))
    status.mutable_foreground_app()->set_package_name(script["foreground"]);
  if (script["boot_never"] == "1") status.set_phase(pb::PHASE_BOOTING);
  emu->Reply("GetStatus", status);
  std::vector<std::string> events;
  if (script.count("app_resumed")) {
    pb::EmulatorEvent e;
    e.set_type(pb::EVENT_APP_STATE);
    e.mutable_app_state()->set_state(pb::AppStateEvent::RESUMED);
    e.mutable_app_state()->set_package_name(script["app_resumed"]);
    events.push_back(Encode(e));
  }
  if (script.count("connector")) {
    pb::EmulatorEvent e;
    e.set_type(pb::EVENT_CONNECTOR);
    e.mutable_connector()->set_action(script["connector"]);
    e.mutable_connector()->set_data("payload");
    events.push_back(Encode(e));
  }
  if (script.count("selection_scheme")) {
    pb::EmulatorEvent e;
    e.set_type(pb::EVENT_KEYMAPPING_SELECTION);
    e.mutable_keymapping_selection()->set_package_name("com.x");
    e.mutable_keymapping_selection()->mutable_selection()->set_mode(
        pb::KEYMAPPING_SELECTION_MODE_MANUAL_SCHEME);
    e.mutable_keymapping_selection()->mutable_selection()->set_scheme_id(
        script["selection_scheme"]);
    events.push_back(Encode(e));
  }
  emu->ReplyStream("WatchEvents", events, /*hold_open=*/true);
  std::vector<std::string> lifecycle;
  if (script["exit_request"] == "1") {
    pb::LifecycleEvent e;
    e.set_type(pb::LIFECYCLE_EVENT_EXIT_REQUESTED);
    e.set_exit_reason(pb::LIFECYCLE_EXIT_REASON_WINDOW_CLOSE);
    lifecycle.push_back(Encode(e));
  }
  emu->ReplyStream("TakeOverLifecycle", lifecycle, /*hold_open=*/true);
  if (script.count("frames")) {
    std::vector<std::string> frames;
    for (int i = 0; i < std::atoi(script["frames"].c_str()); ++i) {
      pb::ScreenshotFrame f;
      f.set_pixels(std::string(4, static_cast<char>(i)));
      f.set_width(2);
      f.set_height(1);
      f.set_seq(static_cast<std::uint32_t>(i));
      frames.push_back(Encode(f));
    }
    emu->ReplyStream("StreamScreenshot", frames);
  }
  std::string calls = datadir + "/fake_orvex.calls";
  emu->Handle("ExecShell", [script, calls](const std::string& request) {
    pb::ExecShellRequest req;
    req.ParseFromString(request);
    Append(calls, "ExecShell " + std::to_string(req.timeout_ms()) + " " + req.command());
    auto it = script.find("crash_on");
    if (it != script.end() && req.command() == it->second) _exit(3);
    pb::ExecShellResponse resp;
    resp.set_exit_code(0);
    if (req.command().rfind("pm list packages", 0) == 0) {
      auto pm = script.find("pm_list");
      if (pm != script.end()) resp.set_stdout(pm->second);
    }
    return Answer{0, {}, Encode(resp)};
  });
  bool ignore_shutdown = script["ignore_shutdown"] == "1";
  emu->Handle("Shutdown", [ignore_shutdown, calls](const std::string&) {
    Append(calls, "Shutdown");
    if (!ignore_shutdown) {
      std::lock_guard lock(g_mu);
      g_exit = true;
      g_cv.notify_all();
    }
    return Answer{0, {}, Encode(google::protobuf::Empty())};
  });
  std::printf("fake orvex: serving on %s\n", sock.c_str());
  std::fflush(stdout);
  {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_exit; });
  }
  emu->Stop();
  return 0;
}
