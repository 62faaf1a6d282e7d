/*
 * Turns launch-health records into JSON text and back. The stored state and the snapshot given to
 * the host share one builder for the state object, so both show it in the same form, with members
 * in the order they are added. Reading goes from text to a JSON object and then member by member:
 * an absent or null member keeps the default of its field, and a wrong type ends the read with an
 * error. Whether the values make sense is left to the caller.
 */
#include "core/launchhealth/internal/records_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace lumora::core::launchhealth::internal {
namespace {

using Json = nlohmann::ordered_json;

// Shared by the pending attempt and the list of failures; a failure is the same object with one
// more member.
Json AttemptJson(const Attempt& a) {
  Json j = Json::object();
  j["mode"] = a.mode;
  j["stage"] = a.stage;
  j["startedAt"] = a.started_at;
  j["allowFallback"] = a.allow_fallback;
  return j;
}

Json StateObject(const State& s) {
  Json j = Json::object();
  j["version"] = s.version;
  j["autoMode"] = s.auto_mode;
  j["userDisabled"] = s.user_disabled;
  j["defaultFailures"] = s.default_failures;
  j["inProcessFailures"] = s.in_process_failures;
  j["launchFailures"] = s.launch_failures;
  j["totalFailures"] = s.total_failures;
  // Left out when there is no attempt, which ParseState reads back as none.
  if (s.pending) j["pending"] = AttemptJson(*s.pending);
  if (!s.recent_failures.empty()) {
    Json list = Json::array();
    for (const Failure& f : s.recent_failures) {
      Json one = AttemptJson(f.attempt);
      // Added beside the attempt's own members and not in a nested object; ParseState reads both
      // from the same level.
      one["detectedAt"] = f.detected_at;
      list.push_back(std::move(one));
    }
    j["recentFailures"] = std::move(list);
  }
  return j;
}

Error TypeError(std::string_view key, std::string_view want) {
  return errors::Newf("cannot decode \"{}\": not {}", key, want);
}

// Readers of one member each: a missing or null member leaves `out` as it is.
Error ReadString(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return TypeError(key, "a string");
  out = it->get<std::string>();
  return nullptr;
}

Error ReadBool(const Json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return TypeError(key, "a boolean");
  out = it->get<bool>();
  return nullptr;
}

Error ReadInt(const Json& obj, std::string_view key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Must come before the general integer test, which also accepts unsigned values; a number above
  // the signed maximum would be altered by the conversion.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return TypeError(key, "a 64-bit integer");
    }
    out = static_cast<std::int64_t>(v);
    return nullptr;
  }
  // Refuses fractions, including a whole number written as 1.0, which the parser keeps as floating
  // point.
  if (!it->is_number_integer()) return TypeError(key, "an integer");
  out = it->get<std::int64_t>();
  return nullptr;
}

// Stops at the first error and may leave `a` partly filled; the callers then return the error and
// drop it.
Error ReadAttempt(const Json& obj, Attempt& a) {
  RETURN_IF_ERROR(ReadString(obj, "mode", a.mode));
  RETURN_IF_ERROR(ReadString(obj, "stage", a.stage));
  RETURN_IF_ERROR(ReadInt(obj, "startedAt", a.started_at));
  return ReadBool(obj, "allowFallback", a.allow_fallback);
}

Result<Json> ParseObject(std::string_view text) {
  Json parsed;
  try {
    parsed = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Carries the parser's message on as an ordinary error, so that malformed text does not throw
    // into the callers.
    return Fail(errors::New(e.what()));
  }
  // The text "null" counts as an object without members, so the result has only defaults; for a
  // state that means version 0.
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) return Fail(errors::New("cannot decode: not a JSON object"));
  return parsed;
}

}  // namespace

// Every text here came from parsed JSON or from this module, so it is UTF-8;
// the replacing handler only keeps a dump from ever throwing.
std::string StateJson(const State& state) {
  return StateObject(state).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string SnapshotJson(const Snapshot& s) {
  Json j = Json::object();
  // Present only when there is a message, as on the controller made by Fallback from an error with
  // text.
  if (!s.persistence_error.empty()) j["persistenceError"] = s.persistence_error;
  j["state"] = StateObject(s.state);
  j["gpuMode"] = s.mode;
  j["disableReason"] = s.disable_reason;
  j["crashDetected"] = s.crash_detected;
  j["lastCrashStage"] = s.last_crash_stage;
  if (!s.previous_mode.empty()) j["previousGpuMode"] = s.previous_mode;
  j["recoveryAction"] = s.recovery;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<State> ParseState(std::string_view text) {
  ASSIGN_OR_RETURN(Json obj, ParseObject(text));
  State s;
  // Set before reading so that a record without a version can be told from a current one: the
  // controller accepts only 2.
  s.version = 0;
  RETURN_IF_ERROR(ReadInt(obj, "version", s.version));
  RETURN_IF_ERROR(ReadString(obj, "autoMode", s.auto_mode));
  RETURN_IF_ERROR(ReadBool(obj, "userDisabled", s.user_disabled));
  RETURN_IF_ERROR(ReadInt(obj, "defaultFailures", s.default_failures));
  RETURN_IF_ERROR(ReadInt(obj, "inProcessFailures", s.in_process_failures));
  RETURN_IF_ERROR(ReadInt(obj, "launchFailures", s.launch_failures));
  RETURN_IF_ERROR(ReadInt(obj, "totalFailures", s.total_failures));
  // Unlike the single values, an attempt is built in a local first and stored only once it is
  // complete, so `pending` stays unset when the member is missing or null.
  if (auto it = obj.find("pending"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(TypeError("pending", "an object"));
    Attempt a;
    RETURN_IF_ERROR(ReadAttempt(*it, a));
    s.pending = std::move(a);
  }
  if (auto it = obj.find("recentFailures"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TypeError("recentFailures", "an array"));
    for (const Json& item : *it) {
      Failure f;
      // A null entry still takes its place in the list, as a failure with default values; an entry
      // of another type rejects the whole record.
      if (!item.is_null()) {
        if (!item.is_object()) return Fail(TypeError("recentFailures", "a list of objects"));
        RETURN_IF_ERROR(ReadAttempt(item, f.attempt));
        RETURN_IF_ERROR(ReadInt(item, "detectedAt", f.detected_at));
      }
      // The stored order is kept, which the controller relies on when it drops the oldest failures
      // from the front. The length is not limited here.
      s.recent_failures.push_back(std::move(f));
    }
  }
  return s;
}

// Takes just these three members from the text. The fields with the old client's values keep their
// defaults and are filled in later by the controller, when it has a path and no stored state.
Result<Config> ParseConfig(std::string_view text) {
  ASSIGN_OR_RETURN(Json obj, ParseObject(text));
  Config c;
  RETURN_IF_ERROR(ReadString(obj, "legacyPath", c.legacy_path));
  RETURN_IF_ERROR(ReadString(obj, "recovery", c.recovery));
  RETURN_IF_ERROR(ReadString(obj, "requestedMode", c.requested_mode));
  return c;
}

}  // namespace lumora::core::launchhealth::internal
