// The pieces of the Epic install flow behind InstallViaCDPWithOptionsContext,
// for the package's own files, its tests and its benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "stores/epic/install_flow.h"
#include "stores/epic/internal/epic_internal.h"

namespace lumora::stores::epic::internal {

// The install-state probe: the page's answer after a lost evaluation.
struct InstallStateProbe {
  bool available = false;
  bool started = false;
  bool authoritative_negative = false;
};

// The probe script for the item (each text trimmed; the artifact id is the
// app name). "encode Epic install state probe input: ..." when the item
// cannot be written as JSON.
Result<std::string> EpicInstallStateProbeScript(std::string_view ns, std::string_view catalog_id,
                                                std::string_view app_name);
// Evaluates the probe script in the page (3 s).
Result<InstallStateProbe> ProbeEpicInstallState(const Context& ctx, const CDPTarget& target,
                                                std::string_view ns,
                                                std::string_view catalog_item_id,
                                                std::string_view artifact_id);
// "decode Epic install state probe result: ..." for anything but the record.
Result<InstallStateProbe> DecodeInstallStateProbe(std::string_view json);
// Whether the page answers at all: "document.readyState" within 1 s.
Error ProbeEpicCDPTarget(const Context& ctx, std::string_view web_socket_url);

// The attempt's input to the install-flow script (its JSON text).
struct InstallFlowInput {
  AppRef ref;
  std::string drive_key;
  bool auto_install = false;
  std::uint64_t task_id = 0;
  std::string current_target_id;
  std::vector<CDPTarget> targets;
  std::vector<TargetVisibility> visibility;  // one per target
  std::string continuation_json = "{}";      // a JSON object
};
Result<std::string> EpicInstallFlowInputJSON(const InstallFlowInput& in);

// The rendered install-flow script and where it came from.
struct InstallScript {
  std::string script;
  std::string source;
  std::string sha256;
  bool fallback_used = false;
  Error error;
};
// The remote configuration's script for the input and budget.
InstallScript RenderEpicInstallFlowScript(const std::string& input_json, std::int64_t timeout_ms);

// 90 s, or the time left of the context when shorter; at least 1 ms.
std::chrono::milliseconds EpicInstallScriptTimeout(const Context& ctx);

// Seams for tests: the attempt's bound (90 s), the clock of waits, stamps
// and tracking (the real clock), and the script renderer.
struct InstallFlowHooks {
  std::chrono::nanoseconds attempt_bound = std::chrono::seconds(90);
  core::clock::Clock* clock = nullptr;
  std::function<InstallScript(const std::string& input_json, std::int64_t timeout_ms)> render;
};
void SetInstallFlowHooksForTesting(InstallFlowHooks hooks);

// A page-supplied (or caller-supplied) text as it may be logged: addresses,
// credentials and sensitive pairs masked, at most 300 characters.
std::string LoggableText(std::string_view text);

}  // namespace lumora::stores::epic::internal
