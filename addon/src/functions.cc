/*
 * Implements the callbacks behind the add-on's JavaScript functions and lists them in one constant
 * table. A callback first converts the arguments it takes with the js helpers; when that fails it
 * returns an empty value, because an exception is already pending. It then gets its answer, mostly
 * from the back end or the native window layer, and turns it into a JavaScript value. Templates
 * cover the callbacks that differ only in the function they call.
 */
#include "addon/src/functions.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/src/backend.h"
#include "addon/src/js.h"
#include "addon/src/migration.h"
#include "addon/src/utf8.h"
#include "addon/src/windows.h"

namespace lumora::addon {
namespace {

// Named arrays, because a string literal cannot be a template argument and CallStartExport takes
// the export name as one.
constexpr char kStart[] = "Start";
constexpr char kAsyncStart[] = "AsyncStart";
constexpr char kWaitReady[] = "WaitReady";

using VoidExport = void (*)();

// start, asyncStart and waitReady: the same but for the export they call.
template <const char* kExport>
Napi::Value CallStartExport(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Result<void*> handle = backend::LoadBackEnd();
  if (!handle) {
    js::Throw(env, js::kGenericFailure, handle.error().message());
    return {};
  }
  Result<void*> address = backend::LookupExport(*handle, kExport);
  if (!address) {
    js::Throw(env, js::kGenericFailure,
              std::string("Symbol '") + kExport + "' not found: " + address.error().message());
    return {};
  }
  // dlsym gives an untyped address, so the export must really take no arguments and return nothing
  // for this cast to hold.
  const auto call = reinterpret_cast<VoidExport>(*address);
  call();
  return env.Undefined();
}

// A text field up to its first NUL (or its end), invalid UTF-8 replaced.
template <std::size_t N>
Napi::String FieldString(Napi::Env env, const char (&field)[N]) {
  // The bound is tested before the byte, so a field filled to its end without a NUL is not read
  // past it.
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return Napi::String::New(env, utf8::ReplaceInvalid(std::string_view(field, n)));
}

// Builds the JavaScript view of one record. Without with_title the object has no title key at all,
// rather than an empty one.
Napi::Object WindowInfo(Napi::Env env, const windows::NativeWindowRecord& r, bool with_title) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("hwnd", FieldString(env, r.hwnd));
  o.Set("pid", Napi::Number::New(env, static_cast<std::uint32_t>(r.pid)));
  if (with_title) o.Set("title", FieldString(env, r.title));
  o.Set("x", Napi::Number::New(env, r.x));
  o.Set("y", Napi::Number::New(env, r.y));
  o.Set("width", Napi::Number::New(env, r.width));
  o.Set("height", Napi::Number::New(env, r.height));
  return o;
}

// Runs one listing and converts its first n records. A negative count becomes null while zero
// becomes an empty array, so JavaScript can tell a failure from a listing without windows.
Napi::Value WindowList(Napi::Env env, std::uint32_t pid, bool offscreen, bool descendants) {
  std::vector<windows::NativeWindowRecord> records(windows::kListRecords);
  const int n =
      windows::ListWindows(pid, offscreen, descendants, records.data(), windows::kListRecords);
  if (n < 0) return env.Null();
  Napi::Array array = Napi::Array::New(env, static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    array.Set(static_cast<std::uint32_t>(i),
              WindowInfo(env, records[static_cast<std::size_t>(i)], true));
  }
  return array;
}

Napi::Value GetAllWindows(const Napi::CallbackInfo& info) {
  return WindowList(info.Env(), 0, true, false);
}

Napi::Value GetVisibleWindows(const Napi::CallbackInfo& info) {
  return WindowList(info.Env(), 0, false, false);
}

Napi::Value GetProcessWindows(const Napi::CallbackInfo& info) {
  const std::optional<std::uint32_t> pid = js::ToUint32(info[0]);
  if (!pid) return {};
  // getAllWindows and getVisibleWindows pass 0 for a listing not tied to one process, so a 0 from
  // JavaScript is answered here and must not reach ListWindows.
  if (*pid == 0) return Napi::Array::New(info.Env(), 0);
  return WindowList(info.Env(), *pid, false, false);
}

Napi::Value GetProcessTreeWindows(const Napi::CallbackInfo& info) {
  const std::optional<std::uint32_t> pid = js::ToUint32(info[0]);
  if (!pid) return {};
  if (*pid == 0) return Napi::Array::New(info.Env(), 0);
  return WindowList(info.Env(), *pid, true, true);
}

Napi::Value GetForegroundWindowInfo(const Napi::CallbackInfo& info) {
  windows::NativeWindowRecord record{};
  // Asks for a single record with the flags of getVisibleWindows and takes it as the foreground
  // window, so the result depends on the order in which ListWindows fills its records. No record
  // and an error both give null.
  if (windows::ListWindows(0, false, false, &record, 1) != 1) return info.Env().Null();
  return WindowInfo(info.Env(), record, false);
}

Napi::Value GetWindowProcessId(const Napi::CallbackInfo& info) {
  const std::optional<std::string> id = js::ToString(info[0]);
  if (!id) return {};
  const std::optional<std::uint32_t> number = windows::ParseWindowId(*id);
  std::int32_t pid = 0;
  if (!number || !windows::WindowOwnerPid(*number, &pid)) return info.Env().Null();
  // The window layer reports the pid as signed; JavaScript gets it unsigned, the form that
  // ToUint32 reads back.
  return Napi::Number::New(info.Env(), static_cast<std::uint32_t>(pid));
}

Napi::Value GetProcessName(const Napi::CallbackInfo& info) {
  const std::optional<std::uint32_t> pid = js::ToUint32(info[0]);
  if (!pid) return {};
  char buf[256] = {};
  // An empty name counts as no answer, so JavaScript gets null and not "".
  if (!windows::ProcessBaseName(*pid, buf, sizeof buf) || buf[0] == '\0') {
    return info.Env().Null();
  }
  return FieldString(info.Env(), buf);
}

// The four actions by window id: a rejected id answers false without a call.
template <int (*kAction)(std::uint32_t)>
Napi::Value WindowAction(const Napi::CallbackInfo& info) {
  const std::optional<std::string> id = js::ToString(info[0]);
  if (!id) return {};
  const std::optional<std::uint32_t> number = windows::ParseWindowId(*id);
  // Testing `number` first keeps an unparsed id from being dereferenced. Only an answer of exactly
  // 1 is success; 0 and negative answers give false.
  return Napi::Boolean::New(info.Env(), number && kAction(*number) == 1);
}

// These wrappers fix the bool argument, so that the functions fit the one-argument kAction
// parameter of the action templates.
int HideWindowById(std::uint32_t number) { return windows::SetWindowOwnerHidden(number, true); }
int HideApplicationByPid(std::uint32_t pid) { return windows::SetApplicationHidden(pid, true); }
int ShowApplicationByPid(std::uint32_t pid) { return windows::SetApplicationHidden(pid, false); }

template <int (*kAction)(std::uint32_t)>
Napi::Value ApplicationAction(const Napi::CallbackInfo& info) {
  const std::optional<std::uint32_t> pid = js::ToUint32(info[0]);
  if (!pid) return {};
  return Napi::Boolean::New(info.Env(), kAction(*pid) == 1);
}

Napi::Value WindowState(Napi::Env env, const windows::WindowStatePair& state) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("visible", Napi::Boolean::New(env, state.visible != 0));
  o.Set("minimized", Napi::Boolean::New(env, state.minimized != 0));
  return o;
}

