// The serialised form of a log record: what the file writer writes as one JSON
// line and what the debug console renders from the ring of recent records.
//
//   {"time":"2026-01-05 09:07:03.042","level":"WARN","name":"app.shutdown",
//    "message":"stop step failed","fields":{"step":"db"},"error":"timeout",
//    "cost":"1.5s","caller":"src/core/app/app.cc:412","stack_trace":["..."]}
//
// Keys come in that order. "name", "caller" and the first four are always
// written (an empty name as ""); "fields", "error", "cost" and "stack_trace"
// only when they are not empty. Field keys are in ascending byte order and
// their values are the field values' text form (logging/text.h). The stack
// trace lists frame texts call site first.
//
// Source paths (the caller and every frame text) lose every occurrence of the
// repository prefix and then of the repository host followed by '/' or '\\',
// both build settings (LUMORA_REPO_PREFIX, LUMORA_REPO_HOST; empty means
// nothing is cut).
//
// MarshalJSON escapes <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, control characters in the usual JSON escapes,
// and writes U+FFFD for every byte that is not valid UTF-8, so any record gives
// one valid line of JSON that a browser can embed safely. No line end.
//
// Pure functions; safe from any thread; never log, never throw.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.h"

namespace lumora::core::logging_sinks {

struct JSONLog {
  std::string id;  // the record's id; never written
  std::string time;
  std::string level;
  std::string name;
  std::string message;
  std::map<std::string, std::string> fields;
  std::string error;
  std::string cost;
  std::string caller;
  std::vector<std::string> stack_trace;
};

JSONLog ToJSONLog(const logging::Log& record);

// Escapes "<", ">", "&", U+2028 and U+2029 in a JSON text as \u sequences, so
// that a page embedding the text never sees them raw. These characters occur
// only inside JSON strings, so a pass over the whole text is exact.
std::string EscapeForHtml(const std::string& json);

std::string MarshalJSON(const JSONLog& log);
std::string MarshalJSON(const logging::Log& record);

// `text` without every occurrence of `repo_prefix`, then without every
// occurrence of `repo_host` followed by a separator. Each is matched with '/'
// and with '\\' as its separator; at one position the longer match goes.
std::string TrimRepoPrefixes(std::string_view text, std::string_view repo_prefix,
                             std::string_view repo_host);
// TrimRepoPrefixes with the build's repository prefix and host, as the caller
// and the frame texts are written (also by the tee's console writer).
std::string TrimBuildPaths(std::string_view text);

}  // namespace lumora::core::logging_sinks
