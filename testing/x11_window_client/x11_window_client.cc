// x11_window_client: an X11 client for the window tests. It opens windows with
// given titles, sizes, owners (_NET_WM_PID), types and opacities, acts on any
// window by id, and starts copies of itself as children, which it drives
// through their standard input.
//
// Commands, one a line on standard input: `<tag> <command> [args]`. The answer
// is one line `ok <tag> ...` or `err <tag> <text>` on standard output, which
// children share with their parent (each line is one write, so lines of
// several processes never mix).
//   <tag> open [title=T] [notitle] [legacy] [w=W] [h=H] [x=X] [y=Y]
//              [pid=N|none] [type=normal|dialog|dock|menu|none] [opacity=F]
//              [override] [unmapped]
//        -> ok <tag> <xid> <x> <y> <w> <h>   (root coordinates once mapped)
//   <tag> many N [w=W] [h=H]          opens N small windows titled "<tag>-<i>"
//                                     (waits up to 120 s for all to be viewable)
//        -> ok <tag> <count>
//   <tag> spawn                       -> ok <tag> <child index> <child pid>
//   <tag> @<index> <command...>       forwards the command to a child
//   <tag> iconify <xid> | map <xid> | unmap <xid> | destroy <xid> | raise <xid>
//        -> ok <tag>
//   <tag> pid                         -> ok <tag> <pid>
//   <tag> active                      -> ok <tag> <_NET_ACTIVE_WINDOW or 0>
//   <tag> publish <xid...>            sets the root's _NET_CLIENT_LIST_STACKING
//                                     (bottom first), as a window manager that
//                                     then does nothing would -> ok <tag>
// `title=` takes the rest up to the next blank; `%20` stands for a blank.
// A window is opened and mapped; open answers once it is viewable (or after a
// bounded wait of 5 s: an answer with the window's coordinates then). The
// client ends at the end of its input; children end with their parent.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

Display* g_display = nullptr;
std::string g_self;
struct Child {
  pid_t pid;
  FILE* in;
};
std::vector<Child> g_children;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t n = ::write(1, text.data(), text.size());
  (void)n;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

Atom A(const char* name) { return XInternAtom(g_display, name, False); }

std::string Unescape(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "%20") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Viewable(Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(g_display, w, &a) && a.map_state == IsViewable;
}

void Geometry(Window w, int* x, int* y, int* width, int* height) {
  XWindowAttributes a{};
  XGetWindowAttributes(g_display, w, &a);
  Window child;
  XTranslateCoordinates(g_display, w, DefaultRootWindow(g_display), 0, 0, x, y, &child);
  *width = a.width;
  *height = a.height;
}

