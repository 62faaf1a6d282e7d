/*
 * Finds out which version of a product the release platform offers. CheckVersion first asks Mocked
 * for a developer override; failing that, it builds the address from Deps callbacks or the
 * settings, sends a GET under a time limit and decodes the JSON answer. DecodeAnswer unwraps the
 * envelope and DecodeVersion takes a bare version object, and both fill the Version through
 * FillVersion. Failures travel back as error results, except that an unreadable mock file counts
 * as no update.
 */
#include "server_api/release_platform/release_platform.h"
#include "core/textx/textx.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/pathx/pathx.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "settings/settings/settings.h"

namespace lumora::server_api::release_platform {
namespace {

using json = nlohmann::json;

// Covers the whole exchange, reading the body included, because CheckVersion cancels the context
// only after that.
constexpr std::chrono::seconds kRequestTimeout{10};
// Bounds how much of a failed answer ends up in the error message.
constexpr std::size_t kErrorBodyLimit = 4096;

logging::Logger& Log() {
  // The logger is allocated and never destroyed, so it can still be used while other static
  // objects are torn down at exit.
  static logging::Logger& l = *new logging::Logger(logging::Named("release_platform"));
  return l;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable; here unset and empty look the same.
  return v ? std::string(v) : std::string();
}

Error ReadString(const json& v, std::string_view key, std::string& out) {
  // A JSON null leaves `out` at its earlier value, just like a missing key.
  if (v.is_null()) return nullptr;
  if (!v.is_string())
    return errors::Newf("cannot read {} as {}: want a string", v.type_name(), key);
  out = v.get<std::string>();
  return nullptr;
}

Error ReadUint64(const json& v, std::string_view key, std::uint64_t& out) {
  if (v.is_null()) return nullptr;
  // The parser marks an integer as unsigned only when it is non-negative and fits 64 bits, so -1,
  // 1.0 and larger numbers are refused instead of being converted.
  if (!v.is_number_unsigned()) {
    return errors::Newf("cannot read {} {} as {}: want an unsigned 64-bit integer", v.type_name(),
                        v.dump(), key);
  }
  out = v.get<std::uint64_t>();
  return nullptr;
}

bool KeyIs(std::string_view got, std::string_view want) { return http::EqualFold(got, want); }

Error FillVersion(const json& obj, Version& v) {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) return errors::Newf("cannot read {} as a version", obj.type_name());
  // Keys match in any ASCII case and unknown ones are skipped. The JSON object iterates in byte
  // order, so if both "Code" and "code" are present the lower-case one is read last and wins.
  for (const auto& [key, value] : obj.items()) {
    Error err;
    if (KeyIs(key, "version_name")) {
      err = ReadString(value, "version_name", v.version_name);
    } else if (KeyIs(key, "code")) {
      err = ReadUint64(value, "code", v.version_code);
    } else if (KeyIs(key, "update_url")) {
      err = ReadString(value, "update_url", v.update_url);
    } else if (KeyIs(key, "log")) {
      err = ReadString(value, "log", v.log);
    } else if (KeyIs(key, "notify_type")) {
      err = ReadString(value, "notify_type", v.notify_type);
    } else if (KeyIs(key, "file_size")) {
      err = ReadUint64(value, "file_size", v.file_size);
    } else if (KeyIs(key, "hash_md5")) {
      err = ReadString(value, "hash_md5", v.file_md5);
    } else if (KeyIs(key, "update_time")) {
      err = ReadUint64(value, "update_time", v.update_time);
    }
    // Stops at the first bad field with `v` partly filled; both callers then return the error and
    // drop `v`.
    if (err) return err;
  }
  return nullptr;
}

Result<json> Parse(std::string_view text) {
  // With exceptions off, bad input gives a discarded value, which the next line turns into an
  // error. Empty text and trailing garbage end up there too.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return tl::unexpected(errors::New("invalid JSON"));
  return doc;
}

// The answer body {"success", "data"}.
Result<Version> DecodeAnswer(std::string_view body) {
  ASSIGN_OR_RETURN(json doc, Parse(body));
  Version v;
  // A null answer, like one whose "data" is null or absent, gives a Version with default fields
  // and no error.
  if (doc.is_null()) return v;
  if (!doc.is_object())
    return tl::unexpected(errors::Newf("cannot read {} as an answer", doc.type_name()));
  for (const auto& [key, value] : doc.items()) {
    // Only the type of "success" is checked; its value does not affect the result.
    if (KeyIs(key, "success")) {
      if (!value.is_null() && !value.is_boolean()) {
        return tl::unexpected(
            errors::Newf("cannot read {} as success: want a boolean", value.type_name()));
      }
    } else if (KeyIs(key, "data")) {
      if (Error err = FillVersion(value, v)) return tl::unexpected(err);
    }
  }
  return v;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errors::PathErrorFromErrno("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may change errno.
      Error err = errors::PathErrorFromErrno("read", path, errno);
      ::close(fd);
      return tl::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The developer mocks; nullopt when none applies.
std::optional<Result<std::optional<Version>>> Mocked() {
  // The outer nullopt means no mock applies and the real request goes ahead. An inner nullopt
  // means a mock says there is no update, and an inner error means the mock text was bad. Without
  // the debug variable the other two are not looked at.
  if (Env("LUMORA_MAIN_DEBUG").empty()) return std::nullopt;
  const std::string file(core::textx::TrimSpace(Env("LUMORA_MAIN_MOCK_NEW_VERSION_FILE")));
  // A file name takes precedence: once it is set, each path below returns and the inline variable
  // is not consulted.
  if (!file.empty()) {
    Result<std::string> content = ReadWholeFile(file);
    if (!content) {
      Log().Warnf("failed to read mock file {}: {}, treating as no update", file,
                  content.error().message());
      return Result<std::optional<Version>>(std::nullopt);
    }
    std::string_view text = core::textx::TrimSpace(*content);
    // Matched before decoding, because DecodeVersion would turn "{}" or "null" into a default
    // Version instead of no update.
    if (text.empty() || text == "{}" || text == "null") {
      Log().Infof("mock file {} is empty/null, treating as no update (version revoked)", file);
      return Result<std::optional<Version>>(std::nullopt);
    }
    Result<Version> v = DecodeVersion(text);
    if (!v) {
      return Result<std::optional<Version>>(tl::unexpected(
          errors::Wrap(v.error(), "invalid LUMORA_MAIN_MOCK_NEW_VERSION_FILE content")));
    }
    Log().Infof("using mocked release platform version from file {} (debug mode)", file);
    return Result<std::optional<Version>>(std::optional<Version>(*v));
  }
  const std::string inline_mock(core::textx::TrimSpace(Env("LUMORA_MAIN_MOCK_NEW_VERSION")));
  if (!inline_mock.empty()) {
    // Inline text has no such special case: "{}" here decodes to a Version with default fields.
    Result<Version> v = DecodeVersion(inline_mock);
    if (!v) {
      return Result<std::optional<Version>>(
          tl::unexpected(errors::Wrap(v.error(), "invalid LUMORA_MAIN_MOCK_NEW_VERSION")));
    }
    Log().Info(
        "using mocked release platform version from LUMORA_MAIN_MOCK_NEW_VERSION (debug mode)");
    return Result<std::optional<Version>>(std::optional<Version>(*v));
  }
  return std::nullopt;
}

std::string Or(const std::function<std::string()>& fn, std::string (*fallback)()) {
  // The fallback is used only when no callback is set; a callback that returns "" keeps its empty
  // answer.
  return fn ? fn() : fallback();
}

std::string SettingsHost() { return settings::Default().ReleasePlatformHost(); }
std::string SettingsAppID() { return settings::Default().ReleasePlatformAppID(); }
std::string SettingsXUA() { return settings::Default().XUA(); }
std::string SettingsChannel() { return settings::Default().Channel().text; }
std::string BuildCode() { return buildinfo::Get().code; }

// At most `limit` bytes of a body; a read error ends the text early.
std::string ReadPrefix(http::Body* body, std::size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[1024];
  while (out.size() < limit) {
    // Asking for no more than the remaining room keeps `out` within `limit`: with 4000 of 4096
    // bytes held, the next read asks for 96.
    Result<std::size_t> n = body->Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

Result<Version> DecodeVersion(std::string_view text) {
  ASSIGN_OR_RETURN(json doc, Parse(text));
  Version v;
  // Takes the version fields at the top level, without the "data" envelope that DecodeAnswer
  // expects.
  if (Error err = FillVersion(doc, v)) return tl::unexpected(err);
  return v;
}

Result<std::optional<Version>> CheckVersion(const Context& ctx, std::string_view product,
                                            const Deps& deps) {
  if (auto mocked = Mocked()) return std::move(*mocked);

  std::string host = Or(deps.host, SettingsHost);
  // Drops one trailing slash, and a setting of just "/" becomes empty and fails on the next line.
  if (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return tl::unexpected(errors::New("release platform host is empty"));
  Result<http::URL> url = http::URL::Parse(host);
  if (!url) return tl::unexpected(errors::Wrap(url.error(), "invalid host"));

  const std::string name(product);
  // The client's own id uses the pc route, other products the sdk route: "p" gives
  // "/api/pc/version/v1/p" or "/api/sdk/version/v1/p/1".
  const std::string path = name == Or(deps.client_app_id, SettingsAppID)
                               ? core::pathx::Clean("/api/pc/version/v1/" + name)
                               : core::pathx::Clean("/api/sdk/version/v1/" + name + "/1");
  // Replaces any path in the host setting. It is escaped here because URL::String writes this
  // field out unchanged.
  url->escaped_path = core::textx::PercentEscape(path, core::textx::kPathKeep);

  // The setting's own query is loaded first, since ParseQuery overwrites the whole map; the
  // assignments below then replace entries of the same name. X-UA and code are left out when
  // empty, while channel and lang are sent in each request.
  http::Values query;
  (void)http::ParseQuery(url->raw_query, &query);  // a malformed pair of the setting is dropped
  if (std::string xua = Or(deps.xua, SettingsXUA); !xua.empty()) query["X-UA"] = {xua};
  if (std::string code = Or(deps.version_code, BuildCode); !code.empty()) query["code"] = {code};
  std::string channel = Or(deps.channel, SettingsChannel);
  query["channel"] = {channel.empty() ? "default" : channel};
  query["lang"] = {"zh-CN"};
  url->raw_query = http::EncodeQuery(query);

  // Each way out from here on calls `cancel`, early returns included.
  auto [call_ctx, cancel] = context::WithTimeout(ctx, kRequestTimeout);
  const std::string target = url->String();
  Result<http::Request> req = http::NewRequest(call_ctx, "GET", target);
  if (!req) {
    cancel();
    return tl::unexpected(req.error());
  }
  Log().Debugf("check version request: {}", target);
  Result<http::Response> resp =
      deps.send ? deps.send(std::move(*req)) : server_api::Client()->Do(std::move(*req));
  if (!resp) {
    cancel();
    return tl::unexpected(resp.error());
  }
  Result<std::optional<Version>> out = std::nullopt;
  if (resp->status == 200) {
    // A null body reads as "", which then fails as invalid JSON. A decoded 200 answer gives a
    // Version, not nullopt; nullopt comes only from a mock.
    Result<std::string> body = http::ReadAll(resp->body.get());
    if (!body) {
      out = tl::unexpected(body.error());
    } else if (Result<Version> v = DecodeAnswer(*body); !v) {
      out = tl::unexpected(v.error());
    } else {
      out = std::optional<Version>(std::move(*v));
    }
  } else {
    // Read errors are ignored here, so the status is still reported even if the body breaks off.
    std::string text = ReadPrefix(resp->body.get(), kErrorBodyLimit);
    out = tl::unexpected(errors::Newf("unexpected status {}: {}", resp->status, text));
  }
  // `out` owns its data by now, so the body can be closed and the context cancelled. A close error
  // would not change the outcome and is dropped.
  if (resp->body) (void)resp->body->Close();
  cancel();
  return out;
}

}  // namespace lumora::server_api::release_platform
