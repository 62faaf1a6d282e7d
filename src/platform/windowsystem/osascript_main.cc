// lumora-osascript: this platform's stand-in for the script runner that the
// game manager asks to bring a process forward. It takes the one script that
// the back end sends, with the system runner's arguments:
//
//   lumora-osascript -e 'tell application "System Events" to set frontmost of
//                        (first process whose unix id is <pid>) to true'
//
// and makes the first top-level window of that process the active one on
// $DISPLAY (window_system.h ActivateProcess). Exit status 0 only once the
// window is active; otherwise one line on standard error and status 1:
// another script, no display, a process without a window, a window manager
// that did not activate it within windowsystem::kChangeBound.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/windowsystem/window_system.h"

namespace ws = lumora::platform::windowsystem;

namespace {

constexpr std::string_view kPrefix =
    "tell application \"System Events\" to set frontmost of (first process whose unix id is ";
constexpr std::string_view kSuffix = ") to true";

// The pid of the script, or 0 when it is not the one script understood here.
int ScriptPid(std::string_view script) {
  if (script.size() <= kPrefix.size() + kSuffix.size()) return 0;
  if (script.substr(0, kPrefix.size()) != kPrefix) return 0;
  if (script.substr(script.size() - kSuffix.size()) != kSuffix) return 0;
  const std::string_view digits =
      script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size());
  long value = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + (ch - '0');
    if (value > 0x7fffffffL) return 0;
  }
  return static_cast<int>(value);
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "lumora-osascript: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-e") != 0) {
    std::fprintf(stderr, "usage: lumora-osascript -e <script>\n");
    return 1;
  }
  const int pid = ScriptPid(argv[2]);
  if (pid < 1) return Fail("unsupported script");
  const std::string process = "process " + std::to_string(pid);
  const auto connection = ws::Connect();
  if (!connection) return Fail("no display to bring " + process + " forward on");
  switch (ws::ActivateProcess(*connection, pid, false, ws::ChangeDeadline())) {
    case ws::ProcessActivation::kActivated: return 0;
    case ws::ProcessActivation::kNoWindow: return Fail(process + " has no window");
    case ws::ProcessActivation::kNotActivated:
      return Fail("the window of " + process + " did not become active");
    case ws::ProcessActivation::kFailed: break;
  }
  return Fail("the window list could not be read for " + process);
}
