// Launch health: in which GPU mode the desktop user interface runs this
// launch, learnt from earlier launches that never finished.
//
// The host hands over its launch options as JSON (`Configure`: a recovery
// action, a GPU mode forced for this launch, the path of the old client's
// configuration). Start-up then calls `Initialize` once: when options were
// given, the decision runs in one write transaction of the database, bounded
// by 1 s. It reads the record "launch_health_v2" (bucket "web", group
// "default"; JSON of `State`), counts the previous launch as a failure when it
// is still pending, steps the automatic mode down after three failures in a
// mode ("default" -> "in-process-gpu" -> "disable-gpu"), applies the recovery
// action, a forced mode and the user's own setting, and stores this launch as
// the pending attempt. Without a record the old client's GPU values seed the
// state, read from the legacy migration snapshot (core/legacyconfig) in the
// same transaction. A stored record that is not acceptable is copied byte for
// byte to "launch_health_v2_corrupted" and replaced by a reset state that
// turns the GPU off through `UserDisabled`.
//
// Any failure of the decision (database, old configuration, time limit) gives
// a fallback for this process: mode "disable-gpu", the reason in
// `persistenceError`, nothing stored, and every `Update` failing with "launch
// health persistence unavailable: <reason>". No error text of this module
// holds the database file's path: path errors become "<op> <redacted>:
// <cause>" and other occurrences of the path read "<redacted>".
//
// While the user interface comes up the host reports stages and finally
// "success" through `Update`; an orderly shutdown calls `GracefulShutdown`,
// which drops the pending mark. A launch that ends any other way leaves the
// mark, and the next start-up counts it.
//
// Threads: every function may be called from any thread at any time.
// `Configure`, `Current`, `Update` and `GracefulShutdown` take the package
// mutex only to read or set the held options and controller; `Initialize`
// holds it while it waits for the decision (at most about 1 s). The
// controller's own mutex serialises `Current` and `Update`, and is held across
// the database write of an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::core::launchhealth {

// The GPU modes, from the normal one to the safest.
inline constexpr std::string_view kModeDefault = "default";
inline constexpr std::string_view kModeInProcessGPU = "in-process-gpu";
inline constexpr std::string_view kModeDisableGPU = "disable-gpu";

inline const Error& ErrNotInitialized = errors::Sentinel("launch health is not initialized");
inline const Error& ErrInvalidRequestedMode = errors::Sentinel("invalid requested GPU mode");
inline const Error& ErrInvalidLegacyCount = errors::Sentinel("invalid legacy GPU failure count");

// The launch options. Only legacy_path, recovery and requested_mode come from
// the host's JSON ("legacyPath", "recovery", "requestedMode"); the legacy_*
// values are filled from the old client's configuration.
struct Config {
  std::string legacy_path;  // absolute, or empty
  bool legacy_user_disabled = false;
  bool legacy_confirmed = false;
  std::int64_t legacy_crash_count = 0;
  bool legacy_pending = false;
  std::string legacy_stage;
  std::string recovery;        // "", "reset", "disable" or "enable"
  std::string requested_mode;  // "" or a GPU mode
};

// One launch.
struct Attempt {
  std::string mode;
  std::string stage;            // the last stage reported
  std::int64_t started_at = 0;  // ms since the Unix epoch; 0 when taken over from the old client
  bool allow_fallback = false;  // whether its failure counts toward leaving its mode
  bool operator==(const Attempt&) const = default;
};

// A launch found not to have finished.
struct Failure {
  Attempt attempt;
  std::int64_t detected_at = 0;  // ms since the Unix epoch of the start-up that noticed it
  bool operator==(const Failure&) const = default;
};

// The stored record.
struct State {
  std::int64_t version = 2;
  std::string auto_mode;
  bool user_disabled = false;
  std::int64_t default_failures = 0;
  std::int64_t in_process_failures = 0;
  std::int64_t launch_failures = 0;  // since the last success
  std::int64_t total_failures = 0;   // ever
  std::optional<Attempt> pending;
  std::vector<Failure> recent_failures;  // oldest first, at most kMaxRecentFailures
  bool operator==(const State&) const = default;
};
inline constexpr std::size_t kMaxRecentFailures = 10;

// What the host reads.
struct Snapshot {
  std::string persistence_error;  // why the record was not read or written at start-up
  State state;
  std::string mode;            // the GPU mode of this launch
  std::string disable_reason;  // "none", "startup_failures", "crash_confirmed",
                               // "command_line" or "user_setting"
  bool crash_detected = false;
  std::string last_crash_stage;
  std::string previous_mode;
  std::string recovery;
};

// Parses and checks the host's options; a valid record replaces the held
// one. Errors: the JSON parser's, "invalid GPU recovery action: <value>",
// "invalid requested GPU mode", "legacy configuration path must be absolute"
// (legacyconfig::ErrInvalidPath). Only options held when `Initialize` runs
// take effect.
Error Configure(std::string_view config_json);

// The start-up decision on `db` (see the header comment); nothing when no
// options were configured, or when a controller already exists.
void Initialize(boltdb::Db& db);

// The JSON of the current snapshot; ErrNotInitialized without a controller.
Result<std::string> Current();

// Applies a command ("success", "shutdown", "gpu_decided", "ws_connecting",
// "window_creating", "window_created", "set-user-disabled:true",
// "set-user-disabled:false"), stores the state and answers the snapshot's
// JSON. ErrNotInitialized; "invalid launch health command: <command>"; the
// redacted storage error (the previous state stays); on the fallback
// controller "launch health persistence unavailable: <reason>".
Result<std::string> Update(std::string_view command);

// The orderly end: drops the pending mark, at most once per process. Returns
// at once with the context's error when it has already ended; otherwise waits
// for the step or the end of `ctx`. No controller: no error.
Error GracefulShutdown(const Context& ctx);

namespace testing {
// Forgets the held options and the controller, as in a new process. Waits for
// nothing: callers let background tasks finish first (tasks::WaitForIdle).
void ResetForTesting();
// Sets the time limit of the start-up decision (1 s unless set) for the
// following `Initialize` calls and answers the one it replaces. Not reset by
// ResetForTesting.
std::chrono::nanoseconds SetStartupLimitForTesting(std::chrono::nanoseconds limit);
}  // namespace testing

}  // namespace lumora::core::launchhealth
