// The C entry points of lumora.dylib. Only the symbols marked LUMORA_EXPORT are
// visible outside the library (everything else is built with hidden
// visibility). See exports.h for the contract.
#include "app/exports.h"

#include <string_view>

#include "app/driver.h"
#include "app/wiring.h"

namespace {

// The log sinks are wired when the library is loaded, before the host calls
// any entry point.
[[maybe_unused]] const bool kProcessWired = (lumora::app::WireProcess(), true);

std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

LUMORA_EXPORT void Start(void) { lumora::app::StartOnce(); }

LUMORA_EXPORT void AsyncStart(void) { lumora::app::StartAsyncOnce(); }

LUMORA_EXPORT void WaitReady(void) { lumora::app::WaitReady(); }

LUMORA_EXPORT char* ConfigureLaunchHealth(const char* config_json) {
  return lumora::app::NewCString(lumora::app::ConfigureLaunchHealthText(Text(config_json)));
}

LUMORA_EXPORT char* GetLaunchHealth(void) {
  return lumora::app::NewCString(lumora::app::GetLaunchHealthText());
}

LUMORA_EXPORT char* UpdateLaunchHealth(const char* command) {
  return lumora::app::NewCString(lumora::app::UpdateLaunchHealthText(Text(command)));
}

LUMORA_EXPORT char* LegacyConfigMigration(const char* request_json) {
  return lumora::app::NewCString(lumora::app::LegacyConfigMigrationText(Text(request_json)));
}

LUMORA_EXPORT void FreeLaunchHealthString(char* text) {
  lumora::app::WireProcess();
  std::free(text);
}
