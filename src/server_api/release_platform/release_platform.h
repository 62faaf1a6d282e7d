// The release-version check: asks the release platform for the newest
// published build of one product (the client itself, the emulator engine, the
// mini-game runtime).
//
// `CheckVersion` sends one GET, under a deadline of 10 s within the caller's
// context, through the server API's shared HTTP client (User-Agent, trace
// context, proxy; no account, no signature):
//   <RELEASE_PLATFORM_HOST>/api/pc/version/v1/<name>       for the client's own app id
//   <RELEASE_PLATFORM_HOST>/api/sdk/version/v1/<name>/1    for any other product
// with the host's own query parameters plus X-UA (when not empty), code (the
// build's version code, when not empty), channel (the channel text, "default"
// when there is none) and lang=zh-CN, sorted by name. A 200 answer is decoded
// as {"success","data":Version} ("success" is not read); any other status
// fails with "unexpected status <N>: <at most 4096 bytes of the body>". No
// retry: callers poll on their own schedules.
//
// Only with LUMORA_MAIN_DEBUG set (in any build): LUMORA_MAIN_MOCK_NEW_VERSION_FILE
// (a file holding a Version, or nothing, "{}" or "null" for "no update") or
// else LUMORA_MAIN_MOCK_NEW_VERSION (a Version as JSON) answer every product
// without a request. An unreadable mock file also means "no update".
//
// The answer is a Version, or no Version and no error ("no update"), or an
// error. Every caller must accept all three. Any thread; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::server_api::http {
struct Request;
struct Response;
}  // namespace lumora::server_api::http

namespace lumora::server_api::release_platform {

// One published build. JSON keys in the comments.
struct Version {
  std::string version_name;        // "version_name"
  std::uint64_t version_code = 0;  // "code": a higher code is a newer build
  std::string update_url;          // "update_url"
  std::string log;                 // "log": release notes
  std::string notify_type;         // "notify_type", passed on unchanged
  std::uint64_t file_size = 0;     // "file_size", bytes
  std::string file_md5;            // "hash_md5", hexadecimal
  std::uint64_t update_time = 0;   // "update_time", as the platform gives it
  friend bool operator==(const Version&, const Version&) = default;
};

// Decodes a Version object (unknown keys ignored, null leaves a member empty;
// a member of the wrong JSON type fails).
Result<Version> DecodeVersion(std::string_view json);

// What a check reads from outside. Every member left empty reads the real
// thing: the settings store, the build constants and the shared client.
struct Deps {
  std::function<std::string()> host;           // RELEASE_PLATFORM_HOST
  std::function<std::string()> client_app_id;  // RELEASE_PLATFORM_APP_ID
  std::function<std::string()> xua;            // the current user's client descriptor
  std::function<std::string()> channel;        // the channel's text
  std::function<std::string()> version_code;   // the build's version code
  std::function<Result<http::Response>(http::Request&&)> send;
};

Result<std::optional<Version>> CheckVersion(const Context& ctx, std::string_view product,
                                            const Deps& deps = {});

}  // namespace lumora::server_api::release_platform
