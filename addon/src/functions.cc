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
  reinterpret_cast<VoidExport>(*address)();
  return env.Undefined();
}

Napi::Value ThrowNotImplemented(Napi::Env env) {
  js::Throw(env, js::kGenericFailure, kNotImplemented);
  return {};
}

// Functions whose native layer is not built yet, by the arguments they read.
Napi::Value NotImplementedNoArgs(const Napi::CallbackInfo& info) {
  return ThrowNotImplemented(info.Env());
}

Napi::Value NotImplementedPid(const Napi::CallbackInfo& info) {
  if (!js::ToUint32(info[0])) return {};
  return ThrowNotImplemented(info.Env());
}

Napi::Value NotImplementedWindowId(const Napi::CallbackInfo& info) {
  if (!js::ToString(info[0])) return {};
  return ThrowNotImplemented(info.Env());
}

Napi::Value CanPresentDesktopNotifications(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value IsNotificationWindowUnobscured(const Napi::CallbackInfo& info) {
  if (!js::ToString(info[0])) return {};
  std::int32_t rect[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::optional<std::int32_t> v = js::ToInt32(info[i + 1]);
    if (!v) return {};
    rect[i] = *v;
  }
  // A rectangle without area cannot be the notification window.
  if (rect[2] < 1 || rect[3] < 1) return info.Env().Null();
  return ThrowNotImplemented(info.Env());
}

Napi::Value IsElevated(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), false);
}

Napi::Value IsProcessElevated(const Napi::CallbackInfo& info) {
  if (!js::ToUint32(info[0])) return {};
  return info.Env().Null();
}

Napi::Value PlayScreenshotSound(const Napi::CallbackInfo& info) {
  if (!js::ToBool(info[0])) return {};
  return Napi::Boolean::New(info.Env(), false);
}

using js::Bind;

constexpr FunctionRow kTable[] = {
    {"start", "start", Bind<CallStartExport<kStart>>},
    {"asyncStart", "async_start", Bind<CallStartExport<kAsyncStart>>},
    {"waitReady", "wait_ready", Bind<CallStartExport<kWaitReady>>},
    {"legacyConfigMigration", "legacy_config_migration", Bind<LegacyConfigMigration>},
    {"getAllWindows", "get_all_windows", Bind<NotImplementedNoArgs>},
    {"getVisibleWindows", "get_visible_windows", Bind<NotImplementedNoArgs>},
    {"getProcessWindows", "get_process_windows", Bind<NotImplementedPid>},
    {"getProcessTreeWindows", "get_process_tree_windows", Bind<NotImplementedPid>},
    {"getForegroundWindowInfo", "get_foreground_window_info", Bind<NotImplementedNoArgs>},
    {"getWindowProcessId", "get_window_process_id", Bind<NotImplementedWindowId>},
    {"getProcessName", "get_process_name", Bind<NotImplementedPid>},
    {"hideWindow", "hide_window", Bind<NotImplementedWindowId>},
    {"focusWindow", "focus_window", Bind<NotImplementedWindowId>},
    {"restoreWindow", "restore_window", Bind<NotImplementedWindowId>},
    {"getWindowState", "get_window_state", Bind<NotImplementedWindowId>},
    {"hideApplication", "hide_application", Bind<NotImplementedPid>},
    {"focusApplication", "focus_application", Bind<NotImplementedPid>},
    {"restoreApplication", "restore_application", Bind<NotImplementedPid>},
    {"getApplicationState", "get_application_state", Bind<NotImplementedPid>},
    {"canPresentDesktopNotifications", "can_present_desktop_notifications",
     Bind<CanPresentDesktopNotifications>},
    {"isNotificationWindowUnobscured", "is_notification_window_unobscured",
     Bind<IsNotificationWindowUnobscured>},
    {"isElevated", "is_elevated", Bind<IsElevated>},
    {"isProcessElevated", "is_process_elevated", Bind<IsProcessElevated>},
    {"playScreenshotSound", "play_screenshot_sound", Bind<PlayScreenshotSound>},
};
static_assert(std::size(kTable) == 24);

}  // namespace

std::span<const FunctionRow> FunctionTable() { return kTable; }

}  // namespace lumora::addon
