#include "addon/src/functions.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "addon/src/backend.h"
#include "addon/src/js.h"
#include "addon/src/migration.h"

namespace lumora::addon {
namespace {

constexpr char kStart[] = "Start";
constexpr char kAsyncStart[] = "AsyncStart";
constexpr char kWaitReady[] = "WaitReady";
constexpr char kNotImplemented[] = "not implemented";

using VoidExport = void (*)();

// start, asyncStart and waitReady: the same but for the export they call.
template <const char* kExport>
napi_value CallStartExport(napi_env env, napi_callback_info /*info*/) {
  Result<void*> handle = backend::LoadBackEnd();
  if (!handle) {
    js::Throw(env, js::kGenericFailure, handle.error().message());
    return nullptr;
  }
  Result<void*> address = backend::LookupExport(*handle, kExport);
  if (!address) {
    js::Throw(env, js::kGenericFailure,
              std::string("Symbol '") + kExport + "' not found: " + address.error().message());
    return nullptr;
  }
  reinterpret_cast<VoidExport>(*address)();
  return js::Undefined(env);
}

napi_value ThrowNotImplemented(napi_env env) {
  js::Throw(env, js::kGenericFailure, kNotImplemented);
  return nullptr;
}

// Functions whose native layer is not built yet, by the arguments they read.
napi_value NotImplementedNoArgs(napi_env env, napi_callback_info /*info*/) {
  return ThrowNotImplemented(env);
}

napi_value NotImplementedPid(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  if (!js::GetArgs(env, info, 1, argv) || !js::ToUint32(env, argv[0])) return nullptr;
  return ThrowNotImplemented(env);
}

napi_value NotImplementedWindowId(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  if (!js::GetArgs(env, info, 1, argv) || !js::ToString(env, argv[0])) return nullptr;
  return ThrowNotImplemented(env);
}

napi_value CanPresentDesktopNotifications(napi_env env, napi_callback_info /*info*/) {
  return js::Boolean(env, true);
}

napi_value IsNotificationWindowUnobscured(napi_env env, napi_callback_info info) {
  napi_value argv[5];
  if (!js::GetArgs(env, info, 5, argv) || !js::ToString(env, argv[0])) return nullptr;
  std::int32_t rect[4];
  for (int i = 0; i < 4; ++i) {
    const std::optional<std::int32_t> v = js::ToInt32(env, argv[i + 1]);
    if (!v) return nullptr;
    rect[i] = *v;
  }
  // A rectangle without area cannot be the notification window.
  if (rect[2] < 1 || rect[3] < 1) return js::Null(env);
  return ThrowNotImplemented(env);
}

napi_value IsElevated(napi_env env, napi_callback_info /*info*/) { return js::Boolean(env, false); }

napi_value IsProcessElevated(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  if (!js::GetArgs(env, info, 1, argv) || !js::ToUint32(env, argv[0])) return nullptr;
  return js::Null(env);
}

napi_value PlayScreenshotSound(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  if (!js::GetArgs(env, info, 1, argv) || !js::ToBool(env, argv[0])) return nullptr;
  return js::Boolean(env, false);
}

constexpr FunctionRow kTable[] = {
    {"start", "start", CallStartExport<kStart>},
    {"asyncStart", "async_start", CallStartExport<kAsyncStart>},
    {"waitReady", "wait_ready", CallStartExport<kWaitReady>},
    {"legacyConfigMigration", "legacy_config_migration", LegacyConfigMigration},
    {"getAllWindows", "get_all_windows", NotImplementedNoArgs},
    {"getVisibleWindows", "get_visible_windows", NotImplementedNoArgs},
    {"getProcessWindows", "get_process_windows", NotImplementedPid},
    {"getProcessTreeWindows", "get_process_tree_windows", NotImplementedPid},
    {"getForegroundWindowInfo", "get_foreground_window_info", NotImplementedNoArgs},
    {"getWindowProcessId", "get_window_process_id", NotImplementedWindowId},
    {"getProcessName", "get_process_name", NotImplementedPid},
    {"hideWindow", "hide_window", NotImplementedWindowId},
    {"focusWindow", "focus_window", NotImplementedWindowId},
    {"restoreWindow", "restore_window", NotImplementedWindowId},
    {"getWindowState", "get_window_state", NotImplementedWindowId},
    {"hideApplication", "hide_application", NotImplementedPid},
    {"focusApplication", "focus_application", NotImplementedPid},
    {"restoreApplication", "restore_application", NotImplementedPid},
    {"getApplicationState", "get_application_state", NotImplementedPid},
    {"canPresentDesktopNotifications", "can_present_desktop_notifications",
     CanPresentDesktopNotifications},
    {"isNotificationWindowUnobscured", "is_notification_window_unobscured",
     IsNotificationWindowUnobscured},
    {"isElevated", "is_elevated", IsElevated},
    {"isProcessElevated", "is_process_elevated", IsProcessElevated},
    {"playScreenshotSound", "play_screenshot_sound", PlayScreenshotSound},
};
static_assert(std::size(kTable) == 24);

}  // namespace

std::span<const FunctionRow> FunctionTable() { return kTable; }

}  // namespace lumora::addon
