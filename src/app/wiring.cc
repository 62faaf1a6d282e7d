#include "app/wiring.h"

#include <mutex>
#include <string>

#include "core/logging_sinks/logging_auto_init.h"
#include "core/logging_sinks/sentry_writer.h"
#include "platform/systeminfo/systeminfo.h"
#include "apis/lumpc/m/system_info.pb.h"
#include "schema/codec.h"

namespace lumora::app {

void WireProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Error reports gather the facts on the reporting task, never under a
    // logging lock.
    core::logging_sinks::SetSystemInfoProvider([]() -> std::string {
      Result<std::string> json = schema::EncodeJson(platform::systeminfo::Get());
      return json ? *json : std::string();
    });
    core::logging_sinks::InitLogging();
  });
}

}  // namespace lumora::app
