// The header signature of requests to the platform.
//
// `Sign` of a `Signer` stamps a request with "X-Lum-Ts" (the clock's Unix
// seconds) and "X-Lum-Nonce" (a fresh random text), then sets "X-Lum-Sign" to
// the standard base64 (with padding) of HMAC-SHA-256, keyed with the bytes of
// the secret text, over five lines, each ended by a line feed:
//
//   method as given
//   request URI (escaped path, and "?" and the query when there is one)
//   every "x-lum-*" header but x-lum-sign, lower-cased names sorted, as
//     "name:value", joined by line feeds
//   the body ("" when the request has none)
//   (the fifth line feed ends the body line)
//
// A header of that prefix with more than one value fails the signature with
// `invalid header, "x-lum-foo" has multiple values`, and no X-Lum-Sign is set
// (the stamp headers may already be set). The secret is the key text the
// caller gives (the server API uses a key's unpadded base64url text).
//
// A signer is made for one signature and may be dropped after it; it keeps no
// state between calls, so one signer may also sign from several threads at
// once. The options `replay_checker` and `max_elapsed_time` belong to the
// verifying side and are not consulted when signing.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "server_api/http/http.h"

namespace lumora::server_api::signer {

inline constexpr std::string_view kHeaderTimestamp = "x-lum-ts";
inline constexpr std::string_view kHeaderNonce = "x-lum-nonce";
inline constexpr std::string_view kHeaderSign = "x-lum-sign";

class Signer {
 public:
  virtual ~Signer() = default;
  virtual Error Sign(const Context& ctx, http::Request& request) const = 0;
};

struct Options {
  std::function<bool(const Context& ctx, std::string_view nonce)> replay_checker;
  std::chrono::nanoseconds max_elapsed_time = std::chrono::minutes(10);
  // Default: the server-corrected clock.
  std::function<std::chrono::system_clock::time_point()> get_now;
  // Default: 12 random alphanumerics.
  std::function<std::string()> get_nonce;
};

using Option = std::function<void(Options&)>;
Option WithGetNow(std::function<std::chrono::system_clock::time_point()> now);
Option WithGetNonce(std::function<std::string()> nonce);

std::unique_ptr<Signer> NewSigner(std::string secret, std::initializer_list<Option> options = {});

}  // namespace lumora::server_api::signer
