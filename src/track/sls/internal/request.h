// The pieces of a log-service request, for the client and its tests.
// Module-private; pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "server_api/http/http.h"
#include "track/sls/sls.h"

namespace lumora::track::sls::internal {

// The serialised log group: `source` (always set) and one log per entry, its
// contents ordered by key.
std::string EncodeLogGroup(const std::string& source, const std::vector<Fields>& logs,
                           const std::vector<std::uint32_t>& times);

struct Body {
  std::string bytes;
  bool lz4 = false;  // compressed
  std::size_t raw_size = 0;
};
// LZ4 block compression when it makes the body smaller, else the body as is.
Body CompressBody(std::string raw);

// The web-tracking body: {"__logs__":[...],"__source__":...} and a line feed.
std::string WebTrackingBody(const std::string& source, const std::vector<Fields>& logs);

// "Tue, 05 Jan 2026 09:07:03 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Adds Content-MD5, x-log-signaturemethod and Authorization to `header`
// (which holds Content-Type, Date and the x-log-/x-acs- headers).
Error SignRequest(server_api::http::Headers& header, std::string_view method,
                  std::string_view escaped_path, std::string_view body, const Credentials& creds);

// The text the signature covers.
std::string StringToSign(const server_api::http::Headers& header, std::string_view method,
                         std::string_view escaped_path);

// The server's time (Unix seconds) when an answer is a clock error: status
// 400 or 403, "x-log-time" a decimal above 0, and the body's first 4096 bytes
// a JSON object whose "errorCode" is "RequestTimeExpired" or
// "RequestTimeTooSkewed".
std::optional<std::int64_t> ClockErrorTime(int status, const std::string& x_log_time,
                                           std::string_view body_prefix);

}  // namespace lumora::track::sls::internal
