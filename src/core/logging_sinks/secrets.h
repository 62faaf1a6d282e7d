// Masking of record fields that carry secrets, shared by every log sink.
//
// A field carries a secret when its key, lower-cased and with '-' read as '_',
// is one of "key", "auth", "pass", "pwd", or contains one of "token",
// "password", "passwd", "secret", "credential", "authorization", "cookie",
// "mac_key", "mackey", "api_key", "apikey", "private_key", "privatekey",
// "access_key", "accesskey", "session_key", "sessionkey" (so "access_token",
// "X-Auth-Token", "refreshToken", "client_secret", "Set-Cookie" all match).
// Its value is replaced by kMaskedValue unless it is already empty (an empty
// text or no value), which tells nothing and is kept to show that it was
// empty. Only fields are masked: a message or an error text is the caller's
// responsibility.
//
// The tee masks every record before its writers see it; the file and
// error-report writers mask again when used on their own (masking a masked
// record changes nothing). Pure functions; safe from any thread; never log.
#pragma once

#include <optional>
#include <string_view>

#include "core/logging/logging.h"

namespace lumora::core::logging_sinks {

inline constexpr std::string_view kMaskedValue = "[redacted]";

bool IsSecretKey(std::string_view key);

// A copy of `record` with its secret fields masked, or nullopt when there is
// nothing to mask (the record can be used as it is).
std::optional<logging::Log> MaskSecrets(const logging::Log& record);

}  // namespace lumora::core::logging_sinks
