// Failure codes (each error's text):
//   RND_FIXED_ORIGIN_REQUIRED        empty client id, or not a cn staging lumpc
//                                    build on the staging SDK origin
//   RND_PREFLIGHT_KIND_INVALID       unknown kind
//   RND_UPLOAD_CONFIG_INCOMPLETE     no op_token, no oss_cfg, another provider or
//                                    a missing temporary key
//   RND_CLOUD_METADATA_BUDGET_EXCEEDED  more than 200 saves
//   RND_CLOUD_DOWNLOAD_PATH_INVALID  a save or cover path that is no plain path
//   RND_WSS_CONFIG_INCOMPLETE        no url or no token
//   RND_REAL_FIXED_API_REQUIRED      the origin changed, or an HTTP mock exists
//   RND_PREFLIGHT_REQUEST_INVALID    the request cannot be built
//   RND_PREFLIGHT_CREDENTIAL_UNAVAILABLE  the identity cannot be captured
//   RND_PREFLIGHT_REAL_CREDENTIAL_REQUIRED  no authorisation could be set
//   RND_PREFLIGHT_SIGNING_FAILED     the signature failed
//   RND_PREFLIGHT_NETWORK_FAILED     sending failed
//   RND_PREFLIGHT_HTTP_REJECTED      a status other than 200 (redirects too)
//   RND_PREFLIGHT_RESPONSE_UNREADABLE  a read failure or more than 65,536 bytes
//   RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID  not the envelope, no success, no
//                                    data, or data of another shape
// Answers are read like the server's JSON: keys exactly, else ignoring ASCII
// case; unknown keys ignored; null or a missing key leaves the zero value; a
// value of another JSON type fails.
#include "lumsdk/pcsdk_api/native_preflight.h"

#include <functional>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/buildinfo/buildinfo.h"
#include "core/scopex/scope_exit.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/mock.h"
#include "server_api/server_api/sign.h"
#include "settings/settings/settings.h"