Napi::Value GetWindowState(const Napi::CallbackInfo& info) {
  const std::optional<std::string> id = js::ToString(info[0]);
  if (!id) return {};
  const std::optional<std::uint32_t> number = windows::ParseWindowId(*id);
  windows::WindowStatePair state{};
  if (!number || !windows::ReadWindowState(*number, &state)) return info.Env().Null();
  return WindowState(info.Env(), state);
}

Napi::Value GetApplicationState(const Napi::CallbackInfo& info) {
  const std::optional<std::uint32_t> pid = js::ToUint32(info[0]);
  if (!pid) return {};
  windows::WindowStatePair state{};
  if (!windows::ReadApplicationState(*pid, &state)) return info.Env().Null();
  return WindowState(info.Env(), state);
}

Napi::Value CanPresentDesktopNotifications(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value IsNotificationWindowUnobscured(const Napi::CallbackInfo& info) {
  // The first argument only has to be a string; its value takes no part in the answer.
  if (!js::ToString(info[0])) return {};
  std::int32_t rect[4];
  // Arguments 1 to 4 land in rect[0] to rect[3]. The first that is not a number throws and ends
  // the call, so later ones are not looked at.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::optional<std::int32_t> v = js::ToInt32(info[i + 1]);
    if (!v) return {};
    rect[i] = *v;
  }
  // A rectangle without area cannot be the notification window.
  if (rect[2] < 1 || rect[3] < 1) return info.Env().Null();
  // A negative answer means unknown and gives null, 1 gives true and other values give false.
  const int answer = windows::IsRectUnobscured(rect[0], rect[1], rect[2], rect[3]);
  if (answer < 0) return info.Env().Null();
  return Napi::Boolean::New(info.Env(), answer == 1);
}

