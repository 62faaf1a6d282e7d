// The Epic install conversation: the launcher's library page is driven by
// the install-flow page script, one step per evaluation, until the script
// ends the attempt.

#include "stores/epic/install_flow.h"

#include <nlohmann/json.hpp>

#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "remote_config/page_scripts/page_scripts.h"
#include "stores/cdpinstallflow/cdpinstallflow.h"
#include "stores/epic/internal/install_flow_internal.h"

namespace lumora::stores::epic::internal {
namespace {

using namespace std::chrono_literals;
using core::textx::TrimSpace;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using FlowResult = cdpinstallflow::Result;
using cdptracking::Fields;

// Upper bound for one script evaluation; EpicInstallScriptTimeout lowers it when the attempt has
// less time left.
constexpr auto kScriptBudget = 90s;
constexpr auto kLibraryWait = 10s;
// How long a pass polls for a page that has no debugger address yet, one listing every kShortWait,
// so roughly 25 listings at most.
constexpr auto kSettleWait = 5s;
// The general pause between passes, and the delay used when the script asks to wait but names no
// time.
constexpr auto kShortWait = 200ms;
constexpr auto kStateProbeWait = 300ms;
// Cap on a delay the script asks for, so one answer cannot use up the attempt's time: 60000 ms
// becomes 5 s.
constexpr auto kMaxFlowWait = 5s;
constexpr std::size_t kNavigateWriteBuffer = 8192;
constexpr std::size_t kLogTextLimit = 300;

const core::logging::Logger& Log() {
  // Allocated once and not freed, so logging still works while other static objects are being
  // destroyed at exit.
  static const auto* log = new core::logging::Logger(core::logging::Named("epic"));
  return *log;
}

std::mutex g_hooks_mu;
InstallFlowHooks g_hooks;  // guarded by g_hooks_mu

// Hands out a copy, so that a hook runs without the lock held and may itself replace the hooks.
InstallFlowHooks Hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

std::int64_t Millis(std::chrono::nanoseconds d) {
  // Truncates towards zero: 1.9 ms is reported as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The JSON text of a field map's value, for a tracking text.
std::string FieldsText(const Fields& f) { return cdptracking::FieldsToJSON(f); }

std::pair<cdptracking::ErrorInfo, std::string> FlowErrorInfo(const Error& err,
                                                             std::string_view stage) {
  // Code, flags and result word come from the error's own classification; the stage alone is
  // replaced, because the caller knows which step it was in and the text may not tell.
  Classified c = ClassifyEpicCDPError(err);
  c.info.Stage = std::string(stage);
  return {c.info, c.result};
}

// Unlike FlowErrorInfo this keeps the stage the classification found.
void RecordClassifiedStage(const cdptracking::Operation& op, const Error& err) {
  const Classified c = ClassifyEpicCDPError(err);
  op.Stage(c.info.Stage, c.info.Timeout ? "timeout" : "failed", {}, err, c.info);
}

cdptracking::ErrorInfo Info(std::string source, std::string stage, std::string code,
                            bool retryable = false) {
  cdptracking::ErrorInfo info;
  info.Source = std::move(source);
  info.Stage = std::move(stage);
  info.Code = std::move(code);
  info.Retryable = retryable;
  return info;
}

void AddEpicInstallScriptTracking(const cdptracking::Operation& op, const InstallScript& s,
                                  const FlowResult* r) {
  // An empty operation tracks nothing, so the fields are not even built. `r` is null before the
  // script runs and set once its answer has been decoded.
  if (!op) return;
  Fields f{{"script_source", s.source}, {"script_sha256", s.sha256}};
  if (s.fallback_used) f["script_fallback_used"] = true;
  if (r != nullptr) {
    f["script_status"] = r->Status;
    f["script_action"] = r->Action;
    if (!r->FailureCode.empty()) f["script_failure_code"] = r->FailureCode;
    if (!r->ActionParams.empty()) f["script_action_params"] = FieldsText(r->ActionParams);
    if (auto id = cdpinstallflow::StringParam(r->ActionParams, "target_id"); !id.empty()) {
      f["script_target_id"] = id;
    }
    if (r->RetryAfterMS > 0) f["script_retry_after_ms"] = r->RetryAfterMS;
    // The script's own fields go in late and may replace the ones above, which is why source and
    // hash are written again afterwards.
    for (const auto& [k, v] : r->TrackingParams) f.insert_or_assign(k, v);
    // The script cannot replace where it came from.
    f.insert_or_assign("script_source", s.source);
    f.insert_or_assign("script_sha256", s.sha256);
  }
  op.AddTrackingParams(f);
}

void AddEpicInstallTargetTracking(const cdptracking::Operation& op,
                                  const std::vector<CDPTarget>& targets, std::string_view id) {
  if (!op || TrimSpace(id).empty()) return;
  for (const CDPTarget& t : targets) {
    if (t.ID == id) {
      op.AddTrackingParams({{"cdp_action_target_id", t.ID},
                            {"cdp_action_target_title", t.Title},
                            {"cdp_action_target_type", t.Type},
                            {"cdp_action_target_url", t.URL}});
      return;
    }
  }
  // A page that is not in the list is still tracked by its id, so the record shows what the script
  // asked for.
  op.AddTrackingParams({{"cdp_action_target_id", std::string(id)}});
}

// One install attempt (installEpicGameViaCDP).
class Attempt {
 public:
  // Keeps references to the context, ref, options, operation and clock, so they must outlive the
  // attempt. InstallViaCDP owns them for the whole run.
  Attempt(const Context& ctx, int port, const AppRef& ref, const InstallOptions& opts,
          const cdptracking::Operation& op, core::clock::Clock& clock)
      : ctx_(ctx), port_(port), ref_(ref), opts_(opts), op_(op), clock_(clock) {
    tracker_ = std::make_unique<VisibilityTracker>(ctx_);
  }
  ~Attempt() { tracker_->Close(); }

  Error Run();

 private:
  // Waits `d` (the flow's bounds); the context's error when it ends first.
  Error Wait(std::chrono::nanoseconds d) {
    // SleepFor gives false when the context ended before the time was up.
    if (!clock_.SleepFor(ctx_, d)) return ctx_.Err();
    return nullptr;
  }
  Error WaitRetry(std::int64_t ms) {
    // Zero or a negative value means the script named no delay: 0 gives 200 ms, 1500 gives 1.5 s,
    // 60000 gives 5 s.
    std::chrono::nanoseconds d =
        ms <= 0 ? std::chrono::nanoseconds(kShortWait) : std::chrono::milliseconds(ms);
    if (d > kMaxFlowWait) d = kMaxFlowWait;
    return Wait(d);
  }
  // Makes the next pass choose its page anew. Both members are cleared together because a pinned
  // page is looked up by current_id_.
  void ForgetTarget() {
    current_id_.clear();
    explicit_ = false;
  }
  // Replaces the whole context, not just the keys in the answer: marks set by MarkUncertain or
  // after a state probe last only if the script hands them back.
  void TakeContext(const FlowResult& r) { continuation_ = r.ContinuationContext; }
  void MarkUncertain() {
    // Tells the next script run, through its continuation context, that an earlier run may or may
    // not have taken effect.
    continuation_.insert_or_assign("cdp_execution_uncertain", true);
    continuation_.insert_or_assign("cdp_uncertain_probe_attempts", std::int64_t{0});
  }
  std::string Phase() const { return cdpinstallflow::StringParam(continuation_, "phase"); }

  core::logging::Logger LogFields(const CDPTarget& t) const;
  Result<int> RestartLauncher();
  // What follows an evaluation: the next pass, or the attempt's end with err.
  struct Outcome {
    // With end false, Run starts another pass and ignores err. With end true, a null err means
    // success.
    bool end = false;
    Error err;
  };
  Outcome FailedEvaluation(const Error& err, bool connected, const CDPTarget& target,
                           std::int64_t elapsed_ms, const InstallScript& s);
  Outcome Answer(const std::string& answer, const std::vector<CDPTarget>& targets,
                 std::int64_t elapsed_ms, const InstallScript& s, const CDPTarget& target);

  const Context& ctx_;
  // Not fixed for the attempt: a launcher restart and the library wait can both move it.
  int port_;
  const AppRef& ref_;
  const InstallOptions& opts_;
  const cdptracking::Operation& op_;
  core::clock::Clock& clock_;
  std::unique_ptr<VisibilityTracker> tracker_;
  // Kept across passes, so the library link is not opened again in each one; a launcher restart
  // resets it.
  LibraryWakeState wake_;
  // The script's memory between evaluations. It is sent along with each input and replaced by what
  // waiting, not_applicable and some action answers return.
  Fields continuation_;
  std::string current_id_;
  // The page is pinned: it is followed by id, not swapped for the current store page and not
  // navigated to the library. Set when the script names a page or when a kept page is found again.
  bool explicit_ = false;
  // Failed listings since the last good one in step 3; a single one can be forgiven.
  int list_failures_ = 0;
  // Lost answers over the whole attempt. A later good answer does not reset it, and the third loss
  // ends the attempt.
  int uncertain_attempts_ = 0;
  // Becomes 1 after the first lost answer, so the page's health is probed once per attempt.
  int recovery_probes_ = 0;
  // Restarts made because a request could not be delivered after an earlier lost answer; once one
  // was made, plain retries take over.
  int write_failure_restarts_ = 0;
  // Undelivered requests since the last answer; Answer sets it back to 0.
  int transport_retries_ = 0;
  // State probes that failed or were inconclusive; a new lost answer or a recovery restart gives
  // three fresh tries.
  int state_probe_attempts_ = 0;
  // One not_applicable answer is forgiven, the second ends the attempt; a waiting answer in
  // between clears the count.
  int not_applicable_attempts_ = 0;
  std::int64_t evaluate_attempt_index_ = 0;
  // The next pass must find out whether the install began before it may run the script again.
  bool probe_state_first_ = false;
  std::int64_t target_count_ = 0;
};

core::logging::Logger Attempt::LogFields(const CDPTarget& t) const {
  core::logging::Fields f;
  f["epic_namespace"] = ref_.Namespace;
  f["epic_catalog_item_id"] = ref_.CatalogItemID;
  f["epic_artifact_id"] = ref_.ArtifactID;
  f["task_id"] = static_cast<std::int64_t>(opts_.TaskID);
  f["cdp_port"] = static_cast<std::int64_t>(port_);
  f["target_id"] = t.ID;
  // Title, URL, drive key and phase are masked and shortened because they come from the page or
  // the caller.
  f["target_title"] = LoggableText(t.Title);
  f["target_type"] = t.Type;
  f["target_url"] = LoggableText(t.URL);
  f["target_count"] = target_count_;
  f["drive_key"] = LoggableText(opts_.DriveKey);
  f["auto_install"] = opts_.AutoInstall;
  f["continuation_phase"] = LoggableText(Phase());
  f["evaluate_attempt_index"] = evaluate_attempt_index_;
  return Log().WithFields(std::move(f));
}

Result<int> Attempt::RestartLauncher() {
  // The "Locked" form, because InstallViaCDP holds the one-slot start gate for the whole attempt;
  // taking it again here would wait for itself.
  auto port = RestartEpicCDPLocked(ctx_, op_);
  if (!port) {
    op_.Stage("recover_session", "failed", {}, port.error(),
              Info("cdp", "recover_session", "cdp_session_recovery_failed", true));
    return Fail(
        RecordEpicCDPFailure(op_, "recover_session", "cdp_session_recovery_failed", port.error()));
  }
  port_ = *port;
  // The earlier wake belonged to the launcher that is now gone, so the new one may be woken again.
  wake_ = LibraryWakeState{};
  // Drops the watch on the old launcher's pages; the next Sync fills the tracker again. The kept
  // page id is not cleared here, so callers must follow with ForgetTarget.
  tracker_->Close();
  return *port;
}

Attempt::Outcome Attempt::FailedEvaluation(const Error& err, bool connected,
                                           const CDPTarget& target, std::int64_t elapsed_ms,
                                           const InstallScript& s) {
  const EvaluateState st = CDPEvaluateState(err);
  op_.AddTrackingParams({{"cdp_evaluate_request_write_attempted", st.write_attempted},
                         {"cdp_evaluate_request_write_succeeded", st.write_succeeded},
                         {"cdp_evaluate_response_received", st.response_received},
                         {"cdp_evaluate_elapsed_ms", elapsed_ms}});
  // The request went out whole but no answer came back, so the script may have run. Running it
  // again blindly could start the install twice, hence the state probe first.
  const bool lost = connected && st.write_succeeded && !st.response_received;
  if (lost) probe_state_first_ = true;
  std::string outcome;
  if (lost) {
    outcome = "response_lost";
  } else if (connected) {
    // Connected cases split further: a write that was tried and failed is "write_failed", anything
    // else short of a lost answer is "transport_failed".
    outcome = st.write_attempted && !st.write_succeeded ? "write_failed" : "transport_failed";
  } else {
    outcome = "connect_failed";
  }
  op_.AddTrackingParams({{"cdp_evaluate_outcome", outcome}});
  const std::string stage = connected ? "execute_script" : "connect_websocket";
  // The error may carry the page's own exception text: masked like the
  // page's other texts.
  LogFields(target)
      .WithError(errors::WithCause(LoggableText(err.message()), err))
      .Infow("Epic install CDP script execution failed", "evaluate_stage", stage,
             "evaluate_outcome", outcome, "connected", connected, "request_write_attempted",
             st.write_attempted, "request_write_succeeded", st.write_succeeded, "response_received",
             st.response_received, "evaluate_elapsed_ms", elapsed_ms, "script_source", s.source,
             "script_sha256", s.sha256, "script_return_length", std::int64_t{0}, "script_return",
             std::string());
  {
    auto [info, state] = FlowErrorInfo(err, stage);
    // The classification comes from the error's text, which cannot show that the request had
    // already gone out, so the code is set by hand.
    if (lost) info.Code = "cdp_execution_uncertain";
    op_.Stage(stage, info.Timeout ? "timeout" : "failed", {}, err, info);
  }
  // The page did answer, with an error of its own. That is no transport problem, so it is final
  // and not retried.
  if (st.response_received) {
    return {true, RecordEpicCDPFailure(op_, stage, "cdp_script_exception", err)};
  }
  // Checked before the retry logic, so an attempt that is out of time is not taken for a
  // connection to repair.
  if (ctx_.Done()) return {true, ctx_.Err()};
  if (lost) {
    ++uncertain_attempts_;
    op_.AddTrackingParams({{"cdp_uncertain_retry_attempts", uncertain_attempts_}});
    bool restarted = false;
    if (recovery_probes_ == 0) {
      // Tells a broken page connection from a slow script: if even this small probe fails the
      // launcher is restarted, otherwise it is left running.
      if (Error probe = ProbeEpicCDPTarget(ctx_, target.WebSocketDebugger); probe) {
        op_.AddTrackingParams({{"cdp_recovery_probe", "failed"},
                               {"cdp_recovery_probe_error", probe.message()},
                               {"cdp_recovery_probe_attempt_index", evaluate_attempt_index_}});
        auto port = RestartLauncher();
        if (!port) return {true, port.error()};
        op_.AddTrackingParams({{"cdp_recovery_restart", true},
                               {"cdp_recovery_port", *port},
                               {"cdp_recovery_restart_attempt_index", evaluate_attempt_index_}});
        ForgetTarget();
        restarted = true;
      } else {
        op_.AddTrackingParams({{"cdp_recovery_probe", "healthy"},
                               {"cdp_recovery_probe_attempt_index", evaluate_attempt_index_}});
      }
      // Counted for a healthy page as well, so a second lost answer goes straight on without a
      // probe.
      ++recovery_probes_;
    }
    // The third loss ends the attempt. The first two each lead to a 200 ms pause and a state probe
    // in the next pass.
    if (uncertain_attempts_ >= 3) {
      Error e = errors::Newf("Epic CDP evaluation result remained uncertain after {} attempts: {}",
                             uncertain_attempts_, err.message());
      // Classified from the original error, so its timeout flag is kept; code and retry flag are
      // then set by hand.
      auto [info, state] = FlowErrorInfo(err, "execute_script");
      info.Code = "cdp_execution_uncertain";
      info.Retryable = true;
      op_.Stage("execute_script", info.Timeout ? "timeout" : "failed", {}, e, info);
      return {true, e};
    }
    MarkUncertain();
    op_.AddTrackingParams({{"cdp_execution_uncertain", true}});
    if (Error w = Wait(kShortWait); w) return {true, w};
    state_probe_attempts_ = 0;
    // A page pinned by the script stays pinned after a loss, unless the launcher was restarted,
    // since the old page ids mean nothing to the new process.
    if (!explicit_ || restarted) ForgetTarget();
    return {false, nullptr};
  }
  // From here on the request did not get out whole: either the connection or the write failed.
  ++transport_retries_;
  op_.AddTrackingParams({{"cdp_transport_retry_attempts", transport_retries_}});
  // With no lost answer so far, or with the one recovery restart already spent, the request is
  // simply repeated. Failures one and two each wait 200 ms, the third ends the attempt.
  if (uncertain_attempts_ == 0 || write_failure_restarts_ > 0) {
    if (transport_retries_ >= 3) {
      return {true, RecordEpicCDPFailure(op_, stage, "cdp_transport_failed", err)};
    }
    if (Error w = Wait(kShortWait); w) return {true, w};
    // This request was not delivered, so it left no outcome to ask about.
    probe_state_first_ = false;
    return {false, nullptr};
  }
  // An earlier answer was lost and now the launcher cannot be reached either: restart it once,
  // then treat the install state as unknown again.
  auto port = RestartLauncher();
  if (!port) return {true, port.error()};
  op_.AddTrackingParams({{"cdp_recovery_restart", true},
                         {"cdp_recovery_restart_reason", "write_failed_after_uncertain_execution"},
                         {"cdp_recovery_port", *port},
                         {"cdp_recovery_restart_attempt_index", evaluate_attempt_index_}});
  MarkUncertain();
  if (Error w = Wait(kShortWait); w) return {true, w};
  ++write_failure_restarts_;
  state_probe_attempts_ = 0;
  ForgetTarget();
  // The new launcher may already be carrying out the install from the lost run, so it is asked
  // before the script runs.
  probe_state_first_ = true;
  return {false, nullptr};
}

Attempt::Outcome Attempt::Answer(const std::string& answer, const std::vector<CDPTarget>& targets,
                                 std::int64_t elapsed_ms, const InstallScript& s,
                                 const CDPTarget& target) {
  // An answer implies that the request was written and received, so these flags need no look at
  // the connection.
  op_.AddTrackingParams({{"cdp_evaluate_request_write_attempted", true},
                         {"cdp_evaluate_request_write_succeeded", true},
                         {"cdp_evaluate_response_received", true},
                         {"cdp_evaluate_elapsed_ms", elapsed_ms},
                         {"cdp_evaluate_outcome", "success"},
                         {"cdp_transport_retry_attempts", transport_retries_},
                         {"cdp_uncertain_retry_attempts", uncertain_attempts_}});
  // Reset after it was tracked, so the record still shows how many retries this answer took.
  transport_retries_ = 0;
  auto decoded = cdpinstallflow::Decode(answer);
  const core::logging::Logger log = LogFields(target);
  if (!decoded) {
    log.Infow("Epic install CDP script returned", "evaluate_elapsed_ms", elapsed_ms,
              "script_source", s.source, "script_sha256", s.sha256, "script_return_length",
              static_cast<std::int64_t>(answer.size()), "script_return", LoggableText(answer),
              "script_decode_error", LoggableText(decoded.error().message()));
    Error e = errors::Wrap(decoded.error(), "decode Epic install flow result");
    op_.Stage("validate_result", "failed", {}, e,
              Info("cdp", "validate_result", "cdp_script_result_decode_failed"));
    // An answer that cannot be read ends the attempt; the script has run, and a repeat would start
    // from an unknown point.
    return {true, e};
  }
  const FlowResult& r = *decoded;
  log.Infow("Epic install CDP script returned", "evaluate_elapsed_ms", elapsed_ms, "script_source",
            s.source, "script_sha256", s.sha256, "script_return_length",
            static_cast<std::int64_t>(answer.size()), "script_return", LoggableText(answer),
            "script_status", LoggableText(r.Status), "script_action", LoggableText(r.Action),
            "script_reason", LoggableText(r.Reason), "script_failure_code",
            LoggableText(r.FailureCode), "script_failure_message", LoggableText(r.FailureMessage),
            "script_retry_after_ms", r.RetryAfterMS);
  AddEpicInstallScriptTracking(op_, s, &r);
  AddEpicInstallTargetTracking(op_, targets,
                               cdpinstallflow::StringParam(r.ActionParams, "target_id"));

  const std::string& status = r.Status;
  if (status == "completed") return {true, nullptr};
  if (status == "failed") return {true, cdpinstallflow::Failure(r, "Epic install flow failed")};
  if (status == "waiting") {
    TakeContext(r);
    // The bridge was there after all, so an earlier not_applicable no longer counts.
    not_applicable_attempts_ = 0;
    if (Error w = WaitRetry(r.RetryAfterMS); w) return {true, w};
    // An unpinned page is chosen afresh after the wait; a pinned one is kept.
    if (!explicit_) ForgetTarget();
    return {false, nullptr};
  }
  if (status == "not_applicable") {
    TakeContext(r);
    // The first time, the page is dropped and another pass is made, as the bridge may not have
    // been ready. The second time the attempt fails.
    if (not_applicable_attempts_ >= 1) {
      Error e = cdpinstallflow::Reason(r, "Epic install bridge is unavailable");
      op_.Stage("execute_script", "failed", {}, e,
                Info("cdp", "execute_script", "cdp_install_bridge_unavailable"));
      return {true, e};
    }
    ++not_applicable_attempts_;
    ForgetTarget();
    if (Error w = WaitRetry(r.RetryAfterMS); w) return {true, w};
    return {false, nullptr};
  }
  if (status == "action_required") {
    const std::string& action = r.Action;
    if (action == "activate_window") {
      TakeContext(r);
      BringEpicLauncherToFront();
      // With automation nobody is expected to click, so the request is an error. Without it,
      // bringing the window forward is all that is left to do and the attempt ends as a success.
      if (opts_.AutoInstall) {
        return {true, errors::Newf("Epic install flow requires manual action: {}", r.Reason)};
      }
      return {true, nullptr};
    }
    if (action == "execute_on_target") {
      TakeContext(r);
      const std::string id = cdpinstallflow::StringParam(r.ActionParams, "target_id");
      if (id.empty()) {
        return {true, errors::New("Epic install flow requested a target without target_id")};
      }
      // Looked up in the list this pass worked with. A match is pinned and used in the next pass
      // without a wait.
      if (auto t = EpicCDPTargetByID(targets, id)) {
        current_id_ = t->ID;
        explicit_ = true;
        return {false, nullptr};
      }
      // The named page is not in the list, perhaps not yet: wait and go round again with the
      // returned context and the page choice unchanged.
      if (Error w = WaitRetry(r.RetryAfterMS); w) return {true, w};
      return {false, nullptr};
    }
    if (action == "execute_window_actions") {
      Error e = errors::New("native Epic window actions are unsupported on macOS");
      op_.Stage("execute_action", "failed", {}, e,
                Info("native_window", "execute_action", "native_window_action_failed"));
      return {true, e};
    }
    if (action == "choose_native_directory") {
      // Each way through this branch ends in an error; the checks only decide which one, first
      // missing automation, then a missing path, then the missing support.
      if (!opts_.AutoInstall) {
        return {true,
                errors::New(
                    "Epic install flow requested native directory selection without automation")};
      }
      if (cdpinstallflow::StringParam(r.ActionParams, "path").empty()) {
        return {true, errors::New("Epic install flow requested a directory without path")};
      }
      op_.AddTrackingParams({{"native_ui_result", "failed"}});
      return {true, errors::New("native Epic install directory selection is unsupported on macOS")};
    }
    // Dumped as JSON so that the text stands quoted and escaped in the message. The replace
    // handler matters: by default dump throws on invalid UTF-8.
    return {true, errors::Newf("Epic install flow returned unsupported action {}",
                               json(action).dump(-1, ' ', false, json::error_handler_t::replace))};
  }
  if (status == "manual_required") {
    // Handled like activate_window: the user takes over unless automation was asked for, in which
    // case this is a failure.
    BringEpicLauncherToFront();
    if (opts_.AutoInstall) {
      return {true, cdpinstallflow::Reason(r, "Epic install flow requires manual action")};
    }
    return {true, nullptr};
  }
  return {true, errors::Newf("Epic install flow returned unknown status {}",
                             json(status).dump(-1, ' ', false, json::error_handler_t::replace))};
}

Error Attempt::Run() {
  while (true) {
    std::optional<CDPTarget> chosen;
    // Remembered now because ForgetTarget may clear the id before step 3 asks whether the pass
    // began with a kept page.
    const bool began_with_id = !current_id_.empty();
    // 1. The page kept from the previous pass.
    if (!current_id_.empty()) {
      auto list = ListTargets(ctx_, port_);
      if (!list) {
        if (ctx_.Done()) return ctx_.Err();
        if (list_failures_ > 0) {
          return RecordEpicCDPFailure(op_, "list_targets", "cdp_target_list_failed", list.error());
        }
        // The first failure only drops the page and moves on to step 2. If the listing in step 3
        // fails as well, the count is already 1 and the attempt ends there.
        ++list_failures_;
        ForgetTarget();
      } else if (auto t = EpicCDPTargetByID(*list, current_id_)) {
        chosen = *t;
        // Pinning a page that was kept from the previous pass also keeps step 8 from navigating it
        // a second time.
        explicit_ = true;
      } else {
        ForgetTarget();
      }
    }
    // 2. Otherwise the library (or store, or sign-in) page.
    if (!chosen) {
      // The wait has its own 10 s inside the attempt's time, so a missing page is reported while
      // the attempt can still record it.
      auto [wctx, cancel] = context::WithTimeout(ctx_, kLibraryWait);
      TargetAndPort tp = WaitForLibraryTargetWithWake(wctx, port_, opts_.openURL, &wake_);
      cancel();
      // The wait may end on another port than it began with, if the launcher came back elsewhere.
      if (tp.port > 0) port_ = tp.port;
      if (tp.err) {
        // Tells the end of the whole attempt from the end of the 10 s wait alone; the first is
        // returned as it is.
        if (ctx_.Done()) {
          RecordClassifiedStage(op_, tp.err);
          return tp.err;
        }
        Error cause = tp.err;
        // Puts the sentinel's text in front and the sentinel in the chain, so a caller can learn
        // with errors::Is that the launcher was woken although no page came up.
        auto marked = [](const Error& e) {
          return errors::WithCause(ErrEpicLibraryWakeSucceeded.message() + ": " + e.message(),
                                   ErrEpicLibraryWakeSucceeded);
        };
        if (wake_.succeeded) cause = marked(cause);
        // The mark goes on the recorded cause and again on the returned error, so tracking and
        // caller both see it.
        Error recorded = RecordEpicCDPFailure(op_, "select_target", "cdp_target_not_found", cause);
        return wake_.succeeded ? marked(recorded) : recorded;
      }
      chosen = tp.target;
    }
    // 3. The pass's list.
    auto listed = ListTargets(ctx_, port_);
    if (!listed) {
      if (ctx_.Done()) return ctx_.Err();
      // A pass that began with a kept page gets one more try from scratch; a pass that had to
      // search for its page does not.
      if (began_with_id && list_failures_ == 0) {
        if (Error w = Wait(kShortWait); w) return w;
        ForgetTarget();
        ++list_failures_;
        continue;
      }
      return RecordEpicCDPFailure(op_, "list_targets", "cdp_target_list_failed", listed.error());
    }
    list_failures_ = 0;
    std::vector<CDPTarget> targets = std::move(*listed);
    // 4. The chosen page in this list.
    if (explicit_) {
      // The pinned page must also be in this newer list. If it has gone it is unpinned, and the
      // block below picks the current store page in the same pass.
      auto again = EpicCDPTargetByID(targets, current_id_);
      if (!again) {
        ForgetTarget();
        chosen.reset();
      } else {
        chosen = *again;
      }
    }
    if (!explicit_) {
      // Without a pin, this list's store page replaces whatever step 2 returned, as pages may have
      // changed in between.
      auto store = CurrentEpicStoreTarget(targets);
      if (store) {
        chosen = *store;
      } else {
        chosen.reset();
      }
    }
    // 5.
    tracker_->Sync(targets);
    // 6. A page without its debugger address may get one shortly.
    if (!chosen || chosen->WebSocketDebugger.empty()) {
      // Bounded by 5 s or by what is left of the attempt, whichever is shorter.
      auto [sctx, cancel] = context::WithTimeout(ctx_, kSettleWait);
      Error last;
      std::optional<CDPTarget> found;
      while (true) {
        auto l = ListTargets(sctx, port_);
        if (l) {
          targets = *l;
          auto t = EpicCDPTargetByID(targets, current_id_);
          // The kept page is preferred; the current store page is the fallback, and also the
          // normal case when no id is kept.
          if (!t) t = CurrentEpicStoreTarget(targets);
          if (t) {
            found = *t;
            break;
          }
          last = errors::New("Epic CDP target has no WebSocket debugger");
        } else {
          last = l.error();
        }
        // WaitFor gives true once the context has ended, which stops the polling with the last
        // reason kept in `last`.
        if (sctx.WaitFor(kShortWait)) break;
      }
      cancel();
      if (found) {
        chosen = found;
        // The polling replaced the list, so the tracker has to be brought in line with it before
        // its snapshots are used.
        tracker_->Sync(targets);
        op_.AddTrackingParams({{"cdp_target_settle_retry", true}});
      }
      if (!chosen || chosen->WebSocketDebugger.empty()) {
        if (ctx_.Done()) return errors::New("Epic CDP target has no WebSocket debugger");
        return RecordEpicCDPFailure(
            op_, "connect_websocket", "cdp_target_no_websocket",
            last ? last : errors::New("Epic CDP target has no WebSocket debugger"));
      }
    }
    const CDPTarget target = *chosen;
    // 7.
    {
      const TargetVisibility v = tracker_->Snapshot(target.ID);
      op_.AddTrackingParams(
          {{"cdp_target_count", static_cast<std::int64_t>(targets.size())},
           {"cdp_current_target_id", target.ID},
           {"cdp_current_target_title", target.Title},
           {"cdp_current_target_type", target.Type},
           {"cdp_current_target_url", target.URL},
           {"cdp_current_target_visibility_state", v.State},
           {"cdp_current_target_visibility_observed", v.Observed},
           {"cdp_current_target_inactive", v.Observed && v.Inactive.value_or(false)},
           {"cdp_current_target_visibility_source", v.Source},
           {"cdp_current_target_visibility_error", v.Error}});
    }
    // 8. Anything but the library page is sent there first.
    if (!explicit_ && target.URL != kLibraryURL) {
      bool connected = false;
      const std::string params = json{{"url", std::string(kLibraryURL)}}.dump();
      Error err = WithEpicCDPClientWriteBuffer(
          ctx_, target.WebSocketDebugger, kNavigateWriteBuffer, &connected,
          [&](CDPClient& c) { return c.Call(ctx_, "Page.navigate", params); });
      if (err) {
        if (ctx_.Done()) return ctx_.Err();
        return RecordEpicCDPFailure(op_, "navigate", "cdp_navigation_failed", err);
      }
      // Keeping the id makes the next pass find the same page and pin it, which skips this step.
      // Without that, a page whose URL never equals kLibraryURL exactly, say after a redirect,
      // would be navigated again and again.
      current_id_ = target.ID;
      if (Error w = Wait(kShortWait); w) return w;
      list_failures_ = 0;
      continue;
    }
    // The install state after a lost answer.
    if (probe_state_first_) {
      // Counts the present try: the first two failures or unclear answers wait 300 ms and start a
      // new pass, the third ends the attempt.
      const int attempt = state_probe_attempts_ + 1;
      auto probe =
          ProbeEpicInstallState(ctx_, target, ref_.Namespace, ref_.CatalogItemID, ref_.ArtifactID);
      if (!probe) {
        op_.AddTrackingParams({{"cdp_recovery_state_probe", "failed"},
                               {"cdp_recovery_state_probe_attempts", attempt}});
        if (attempt >= 3) {
          op_.Stage("recover_session", "failed", {}, probe.error(),
                    Info("cdp", "recover_session", "cdp_state_not_observed", true));
          return RecordEpicCDPFailure(
              op_, "recover_session", "cdp_state_not_observed",
              errors::Newf("probe Epic install state after CDP recovery: {}",
                           probe.error().message()));
        }
        state_probe_attempts_ = attempt;
        if (Error w = Wait(kStateProbeWait); w) return w;
        continue;
      }
      op_.AddTrackingParams(
          {{"cdp_recovery_state_probe", "success"},
           {"cdp_recovery_state_available", probe->available},
           {"cdp_recovery_state_started", probe->started},
           {"cdp_recovery_state_authoritative_negative", probe->authoritative_negative},
           {"cdp_recovery_state_probe_attempts", attempt},
           {"cdp_recovery_state_probe_after_attempt_index", evaluate_attempt_index_}});
      // The state is settled in two cases only: the install has started, or the page states with
      // authority that it has not. Not seeing an install is no proof, and acting on it could
      // request the install twice.
      if (!probe->available || (!probe->started && !probe->authoritative_negative)) {
        if (attempt >= 3) {
          return RecordEpicCDPFailure(
              op_, "recover_session", "cdp_state_not_observed",
              errors::New("Epic install state was not conclusively observed after CDP recovery"));
        }
        state_probe_attempts_ = attempt;
        if (Error w = Wait(kStateProbeWait); w) return w;
        continue;
      }
      // Hands the finding to the script: a started install continues as "downloading" with the
      // request marked as issued, otherwise the phase goes back to "install_pending".
      continuation_.insert_or_assign("cdp_execution_uncertain", false);
      continuation_.insert_or_assign("cdp_uncertain_probe_attempts", std::int64_t{0});
      continuation_.insert_or_assign("cdp_recovery_completed", true);
      continuation_.insert_or_assign("install_request_issued", probe->started);
      continuation_.insert_or_assign("phase", probe->started ? "downloading" : "install_pending");
      probe_state_first_ = false;
      // Not started: choose the page anew and run the script in the next pass, which no longer
      // probes. Started: go on below and run the script on this page now.
      if (!probe->started) {
        ForgetTarget();
        continue;
      }
    }
    // Running the script.
    probe_state_first_ = false;
    InstallFlowInput in;
    in.ref = NormalizeRef(ref_);
    in.drive_key = opts_.DriveKey;
    in.auto_install = opts_.AutoInstall;
    in.task_id = opts_.TaskID;
    in.current_target_id = target.ID;
    for (const CDPTarget& t : targets) {
      // Skips page and snapshot together. The two vectors are matched by index when the input is
      // encoded, so they must grow in step.
      if (TrimSpace(t.ID).empty()) continue;
      in.targets.push_back(t);
      in.visibility.push_back(tracker_->Snapshot(t.ID));
    }
    in.continuation_json = FieldsText(continuation_);
    auto input = EpicInstallFlowInputJSON(in);
    if (!input) return input.error();
    // Worked out in each pass, because the attempt's remaining time shrinks.
    const std::chrono::milliseconds budget = EpicInstallScriptTimeout(ctx_);
    const InstallFlowHooks hooks = Hooks();
    const InstallScript s = hooks.render ? hooks.render(*input, budget.count())
                                         : RenderEpicInstallFlowScript(*input, budget.count());
    AddEpicInstallScriptTracking(op_, s, nullptr);
    // Checked before the evaluation, since an empty script would give an answer that says nothing
    // about the install. The renderer's own error goes to the tracking only.
    if (s.script.empty()) {
      op_.Stage("render_script", "failed", {}, s.error,
                Info("cdp", "render_script", "cdp_script_empty"));
      return errors::New("Epic install flow script is empty");
    }
    // The tracker rests while the script runs; the Sync after the evaluation takes it up again,
    // whether the evaluation failed or not.
    tracker_->Pause();
    ++evaluate_attempt_index_;
    // Resets the values left by the previous pass, so an attempt cut off in the middle is not
    // recorded with an old outcome.
    op_.AddTrackingParams({{"cdp_evaluate_attempt_index", evaluate_attempt_index_},
                           {"cdp_evaluate_started_at_ms",
                            static_cast<std::int64_t>(Millis(clock_.WallNow().time_since_epoch()))},
                           {"cdp_evaluate_outcome", "started"},
                           {"cdp_evaluate_request_write_attempted", false},
                           {"cdp_evaluate_request_write_succeeded", false},
                           {"cdp_evaluate_response_received", false}});
    target_count_ = static_cast<std::int64_t>(targets.size());
    LogFields(target).Infow("executing Epic install CDP script", "script_source", s.source,
                            "script_sha256", s.sha256, "script_timeout_ms",
                            static_cast<std::int64_t>(budget.count()), "script_length",
                            static_cast<std::int64_t>(s.script.size()));
    const auto started = clock_.Now();
    std::string answer;
    bool connected = false;
    // The write buffer is sized to the script, which is far larger than the small navigate request
    // with its fixed size.
    Error err = WithEpicCDPClientWriteBuffer(
        ctx_, target.WebSocketDebugger, EpicCDPEvaluateWriteBufferSize(s.script), &connected,
        [&](CDPClient& c) -> Error {
          ASSIGN_OR_RETURN(answer, c.EvaluateWithDeadline(ctx_, s.script));
          return nullptr;
        });
    const std::int64_t elapsed_ms = Millis(clock_.Now() - started);
    tracker_->Sync(targets);
    // A transport or page error is judged by FailedEvaluation, a delivered answer by Answer;
    // either one decides whether the loop goes on.
    Outcome out = err ? FailedEvaluation(err, connected, target, elapsed_ms, s)
                      : Answer(answer, targets, elapsed_ms, s, target);
    if (out.end) return out.err;
  }
}

}  // namespace

std::string LoggableText(std::string_view text) {
  // Masking comes before the cut: a text cut first could end in the middle of something the
  // masking would no longer recognise.
  return cdptracking::internal::Truncate(cdptracking::internal::SanitizeTechnicalText(text),
                                         kLogTextLimit);
}

void SetInstallFlowHooksForTesting(InstallFlowHooks hooks) {
  // Clock and time bound are read once when an install begins, the renderer again in each pass, so
  // a change during a running attempt reaches only the renderer.
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

std::chrono::milliseconds EpicInstallScriptTimeout(const Context& ctx) {
  // Examples: no deadline gives 90000 ms, a deadline 20 s away gives 20000, one already past gives
  // 1.
  std::chrono::nanoseconds budget = kScriptBudget;
  if (auto d = ctx.Deadline()) {
    const auto left = *d - std::chrono::steady_clock::now();
    if (left < budget) budget = left;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget);
  // At least 1 ms, so the script never gets a zero or negative timeout.
  return ms.count() <= 0 ? std::chrono::milliseconds(1) : ms;
}

InstallScript RenderEpicInstallFlowScript(const std::string& input_json, std::int64_t timeout_ms) {
  remote_config::page_scripts::RenderedScript r =
      remote_config::page_scripts::Epic_CDPInstallFlowScript(input_json, timeout_ms);
  return {std::move(r.script), r.tracking.source, r.tracking.sha256, r.tracking.fallback_used,
          r.tracking.error};
}

Result<std::string> EpicInstallFlowInputJSON(const InstallFlowInput& in) {
  try {
    const AppRef ref = NormalizeRef(in.ref);
    ojson doc = ojson::object();
    doc["app_ref"] = ojson{{"namespace", ref.Namespace},
                           {"catalog_item_id", ref.CatalogItemID},
                           {"artifact_id", ref.ArtifactID}};
    doc["drive_key"] = in.drive_key;
    doc["auto_install"] = in.auto_install;
    // A task id of 0 means there is none, so the key is left out.
    if (in.task_id != 0) doc["task_id"] = in.task_id;
    doc["current_target_id"] = in.current_target_id;
    ojson targets = ojson::array();
    for (std::size_t i = 0; i < in.targets.size(); ++i) {
      const CDPTarget& t = in.targets[i];
      // A page without a snapshot gets a default one, which is encoded as "unknown" and not
      // observed.
      const TargetVisibility v = i < in.visibility.size() ? in.visibility[i] : TargetVisibility{};
      ojson vis = ojson::object();
      vis["state"] = v.State.empty() ? std::string("unknown") : v.State;
      vis["observed"] = v.Observed;
      // Three values: true, false, and null when it is not known. The script must not take "not
      // known" for "active".
      vis["inactive"] = v.Inactive ? ojson(*v.Inactive) : ojson(nullptr);
      if (v.InactiveSinceMS != 0) vis["inactive_since_ms"] = v.InactiveSinceMS;
      vis["event_seq"] = v.EventSeq;
      if (!v.Source.empty()) vis["source"] = v.Source;
      if (v.ObservedAtMS != 0) vis["observed_at_ms"] = v.ObservedAtMS;
      if (!v.Error.empty()) vis["error"] = v.Error;
      if (v.ErrorAtMS != 0) vis["error_at_ms"] = v.ErrorAtMS;
      targets.push_back(ojson{{"id", t.ID},
                              {"title", t.Title},
                              {"type", t.Type},
                              {"url", t.URL},
                              {"visibility", std::move(vis)}});
    }
    doc["targets"] = std::move(targets);
    // Empty text stands for an empty context. Text that is not JSON throws and becomes the error
    // below, while valid JSON of another kind, such as a list, is replaced by an empty object.
    ojson cont = ojson::parse(in.continuation_json.empty() ? "{}" : in.continuation_json);
    if (!cont.is_object()) cont = ojson::object();
    doc["continuation_context"] = std::move(cont);
    // ASCII only: the text becomes a JavaScript literal.
    return doc.dump(-1, ' ', true);
  } catch (const std::exception& e) {
    // Parsing and dumping can both throw, dump for example on invalid UTF-8; nothing may leave as
    // an exception, since callers check the Result.
    return Fail(errors::Wrap(errors::New(e.what()), "encode Epic install flow input"));
  }
}

}  // namespace lumora::stores::epic::internal

namespace lumora::stores::epic {

namespace {

using internal::ClassifyEpicCDPError;

// installViaCDP: the gate, the launcher and the time bound.
Error InstallViaCDP(const Context& ctx, const AppRef& ref, const InstallOptions& opts,
                    const cdptracking::Operation& op, core::clock::Clock& clock,
                    std::chrono::nanoseconds bound) {
  // Waits under the caller's context, not under `bound`, so time spent queueing behind another
  // start does not shorten the attempt.
  if (Error err = internal::AcquireEpicCDPStart(ctx); err) {
    internal::BringEpicLauncherToFront();
    // When the caller's context has ended, its own error is returned in place of the gate's.
    return ctx.Err() ? ctx.Err() : err;
  }
  auto [bctx, cancel] = context::WithTimeout(ctx, bound);
  // A running launcher without a port may be restarted if the caller asked for it or if the
  // install is automatic.
  auto port = internal::EnsureEpicCDPLocked(bctx, opts.AutoInstall || opts.RestartEpic, op);
  if (!port) {
    const internal::Classified c = ClassifyEpicCDPError(port.error());
    op.Stage(c.info.Stage, c.info.Timeout ? "timeout" : "failed", {}, port.error(), c.info);
    cancel();
    // From the acquire on, each way out must release the gate once, or later starts would wait for
    // a slot that never comes free. The window is raised after the release, so the gate is not
    // held for it.
    internal::ReleaseEpicCDPStart();
    internal::BringEpicLauncherToFront();
    return port.error();
  }
  Error out;
  {
    // The inner block ends the attempt, and with it the visibility tracker, before the context is
    // cancelled and another start may touch the launcher.
    internal::Attempt attempt(bctx, *port, ref, opts, op, clock);
    out = attempt.Run();
  }
  cancel();
  internal::ReleaseEpicCDPStart();
  internal::BringEpicLauncherToFront();
  return out;
}

}  // namespace

Error InstallViaCDPWithOptionsContext(const Context& ctx, const AppRef& ref,
                                      const InstallOptions& opts) {
  // One copy serves for the clock and the time bound, so both belong to the same setting.
  const internal::InstallFlowHooks hooks = internal::Hooks();
  core::clock::Clock& clock = hooks.clock != nullptr ? *hooks.clock : core::clock::Real();
  const AppRef trimmed = NormalizeRef(ref);
  cdptracking::Fields common{{"epic_namespace", trimmed.Namespace},
                             {"epic_catalog_item_id", trimmed.CatalogItemID},
                             {"epic_artifact_id", trimmed.ArtifactID},
                             {"restart_epic", opts.RestartEpic ? 1 : 0},
                             {"auto_install", opts.AutoInstall ? 1 : 0}};
  if (opts.TaskID != 0) common["remote_task_id"] = std::to_string(opts.TaskID);
  cdptracking::Operation op = cdptracking::NewOperation("epic", "install", common, clock);
  op.Stage("validate_result", "start");
  // A bad ref is refused before the gate is taken, so the launcher is neither started nor brought
  // to the front for it.
  if (Error err = ValidateAppRef(trimmed); err) {
    cdptracking::ErrorInfo info;
    info.Source = "main";
    info.Stage = "validate_result";
    info.Code = "cdp_install_ref_invalid";
    op.Stage("validate_result", "failed", {}, err, info);
    op.Result("failed", {}, err, info);
    return err;
  }
  op.Stage("validate_result", "success");
  Error err = InstallViaCDP(ctx, ref, opts, op, clock, hooks.attempt_bound);
  if (!err) {
    op.Result("success");
    return nullptr;
  }
  const internal::Classified c = ClassifyEpicCDPError(err);
  // A failure recorded where it happened knows its stage and code better than a classification of
  // the final text, so it is preferred. The result word still comes from the returned error.
  const cdptracking::Operation::Failure recorded = op.LastFailure();
  if (recorded.found) {
    op.Result(c.result, {}, recorded.error, recorded.info);
  } else {
    op.Result(c.result, {}, err, c.info);
  }
  return err;
}

Error InstallViaCDPForLibrary(const Context& ctx, const AppRef& ref,
                              const LibraryInstallOptions& opts) {
  // Copies field by field: an option added to LibraryInstallOptions has no effect until it is
  // copied here too.
  InstallOptions o;
  o.RestartEpic = opts.RestartEpic;
  o.DriveKey = opts.DriveKey;
  o.AutoInstall = opts.AutoInstall;
  o.TaskID = opts.TaskID;
  o.openURL = opts.OpenURL;
  return InstallViaCDPWithOptionsContext(ctx, ref, o);
}

}  // namespace lumora::stores::epic