namespace lumora::lumsdk::pcsdk_api {
namespace {

namespace http = server_api::http;
using json = nlohmann::json;

constexpr std::size_t kMaxAnswerBytes = 65536;
// Compared after the whole list is read and before any path is checked: 200 saves pass, 201 fail
// with no download recorded.
constexpr std::size_t kMaxSaves = 200;

Error Code(const char* code) { return errors::New(code); }

// Guards the override in TestOrigin; hold it for each read or write of that value.
std::mutex origin_mu;
std::optional<std::string>& TestOrigin() {
  static auto* origin = new std::optional<std::string>();
  return *origin;
}

bool FixedBuild() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  return b.region == "cn" && b.server == "staging" && b.product == "lumpc";
}

// The cn staging default of PCSDK_HOST; "" outside such a build.
std::string StagingOrigin() {
  {
    // The override is copied out under the lock, which is released before the settings are asked.
    // It wins over the build check here, but ObserveNativeDestinations still tests FixedBuild on
    // its own.
    std::lock_guard lock(origin_mu);
    if (TestOrigin()) return *TestOrigin();
  }
  return FixedBuild() ? settings::BuildDefault(settings::Key::PCSDK_HOST) : std::string();
}

bool OnFixedOrigin() {
  const std::string origin = StagingOrigin();
  // The empty test comes first, so an empty PCSDK_HOST never matches the empty origin of another
  // build.
  return !origin.empty() && settings::Get(settings::Key::PCSDK_HOST) == origin;
}

// ---------------------------------------------------------------- reading

bool EqualFold(std::string_view a, std::string_view b) { return http::EqualFold(a, b); }

// The member `key` of `object`: exact, else the first ignoring ASCII case;
// null for none (and for a JSON null).
const json* Member(const json& object, std::string_view key) {
  // `object` must be a JSON object, which the callers check first: an iterator over an array
  // throws when asked for its key. An exact key that holds null ends the search, even if another
  // spelling holds a value.
  auto it = object.find(key);
  if (it == object.end()) {
    // nlohmann::json keeps members sorted by key, so "first" means byte order and not the order in
    // the answer: of "Uuid" and "UUID", the latter is taken.
    for (auto i = object.begin(); i != object.end(); ++i) {
      if (EqualFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// False means a wrong type only. A missing or null member returns true and leaves `*out` as it
// was, so callers pass in fresh, zero-valued fields.
bool ReadString(const json& object, std::string_view key, std::string* out) {
  const json* v = Member(object, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ReadUInt32(const json& object, std::string_view key, std::uint32_t* out) {
  const json* v = Member(object, key);
  if (!v) return true;
  // The parser stores non-negative integers as unsigned and negative ones as signed. So 4294967295
  // is accepted here, 4294967296 is refused, -1 fails the signed test below, and 1.0 is a float
  // and fits neither branch.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    *out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    *out = static_cast<std::uint32_t>(v->get<std::int64_t>());
    return true;
  }
  return false;
}

// `object` is an object (true) or absent/null (true, nothing read).
bool ObjectOrNull(const json* v) { return !v || v->is_object(); }

// The temporary keys stand beside `cfg`, not in it, because `cfg` is the part copied into the
// record: they are checked for presence and then dropped with this struct.
struct UploadConfig {
  std::string op_token;
  bool has_cfg = false;
  NativeUploadDestination cfg;
  std::string ak, sk, token;
};

bool ReadUploadConfig(const json& data, UploadConfig* out) {
  if (!data.is_object()) return false;
  if (!ReadString(data, "op_token", &out->op_token)) return false;
  const json* cfg = Member(data, "oss_cfg");
  if (!ObjectOrNull(cfg)) return false;
  // No oss_cfg still counts as a well-formed answer; has_cfg stays false and the caller reports
  // the incomplete configuration.
  if (!cfg) return true;
  out->has_cfg = true;
  // Reading stops at the first member of a wrong type, with the earlier ones already written, so
  // the result must be discarded on false.
  return ReadUInt32(*cfg, "provider", &out->cfg.Provider) &&
         ReadString(*cfg, "endpoint", &out->cfg.Endpoint) &&
         ReadString(*cfg, "region", &out->cfg.Region) &&
         ReadString(*cfg, "bucket", &out->cfg.Bucket) &&
         ReadString(*cfg, "upload_path", &out->cfg.UploadPath) &&
         ReadString(*cfg, "ak", &out->ak) && ReadString(*cfg, "sk", &out->sk) &&
         ReadString(*cfg, "token", &out->token);
}

bool ReadSaves(const json& data, std::vector<NativeDownloadDestination>* out) {
  if (!data.is_object()) return false;
  const json* saves = Member(data, "saves");
  if (!saves) return true;
  if (!saves->is_array()) return false;
  for (const json& s : *saves) {
    NativeDownloadDestination d;
    // A null element is kept as an entry with empty fields. It counts towards the limit on saves,
    // and its empty paths pass NativeUnsignedPath.
    if (!s.is_null()) {
      if (!s.is_object()) return false;
      if (!ReadString(s, "uuid", &d.UUID) || !ReadString(s, "file_id", &d.FileID) ||
          !ReadString(s, "host", &d.Host) || !ReadString(s, "save_path", &d.SavePath) ||
          !ReadString(s, "cover_path", &d.CoverPath) ||
          !ReadUInt32(s, "url_expiry_time", &d.URLExpiryTime)) {
        return false;
      }
    }
    out->push_back(std::move(d));
  }
  return true;
}

struct OnlineToken {
  std::string url, token;
};

bool ReadOnlineToken(const json& data, OnlineToken* out) {
  return data.is_object() && ReadString(data, "url", &out->url) &&
         ReadString(data, "token", &out->token);
}

// ---------------------------------------------------------------- one request

// `fill` reads "data" (null: not called) and says whether it fitted.
Error PreflightRequest(const Context& ctx, const std::string& verb, const std::string& path,
                       const http::Values& query, const std::function<bool(const json&)>& fill,
                       const std::function<void()>& before_send) {
  // Tested again for each request, since the setting or the mocks can change between the three
  // upload requests of one observation.
  if (!OnFixedOrigin() || !server_api::ListHTTPMocks().empty()) {
    return Code("RND_REAL_FIXED_API_REQUIRED");
  }
  // With redirects off, a 3xx answer comes back as itself and fails the status check instead of
  // leading to another host.
  Result<http::Request> made =
      http::NewRequest(server_api::WithoutRedirects(ctx), verb,
                       StagingOrigin() + path + "?" + http::EncodeQuery(query));
  if (!made) return Code("RND_PREFLIGHT_REQUEST_INVALID");
  http::Request& req = *made;
  req.body = verb == "POST" ? "{}" : "";
  req.header.Set("Content-Type", "application/json");
  // The order matters: the identity is captured before the headers are injected, and signing comes
  // after the body and headers are set, so nothing is changed between signing and sending.
  if (server_api::CaptureIdentity(req)) return Code("RND_PREFLIGHT_CREDENTIAL_UNAVAILABLE");
  server_api::InjectHeaders(req);
  // InjectHeaders' call yields no result to test here, so the header itself shows whether a
  // credential was set.
  if (!req.header.Has("Authorization")) return Code("RND_PREFLIGHT_REAL_CREDENTIAL_REQUIRED");
  if (server_api::Sign(req)) return Code("RND_PREFLIGHT_SIGNING_FAILED");

  // Called just before sending: a request refused by the checks above is not counted, one that
  // fails on the network is.
  if (before_send) before_send();
  Result<http::Response> resp = server_api::Client()->Do(req);
  if (!resp) return Code("RND_PREFLIGHT_NETWORK_FAILED");
  server_api::ObserveResponse(req, &*resp);
  // Closes the body on every return below. It is declared after `resp` and so destroyed before it,
  // while the body still exists.
  core::scopex::ScopeExit close{[body = resp->body.get()] { (void)body->Close(); }};
  if (resp->status != 200) return Code("RND_PREFLIGHT_HTTP_REJECTED");
  Result<std::string> body = http::ReadAll(resp->body.get(), kMaxAnswerBytes);
  if (!body) return Code("RND_PREFLIGHT_RESPONSE_UNREADABLE");

  // With exceptions off, malformed JSON gives a discarded value, which is no object and so fails
  // the next test.
  const json envelope = json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!envelope.is_object()) return Code("RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID");
  const json* success = Member(envelope, "success");
  // Only the JSON value true passes; a missing or null member, 1 or "true" is refused.
  if (!success || !success->is_boolean() || !success->get<bool>()) {
    return Code("RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID");
  }
  // "data" must be there; null counts and leaves the answer empty.
  auto data = envelope.find("data");
  // Member cannot serve here, as it returns null both for a missing key and for a JSON null, and
  // these two have different outcomes.
  if (data == envelope.end()) {
    for (auto i = envelope.begin(); i != envelope.end(); ++i) {
      if (EqualFold(i.key(), "data")) {
        data = i;
        break;
      }
    }
  }
  if (data == envelope.end()) return Code("RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID");
  if (!data->is_null() && !fill(*data)) return Code("RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID");
  return nullptr;
}

// ---------------------------------------------------------------- paths

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The standard escaping of a path: unreserved bytes and "$&+,/:;=@" as they
// are, everything else as %XX.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned, or one above 0x7F could give a negative index below. For 0xE4, the
  // shift gives 14 and the mask 4, so "%E4" is written.
  for (unsigned char c : path) {
    if (Unreserved(c) ||
        std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Percent-decoding of a path ("+" is itself there, not a space).
std::optional<std::string> UnescapePath(std::string_view text) {
  std::string query_form;
  for (char c : text) {
    // The query decoder would turn "+" into a space. Escaping it first brings it back: "a+b"
    // becomes "a%2Bb" and decodes to "a+b".
    if (c == '+') {
      query_form += "%2B";
    } else {
      query_form += c;
    }
  }
  Result<std::string> decoded = http::QueryUnescape(query_form);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

// Returns the decoded path without its query, or an error; empty text is valid and stays empty.
// "/a%20b?x=1" is cut to "/a%20b", decodes to "/a b", escapes back to the same text and is
// accepted.
Result<std::string> NativeUnsignedPath(std::string_view text) {
  if (text.empty()) return std::string();
  const Error invalid = Code("RND_CLOUD_DOWNLOAD_PATH_INVALID");
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail(invalid);
  }
  // No fragment, no authority (host or user information), no scheme (a colon
  // before the first slash).
  if (text.find('#') != std::string_view::npos) return Fail(invalid);
  if (text.substr(0, 2) == "//") return Fail(invalid);
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon < text.find('/')) return Fail(invalid);
  const std::string_view raw = text.substr(0, text.find('?'));
  if (raw.empty() || raw.front() != '/') return Fail(invalid);
  std::optional<std::string> decoded = UnescapePath(raw);
  // Only the spelling EscapePath itself would write is accepted, so decoding loses nothing.
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" and differs, so it is refused; so are
  // lowercase hex digits and a bare "!".
  if (!decoded || EscapePath(*decoded) != raw) return Fail(invalid);
  return *decoded;
}

NativeObservation ObserveNativeDestinations(const Context& ctx, const std::string& client_id,
                                            const std::string& kind) {
  if (client_id.empty() || !FixedBuild() || !OnFixedOrigin()) {
    return {std::nullopt, Code("RND_FIXED_ORIGIN_REQUIRED")};
  }
  if (kind != "cloud-upload" && kind != "cloud-metadata" && kind != "online") {
    return {std::nullopt, Code("RND_PREFLIGHT_KIND_INVALID")};
  }
  NativeObservation out;
  // From here on a failure is returned together with the record. If the second upload request
  // fails, for example, the caller gets the error, two requests started and one upload.
  out.record.emplace();
  NativeDestinations& rec = *out.record;
  auto started = [&rec] { ++rec.RequestsStarted; };

  if (kind == "cloud-upload") {
    // One request per provider number, so each answer can be held against the one provider asked
    // for; the first failure ends the round.
    for (std::uint32_t provider = 0; provider <= 2; ++provider) {
      UploadConfig cfg;
      const http::Values query = {{"client_id", {client_id}},
                                  {"supported_providers", {std::to_string(provider)}},
                                  {"save_size", {"1"}}};
      if (Error err = PreflightRequest(
              ctx, "GET", "/cloud-save/v1/get-upload-cfg", query,
              [&cfg](const json& data) { return ReadUploadConfig(data, &cfg); }, started);
          err) {
        out.err = err;
        return out;
      }
      // An answer without a provider reads as 0, so it passes this comparison only in the first
      // round.
      if (cfg.op_token.empty() || !cfg.has_cfg || cfg.cfg.Provider != provider || cfg.ak.empty() ||
          cfg.sk.empty() || cfg.token.empty()) {
        out.err = Code("RND_UPLOAD_CONFIG_INCOMPLETE");
        return out;
      }
      rec.Uploads.push_back(cfg.cfg);
    }
    return out;
  }

  if (kind == "cloud-metadata") {
    std::vector<NativeDownloadDestination> saves;
    if (Error err = PreflightRequest(
            ctx, "GET", "/cloud-save/v1/get-saves", {{"client_id", {client_id}}},
            [&saves](const json& data) { return ReadSaves(data, &saves); }, started);
        err) {
      out.err = err;
      return out;
    }
    if (saves.size() > kMaxSaves) {
      out.err = Code("RND_CLOUD_METADATA_BUDGET_EXCEEDED");
      return out;
    }
    for (NativeDownloadDestination& save : saves) {
      // Both paths are converted before either is stored, so a save enters the record whole or not
      // at all. Saves before a bad one stay recorded.
      Result<std::string> save_path = NativeUnsignedPath(save.SavePath);
      if (!save_path) {
        out.err = save_path.error();
        return out;
      }
      Result<std::string> cover_path = NativeUnsignedPath(save.CoverPath);
      if (!cover_path) {
        out.err = cover_path.error();
        return out;
      }
      save.SavePath = std::move(*save_path);
      save.CoverPath = std::move(*cover_path);
      rec.Downloads.push_back(std::move(save));
    }
    return out;
  }

  OnlineToken token;
  if (Error err = PreflightRequest(
          ctx, "POST", "/online-battle/v1/issue-token", {{"client_id", {client_id}}},
          [&token](const json& data) { return ReadOnlineToken(data, &token); }, started);
      err) {
    out.err = err;
    return out;
  }
  // The token must be present, yet only the url goes into the record.
  if (token.url.empty() || token.token.empty()) {
    out.err = Code("RND_WSS_CONFIG_INCOMPLETE");
    return out;
  }
  rec.WSSURL = token.url;
  return out;
}

std::string EncodeNativeDestinations(const NativeDestinations& record) {
  // The ordered variant writes keys in the order they are added here, where plain json would sort
  // them.
  nlohmann::ordered_json j;
  j["requests_started"] = record.RequestsStarted;
  if (!record.Uploads.empty()) {
    // The reference holds only until another key is added to `j`, since ordered_json keeps its
    // members in a vector that may move; hence the block around it.
    auto& list = j["uploads"] = nlohmann::ordered_json::array();
    for (const NativeUploadDestination& u : record.Uploads) {
      list.push_back({{"provider", u.Provider},
                      {"endpoint", u.Endpoint},
                      {"region", u.Region},
                      {"bucket", u.Bucket},
                      {"upload_path", u.UploadPath}});
    }
  }
  if (!record.Downloads.empty()) {
    auto& list = j["downloads"] = nlohmann::ordered_json::array();
    for (const NativeDownloadDestination& d : record.Downloads) {
      list.push_back({{"uuid", d.UUID},
                      {"file_id", d.FileID},
                      {"host", d.Host},
                      {"save_path", d.SavePath},
                      {"cover_path", d.CoverPath},
                      {"url_expiry_time", d.URLExpiryTime}});
    }
  }
  if (!record.WSSURL.empty()) j["wss_url"] = record.WSSURL;
  // Writes compact text. A decoded path may hold bytes that are not UTF-8 ("/%FF" passes the path
  // check), and dump would throw on them; replace writes U+FFFD instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace testing {
ScopedStagingOrigin::ScopedStagingOrigin(std::string origin) {
  std::lock_guard lock(origin_mu);
  TestOrigin() = std::move(origin);
}
ScopedStagingOrigin::~ScopedStagingOrigin() {
  // Clears the override and does not bring back an earlier one, so use one such object at a time.
  std::lock_guard lock(origin_mu);
  TestOrigin().reset();
}
}  // namespace testing

}  // namespace lumora::lumsdk::pcsdk_api
