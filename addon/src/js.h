// The binding layer's conventions for talking to JavaScript through Node-API:
// the error form, argument conversions and plain results.
//
// An error that reaches JavaScript is an `Error` whose `code` is the name of a
// status ("GenericFailure", "StringExpected", ...) and whose `message` is the
// text. `Throw` throws one, unless a JavaScript exception is already pending,
// which is then left to be thrown instead.
//
// The conversions read one argument each with the Node-API call of its kind
// (napi_get_value_string_utf8, napi_get_value_uint32, napi_get_value_int32,
// napi_get_value_bool). On failure they throw with the code of that call's
// status and a message naming the expected type and the value received, and
// return nothing; the caller then returns null to the host at once.
//
// Everything here runs on the JavaScript thread of the environment it is given.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::addon::js {

// The code of the add-on's own errors.
inline constexpr char kGenericFailure[] = "GenericFailure";

// The status's name as errors carry it: "InvalidArg", "StringExpected", ...
const char* StatusName(napi_status status);

// A new Error object with `code` and `message`; null when even that fails.
napi_value MakeError(napi_env env, std::string_view code, std::string_view message);

// Throws a new error, or leaves a pending exception in place.
void Throw(napi_env env, std::string_view code, std::string_view message);
void ThrowStatus(napi_env env, napi_status status, std::string_view message);

// Reads exactly `count` arguments into `argv` (missing ones are undefined).
// False after throwing "Failed to initialize napi function call.".
bool GetArgs(napi_env env, napi_callback_info info, std::size_t count, napi_value* argv);

std::optional<std::string> ToString(napi_env env, napi_value value);
std::optional<std::uint32_t> ToUint32(napi_env env, napi_value value);
std::optional<std::int32_t> ToInt32(napi_env env, napi_value value);
std::optional<bool> ToBool(napi_env env, napi_value value);

// Plain results; on the (unexpected) failure of the creating call they throw
// and return null.
napi_value Undefined(napi_env env);
napi_value Null(napi_env env);
napi_value Boolean(napi_env env, bool value);

}  // namespace lumora::addon::js
