// The add-on's function table: the 24 JavaScript functions of lumora.node.
//
// Each row names the function as JavaScript sees it, the registration name used
// in the load-failure message, and its native callback. The callbacks convert
// their arguments (a failed conversion throws before any other work), do their
// one piece of work and convert the answer:
//   start, asyncStart, waitReady   call the back end's Start, AsyncStart and
//                                  WaitReady on the JavaScript thread (blocking
//                                  for Start and WaitReady) and return undefined;
//                                  every call forwards again, also after an
//                                  earlier one.
//   legacyConfigMigration          the migration bridge (migration.h).
//   canPresentDesktopNotifications, isElevated, isProcessElevated,
//   playScreenshotSound            fixed answers: true, false, null, false.
//   the window and application functions and isNotificationWindowUnobscured
//                                  the native window layer (windows.h): null
//                                  or false when it cannot answer.
//
// Failures of the back-end functions throw with the code "GenericFailure":
// the loader's text (backend.h), or "Symbol 'Start' not found: <lookup text>"
// (likewise for AsyncStart and WaitReady).
#pragma once

#include <node_api.h>

#include <span>

namespace lumora::addon {

struct FunctionRow {
  const char* js_name;            // "getAllWindows"
  const char* registration_name;  // "get_all_windows"
  napi_callback callback;         // js::Bind of the function's body
};

// The 24 rows in registration order.
std::span<const FunctionRow> FunctionTable();

}  // namespace lumora::addon
