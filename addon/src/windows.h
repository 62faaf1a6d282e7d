// The add-on's native window layer: plain functions over fixed-size records
// and plain integers, with no knowledge of JavaScript. The binding layer
// (functions.cc) converts arguments and answers around them.
//
// Windows come from the window system of src/platform/windowsystem (on this
// platform X11 and the window manager's EWMH state); processes from /proc.
// Each call opens its own connection to the display and closes it before it
// answers; nothing is kept between calls. Without a reachable display the
// window list cannot be had (-1 / 0 answers as given below).
//
// The actions wait for the changes they asked for (map, iconify, activation)
// at most windowsystem::kChangeBound per call, however many windows they
// change, then answer 0, as a failed call does. X errors during a call (a
// window destroyed since it was listed, a lost connection) make that call
// answer 0 or -1; the process goes on.
//
// All functions run on the caller's thread (the host's JavaScript thread); they
// share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumora::addon::windows {

struct NativeWindowRecord {
  char hwnd[32];  // the window number in decimal, NUL-terminated
  std::int32_t pid;
  char title[512];  // UTF-8, NUL-terminated; empty when the window has none
  std::int32_t x;
  std::int32_t y;
  std::int32_t width;
  std::int32_t height;
};

// The size of a list answer.
inline constexpr int kListRecords = 256;
// How many processes are read to settle whether one window's owner descends
// from the wanted process.
inline constexpr int kMaxAncestorReads = 128;

// Fills up to `max` records, front to back, and answers their number, or -1
// when the list cannot be had (or `records` is null or `max` below 1).
// pid 0 takes every qualifying window.
int ListWindows(std::uint32_t pid, bool include_offscreen, bool include_descendants,
                NativeWindowRecord* records, int max);

// The record of window `number` among the qualifying windows, on screen or
// not; 1 when found, else 0.
int FindWindowRecord(std::uint32_t number, NativeWindowRecord* record);
int WindowOwnerPid(std::uint32_t number, std::int32_t* pid);

// The executable's file name of `pid` into `buf`, cut to size - 1 bytes;
// 1 when a non-empty name was written.
int ProcessBaseName(std::uint32_t pid, char* buf, std::size_t size);

// A window id as the user interface passes it: an optional "+", then one or
// more ASCII digits, a value of 1 to 2^32 - 1 (leading zeros allowed).
std::optional<std::uint32_t> ParseWindowId(std::string_view text);

// Actions and states: 1 for success, 0 for failure.
struct WindowStatePair {
  int visible;
  int minimized;
};
int ReadWindowState(std::uint32_t number, WindowStatePair* state);
int SetWindowOwnerHidden(std::uint32_t number, bool hidden);
int RestoreWindowById(std::uint32_t number);
int FocusWindowById(std::uint32_t number);
int ReadApplicationState(std::uint32_t pid, WindowStatePair* state);
int SetApplicationHidden(std::uint32_t pid, bool hidden);
int FocusApplicationByPid(std::uint32_t pid);

// 1 when the host's own window at exactly that rectangle (within a point) is
// on screen with nothing visible over it, 0 when something lies over it, -1
// when that cannot be told (no display, no such window of the host, no area).
int IsRectUnobscured(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

}  // namespace lumora::addon::windows
