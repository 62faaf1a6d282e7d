// Typed reads of JSON that the back end wrote earlier and reads back (session
// and state files, records in the database): a hand edit, another version or
// a damaged disk can put anything there, so no read throws. A text that does
// not parse gives the parser's own message; a member of another type than the
// one asked for (null included, unless the caller takes null as absent) gives
// an error naming the key and both types; a missing member leaves the value
// as it is. The caller treats an error as its file or record being unusable.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/errors/error.h"

namespace lumora::core::jsonread {

// The deepest nesting of arrays and objects that Parse takes; the records
// read back nest a few levels. The value's copies and its text form are made
// by recursion, a stack frame or more a level (about 1 KB in a sanitized
// build, where 10000 levels overflow an 8 MB stack), so a text of "[[[[..."
// a few hundred kilobytes long would otherwise end the process there.
inline constexpr int kMaxDepth = 512;

// The value of `text`, or an error holding the parser's message (or
// "exceeded max depth"). Never throws.
Result<nlohmann::json> Parse(std::string_view text);

// Whether the arrays and objects of `text` nest at most `max_depth` deep,
// counted outside strings (a text that is not JSON may pass: Parse decides).
bool DepthWithin(std::string_view text, int max_depth = kMaxDepth);

// How a member holding null is read.
enum class Null { kWrongType, kAbsent };

// The member `key` of `object` into `out`. `object` that is not an object is
// taken as having no members. A number is taken only when it fits `out`.
Error String(const nlohmann::json& object, std::string_view key, std::string& out,
             Null null = Null::kWrongType);
Error Bool(const nlohmann::json& object, std::string_view key, bool& out,
           Null null = Null::kWrongType);
Error Int64(const nlohmann::json& object, std::string_view key, std::int64_t& out,
            Null null = Null::kWrongType);
Error Uint64(const nlohmann::json& object, std::string_view key, std::uint64_t& out,
             Null null = Null::kWrongType);

}  // namespace lumora::core::jsonread