Napi::Value IsElevated(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), false);
}

Napi::Value IsProcessElevated(const Napi::CallbackInfo& info) {
  // The conversion is there for its error: a value that is not a number throws, although the pid
  // does not affect the answer.
  if (!js::ToUint32(info[0])) return {};
  return info.Env().Null();
}

Napi::Value PlayScreenshotSound(const Napi::CallbackInfo& info) {
  if (!js::ToBool(info[0])) return {};
  return Napi::Boolean::New(info.Env(), false);
}

using js::Bind;

// The rows stand in registration order. Each Bind instantiation is a plain function pointer, which
// lets the table be a compile-time constant.
constexpr FunctionRow kTable[] = {
    {"start", "start", Bind<CallStartExport<kStart>>},
    {"asyncStart", "async_start", Bind<CallStartExport<kAsyncStart>>},
    {"waitReady", "wait_ready", Bind<CallStartExport<kWaitReady>>},
    {"legacyConfigMigration", "legacy_config_migration", Bind<LegacyConfigMigration>},
    {"getAllWindows", "get_all_windows", Bind<GetAllWindows>},
    {"getVisibleWindows", "get_visible_windows", Bind<GetVisibleWindows>},
    {"getProcessWindows", "get_process_windows", Bind<GetProcessWindows>},
    {"getProcessTreeWindows", "get_process_tree_windows", Bind<GetProcessTreeWindows>},
    {"getForegroundWindowInfo", "get_foreground_window_info", Bind<GetForegroundWindowInfo>},
    {"getWindowProcessId", "get_window_process_id", Bind<GetWindowProcessId>},
    {"getProcessName", "get_process_name", Bind<GetProcessName>},
    {"hideWindow", "hide_window", Bind<WindowAction<HideWindowById>>},
    {"focusWindow", "focus_window", Bind<WindowAction<windows::FocusWindowById>>},
    {"restoreWindow", "restore_window", Bind<WindowAction<windows::RestoreWindowById>>},
    {"getWindowState", "get_window_state", Bind<GetWindowState>},
    {"hideApplication", "hide_application", Bind<ApplicationAction<HideApplicationByPid>>},
    {"focusApplication", "focus_application",
     Bind<ApplicationAction<windows::FocusApplicationByPid>>},
    {"restoreApplication", "restore_application", Bind<ApplicationAction<ShowApplicationByPid>>},
    {"getApplicationState", "get_application_state", Bind<GetApplicationState>},
    {"canPresentDesktopNotifications", "can_present_desktop_notifications",
     Bind<CanPresentDesktopNotifications>},
    {"isNotificationWindowUnobscured", "is_notification_window_unobscured",
     Bind<IsNotificationWindowUnobscured>},
    {"isElevated", "is_elevated", Bind<IsElevated>},
    {"isProcessElevated", "is_process_elevated", Bind<IsProcessElevated>},
    {"playScreenshotSound", "play_screenshot_sound", Bind<PlayScreenshotSound>},
};
// Stops the build when a row is added or removed without adjusting this count, which the header
// also states.
static_assert(std::size(kTable) == 24);

}  // namespace

std::span<const FunctionRow> FunctionTable() { return kTable; }

}  // namespace lumora::addon
