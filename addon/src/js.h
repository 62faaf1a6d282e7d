// The binding layer's conventions for talking to JavaScript, on top of
// node-addon-api (built without C++ exceptions: errors are thrown into
// JavaScript and found with Env::IsExceptionPending).
//
// An error that reaches JavaScript is an `Error` whose `code` is the name of a
// Node-API status ("GenericFailure", "StringExpected", ...) and whose `message`
// is the text. `Throw` throws one, unless a JavaScript exception is already
// pending, which is then left to be thrown instead.
//
// The conversions read one argument each as the Node-API call of its kind
// would (string as UTF-8, unsigned and signed 32-bit number, boolean). A value
// of another type throws with that call's status name as code ("StringExpected",
// "NumberExpected", "BooleanExpected") and a message naming the expected type
// and the value received, and gives nothing; the caller then returns an empty
// value to the host at once.
//
// `Bind<F>` makes the plain Node-API callback that runs F, so that the
// registration can report the status of each function it creates.
//
// Everything here runs on the JavaScript thread of the environment it is given.
#pragma once

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::addon::js {

// The code of the add-on's own errors.
inline constexpr char kGenericFailure[] = "GenericFailure";

// The status's name as errors carry it: "InvalidArg", "StringExpected", ...
const char* StatusName(napi_status status);

// A new Error with `code` and `message`; empty when even that fails (then an
// exception is pending).
Napi::Error MakeError(Napi::Env env, std::string_view code, std::string_view message);

// Throws a new error, or leaves a pending exception in place.
void Throw(Napi::Env env, std::string_view code, std::string_view message);
void ThrowStatus(Napi::Env env, napi_status status, std::string_view message);

std::optional<std::string> ToString(Napi::Value value);
std::optional<std::uint32_t> ToUint32(Napi::Value value);
std::optional<std::int32_t> ToInt32(Napi::Value value);
std::optional<bool> ToBool(Napi::Value value);

using Callback = Napi::Value (*)(const Napi::CallbackInfo& info);

template <Callback kCallback>
napi_value Bind(napi_env env, napi_callback_info info) {
  Napi::CallbackInfo args(env, info);
  if (args.Env().IsExceptionPending()) return nullptr;  // the host refused the arguments
  return kCallback(args);
}

}  // namespace lumora::addon::js
