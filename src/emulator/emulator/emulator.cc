#include "emulator/emulator/emulator.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace lumora::emulator {

std::string ToString(InstancePhase phase) {
  switch (phase) {
    case InstancePhase::kNotRunning:
      return "not_running";
    case InstancePhase::kStarting:
      return "starting";
    case InstancePhase::kRunning:
      return "running";
    case InstancePhase::kShuttingDown:
      return "shutting_down";
  }
  return fmt::format("unknown({})", static_cast<int>(phase));
}

void to_json(nlohmann::json& j, const InstalledApp& app) {
  j = nlohmann::json{{"appName", app.app_name},
                     {"packageName", app.package_name},
                     {"version", app.version},
                     {"versionCode", app.version_code}};
}

void from_json(const nlohmann::json& j, InstalledApp& app) {
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  app.app_name = text("appName");
  app.package_name = text("packageName");
  app.version = text("version");
  app.version_code = text("versionCode");
}

std::string EmulatorErrorText(std::int32_t code, std::string_view message) {
  if (message.empty()) return fmt::format("{}", code);
  return fmt::format("emulator: {}: {}", code, message);
}

EmulatorError::EmulatorError(std::int32_t code, std::string message)
    : errors::ErrorInfo(EmulatorErrorText(code, message)), code_(code), message_(std::move(message)) {}

Error NewEmulatorError(std::int32_t code, std::string message) {
  return Error(std::make_shared<EmulatorError>(code, std::move(message)));
}

}  // namespace lumora::emulator
