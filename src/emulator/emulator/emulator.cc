/*
 * Turns the emulator contract's plain values into text and JSON and back, and checks package
 * names. Error texts are formatted in one function that the error class uses for its base, so the
 * standalone text and the error's message agree. Nothing here keeps state between calls.
 */
#include "emulator/emulator/emulator.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace lumora::emulator {

std::string ToString(InstancePhase phase) {
  switch (phase) {
    case InstancePhase::kNotRunning: return "not_running";
    case InstancePhase::kStarting: return "starting";
    case InstancePhase::kRunning: return "running";
    case InstancePhase::kShuttingDown: return "shutting_down";
  }
  // Reached by values outside the enumerators: 4 gives "unknown(4)".
  return fmt::format("unknown({})", static_cast<int>(phase));
}

void to_json(nlohmann::json& j, const InstalledApp& app) {
  j = nlohmann::json{{"appName", app.app_name},
                     {"packageName", app.package_name},
                     {"version", app.version},
                     {"versionCode", app.version_code}};
}

void from_json(const nlohmann::json& j, InstalledApp& app) {
  // A missing or null key reads as an empty string, so older or partial objects still load. A
  // value of another type, such as a number, makes get throw.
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

// The base is initialised before the members, so the text is formed from message before it is
// moved into message_.
EmulatorError::EmulatorError(std::int32_t code, std::string message)
    : errors::ErrorInfo(EmulatorErrorText(code, message)),
      code_(code),
      message_(std::move(message)) {}

Error NewEmulatorError(std::int32_t code, std::string message) {
  return Error(std::make_shared<EmulatorError>(code, std::move(message)));
}

Error ValidatePackageName(const std::string& name) {
  if (name.empty()) return errors::New("empty package name");
  // Explicit ASCII ranges keep the result independent of the locale. The first byte outside them
  // ends the check and is the one named in the error.
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_';
    if (ok) continue;
    auto quote = [](std::string_view s, char q) {
      std::string out(1, q);
      // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so they pass
      // unchanged, while byte 0x01 becomes \x01.
      for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(q) || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
      }
      out += q;
      return out;
    };
    return errors::New(fmt::format("invalid character {} in package name {}",
                                   quote(std::string_view(&ch, 1), '\''), quote(name, '"')));
  }
  return nullptr;
}

}  // namespace lumora::emulator
