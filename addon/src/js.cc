#include "addon/src/js.h"

#include <fmt/format.h>

#include <vector>

namespace lumora::addon::js {
namespace {

// A short description of a received value for conversion errors: its type and,
// for primitives, its value ("number 5", "string \"abc\"", "undefined").
std::string Describe(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "an unreadable value";
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean: {
      bool b = false;
      napi_get_value_bool(env, value, &b);
      return b ? "boolean true" : "boolean false";
    }
    case napi_number: {
      double d = 0;
      napi_get_value_double(env, value, &d);
      return fmt::format("number {}", d);
    }
    case napi_string: {
      constexpr std::size_t kShown = 64;
      char buf[kShown + 1];
      std::size_t len = 0;
      napi_get_value_string_utf8(env, value, buf, sizeof buf, &len);
      std::size_t total = 0;
      napi_get_value_string_utf8(env, value, nullptr, 0, &total);
      return fmt::format("string \"{}\"{}", std::string_view(buf, len),
                         total > len ? "..." : "");
    }
    case napi_symbol:
      return "symbol";
    case napi_object:
      return "object";
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  return "an unknown value";
}

void ThrowConversion(napi_env env, napi_status status, const char* expected, napi_value value) {
  Throw(env, StatusName(status),
        fmt::format("Failed to convert JavaScript value `{}` into {}", Describe(env, value),
                    expected));
}

}  // namespace

const char* StatusName(napi_status status) {
  switch (status) {
    case napi_ok:
      return "Ok";
    case napi_invalid_arg:
      return "InvalidArg";
    case napi_object_expected:
      return "ObjectExpected";
    case napi_string_expected:
      return "StringExpected";
    case napi_name_expected:
      return "NameExpected";
    case napi_function_expected:
      return "FunctionExpected";
    case napi_number_expected:
      return "NumberExpected";
    case napi_boolean_expected:
      return "BooleanExpected";
    case napi_array_expected:
      return "ArrayExpected";
    case napi_generic_failure:
      return "GenericFailure";
    case napi_pending_exception:
      return "PendingException";
    case napi_cancelled:
      return "Cancelled";
    case napi_escape_called_twice:
      return "EscapeCalledTwice";
    case napi_handle_scope_mismatch:
      return "HandleScopeMismatch";
    case napi_callback_scope_mismatch:
      return "CallbackScopeMismatch";
    case napi_queue_full:
      return "QueueFull";
    case napi_closing:
      return "Closing";
    case napi_bigint_expected:
      return "BigintExpected";
    case napi_date_expected:
      return "DateExpected";
    case napi_arraybuffer_expected:
      return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected:
      return "DetachableArraybufferExpected";
    case napi_would_deadlock:
      return "WouldDeadlock";
    case napi_no_external_buffers_allowed:
      return "NoExternalBuffersAllowed";
    case napi_cannot_run_js:
      return "CannotRunJs";
  }
  return "Unknown";
}

napi_value MakeError(napi_env env, std::string_view code, std::string_view message) {
  napi_value code_value;
  napi_value message_value;
  napi_value error;
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &message_value) != napi_ok ||
      napi_create_error(env, code_value, message_value, &error) != napi_ok) {
    return nullptr;
  }
  return error;
}

void Throw(napi_env env, std::string_view code, std::string_view message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  if (napi_value error = MakeError(env, code, message)) {
    napi_throw(env, error);
    return;
  }
  const std::string code_text(code);
  const std::string message_text(message);
  napi_throw_error(env, code_text.c_str(), message_text.c_str());
}

void ThrowStatus(napi_env env, napi_status status, std::string_view message) {
  Throw(env, StatusName(status), message);
}

bool GetArgs(napi_env env, napi_callback_info info, std::size_t count, napi_value* argv) {
  std::size_t argc = count;
  const napi_status status = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (status != napi_ok) {
    ThrowStatus(env, status, "Failed to initialize napi function call.");
    return false;
  }
  return true;
}

std::optional<std::string> ToString(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    ThrowConversion(env, status, "a string", value);
    return std::nullopt;
  }
  std::vector<char> buf(length + 1);
  std::size_t written = 0;
  status = napi_get_value_string_utf8(env, value, buf.data(), buf.size(), &written);
  if (status != napi_ok) {
    ThrowConversion(env, status, "a string", value);
    return std::nullopt;
  }
  return std::string(buf.data(), written);
}

namespace {

// One conversion call of type `T`; throws and gives nothing when it fails.
template <typename T, typename Get>
std::optional<T> Convert(napi_env env, napi_value value, Get get, const char* expected) {
  T out{};
  if (const napi_status status = get(env, value, &out); status != napi_ok) {
    ThrowConversion(env, status, expected, value);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> ToUint32(napi_env env, napi_value value) {
  return Convert<std::uint32_t>(env, value, napi_get_value_uint32, "an unsigned 32-bit number");
}

std::optional<std::int32_t> ToInt32(napi_env env, napi_value value) {
  return Convert<std::int32_t>(env, value, napi_get_value_int32, "a signed 32-bit number");
}

std::optional<bool> ToBool(napi_env env, napi_value value) {
  return Convert<bool>(env, value, napi_get_value_bool, "a boolean");
}

namespace {

// A plain value from its creating call; throws and gives null when it fails.
template <typename Create>
napi_value Plain(napi_env env, Create create, const char* what) {
  napi_value out = nullptr;
  if (const napi_status status = create(&out); status != napi_ok) {
    ThrowStatus(env, status, std::string("Failed to create ") + what);
    return nullptr;
  }
  return out;
}

}  // namespace

napi_value Undefined(napi_env env) {
  return Plain(env, [env](napi_value* out) { return napi_get_undefined(env, out); }, "undefined");
}

napi_value Null(napi_env env) {
  return Plain(env, [env](napi_value* out) { return napi_get_null(env, out); }, "null");
}

napi_value Boolean(napi_env env, bool value) {
  return Plain(env, [env, value](napi_value* out) { return napi_get_boolean(env, value, out); },
               "a boolean");
}

}  // namespace lumora::addon::js