// Waits (bounded) until `done` holds.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    XSync(g_display, False);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Window Open(const std::vector<std::string>& args, std::string* error) {
  std::string title;
  bool has_title = false, legacy = false, override_redirect = false, mapped = true;
  int w = 200, h = 150, x = 10, y = 10;
  long pid = ::getpid();
  bool has_pid = true;
  std::string type = "normal";
  double opacity = -1;
  for (const std::string& a : args) {
    auto value = [&](const char* key) -> const char* {
      const std::size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("title=")) {
      title = Unescape(v);
      has_title = true;
    } else if (a == "notitle") {
      has_title = false;
    } else if (a == "legacy") {
      legacy = true;
    } else if (const char* v = value("w=")) {
      w = std::atoi(v);
    } else if (const char* v = value("h=")) {
      h = std::atoi(v);
    } else if (const char* v = value("x=")) {
      x = std::atoi(v);
    } else if (const char* v = value("y=")) {
      y = std::atoi(v);
    } else if (const char* v = value("pid=")) {
      if (std::strcmp(v, "none") == 0) {
        has_pid = false;
      } else {
        pid = std::atol(v);
      }
    } else if (const char* v = value("type=")) {
      type = v;
    } else if (const char* v = value("opacity=")) {
      opacity = std::atof(v);
    } else if (a == "override") {
      override_redirect = true;
    } else if (a == "unmapped") {
      mapped = false;
    } else {
      *error = "unknown option " + a;
      return 0;
    }
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = override_redirect ? True : False;
  attributes.background_pixel = BlackPixel(g_display, DefaultScreen(g_display));
  const Window win =
      XCreateWindow(g_display, DefaultRootWindow(g_display), x, y, static_cast<unsigned>(w),
                    static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel, &attributes);
  XSizeHints hints{};
  hints.flags = USPosition | USSize | PPosition | PSize;
  hints.x = x;
  hints.y = y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(g_display, win, &hints);
  if (has_title) {
    if (legacy) {
      XChangeProperty(g_display, win, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()),
                      static_cast<int>(title.size()));
    } else {
      XChangeProperty(g_display, win, A("_NET_WM_NAME"), A("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()),
                      static_cast<int>(title.size()));
    }
  }
  if (has_pid) {
    XChangeProperty(g_display, win, A("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (type != "none") {
    std::string name = "_NET_WM_WINDOW_TYPE_";
    for (char c : type) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const long atom = static_cast<long>(A(name.c_str()));
    XChangeProperty(g_display, win, A("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&atom), 1);
  }
  if (opacity >= 0) {
    const long value = static_cast<long>(opacity * 4294967295.0);
    XChangeProperty(g_display, win, A("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }
  if (mapped) {
    XMapWindow(g_display, win);
    WaitUntil([&] { return Viewable(win); });
  }
  XSync(g_display, False);
  return win;
}

void Spawn(const std::string& tag) {
  int fds[2];
  if (::pipe(fds) != 0) {
    Say("err " + tag + " pipe");
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    Say("err " + tag + " fork");
    return;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(g_self.c_str(), g_self.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  g_children.push_back({pid, ::fdopen(fds[1], "w")});
  Say("ok " + tag + " " + std::to_string(g_children.size() - 1) + " " + std::to_string(pid));
}

void Handle(const std::string& line) {
  std::istringstream in(line);
  std::string tag, command;
  in >> tag >> command;
  if (tag.empty()) return;
  std::vector<std::string> args;
  for (std::string a; in >> a;) args.push_back(a);
  if (!command.empty() && command[0] == '@') {
    const std::size_t index = std::strtoul(command.c_str() + 1, nullptr, 10);
    if (index >= g_children.size()) {
      Say("err " + tag + " no such child");
      return;
    }
    std::string rest = tag;
    for (const std::string& a : args) rest += " " + a;
    std::fprintf(g_children[index].in, "%s\n", rest.c_str());
    std::fflush(g_children[index].in);
    return;
  }
  auto id = [&]() -> Window {
    return args.empty() ? 0 : static_cast<Window>(std::strtoul(args[0].c_str(), nullptr, 0));
  };
  if (command == "open") {
    std::string error;
    const Window w = Open(args, &error);
    if (!w) {
      Say("err " + tag + " " + error);
      return;
    }
    int x, y, width, height;
    Geometry(w, &x, &y, &width, &height);
    Say("ok " + tag + " " + std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) +
        " " + std::to_string(width) + " " + std::to_string(height));
  } else if (command == "many") {
    const int n = args.empty() ? 0 : std::atoi(args[0].c_str());
    std::vector<std::string> options(args.begin() + (args.empty() ? 0 : 1), args.end());
    std::vector<Window> made;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> a = options;
      a.push_back("title=" + tag + "-" + std::to_string(i));
      a.push_back("unmapped");
      std::string error;
      made.push_back(Open(a, &error));
    }
    for (Window w : made) XMapWindow(g_display, w);
    WaitUntil(
        [&] {
          for (Window w : made) {
            if (!Viewable(w)) return false;
          }
          return true;
        },
        std::chrono::seconds(120));
    Say("ok " + tag + " " + std::to_string(made.size()));
  } else if (command == "spawn") {
    Spawn(tag);
  } else if (command == "iconify") {
    XIconifyWindow(g_display, id(), DefaultScreen(g_display));
    const Window w = id();
    WaitUntil([&] { return !Viewable(w); });
    Say("ok " + tag);
  } else if (command == "map") {
    XMapWindow(g_display, id());
    XSync(g_display, False);
    Say("ok " + tag);
  } else if (command == "unmap") {
    XUnmapWindow(g_display, id());
    const Window w = id();
    WaitUntil([&] { return !Viewable(w); });
    Say("ok " + tag);
  } else if (command == "destroy") {
    XDestroyWindow(g_display, id());
    XSync(g_display, False);
    Say("ok " + tag);
  } else if (command == "raise") {
    XRaiseWindow(g_display, id());
    XSync(g_display, False);
    Say("ok " + tag);
  } else if (command == "active") {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    unsigned long active = 0;
    if (XGetWindowProperty(g_display, DefaultRootWindow(g_display), A("_NET_ACTIVE_WINDOW"), 0, 1,
                           False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1) {
      active = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    Say("ok " + tag + " " + std::to_string(active));
  } else if (command == "publish") {
    std::vector<long> ids;
    for (const std::string& a : args) ids.push_back(std::strtol(a.c_str(), nullptr, 0));
    XChangeProperty(g_display, DefaultRootWindow(g_display), A("_NET_CLIENT_LIST_STACKING"),
                    XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XSync(g_display, False);
    Say("ok " + tag);
  } else if (command == "pid") {
    Say("ok " + tag + " " + std::to_string(::getpid()));
  } else {
    Say("err " + tag + " unknown command " + command);
  }
}

}  // namespace

int main(int, char** argv) {
  g_self = argv[0];
  if (g_self.find('/') == std::string::npos) g_self = "/proc/self/exe";
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) g_self.assign(path, static_cast<std::size_t>(n));
  ::signal(SIGPIPE, SIG_IGN);
  g_display = XOpenDisplay(nullptr);
  if (!g_display) {
    Say("err - no display");
    return 1;
  }
  XSetErrorHandler(IgnoreErrors);
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(g_display), POLLIN, 0}};
    ::poll(fds, 2, 1000);
    while (XPending(g_display)) {
      XEvent event;
      XNextEvent(g_display, &event);
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t got = ::read(0, buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        Handle(line);
      }
    }
    // Reap children that ended.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  for (Child& c : g_children) {
    std::fclose(c.in);
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, nullptr, 0);
  }
  XCloseDisplay(g_display);
  return 0;
}
