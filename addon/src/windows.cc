/*
 * Lists, inspects and changes other processes' windows through a window system connection. The
 * public functions check their arguments, connect once and pass that connection to the helpers
 * whose names end in On, so an action and the check of its result use the same connection. Lists
 * and searches by number accept a window only if ReadWindowRecord does, while work on a whole
 * application takes its windows from WindowsOf. Hiding belongs to the application: one marked
 * window makes all of them count as hidden. An action takes one deadline and hands it to the waits
 * it starts.
 */
#include "addon/src/windows.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/windowsystem/window_system.h"

namespace lumora::addon::windows {
namespace {

namespace ws = platform::windowsystem;

// Fills `record` from a client window; 0 when the window does not qualify:
// another layer, no owner, no number, no area.
int ReadWindowRecord(const ws::ClientWindow& w, NativeWindowRecord* record) {
  // The tests come before the first write, so a refused window leaves the record untouched.
  if (!w.layer0) return 0;
  if (w.pid < 1) return 0;
  if (w.id < 1) return 0;
  if (w.width <= 0 || w.height <= 0) return 0;
  std::memset(record, 0, sizeof *record);
  std::snprintf(record->hwnd, sizeof record->hwnd, "%u", w.id);
  record->pid = w.pid;
  record->x = w.x;
  record->y = w.y;
  record->width = w.width;
  record->height = w.height;
  // Cut at a character boundary when the name does not fit.
  std::size_t n = std::min(w.title.size(), sizeof record->title - 1);
  // title[n] is the first byte left out. If it is a continuation byte the cut would split a
  // character, so n moves back to that character's lead. With 600 bytes of three-byte characters n
  // starts at 511, steps back to 510 and keeps 170 whole characters.
  if (n < w.title.size()) {
    while (n > 0 && (static_cast<unsigned char>(w.title[n]) & 0xC0) == 0x80) --n;
  }
  // The terminating NUL is left from the memset, as n is at most 511.
  std::memcpy(record->title, w.title.data(), n);
  return 1;
}

// Whether `owner` is `pid` or descends from it, within kMaxAncestorReads reads.
bool DescendsFrom(std::int32_t owner, std::int32_t pid) {
  if (owner == pid) return true;
  std::int32_t current = owner;
  // The bound ends the walk even if the parent ids read along the way form a loop. A parent of 0
  // or below means the chain has ended or could not be read.
  for (int reads = 0; reads < kMaxAncestorReads; ++reads) {
    const std::int32_t parent = ws::ParentPid(current);
    if (parent <= 0 || parent == current) return false;
    if (parent == pid) return true;
    current = parent;
  }
  return false;
}

int ListOn(ws::Connection& c, std::uint32_t pid, bool include_offscreen, bool include_descendants,
           NativeWindowRecord* records, int max) {
  const std::optional<std::vector<ws::ClientWindow>> clients = c.Clients();
  // -1 means the list could not be had; an empty list gives 0.
  if (!clients) return -1;
  int written = 0;
  NativeWindowRecord record;
  for (const ws::ClientWindow& w : *clients) {
    if (written >= max) break;
    if (!include_offscreen && !w.viewable) continue;
    if (!ReadWindowRecord(w, &record)) continue;
    const auto owner = static_cast<std::int32_t>(record.pid);
    // A pid above 2^31 - 1 turns negative here and matches nothing, because ReadWindowRecord
    // refuses owners below 1 and DescendsFrom stops at parents of 0 or below.
    const auto wanted = static_cast<std::int32_t>(pid);
    bool take = pid == 0 || owner == wanted;
    // The ancestor walk can read up to kMaxAncestorReads processes for a window, so it runs only
    // when the cheap comparison has failed.
    if (!take && include_descendants) take = DescendsFrom(owner, wanted);
    if (take) records[written++] = record;
  }
  return written;
}

// The qualifying client window `number`, with its record.
std::optional<ws::ClientWindow> FindOn(ws::Connection& c, std::uint32_t number,
                                       NativeWindowRecord* record) {
  if (number == 0) return std::nullopt;
  const std::optional<std::vector<ws::ClientWindow>> clients = c.Clients();
  if (!clients) return std::nullopt;
  NativeWindowRecord found;
  for (const ws::ClientWindow& w : *clients) {
    if (!ReadWindowRecord(w, &found) || found.hwnd[0] == '\0') continue;
    // The number is compared through the record's decimal text, the same text a caller gets as
    // hwnd.
    if (std::strtoul(found.hwnd, nullptr, 10) != number) continue;
    if (record) *record = found;
    // Returns a copy, since the list dies with this call.
    return w;
  }
  return std::nullopt;
}

// The client windows of one process, top first.
std::optional<std::vector<ws::ClientWindow>> WindowsOf(ws::Connection& c, std::int32_t pid) {
  std::optional<std::vector<ws::ClientWindow>> clients = c.Clients();
  if (!clients) return std::nullopt;
  // No area or layer test here, so windows that ListOn leaves out are included. An empty answer
  // means the process has no client windows; nullopt means the list could not be had.
  std::vector<ws::ClientWindow> own;
  for (ws::ClientWindow& w : *clients) {
    if (w.pid == pid) own.push_back(std::move(w));
  }
  return own;
}

// An application's hidden attribute: any of its windows carries our mark.
std::optional<bool> ApplicationHidden(ws::Connection& c, std::int32_t pid) {
  // nullopt stands for unknown. A live process without windows is answered false, not hidden.
  if (!ws::ProcessExists(pid)) return std::nullopt;
  const auto own = WindowsOf(c, pid);
  if (!own) return std::nullopt;
  for (const ws::ClientWindow& w : *own) {
    if (w.hidden) return true;
  }
  return false;
}

// Sets the hidden attribute of the application `pid` on all its windows; the
// waits for the manager share the call's deadline.
bool SetHiddenOn(ws::Connection& c, std::int32_t pid, bool hidden, ws::Deadline deadline) {
  if (!ws::ProcessExists(pid)) return false;
  const auto own = WindowsOf(c, pid);
  if (!own) return false;
  bool ok = true;
  for (const ws::ClientWindow& w : *own) {
    // The request stands left of `&& ok`, so the remaining windows are still asked after one has
    // failed. With no windows the answer is true.
    ok = (hidden ? c.Hide(w.id, deadline) : c.Show(w.id, deadline)) && ok;
  }
  return ok;
}

// Makes the application `pid` the frontmost one without showing any of its
// windows: its first on-screen window becomes the active one. With none on
// screen there is no window to activate, and that counts as done.
bool ApplicationFrontmost(ws::Connection& c, std::int32_t pid, ws::Deadline deadline) {
  if (!ws::ProcessExists(pid)) return false;
  const auto own = WindowsOf(c, pid);
  if (!own) return false;
  for (const ws::ClientWindow& w : *own) {
    if (w.viewable && !w.iconic) return c.Activate(w.id, deadline);
  }
  return true;
}

// A hidden application takes precedence: its windows read as visible 0 and minimized 0, even when
// iconic. `state` is written only once the window has been found.
int ReadWindowStateOn(ws::Connection& c, std::uint32_t number, WindowStatePair* state) {
  NativeWindowRecord record;
  const std::optional<ws::ClientWindow> w = FindOn(c, number, &record);
  if (!w) return 0;
  state->visible = 1;
  state->minimized = 0;
  if (ApplicationHidden(c, record.pid).value_or(false)) {
    state->visible = 0;
    return 1;
  }
  // An iconic window with the hidden mark does not count as minimised. It can still get here,
  // because ApplicationHidden reads a fresh list and its missing answer is taken as not hidden.
  state->minimized = w->iconic && !w->hidden ? 1 : 0;
  return 1;
}

// Changes all windows of the owner, then reads the given window back: success needs it still
// listed and its visible flag equal to what was asked.
int SetWindowOwnerHiddenOn(ws::Connection& c, std::uint32_t number, bool hidden,
                           ws::Deadline deadline) {
  NativeWindowRecord record;
  if (!FindOn(c, number, &record)) return 0;
  if (!SetHiddenOn(c, record.pid, hidden, deadline)) return 0;
  WindowStatePair state{};
  return ReadWindowStateOn(c, number, &state) == 1 && state.visible == (hidden ? 0 : 1) ? 1 : 0;
}

}  // namespace

int ListWindows(std::uint32_t pid, bool include_offscreen, bool include_descendants,
                NativeWindowRecord* records, int max) {
  if (!records || max < 1) return -1;
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return -1;
  return ListOn(*c, pid, include_offscreen, include_descendants, records, max);
}

int FindWindowRecord(std::uint32_t number, NativeWindowRecord* record) {
  if (number == 0 || !record) return 0;
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return 0;
  return FindOn(*c, number, record) ? 1 : 0;
}

int WindowOwnerPid(std::uint32_t number, std::int32_t* pid) {
  NativeWindowRecord record;
  if (!pid || !FindWindowRecord(number, &record)) return 0;
  *pid = record.pid;
  return 1;
}

int ProcessBaseName(std::uint32_t pid, char* buf, std::size_t size) {
  // Below 2 bytes there is no room for one character and the NUL.
  if (pid == 0 || !buf || size < 2) return 0;
  char path[4096];
  if (ws::ExecutablePath(static_cast<std::int32_t>(pid), path, sizeof path) <= 0) return 0;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  // With size 4 the name "window_host" becomes "win" plus the NUL.
  const std::size_t n = std::min(std::strlen(name), size - 1);
  std::memcpy(buf, name, n);
  buf[n] = '\0';
  return n > 0 ? 1 : 0;
}

std::optional<std::uint32_t> ParseWindowId(std::string_view text) {
  // One plus is taken off; in "++12" the second one then fails the digit test.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // at most 42949672959 after it. However long the text, 64 bits cannot overflow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

int ReadWindowState(std::uint32_t number, WindowStatePair* state) {
  if (!state) return 0;
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return 0;
  return ReadWindowStateOn(*c, number, state);
}

int SetWindowOwnerHidden(std::uint32_t number, bool hidden) {
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return 0;
  return SetWindowOwnerHiddenOn(*c, number, hidden, ws::ChangeDeadline());
}

int RestoreWindowById(std::uint32_t number) {
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return 0;
  const ws::Deadline deadline = ws::ChangeDeadline();
  // Showing comes first because a hidden application reads as minimized 0; whether this window is
  // minimised can be told only once the application is shown. Both steps share the deadline.
  if (!SetWindowOwnerHiddenOn(*c, number, false, deadline)) return 0;
  WindowStatePair state{};
  if (!ReadWindowStateOn(*c, number, &state)) return 0;
  if (!state.minimized) return 1;
  if (!c->Deiconify(number, deadline)) return 0;
  if (!ReadWindowStateOn(*c, number, &state)) return 0;
  return state.visible == 1 && state.minimized == 0 ? 1 : 0;
}

int FocusWindowById(std::uint32_t number) {
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return 0;
  NativeWindowRecord record;
  const std::optional<ws::ClientWindow> w = FindOn(*c, number, &record);
  if (!w) return 0;
  // Bringing the application forward activates this window. A hidden or
  // minimised window stays so and cannot become the active one: then the
  // application comes forward without it.
  const ws::Deadline deadline = ws::ChangeDeadline();
  const bool application =
      ws::ProcessExists(record.pid) &&
      (w->iconic ? ApplicationFrontmost(*c, record.pid, deadline) : c->Activate(number, deadline));
  // Raise is tried even when activation failed; success needs both.
  const bool raised = c->Raise(number);
  return application && raised ? 1 : 0;
}

int ReadApplicationState(std::uint32_t pid, WindowStatePair* state) {
  if (pid == 0 || !state) return 0;
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return 0;
  if (const std::optional<bool> hidden = ApplicationHidden(*c, static_cast<std::int32_t>(pid))) {
    state->visible = *hidden ? 0 : 1;
    state->minimized = 0;
    return 1;
  }
  NativeWindowRecord record;
  // Reached when the process or its windows could not be read. One on-screen window owned by pid
  // itself is enough to call the application visible, so a single record serves as the whole
  // array.
  if (ListOn(*c, pid, false, false, &record, 1) == 1) {
    state->visible = 1;
    state->minimized = 0;
    return 1;
  }
  return 0;
}

int SetApplicationHidden(std::uint32_t pid, bool hidden) {
  if (pid == 0) return 0;
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return 0;
  // The result is not read back here, so a live process without windows answers 1.
  return SetHiddenOn(*c, static_cast<std::int32_t>(pid), hidden, ws::ChangeDeadline()) ? 1 : 0;
}

int FocusApplicationByPid(std::uint32_t pid) {
  if (pid == 0) return 0;
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return 0;
  if (!ws::ProcessExists(static_cast<std::int32_t>(pid))) return 0;
  const auto own = WindowsOf(*c, static_cast<std::int32_t>(pid));
  if (!own) return 0;
  // The application's first window that is on screen comes forward.
  const ws::ClientWindow* first = nullptr;
  for (const ws::ClientWindow& w : *own) {
    if (w.viewable && !w.iconic) {
      first = &w;
      break;
    }
  }
  // With nothing on screen there is nothing to bring forward, which counts as done.
  if (!first) return 1;
  const bool frontmost = c->Activate(first->id, ws::ChangeDeadline());
  const bool raised = c->Raise(first->id);
  return frontmost && raised ? 1 : 0;
}

int IsRectUnobscured(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1) return -1;
  const std::unique_ptr<ws::Connection> c = ws::Connect();
  if (!c) return -1;
  const std::optional<std::vector<ws::ScreenWindow>> stack = c->ScreenStack();
  if (!stack) return -1;
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  bool covered = false;
  // The walk relies on the stack being ordered top first: whatever precedes the host's window lies
  // over it, and what follows is not looked at.
  for (const ws::ScreenWindow& s : *stack) {
    if (!s.has_bounds) {
      // Its place is unknown, so it is taken to cover the rectangle.
      covered = true;
      continue;
    }
    // Whole coordinates: within less than a point means equal.
    if (s.pid == self && s.client_x == x && s.client_y == y && s.client_width == width &&
        s.client_height == height) {
      return covered ? 0 : 1;
    }
    // Touching edges do not intersect: for x 100 and width 50, a window starting at 150 fails 150
    // < 150. The sums are made in 64 bits so that large coordinates cannot overflow.
    const bool intersects = s.x < static_cast<std::int64_t>(x) + width &&
                            x < static_cast<std::int64_t>(s.x) + s.width &&
                            s.y < static_cast<std::int64_t>(y) + height &&
                            y < static_cast<std::int64_t>(s.y) + s.height && s.width > 0 &&
                            s.height > 0;
    // Fully transparent windows cover nothing.
    if (s.alpha > 0.0 && intersects) covered = true;
  }
  // The host's window was not met, so the answer is unknown even if something covers the
  // rectangle.
  return -1;
}

}  // namespace lumora::addon::windows
