#include "testing/x_display/x_display.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "testing/prerequisites.h"

namespace lumora::x_display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As the configure found them; empty when missing.
constexpr const char* kXvfb = LUMORA_XVFB_PATH;
constexpr const char* kOpenbox = LUMORA_OPENBOX_PATH;

std::string LockPath(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
std::string SocketPath(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

// The process the lock file of display n names; -1 for none.
pid_t LockOwner(int n) {
  const std::string text = subprocess::ReadFile(LockPath(n));
  try {
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return -1;
  }
}

// True when something listens on the socket of display n (a socket file left
// by a killed server refuses).
bool Accepts(int n) {
  const std::string path = SocketPath(n);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// True once a window manager names itself on the root of `display`
// (_NET_SUPPORTING_WM_CHECK).
bool ManagerUp(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType,
                                     &type, &format, &count, &after, &data) == Success &&
                  type != None && count > 0;
  if (data) XFree(data);
  XCloseDisplay(d);
  return up;
}

}  // namespace

std::unique_ptr<OwnDisplay> OwnDisplay::Start(const std::string& dir, int first,
                                              const std::string& manager_home) {
  std::error_code ec;
  if (*kXvfb == 0 || !fs::exists(kXvfb, ec)) return nullptr;
  if (!manager_home.empty() && (*kOpenbox == 0 || !fs::exists(kOpenbox, ec))) return nullptr;
  std::unique_ptr<OwnDisplay> display(new OwnDisplay());
  int n = first + static_cast<int>(::getpid() % 600);
  for (int tries = 0; tries < 64; ++tries, ++n) {
    if (fs::exists(LockPath(n), ec)) continue;
    subprocess::Child server = subprocess::Child::Start(
        {kXvfb, ":" + std::to_string(n), "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {}, dir,
        "xvfb" + std::to_string(n));
    if (!server.Started()) return nullptr;
    const pid_t pid = server.pid();
    bool up = false;
    subprocess::WaitUntil(
        [&] {
          if (!server.Running()) return true;
          const pid_t owner = LockOwner(n);
          if (owner > 0 && owner != pid) return true;  // another test's server
          up = owner == pid && Accepts(n);
          return up;
        },
        120s);
    if (!up || !server.Running()) continue;  // `server` is ended as it goes
    display->name_ = ":" + std::to_string(n);
    display->server_.emplace(std::move(server));
    break;
  }
  if (display->name_.empty()) return nullptr;
  if (!manager_home.empty()) {
    // The socket can take connections a moment before the server completes
    // them: a manager that could not open the display has ended, and is
    // started again. Answers once the manager is up.
    for (int starts = 0; starts < 50; ++starts) {
      display->manager_.reset();
      display->manager_.emplace(subprocess::Child::Start(
          {kOpenbox, "--sm-disable"}, {"DISPLAY=" + display->name_, "HOME=" + manager_home}, dir,
          "openbox"));
      subprocess::WaitUntil(
          [&] { return !display->manager_->Running() || ManagerUp(display->name_); }, 120s);
      if (display->manager_->Running()) break;
    }
  }
  return display;
}

OwnDisplay::~OwnDisplay() {
  for (std::optional<subprocess::Child>* child : {&manager_, &server_}) {
    if (*child && (*child)->Running()) {
      (*child)->Signal(SIGTERM);
      (*child)->Wait(10s);
    }
  }
}

}  // namespace lumora::x_display
