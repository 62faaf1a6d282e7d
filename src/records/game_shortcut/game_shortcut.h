// The icon image of a game's desktop shortcut, downloaded through the server
// API's shared HTTP client (server_api::Client()).
//
// `DownloadIcon` makes at most two GET requests within one 10 s limit. The
// first leaves the content coding to the client (which asks for a compressed
// body and decodes it). Some content servers label a plain body (a PNG, say)
// as gzip; when decoding the first answer fails on its gzip header, a second
// request asks for "Accept-Encoding: identity", and the INFO record
// "retried icon download after invalid gzip header" of the logger
// "shortcut_icon" tells how it went: "first_failed_at" (RFC 3339 with
// fractions), "retry_succeeded" and, from the first answer,
// "eo_log_uuid" (header EO-LOG-UUID), "eo_cache_status" (EO-Cache-Status),
// "status_code", "host" (without port) and "path" (escaped).
//
// Errors: an address that is not an absolute http or https URL fails with
// ErrInvalidIconURL before any request (redirects, too, stay on http and
// https); a transport error is returned as it is; a status other than 200 is
// "download icon failed: <status>"; an answer to the identity request that
// still names a content coding other than identity is
// ErrStillEncoded; a body over kMaxIconBytes (declared or received) is
// ErrIconTooLarge. Every answer body is closed on every way out.
//
// Threads: any thread; blocks the caller for the requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::records::game_shortcut {

// Both attempts together.
inline constexpr std::chrono::seconds kDownloadTimeout{10};
// The largest icon accepted, in bytes.
inline constexpr std::size_t kMaxIconBytes = std::size_t{10} << 20;

inline const Error& ErrInvalidIconURL = errors::Sentinel("icon url is not an http or https url");
inline const Error& ErrIconTooLarge = errors::Sentinel("icon too large");
inline const Error& ErrStillEncoded =
    errors::Sentinel("icon response is still encoded after requesting identity");

// The name and icon address of a game's shortcut, handed along from a
// package's install parameters to where the shortcut is made.
struct Meta {
  std::string name;
  std::string icon_url;
};

// The bytes of the image at `icon_url`.
Result<std::string> DownloadIcon(const Context& ctx, std::string_view icon_url);

}  // namespace lumora::records::game_shortcut
