/*
 * Converts JavaScript arguments to C++ values and builds the errors that go back. The conversion
 * functions share Convert, which checks the type, reads the value and reports failure as an empty
 * optional with an exception pending. Errors are thrown through Throw, which builds them with
 * MakeError and gives way to an exception that is already pending. Callers must therefore stop as
 * soon as a conversion gives nothing.
 */
#include "addon/src/js.h"

#include <fmt/format.h>

namespace lumora::addon::js {
namespace {

// A short description of a received value for conversion errors: its type and,
// for primitives, its value ("number 5", "string \"abc\"", "undefined").
std::string Describe(Napi::Value value) {
  switch (value.Type()) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return value.As<Napi::Boolean>().Value() ? "boolean true" : "boolean false";
    // Read as a double so that a value such as 1.5 is shown as received, not cut to 32 bits.
    case napi_number: return fmt::format("number {}", value.As<Napi::Number>().DoubleValue());
    case napi_string: {
      // At most the first 64 bytes, cut before a character rather than inside it.
      constexpr std::size_t kShown = 64;
      const std::string text = value.As<Napi::String>().Utf8Value();
      std::size_t shown = text.size();
      // With 63 ASCII bytes followed by a two-byte character the size is 65: byte 64 is a
      // continuation byte, so the cut moves from 64 back to 63 and the character is left out
      // whole.
      if (shown > kShown) {
        shown = kShown;
        while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
      }
      return fmt::format("string \"{}\"{}", std::string_view(text).substr(0, shown),
                         text.size() > shown ? "..." : "");
    }
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "an unknown value";
}

// Throws the conversion error of a value that is not of the expected type.
void ThrowConversion(napi_status status, const char* expected, Napi::Value value) {
  Throw(value.Env(), StatusName(status),
        fmt::format("Failed to convert JavaScript value `{}` into {}", Describe(value), expected));
}

// The value read by `read` when `value` has the type that `is` checks, else
// the conversion error of `status`.
template <typename T, typename Is, typename Read>
std::optional<T> Convert(Napi::Value value, Is is, Read read, napi_status status,
                         const char* expected) {
  // Checked before reading, so nothing is coerced: the string "5" is not taken as a number.
  if (!is(value)) {
    ThrowConversion(status, expected, value);
    return std::nullopt;
  }
  T out = read(value);
  // The read can itself fail and leave an exception; `out` is then meaningless and is dropped.
  if (value.Env().IsExceptionPending()) return std::nullopt;
  return out;
}

}  // namespace

const char* StatusName(napi_status status) {
  // Without a default label a compiler can warn about an enumerator missing here; a value that
  // matches no case ends at "Unknown".
  switch (status) {
    case napi_ok: return "Ok";
    case napi_invalid_arg: return "InvalidArg";
    case napi_object_expected: return "ObjectExpected";
    case napi_string_expected: return "StringExpected";
    case napi_name_expected: return "NameExpected";
    case napi_function_expected: return "FunctionExpected";
    case napi_number_expected: return "NumberExpected";
    case napi_boolean_expected: return "BooleanExpected";
    case napi_array_expected: return "ArrayExpected";
    case napi_generic_failure: return "GenericFailure";
    case napi_pending_exception: return "PendingException";
    case napi_cancelled: return "Cancelled";
    case napi_escape_called_twice: return "EscapeCalledTwice";
    case napi_handle_scope_mismatch: return "HandleScopeMismatch";
    case napi_callback_scope_mismatch: return "CallbackScopeMismatch";
    case napi_queue_full: return "QueueFull";
    case napi_closing: return "Closing";
    case napi_bigint_expected: return "BigintExpected";
    case napi_date_expected: return "DateExpected";
    case napi_arraybuffer_expected: return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected: return "DetachableArraybufferExpected";
    case napi_would_deadlock: return "WouldDeadlock";
    case napi_no_external_buffers_allowed: return "NoExternalBuffersAllowed";
    case napi_cannot_run_js: return "CannotRunJs";
  }
  return "Unknown";
}

Napi::Error MakeError(Napi::Env env, std::string_view code, std::string_view message) {
  Napi::Error error = Napi::Error::New(env, std::string(message));
  if (error.IsEmpty()) return error;
  // An error that could not be given its code is not handed out; the empty one points the caller
  // to the pending exception.
  if (!error.Set("code", Napi::String::New(env, code.data(), code.size()))) return Napi::Error();
  return error;
}

void Throw(Napi::Env env, std::string_view code, std::string_view message) {
  if (env.IsExceptionPending()) return;
  Napi::Error error = MakeError(env, code, message);
  // When building the error failed, the exception from that attempt is already pending and takes
  // its place.
  if (!error.IsEmpty()) error.ThrowAsJavaScriptException();
}

void ThrowStatus(Napi::Env env, napi_status status, std::string_view message) {
  Throw(env, StatusName(status), message);
}

std::optional<std::string> ToString(Napi::Value value) {
  return Convert<std::string>(
      value, [](Napi::Value v) { return v.IsString(); },
      [](Napi::Value v) { return v.As<Napi::String>().Utf8Value(); }, napi_string_expected,
      "a string");
}

// Only the type is checked, not the range or a fraction: Node-API reduces the number to 32 bits,
// so -1 arrives as 4294967295 and 1.5 as 1.
std::optional<std::uint32_t> ToUint32(Napi::Value value) {
  return Convert<std::uint32_t>(
      value, [](Napi::Value v) { return v.IsNumber(); },
      [](Napi::Value v) { return v.As<Napi::Number>().Uint32Value(); }, napi_number_expected,
      "an unsigned 32-bit number");
}

// The same reduction, but signed: 4294967295 arrives as -1.
std::optional<std::int32_t> ToInt32(Napi::Value value) {
  return Convert<std::int32_t>(
      value, [](Napi::Value v) { return v.IsNumber(); },
      [](Napi::Value v) { return v.As<Napi::Number>().Int32Value(); }, napi_number_expected,
      "a signed 32-bit number");
}

// Truthiness is not applied: 0, 1 and "" throw as other non-booleans do.
std::optional<bool> ToBool(Napi::Value value) {
  return Convert<bool>(
      value, [](Napi::Value v) { return v.IsBoolean(); },
      [](Napi::Value v) { return v.As<Napi::Boolean>().Value(); }, napi_boolean_expected,
      "a boolean");
}

}  // namespace lumora::addon::js
