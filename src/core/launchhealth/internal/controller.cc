/*
 * Decides at start-up which GPU mode a launch uses and records how the launch goes. An attempt is
 * stored as pending before the decision is returned; if the next start still finds it, the earlier
 * launch is counted as failed, and repeated failures step the automatic mode down from default to
 * in-process GPU to GPU off. Host commands then change a copy of the state, which replaces the one
 * in memory only after it has been stored. An orderly end is itself such a command, run on a
 * background task so that callers can stop waiting for it.
 */
#include "core/launchhealth/internal/controller.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/launchhealth/internal/records_json.h"
#include "core/launchhealth/internal/redact.h"
#include "core/legacyconfig/legacyconfig.h"
#include "core/tasks/tasks.h"

namespace lumora::core::launchhealth::internal {
namespace {

// The count applies to each step: the third counted failure in default mode moves to in-process
// GPU, and the third there turns the GPU off.
constexpr std::int64_t kFailuresToStepDown = 3;

bool IsMode(std::string_view mode) {
  return mode == kModeDefault || mode == kModeInProcessGPU || mode == kModeDisableGPU;
}

// A record without a version fails here, since ParseState reads that as 0.
bool Acceptable(const State& s) {
  return s.version == 2 && IsMode(s.auto_mode) && s.default_failures >= 0 &&
         s.in_process_failures >= 0 && s.launch_failures >= 0 && s.total_failures >= 0;
}

// The state that replaces a rejected record: the GPU stays off until the user
// or a recovery action turns it on.
State ResetState() {
  State s;
  s.version = 2;
  s.auto_mode = std::string(kModeDefault);
  s.user_disabled = true;
  return s;
}

// The first state, from the old client's values (all empty without them).
State FreshState(const Config& c) {
  State s;
  s.version = 2;
  s.user_disabled = c.legacy_user_disabled;
  // A confirmed crash outranks the other signs. Otherwise a pending launch or a positive count is
  // enough to begin one step down.
  if (c.legacy_confirmed) {
    s.auto_mode = std::string(kModeDisableGPU);
  } else if (c.legacy_pending || c.legacy_crash_count > 0) {
    s.auto_mode = std::string(kModeInProcessGPU);
  } else {
    s.auto_mode = std::string(kModeDefault);
  }
  if (c.legacy_crash_count > 0) s.in_process_failures = c.legacy_crash_count;
  if (c.legacy_pending) {
    // The unfinished old launch becomes a pending attempt, which Decide then counts like any
    // other. With an old count of 2 and the GPU not disabled by the user or confirmed as crashing,
    // that makes 3 and turns the GPU off at once. The start time is 0 because the old values hold
    // none.
    s.pending = Attempt{std::string(kModeInProcessGPU), c.legacy_stage, 0, !c.legacy_user_disabled};
  }
  return s;
}

// Decodes one old value into `out`; null leaves it as it is.
template <typename T>
Error DecodeLegacy(const legacyconfig::Values& values, std::string_view key, T& out) {
  auto it = values.find(key);
  if (it == values.end()) return nullptr;
  // With exceptions turned off, malformed text gives a discarded value. That is not null and
  // matches no type below, so it ends in the error.
  const nlohmann::json v = nlohmann::json::parse(it->second, nullptr, false);
  if (v.is_null()) return nullptr;
  bool ok = false;
  if constexpr (std::is_same_v<T, bool>) {
    ok = v.is_boolean();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // The range check keeps the conversion below from wrapping: 18446744073709551615 would
    // otherwise become -1.
    ok = v.is_number_integer() && (!v.is_number_unsigned() ||
                                   v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  } else {
    ok = v.is_string();
  }
  if (!ok) return errors::Newf("invalid legacy GPU field: {}", key);
  out = v.get<T>();
  return nullptr;
}

// The old client's GPU values, from the migration snapshot of its
// configuration (taken, and stored, inside this transaction).
Error ReadLegacyConfig(boltdb::Tx& tx, Config& c) {
  ASSIGN_OR_RETURN(std::optional<legacyconfig::Values> values,
                   legacyconfig::SnapshotTx(tx, c.legacy_path));
  // Without a snapshot the configuration keeps the values it came with, and FreshState works from
  // those.
  if (!values) return nullptr;
  RETURN_IF_ERROR(DecodeLegacy(*values, "disable_gpu_acceleration", c.legacy_user_disabled));
  RETURN_IF_ERROR(DecodeLegacy(*values, "gpu_disable_confirmed", c.legacy_confirmed));
  RETURN_IF_ERROR(DecodeLegacy(*values, "gpu_crash_count", c.legacy_crash_count));
  RETURN_IF_ERROR(DecodeLegacy(*values, "gpu_launch_pending", c.legacy_pending));
  RETURN_IF_ERROR(DecodeLegacy(*values, "app_launch_stage", c.legacy_stage));
  if (c.legacy_crash_count < 0) return ErrInvalidLegacyCount;
  return nullptr;
}

// Creates both levels when absent, so it needs a write transaction; Decide and Update both call it
// inside one.
Result<boltdb::Bucket> GroupBucket(boltdb::Tx& tx) {
  ASSIGN_OR_RETURN(boltdb::Bucket web, tx.CreateBucketIfNotExists(kWebBucket));
  return web.CreateBucketIfNotExists(kGroupBucket);
}

// Applies a command of the host to `s`.
Error Apply(State& s, std::string_view command) {
  if (command == "success") {
    if (s.pending) {
      // Only a mode that was chosen automatically clears its failure counter. Success under a
      // forced mode leaves both counters, though launch_failures is cleared either way.
      if (s.pending->allow_fallback) {
        if (s.pending->mode == kModeDefault) s.default_failures = 0;
        if (s.pending->mode == kModeInProcessGPU) s.in_process_failures = 0;
      }
      s.pending.reset();
      s.launch_failures = 0;
    }
    return nullptr;
  }
  if (command == "shutdown") {
    // Removing the attempt keeps the next start from counting this launch as a failure. Unlike
    // "success", it leaves the failure counters as they are.
    s.pending.reset();
    return nullptr;
  }
  if (command == "gpu_decided" || command == "ws_connecting" || command == "window_creating" ||
      command == "window_created") {
    // The last stage stored here is what the next start reports as last_crash_stage if the launch
    // never finishes.
    if (s.pending) s.pending->stage = std::string(command);
    return nullptr;
  }
  if (command == "set-user-disabled:true") {
    s.user_disabled = true;
    return nullptr;
  }
  if (command == "set-user-disabled:false") {
    s.user_disabled = false;
    return nullptr;
  }
  return errors::Newf("invalid launch health command: {}", command);
}

}  // namespace

Controller::Controller(boltdb::Db* db, Snapshot snapshot, Error persistence_error)
    : db_(db),
      db_path_(db != nullptr ? db->Path() : std::string()),
      snapshot_(std::move(snapshot)),
      persistence_error_(std::move(persistence_error)) {}

Result<std::shared_ptr<Controller>> Controller::Decide(boltdb::Db& db, const Config& config,
                                                       std::int64_t now_ms, const Context& limit) {
  Snapshot decided;
  Error err = db.Update([&](boltdb::Tx& tx) -> Error {
    RETURN_IF_ERROR(limit.Err());
    ASSIGN_OR_RETURN(boltdb::Bucket group, GroupBucket(tx));

    // 2. The stored state, or a first one.
    State state;
    Result<std::string> stored = group.Get(kStateKey);
    if (stored) {
      Result<State> parsed = ParseState(*stored);
      if (parsed && Acceptable(*parsed)) {
        state = *std::move(parsed);
      } else {
        // Keeps the rejected text under a key of its own, because the new state overwrites the
        // record at the end of the transaction.
        RETURN_IF_ERROR(group.Put(kCorruptKey, *stored));
        state = ResetState();
      }
    } else if (!errors::Is(stored.error(), boltdb::ErrNotFound)) {
      // Only a record that was not found may lead to a first state; treating another read error
      // the same way would overwrite a stored state.
      return stored.error();
    } else {
      // Works on a copy, as the old values are written into its fields. They are read only while
      // no record exists, so a stored state is not replaced by them.
      Config with_legacy = config;
      if (!with_legacy.legacy_path.empty()) {
        RETURN_IF_ERROR(ReadLegacyConfig(tx, with_legacy));
        RETURN_IF_ERROR(limit.Err());
      }
      state = FreshState(with_legacy);
    }

    // 3.-4. The previous launch, when it never finished.
    Snapshot snap;
    snap.recovery = config.recovery;
    if (state.pending) {
      const Attempt crashed = *state.pending;
      snap.crash_detected = true;
      snap.last_crash_stage = crashed.stage;
      snap.previous_mode = crashed.mode;
      // A reported success clears launch_failures, while neither success nor a recovery action
      // clears total_failures.
      ++state.launch_failures;
      ++state.total_failures;
      state.recent_failures.push_back(Failure{crashed, now_ms});
      // Drops from the front, where the oldest entries are, and as many as needed, since a stored
      // list may be over the limit by more than one.
      if (state.recent_failures.size() > kMaxRecentFailures) {
        state.recent_failures.erase(
            state.recent_failures.begin(),
            state.recent_failures.end() - static_cast<std::ptrdiff_t>(kMaxRecentFailures));
      }
      // Failures under a forced mode do not count against the automatic one. The modes can differ
      // after taking over old values: a confirmed crash sets GPU off while the pending attempt
      // says in-process.
      if (crashed.allow_fallback && crashed.mode == state.auto_mode) {
        if (state.auto_mode == kModeDefault) {
          // The branches exclude each other, so one failed launch moves the mode by one step at
          // most.
          if (++state.default_failures >= kFailuresToStepDown) {
            state.auto_mode = std::string(kModeInProcessGPU);
          }
        } else if (state.auto_mode == kModeInProcessGPU) {
          if (++state.in_process_failures >= kFailuresToStepDown) {
            state.auto_mode = std::string(kModeDisableGPU);
          }
        }
      }
    }

    // 5. The recovery action.
    if (config.recovery == "reset" || config.recovery == "enable") {
      // Comes after the failure was counted, so the recovery action overrides a step down made
      // just above. "reset" leaves user_disabled alone, and with that set the GPU still stays off.
      state.auto_mode = std::string(kModeDefault);
      state.default_failures = 0;
      state.in_process_failures = 0;
      if (config.recovery == "enable") state.user_disabled = false;
    } else if (config.recovery == "disable") {
      state.user_disabled = true;
    }

    // 6.-8. The mode of this launch.
    snap.mode = state.auto_mode;
    snap.disable_reason = state.auto_mode == kModeInProcessGPU ? "startup_failures"
                          : state.auto_mode == kModeDisableGPU ? "crash_confirmed"
                                                               : "none";
    if (!config.requested_mode.empty()) {
      snap.mode = config.requested_mode;
      snap.disable_reason = "command_line";
    }
    // Tested last so that the user's setting wins over the command line, which in turn wins over
    // the automatic mode.
    if (state.user_disabled) {
      snap.mode = std::string(kModeDisableGPU);
      snap.disable_reason = "user_setting";
    }

    // 9. This launch is pending until it reports success or an orderly end.
    state.pending = Attempt{snap.mode, "gpu_decided", now_ms,
                            !state.user_disabled && config.requested_mode.empty()};

    // 10.
    snap.state = state;
    RETURN_IF_ERROR(limit.Err());
    RETURN_IF_ERROR(group.Put(kStateKey, StateJson(state)));
    decided = std::move(snap);
    return nullptr;
  });
  if (err) return Fail(RedactError(err, db.Path()));
  // The constructor is private, so make_shared cannot reach it. The controller keeps the address
  // of `db`, which must therefore outlive it.
  return std::shared_ptr<Controller>(new Controller(&db, std::move(decided), nullptr));
}

// `err` must hold an error: it is what makes Update return before it uses the null database
// pointer.
std::shared_ptr<Controller> Controller::Fallback(const Error& err) {
  Snapshot snap;
  snap.persistence_error = err.message();
  snap.state.version = 2;
  snap.state.auto_mode = std::string(kModeDefault);
  // Without a stored history the GPU is kept off for this launch, while the automatic mode in the
  // state stays at default.
  snap.mode = std::string(kModeDisableGPU);
  snap.disable_reason = "none";
  return std::shared_ptr<Controller>(new Controller(nullptr, std::move(snap), err));
}

std::string Controller::Current() const {
  std::lock_guard lock(mu_);
  return SnapshotJson(snapshot_);
}

Result<std::string> Controller::Update(std::string_view command) {
  // Held from copying the state to storing it back, so two commands cannot start from the same
  // state and lose one change.
  std::lock_guard lock(mu_);
  if (persistence_error_) {
    return Fail(errors::Wrap(persistence_error_, "launch health persistence unavailable"));
  }
  State next = snapshot_.state;
  RETURN_IF_ERROR(Apply(next, command));
  const std::string json = StateJson(next);
  Error err = db_->Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket group, GroupBucket(tx));
    return group.Put(kStateKey, json);
  });
  if (err) return Fail(RedactError(err, db_path_));
  // Reached only after the database write succeeded, so a failed command leaves memory as it was.
  // Only the state changes: mode and disable_reason keep describing the decision made at start-up.
  snapshot_.state = std::move(next);
  return SnapshotJson(snapshot_);
}

Error Controller::GracefulShutdown(const Context& ctx) {
  // A context that has already ended starts no task, so a later call can still begin the orderly
  // end.
  if (ctx.Done()) return ctx.Err();
  std::unique_lock lock(end_mu_);
  // Later callers wait for the same task and get its result. The flag is not cleared, so a failed
  // end is not tried again.
  if (!end_started_) {
    end_started_ = true;
    // The task holds a shared pointer to the controller, which stays alive even if the callers
    // give up waiting and drop theirs.
    tasks::Go("launchhealth-end", [self = shared_from_this()] {
      Result<std::string> cleared = self->Update("shutdown");
      {
        std::lock_guard end_lock(self->end_mu_);
        self->end_result_ = cleared ? nullptr : cleared.error();
        self->end_done_ = true;
      }
      self->end_cv_.notify_all();
    });
  }
  // Wakes when the task is done or the context is stopped; a stop ends only this wait, not the
  // task.
  end_cv_.wait(lock, ctx.StopToken(), [this] { return end_done_; });
  // Checked before the context, so a finished result is returned even if the context ended at the
  // same moment.
  if (end_done_) return end_result_;
  return ctx.Err();
}

}  // namespace lumora::core::launchhealth::internal
