// The window system over Xlib and the window manager's EWMH state.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/windowsystem/window_system.h"

namespace lumora::platform::windowsystem {
namespace {

using Clock = std::chrono::steady_clock;
// The waits re-read state at this interval instead of listening for events. With the 3000 ms of
// kChangeBound, that is at most about 300 looks.
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr long kIconicState = 3;   // ICCCM WM_STATE
// FindClient starts at depth 0 and tests a window before it tests the depth, so a window at depth
// 4 is still examined but its children are not.
constexpr int kMaxFrameDepth = 4;  // how deep a client may sit inside a frame
// Our mark's values: what the window was before it was hidden.
constexpr long kHiddenWasShown = 1;
constexpr long kHiddenWasMinimized = 2;

// The X error sink of the open connection. Connections are used by one thread
// at a time (the host's JavaScript thread); the handler only sets a flag.
thread_local bool* t_error_flag = nullptr;

// Xlib runs this while it reads from the server, so a request without a reply needs an XSync
// before the flag says anything about it. Xlib ignores the return value.
int RecordXError(Display*, XErrorEvent*) {
  if (t_error_flag) *t_error_flag = true;
  return 0;
}

// While XOpenDisplay runs, the new display's exit handler is still Xlib's
// default, which ends the process: a server that goes away in the middle of
// the connection set-up is left by jumping back to Connect (the half-made
// display is leaked; Xlib, whose locks are in use since it calls XInitThreads
// itself, has given the display's lock back before it calls the handler).
thread_local sigjmp_buf* t_opening = nullptr;

// Xlib's default prints and the default exit handler ends the process; ours
// only record, so the call that lost its connection fails and the host goes on.
int QuietIOError(Display*) {
  // The jump lands in Connect's sigsetjmp, which then returns 1. Outside the set-up the pointer is
  // null, and returning lets Xlib go on to the display's exit handler, RecordIOExit.
  if (t_opening) siglongjmp(*t_opening, 1);
  return 0;
}

// `broken` is the address of the connection's `broken_`, so the connection object must stay at one
// address while its display is open.
void RecordIOExit(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

// XInternAtoms fills `atoms_` by position, so this order must match kAtomNames exactly. A new atom
// goes into both lists at the same place, before kAtomCount.
enum AtomIndex {
  kClientListStacking,
  kWmPid,
  kWmWindowType,
  kTypeNormal,
  kTypeDialog,
  kWmState,
  kNetWmName,
  kUtf8String,
  kActiveWindow,
  kOpacity,
  kHiddenMark,
  kAtomCount
};
const char* const kAtomNames[kAtomCount] = {"_NET_CLIENT_LIST_STACKING",
                                            "_NET_WM_PID",
                                            "_NET_WM_WINDOW_TYPE",
                                            "_NET_WM_WINDOW_TYPE_NORMAL",
                                            "_NET_WM_WINDOW_TYPE_DIALOG",
                                            "WM_STATE",
                                            "_NET_WM_NAME",
                                            "UTF8_STRING",
                                            "_NET_ACTIVE_WINDOW",
                                            "_NET_WM_WINDOW_OPACITY",
                                            "_LUMORA_HIDDEN"};

// Two flags carry failure. `error_` belongs to one request and is cleared before it is sent;
// `broken_` means the connection is lost and is never cleared. Requests without a reply are
// followed by XSync so that their errors arrive before `error_` is tested.
class X11Connection final : public Connection {
 public:
  // The error handlers belong to the whole process, while the flag they set belongs to the thread.
  // The flag pointer is set first so that the handler has a target as soon as it is installed.
  // Passing False to XInternAtoms creates names the server does not know yet.
  explicit X11Connection(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    t_error_flag = &error_;
    previous_handler_ = XSetErrorHandler(RecordXError);
    previous_io_handler_ = XSetIOErrorHandler(QuietIOError);
    XSetIOErrorExitHandler(display_, RecordIOExit, &broken_);
    XInternAtoms(display_, const_cast<char**>(kAtomNames), kAtomCount, False, atoms_);
  }

  ~X11Connection() override {
    // A broken connection is left open: closing it would talk to it again.
    if (!broken_) XCloseDisplay(display_);
    // The handlers are put back only after the close, because XCloseDisplay still talks to the
    // server and can raise errors. The flag pointer becomes null rather than an earlier value, so
    // a thread must not hold two connections at once.
    XSetErrorHandler(previous_handler_);
    XSetIOErrorHandler(previous_io_handler_);
    t_error_flag = nullptr;
  }

  std::optional<std::vector<ClientWindow>> Clients() override {
    std::vector<unsigned long> ids;
    if (!ReadLongs(root_, atoms_[kClientListStacking], XA_WINDOW, ids)) return std::nullopt;
    std::vector<ClientWindow> out;
    out.reserve(ids.size());
    // The property lists windows from bottom to top; walking it backwards gives the top-first
    // order that callers rely on.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      // A window that went away since the list was read is left out.
      if (auto w = Read(static_cast<Window>(*it))) out.push_back(std::move(*w));
      // Read gives nothing both for a vanished window and for a lost connection. Without this
      // test, a list cut short by a lost connection would look complete.
      if (broken_) return std::nullopt;
    }
    return out;
  }

  std::optional<ClientWindow> Client(std::uint32_t id) override { return Read(id); }

  std::optional<std::vector<ScreenWindow>> ScreenStack() override {
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    error_ = false;
    if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count) || error_) {
      if (children) XFree(children);
      return std::nullopt;
    }
    // The copy lets Xlib's list be freed before the loop, which has several ways out and makes
    // further tree queries through FindClient.
    std::vector<Window> stack(children, children + count);
    if (children) XFree(children);
    std::vector<ScreenWindow> out;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      XWindowAttributes attributes;
      error_ = false;
      if (!XGetWindowAttributes(display_, *it, &attributes) || error_) continue;  // gone
      if (attributes.map_state != IsViewable) continue;
      ScreenWindow s;
      s.has_bounds = true;
      s.x = attributes.x;
      s.y = attributes.y;
      // X gives the width without the border, while x and y are the border's outer corner. A
      // window 800 wide with a border of 2 covers 804 pixels.
      s.width = attributes.width + 2 * attributes.border_width;
      s.height = attributes.height + 2 * attributes.border_width;
      // A window manager usually wraps a client in a frame that lacks the client's properties, so
      // the client is asked first and the root's child second. With no client found, as for many
      // menus, the child is its own owner.
      const Window client = FindClient(*it, 0);
      const Window owner = client ? client : *it;
      s.pid = ReadCardinal(owner, atoms_[kWmPid])
                  .value_or(ReadCardinal(*it, atoms_[kWmPid]).value_or(0));
      std::optional<long> opacity = ReadCardinal(owner, atoms_[kOpacity]);
      if (!opacity) opacity = ReadCardinal(*it, atoms_[kOpacity]);
      // Opacity is a 32-bit fraction of 4294967295, and the cast drops whatever a wider long holds
      // above those bits. For example, 2147483648 gives an alpha of about 0.5.
      if (opacity)
        s.alpha = static_cast<double>(static_cast<std::uint32_t>(*opacity)) / 4294967295.0;
      s.client_x = s.x;
      s.client_y = s.y;
      s.client_width = s.width;
      s.client_height = s.height;
      if (client && client != *it) {
        XWindowAttributes inner;
        int rx = 0, ry = 0;
        Window child = 0;
        error_ = false;
        // The client's own x and y are relative to its parent, so its corner is translated to the
        // root: a borderless frame at (100, 50) with the client at (4, 30) inside gives (104, 80).
        // If this fails, the child's rectangle set above stays.
        if (XGetWindowAttributes(display_, client, &inner) &&
            XTranslateCoordinates(display_, client, root_, 0, 0, &rx, &ry, &child) && !error_) {
          s.client_x = rx;
          s.client_y = ry;
          s.client_width = inner.width;
          s.client_height = inner.height;
        }
      }
      out.push_back(s);
      if (broken_) return std::nullopt;
    }
    // The `continue` statements above skip the test at the end of the loop body, so a connection
    // lost on the last windows is caught here.
    if (broken_) return std::nullopt;
    return out;
  }

  std::optional<std::uint32_t> ActiveWindow() override {
    std::vector<unsigned long> ids;
    if (!ReadLongs(root_, atoms_[kActiveWindow], XA_WINDOW, ids)) return std::nullopt;
    return ids.empty() ? 0u : static_cast<std::uint32_t>(ids[0]);
  }

  bool Hide(std::uint32_t id, Deadline deadline) override {
    const std::optional<ClientWindow> w = Read(id);
    if (!w) return false;
    // An existing mark is kept. If a shown window is hidden twice, the first call writes 1; the
    // second finds it iconic and would write 2, after which Show would leave it minimised.
    if (!w->hidden) {
      const long mark = w->iconic ? kHiddenWasMinimized : kHiddenWasShown;
      error_ = false;
      XChangeProperty(display_, id, atoms_[kHiddenMark], XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&mark), 1);
      XSync(display_, False);
      if (error_ || broken_) return false;
    }
    // A window that was already minimised needs only the mark, so there is nothing to ask the
    // manager for.
    if (w->iconic && !w->viewable) return true;
    error_ = false;
    // Success here means only that the request was sent to the root window; the manager acts on it
    // later, hence the wait.
    if (!XIconifyWindow(display_, id, DefaultScreen(display_)) || error_) return false;
    XFlush(display_);
    if (WaitFor(id, deadline, [](const ClientWindow& c) { return c.iconic && !c.viewable; })) {
      return true;
    }
    // Not iconified in time: a window still on screen must not read hidden.
    if (!w->hidden) {
      // Only a mark written by this call is taken back; one that was there before stays.
      error_ = false;
      XDeleteProperty(display_, id, atoms_[kHiddenMark]);
      XSync(display_, False);
    }
    return false;
  }

  bool Show(std::uint32_t id, Deadline deadline) override {
    const std::optional<ClientWindow> w = Read(id);
    if (!w) return false;
    if (!w->hidden) return true;
    // The value must be read before the property is deleted, since it decides whether the window
    // is mapped again. An unreadable value counts as shown.
    const std::optional<long> mark = ReadCardinal(id, atoms_[kHiddenMark]);
    error_ = false;
    XDeleteProperty(display_, id, atoms_[kHiddenMark]);
    XSync(display_, False);
    if (error_ || broken_) return false;
    if (mark.value_or(kHiddenWasShown) == kHiddenWasMinimized) return true;
    return Deiconify(id, deadline);
  }

  bool Deiconify(std::uint32_t id, Deadline deadline) override {
    const std::optional<ClientWindow> w = Read(id);
    if (!w) return false;
    if (w->viewable && !w->iconic) return true;
    error_ = false;
    XMapWindow(display_, id);
    XSync(display_, False);
    // Success shows only that the server took the request. With a window manager running, mapping
    // is redirected to it and happens later, so the outcome is polled.
    if (error_ || broken_) return false;
    return WaitFor(id, deadline, [](const ClientWindow& c) { return c.viewable && !c.iconic; });
  }

  bool Activate(std::uint32_t id, Deadline deadline) override {
    if (!Read(id)) return false;
    XEvent event;
    // Zeroing also sets data.l[2], which in this message names the requester's own active window;
    // 0 means none.
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = atoms_[kActiveWindow];
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the manager does not second-guess it
    event.xclient.data.l[1] = CurrentTime;
    error_ = false;
    // The message goes to the root with the two substructure masks because that is where a window
    // manager listens for such requests.
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
    if (error_ || broken_) return false;
    // The state is read before the deadline is tested, so even a call that starts late gets one
    // look. WaitFor does not fit here because the answer is on the root, not on the window.
    for (;;) {
      const std::optional<std::uint32_t> active = ActiveWindow();
      if (!active) return false;
      if (*active == id) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  }

  bool Raise(std::uint32_t id) override {
    error_ = false;
    XRaiseWindow(display_, id);
    XSync(display_, False);
    return !error_ && !broken_;
  }

 private:
  // Reads a 32-bit property of `type` (AnyPropertyType for any) into `out`.
  bool ReadLongs(Window w, Atom property, Atom type, std::vector<unsigned long>& out) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    error_ = false;
    // The length counts 4-byte units, so up to 4 MiB is read. When the property exists with
    // another type, the call succeeds with no items; this method then returns true with `out`
    // empty, which is why callers also test for emptiness.
    const int status = XGetWindowProperty(display_, w, property, 0, 1L << 20, False, type, &actual,
                                          &format, &count, &after, &data);
    if (status != Success || error_ || broken_) {
      if (data) XFree(data);
      return false;
    }
    out.clear();
    if (data && format == 32 && actual != None) {
      // Xlib hands over 32-bit items as an array of C longs, 8 bytes each on 64-bit Linux, so
      // reading them as 32-bit integers would give wrong values.
      const unsigned long* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return actual != None;
  }

  std::optional<long> ReadCardinal(Window w, Atom property) {
    std::vector<unsigned long> values;
    if (!ReadLongs(w, property, XA_CARDINAL, values) || values.empty()) return std::nullopt;
    return static_cast<long>(values[0]);
  }

  std::optional<std::string> ReadText(Window w, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    error_ = false;
    const int status = XGetWindowProperty(display_, w, property, 0, 4096, False, type, &actual,
                                          &format, &count, &after, &data);
    std::optional<std::string> out;
    if (status == Success && !error_ && actual != None && format == 8 && data) {
      out.emplace(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }

  bool HasProperty(Window w, Atom property) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    error_ = false;
    // A length of 0 transfers no content; the actual type alone tells whether the property exists,
    // None meaning that it does not.
    const int status = XGetWindowProperty(display_, w, property, 0, 0, False, AnyPropertyType,
                                          &actual, &format, &count, &after, &data);
    if (data) XFree(data);
    return status == Success && !error_ && actual != None;
  }

  // The client window at or below `w` (the window carrying WM_STATE), or 0.
  Window FindClient(Window w, int depth) {
    if (HasProperty(w, atoms_[kWmState])) return w;
    if (depth >= kMaxFrameDepth) return 0;
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    error_ = false;
    if (!XQueryTree(display_, w, &root_return, &parent, &children, &count) || error_) {
      if (children) XFree(children);
      return 0;
    }
    std::vector<Window> inner(children, children + count);
    if (children) XFree(children);
    // Children are searched from the top one down, each with its whole subtree before the next,
    // and the first window carrying WM_STATE wins.
    for (auto it = inner.rbegin(); it != inner.rend(); ++it) {
      if (const Window found = FindClient(*it, depth + 1)) return found;
    }
    return 0;
  }

  std::optional<ClientWindow> Read(Window id) {
    if (broken_) return std::nullopt;
    XWindowAttributes attributes;
    int rx = 0, ry = 0;
    Window child = 0;
    error_ = false;
    // These first two requests decide whether the window exists. The properties read after them
    // are optional and fall back to defaults.
    if (!XGetWindowAttributes(display_, id, &attributes) || error_) return std::nullopt;
    if (!XTranslateCoordinates(display_, id, root_, 0, 0, &rx, &ry, &child) || error_) {
      return std::nullopt;
    }
    ClientWindow w;
    w.id = static_cast<std::uint32_t>(id);
    w.viewable = attributes.map_state == IsViewable;
    w.x = rx;
    w.y = ry;
    w.width = attributes.width;
    w.height = attributes.height;
    w.pid = static_cast<std::int32_t>(ReadCardinal(id, atoms_[kWmPid]).value_or(0));
    std::vector<unsigned long> types;
    // A missing or empty type counts as a normal window. Only the first entry is judged, because
    // EWMH lists types in order of preference.
    w.layer0 = !ReadLongs(id, atoms_[kWmWindowType], XA_ATOM, types) || types.empty() ||
               types[0] == atoms_[kTypeNormal] || types[0] == atoms_[kTypeDialog];
    std::vector<unsigned long> state;
    w.iconic = ReadLongs(id, atoms_[kWmState], atoms_[kWmState], state) && !state.empty() &&
               static_cast<long>(state[0]) == kIconicState;
    w.hidden = ReadCardinal(id, atoms_[kHiddenMark]).has_value();
    if (auto name = ReadText(id, atoms_[kNetWmName], atoms_[kUtf8String])) {
      w.title = std::move(*name);
    } else if (auto legacy = ReadText(id, XA_WM_NAME, AnyPropertyType)) {
      w.title = std::move(*legacy);
    }
    // A connection lost during the property reads would leave defaults that look like real values,
    // so the whole result is dropped.
    if (broken_) return std::nullopt;
    return w;
  }

  template <typename Pred>
  bool WaitFor(Window id, Deadline deadline, Pred done) {
    for (;;) {
      const std::optional<ClientWindow> w = Read(id);
      // A window destroyed during the wait ends it at once instead of using up the deadline.
      if (!w) return false;
      if (done(*w)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  }

  Display* display_;
  Window root_;
  Atom atoms_[kAtomCount] = {};
  bool error_ = false;
  bool broken_ = false;
  XErrorHandler previous_handler_ = nullptr;
  XIOErrorHandler previous_io_handler_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> Connect() {
  // Xlib's connection set-up itself makes requests, which fail on a server
  // that is going away.
  XIOErrorHandler const previous = XSetIOErrorHandler(QuietIOError);
  sigjmp_buf opening;
  // Volatile keeps the value defined after the jump: a local changed between sigsetjmp and
  // siglongjmp is otherwise indeterminate. After a jump it is still null, so Connect returns null.
  Display* volatile display = nullptr;
  if (sigsetjmp(opening, 0) == 0) {
    t_opening = &opening;
    display = XOpenDisplay(nullptr);
  }
  // This must be cleared before `opening` goes out of scope, or a later I/O error would jump into
  // a frame that no longer exists.
  t_opening = nullptr;
  XSetIOErrorHandler(previous);
  if (!display) return nullptr;
  return std::make_unique<X11Connection>(display);
}

std::int32_t ParentPid(std::int32_t pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so look after the last ')'.
  const char* close = std::strrchr(buf, ')');
  if (!close) return -1;
  char state = 0;
  int ppid = -1;
  // For "42 (a) b) S 7", the text after the last ')' is " S 7", giving state S and parent 7. A
  // parent of 0 is a real answer, distinct from -1.
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

int ExecutablePath(std::int32_t pid, char* buf, std::size_t size) {
  if (pid <= 0 || !buf || size < 2) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  // readlink does not terminate the string, so one byte is held back for the NUL and the length
  // returned is at most size - 1.
  const ssize_t n = ::readlink(path, buf, size - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  return static_cast<int>(n);
}

bool ProcessExists(std::int32_t pid) {
  // To kill, 0 and negative numbers mean process groups or every process, not one process, so they
  // are answered here.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
  // this user may not signal it.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace lumora::platform::windowsystem
