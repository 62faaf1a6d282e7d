/*
 * Turns a log record into one JSON text in two steps: ToJSONLog flattens it to strings with build
 * paths cut, and MarshalJSON writes those in a fixed key order and escapes the result. Callers,
 * stack frames and TrimBuildPaths share the same trimming, TrimRepoPrefixes with the build's
 * settings. No state is kept between calls.
 */
#include "core/logging_sinks/json_log.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/logging/text.h"
#include "core/logging_sinks/internal/build_settings.h"

namespace lumora::core::logging_sinks {
namespace {

std::string WithSeparator(std::string_view text, char sep) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = sep;
  }
  return out;
}

// Removes every occurrence of any of `patterns`, scanning left to right and
// taking the longest pattern that matches at each position.
std::string RemoveAll(std::string_view text, std::vector<std::string> patterns) {
  // An empty pattern matches everywhere and advances i by nothing, so one left in would make the
  // loop below endless.
  patterns.erase(std::remove_if(patterns.begin(), patterns.end(),
                                [](const std::string& p) { return p.empty(); }),
                 patterns.end());
  if (patterns.empty()) return std::string(text);
  std::sort(patterns.begin(), patterns.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Text joined by a cut is not scanned again: removing "ab" from "aabb" leaves "ab".
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool cut = false;
    for (const std::string& p : patterns) {
      if (text.compare(i, p.size(), p) == 0) {
        i += p.size();
        cut = true;
        break;
      }
    }
    if (!cut) out += text[i++];
  }
  return out;
}

std::string TrimBuild(std::string_view text) {
  return TrimRepoPrefixes(text, internal::BuildRepoPrefix(), internal::BuildRepoHost());
}

}  // namespace

std::string EscapeForHtml(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // The three bytes e2 80 a8 or e2 80 a9 become one escape; i skips two here and the loop's
      // ++i the third.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string TrimRepoPrefixes(std::string_view text, std::string_view repo_prefix,
                             std::string_view repo_host) {
  // The prefix is tried with '/' throughout, with '\\' throughout and as configured, so a value
  // that mixes both still matches text with the same mix.
  std::string out =
      text.empty() || repo_prefix.empty()
          ? std::string(text)
          : RemoveAll(text, {WithSeparator(repo_prefix, '/'), WithSeparator(repo_prefix, '\\'),
                             std::string(repo_prefix)});
  if (!repo_host.empty()) {
    // The separator must follow, so a longer name is left alone: with host "h.x", "h.x/a.cc"
    // becomes "a.cc" but "h.xy/a.cc" stays.
    out = RemoveAll(out, {std::string(repo_host) + '/', std::string(repo_host) + '\\'});
  }
  return out;
}

JSONLog ToJSONLog(const logging::Log& record) {
  JSONLog j;
  j.id = record.id;
  j.time = logging::TimeText(record.time);
  j.level = logging::LevelName(record.level);
  j.name = record.name;
  j.message = record.message;
  j.caller = TrimBuild(record.caller);
  // emplace leaves an existing key alone, so the first of several fields with one key wins.
  for (const auto& [key, value] : record.fields) j.fields.emplace(key, logging::ValueText(value));
  if (record.error) j.error = record.error.message();
  if (record.cost.count() != 0) j.cost = logging::DurationText(record.cost);
  if (!record.stack_trace.empty()) {
    j.stack_trace = logging::StackTexts(record);
    for (std::string& frame : j.stack_trace) frame = TrimBuild(frame);
  }
  return j;
}

std::string MarshalJSON(const JSONLog& log) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["time"] = log.time;
  o["level"] = log.level;
  o["name"] = log.name;
  o["message"] = log.message;
  if (!log.fields.empty()) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [key, value] : log.fields) fields[key] = value;  // std::map: ascending
    o["fields"] = std::move(fields);
  }
  if (!log.error.empty()) o["error"] = log.error;
  if (!log.cost.empty()) o["cost"] = log.cost;
  o["caller"] = log.caller;
  if (!log.stack_trace.empty()) o["stack_trace"] = log.stack_trace;
  try {
    // With ensure_ascii false, dump leaves U+2028 and U+2029 raw, so EscapeForHtml has to run on
    // its output; escaping the values beforehand would get the backslashes escaped again.
    return EscapeForHtml(o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (...) {
    // dump with the replacing handler does not throw for any input; an
    // allocation failure is the one way here.
    return "{}";
  }
}

std::string MarshalJSON(const logging::Log& record) { return MarshalJSON(ToJSONLog(record)); }

std::string TrimBuildPaths(std::string_view text) { return TrimBuild(text); }

}  // namespace lumora::core::logging_sinks
