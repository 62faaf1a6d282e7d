// The desktop's window system as the add-on's window functions see it: the
// window manager's list of client windows, the stack of everything on screen,
// and the few requests that hide, show, restore and activate windows.
//
// On this platform it is X11 with an EWMH window manager (window_system_x11.cc):
//   list of windows   _NET_CLIENT_LIST_STACKING, read from the top
//   window number     the client window's XID
//   owner             _NET_WM_PID (0 when absent)
//   layer 0           _NET_WM_WINDOW_TYPE normal or dialog, or no type; docks,
//                     the desktop, menus, tooltips and the rest are other layers
//   on screen         the client window is viewable
//   bounds            the client window's rectangle in root coordinates
//   title             _NET_WM_NAME, else WM_NAME
//   minimised         iconic (WM_STATE) without our hidden mark
//   hidden            iconic and carrying our mark (_LUMORA_HIDDEN): a hidden
//                     application's windows leave the screen but stay listed
//   frontmost/raise   _NET_ACTIVE_WINDOW and restacking
//   alpha             _NET_WM_WINDOW_OPACITY (1.0 when absent)
//
// A `Connection` is one connection to the display, made for one call and
// closed with it; it keeps nothing between calls. It is not thread-safe: one
// thread uses it at a time. While a connection is open, X errors (a window
// destroyed under us, a lost connection) go to a private handler of ours and
// make the request that caused them fail; they never reach Xlib's default
// handlers, which end the process.
//
// Requests the window manager carries out later (map, iconify, activation)
// are waited for until a deadline that the caller gives, then fail. A call
// that changes one window gives `ChangeDeadline()`; a call that changes
// several gives them one deadline, so that its whole wait stays within
// `kChangeBound`. A window whose turn comes after the deadline still gets its
// request and one look at the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumora::platform::windowsystem {

// The longest wait for the changes that one call asks the window manager for.
inline constexpr std::chrono::milliseconds kChangeBound{3000};

using Deadline = std::chrono::steady_clock::time_point;
// The deadline of a call that starts now.
inline Deadline ChangeDeadline() { return std::chrono::steady_clock::now() + kChangeBound; }

struct ClientWindow {
  std::uint32_t id = 0;                              // the client window's XID
  std::int32_t pid = 0;                              // _NET_WM_PID, 0 when absent
  bool layer0 = false;                               // a normal or dialog window
  bool viewable = false;                             // on screen
  bool iconic = false;                               // WM_STATE is IconicState
  bool hidden = false;                               // carries our hidden mark
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // root coordinates
  std::string title;                                 // UTF-8 (_NET_WM_NAME), else WM_NAME as given
};

// One viewable child of the root, as the cover test sees it.
struct ScreenWindow {
  bool has_bounds = false;
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // the whole child (a frame)
  std::int32_t pid = 0;  // of the client inside a frame, else of the child
  // The client's own rectangle inside a frame; the child's when it has none.
  std::int32_t client_x = 0, client_y = 0, client_width = 0, client_height = 0;
  double alpha = 1.0;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The manager's client windows, top first; nothing on an X error or when no
  // manager publishes the list.
  virtual std::optional<std::vector<ClientWindow>> Clients() = 0;
  // One client window by its id; nothing when it is not a managed client.
  virtual std::optional<ClientWindow> Client(std::uint32_t id) = 0;

  // Every viewable child of the root, top first (override-redirect windows
  // and docks included); nothing on an X error.
  virtual std::optional<std::vector<ScreenWindow>> ScreenStack() = 0;

  // The window of _NET_ACTIVE_WINDOW, 0 for none; nothing on an X error.
  virtual std::optional<std::uint32_t> ActiveWindow() = 0;

  // Marks the window hidden and iconifies it; waits until it is iconic.
  // `was_minimized` is remembered in the mark so that Show leaves it minimised.
  virtual bool Hide(std::uint32_t id, Deadline deadline) = 0;
  // Removes the mark; a window that was shown before Hide is mapped again and
  // waited for until viewable. A window without the mark is left as it is.
  virtual bool Show(std::uint32_t id, Deadline deadline) = 0;
  // Maps an iconic window; waits until it is viewable.
  virtual bool Deiconify(std::uint32_t id, Deadline deadline) = 0;
  // Asks the manager to activate (and raise) the window; waits until it is
  // the active window.
  virtual bool Activate(std::uint32_t id, Deadline deadline) = 0;
  // Raises the window to the top of the stack (a restack request); true when
  // the request was taken without an X error.
  virtual bool Raise(std::uint32_t id) = 0;
};

// A connection to $DISPLAY; null when no display can be reached.
std::unique_ptr<Connection> Connect();

// Bringing a process forward (window_system.cc).
enum class ProcessActivation {
  kActivated,     // its window is the active window now
  kNoWindow,      // the process has no window to activate
  kNotActivated,  // the manager did not make it active by the deadline
  kFailed,        // the window list could not be read (an X error)
};

// Makes the first top-level window of `pid` the active one: of its normal and
// dialog windows not hidden by us, the first from the top (a minimised one is
// mapped by the manager as it activates it). With `all_windows` its other
// on-screen windows are raised first, so that they come forward together,
// in their order. `window` (when given) is set to the window asked for.
ProcessActivation ActivateProcess(Connection& c, std::int32_t pid, bool all_windows,
                                  Deadline deadline, std::uint32_t* window = nullptr);

// Process facts from /proc, without allocating.
// The parent of `pid` (from /proc/PID/stat), or -1.
std::int32_t ParentPid(std::int32_t pid);
// The executable's path (/proc/PID/exe) into `buf` (NUL-terminated); its
// length, or -1.
int ExecutablePath(std::int32_t pid, char* buf, std::size_t size);
// Whether a process with that pid exists.
bool ProcessExists(std::int32_t pid);

}  // namespace lumora::platform::windowsystem
