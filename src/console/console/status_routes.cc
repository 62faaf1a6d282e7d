// The console's routes for SDK observations, telemetry, settings, the remote
// configuration, the development credential set-up and the newest release.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts/accounts.h"
#include "apis/lumpc/accounts/accounts.pb.h"
#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/debugconsole/web.h"
#include "core/api_errors/api_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/release_platform/release_platform.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"
#include "track/sdk_observation/sdk_observation.h"
#include "track/sls/sls.h"
#include "track/track/fields.h"
#include "track/track/track.h"

namespace lumora::console::internal {
namespace {

namespace dc = debugconsole;
using ojson = nlohmann::ordered_json;

// Answers the console's status, telemetry, settings and set-up requests: RegisterStatusRoutes
// binds each path to a function that takes the request and returns a complete response. A handler
// checks the method first, then its input, then asks the track, settings or other module behind it
// and writes JSON. File-level state is shared between requests: one mutex guards the functions
// that tests may replace, another guards the SDK address, and an atomic flag limits Init to one
// run. Handlers copy a replaceable function under the lock and call the copy after releasing it.
constexpr std::size_t kMaxObservationFilter = 160;

// ---------------------------------------------------------------- SDK observations

hs::Response SDKObservations(const hs::Request& req) {
  if (req.method != "GET") return TextAnswer(405, "GET required");
  const dc::QueryItems query = dc::ParseQuery(req.query);
  const std::string after_text = dc::QueryValue(query, "after_sequence");
  std::uint64_t after = 0;
  // A missing or empty after_sequence leaves the number at 0.
  if (!after_text.empty()) {
    const char* end = after_text.data() + after_text.size();
    const auto [p, ec] = std::from_chars(after_text.data(), end, after);
    // The whole text must be consumed, so "12x" is refused although 12 parses; a sign, a leading
    // blank or a number beyond 64 bits is refused too.
    if (ec != std::errc() || p != end) return TextAnswer(400, "invalid sequence");
  }
  const std::string session = dc::QueryValue(query, "sdk_session_id");
  const std::string operation = dc::QueryValue(query, "operation_id");
  // Lengths are in bytes: a filter of 160 passes and one of 161 is refused.
  if (session.size() > kMaxObservationFilter || operation.size() > kMaxObservationFilter) {
    return TextAnswer(400, "invalid filter");
  }
  nlohmann::json report = track::sdk_observation::Snapshot(after, session, operation);
  // Assigning by key to a JSON array or scalar would throw, so a snapshot that is not an object is
  // replaced by an empty one before runtime_config is added.
  if (!report.is_object()) report = nlohmann::json::object();
  const buildinfo::BuildInfo& b = buildinfo::Get();
  const bool cn = b.region == "cn";
  const bool staging = b.server == "staging";
  // In sdk_cpp_region, staging adds 2 and a region other than cn adds 1: cn gives 0 without
  // staging and 2 with it, other regions give 1 and 3.
  report["runtime_config"] = {{"cn", cn},
                              {"schema_version", 1},
                              {"sdk_cpp_region", (staging ? 2 : 0) + (cn ? 0 : 1)},
                              {"server_staging", staging}};
  return JSONAnswer(200, report.dump(), {{"Content-Type", "application/json; charset=utf-8"}});
}

// ---------------------------------------------------------------- telemetry

enum class Sink { kAPM, kTrack, kAll };

// Several spellings select the same sink; a missing or unknown value means both, so a mistyped
// sink is not an error.
Sink SinkOf(const hs::Request& req) {
  const std::string sink = TrimLower(dc::QueryValue(dc::ParseQuery(req.query), "sink"));
  if (sink == "apm" || sink == "tech" || sink == "technical") return Sink::kAPM;
  if (sink == "biz" || sink == "track" || sink == "business") return Sink::kTrack;
  return Sink::kAll;
}

hs::Response TrackEvents(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  std::vector<track::EventPtr> events;
  switch (SinkOf(req)) {
    case Sink::kAPM: events = track::RecentAPMLogEvents(); break;
    case Sink::kTrack: events = track::RecentTrackEvents(); break;
    // With no single sink chosen, the list comes from its own source and is not joined from the
    // two above.
    case Sink::kAll: events = track::sls::Recent(); break;
  }
  ojson list = ojson::array();
  for (const track::EventPtr& e : events) {
    if (!e) continue;
    // An ordered object keeps keys as they are assigned, so the order of these lines is the order
    // in the answer.
    ojson v;
    v["id"] = e->id;
    v["created_at"] = e->created_at;
    v["status"] = static_cast<int>(e->status());
    v["from_file"] = e->from_file;
    const track::sls::Fields fields = e->ToLog();
    if (!fields.empty()) v["fields"] = fields;
    list.push_back(std::move(v));
  }
  ojson out;
  out["events"] = std::move(list);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

// Checks and converts the whole batch before uploading, so one malformed event refuses the request
// with nothing sent.
hs::Response UploadEvents(const hs::Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  std::optional<nlohmann::json> decoded;
  // A body over the limit is never parsed; decoded stays empty and the next check answers 400.
  if (!req.body_too_large) decoded = FirstJSONValue(req.body);
  if (!decoded || !(decoded->is_object() || decoded->is_null())) {
    return JSONError(400, 1, "invalid json body");
  }
  // A null body is a request without events.
  const nlohmann::json body = decoded->is_null() ? nlohmann::json::object() : std::move(*decoded);
  const auto events = body.find("events");
  // A null events value is let through here so that it gets the "empty events" answer, like a
  // missing or empty list.
  if (events != body.end() && !events->is_null() && !events->is_array()) {
    return JSONError(400, 1, "invalid json body");
  }
  if (events == body.end() || events->is_null() || events->empty()) {
    return JSONError(400, 1, "empty events");
  }
  track::RawEvents raw;
  for (const nlohmann::json& event : *events) {
    if (event.is_null()) continue;  // an event without fields
    if (!event.is_object()) return JSONError(400, 1, "invalid json body");
    const auto fields = event.find("fields");
    if (fields == event.end() || fields->is_null()) continue;
    if (!fields->is_object()) return JSONError(400, 1, "invalid json body");
    track::RawEvent r;
    for (const auto& [key, value] : fields->items()) {
      if (key.empty()) continue;
      // Strings are copied as they are because dump would put quotes around them; other values
      // become their JSON text, so 5 gives "5" and true gives "true".
      if (value.is_string()) {
        r.fields[key] = value.get<std::string>();
      } else if (value.is_null()) {
        r.fields[key] = "";
      } else {
        r.fields[key] = value.dump();
      }
    }
    if (!r.fields.empty()) raw.push_back(std::move(r));
  }
  // Reached when the list had entries but none held a usable field, for example [null, {}].
  if (raw.empty()) return JSONError(400, 1, "empty fields");
  // The upload results are dropped, so the ok answer below says that the events were well formed,
  // not that they were delivered.
  switch (SinkOf(req)) {
    case Sink::kAPM: (void)track::UploadRawAPMEvents(raw); break;
    case Sink::kTrack: (void)track::UploadRawEvents(raw); break;
    case Sink::kAll:
      (void)track::UploadRawEvents(raw);
      (void)track::UploadRawAPMEvents(raw);
      break;
  }
  return hs::Response{200, JSONHeaders(), "{\"ok\":true}\n"};
}

hs::Response CommonFields(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  ojson out;
  out["fields"] = track::CommonFields();
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

// ---------------------------------------------------------------- settings and configuration

std::mutex g_seams_mu;
// While this is empty, ReadonlyKeys asks the default settings instead.
ReadonlyKeyFunc g_readonly;       // guarded by g_seams_mu
LatestVersionFunc g_latest;       // guarded by g_seams_mu
// Its get and update functions are replaced independently: Init fills in whichever is empty with
// the real setting.
AccessTokenSettingFuncs g_token;  // guarded by g_seams_mu
std::atomic<bool> g_init_done{false};

hs::Response ReadonlyKeys(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  ReadonlyKeyFunc readonly;
  {
    std::lock_guard<std::mutex> lock(g_seams_mu);
    readonly = g_readonly;
  }
  if (!readonly) readonly = [](settings::Key k) { return settings::Default().Readonly(k); };
  ojson keys = ojson::array();
  for (settings::Key k : settings::AllKeys()) {
    if (!readonly(k)) continue;
    // A key without a name could not be identified by the reader, so it is skipped.
    const std::string name = settings::KeyName(k);
    if (!name.empty()) keys.push_back(name);
  }
  ojson out;
  out["keys"] = std::move(keys);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

hs::Response RemoteConfigList(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  std::vector<remote_config::Item> items = remote_config::All();
  // Sorting by key makes the answer independent of the order in which All returns the items.
  std::sort(
      items.begin(), items.end(),
      [](const remote_config::Item& a, const remote_config::Item& b) { return a.key < b.key; });
  ojson list = ojson::array();
  for (const remote_config::Item& item : items) {
    ojson v;
    v["key"] = item.key;
    v["remote_value"] = item.remote_value;
    v["default_value"] = item.default_value;
    list.push_back(std::move(v));
  }
  ojson out;
  out["items"] = std::move(list);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

hs::Response LatestVersion(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  LatestVersionFunc check;
  {
    std::lock_guard<std::mutex> lock(g_seams_mu);
    // Only the copy is made under the lock, so a slow check does not hold up other handlers that
    // need the same mutex.
    check = g_latest;
  }
  if (!check) {
    check = [](const Context& ctx) {
      return server_api::release_platform::CheckVersion(
          ctx, settings::Get(settings::Key::RELEASE_PLATFORM_APP_ID));
    };
  }
  Result<std::optional<server_api::release_platform::Version>> got = check(req.ctx);
  // Two layers are told apart: a failed check is a 500, while a check that succeeds without
  // finding a version is a 200 with a null version.
  if (!got) return JSONError(500, 1, got.error().message());
  ojson out;
  // Set before the test below so that the version key is present in either case.
  out["version"] = nullptr;
  if (*got) {
    const server_api::release_platform::Version& v = **got;
    ojson j;
    j["version_name"] = v.version_name;
    j["code"] = v.version_code;
    j["update_url"] = v.update_url;
    j["log"] = v.log;
    j["notify_type"] = v.notify_type;
    j["file_size"] = v.file_size;
    j["hash_md5"] = v.file_md5;
    j["update_time"] = v.update_time;
    out["version"] = std::move(j);
  }
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

// Standard base64 with padding; none for anything else (the empty text too).
std::optional<std::string> DecodeStdBase64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return core::textx::Base64Decode(text);
}

// Both answers are ok with status 200; env_initialized tells whether this call stored a
// credential.
hs::Response InitAnswer(bool initialized) {
  return hs::Response{200, JSONHeaders(),
                      initialized ? "{\"ok\":true,\"env_initialized\":true}\n"
                                  : "{\"ok\":true,\"env_initialized\":false}\n"};
}

// Takes a credential from the environment in a development build and stores it, either as an
// account or as the plain access token setting. An account or token that is already there is kept.
hs::Response Init(const hs::Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  // The order matters: outside development the flag is not touched. Exchange sets it and returns
  // the old value in one step, so of several simultaneous requests only one goes on, and that run
  // counts even if it ends in an error.
  if (!buildinfo::IsDevelopment() || g_init_done.exchange(true)) return InitAnswer(false);
  // Stays empty when the variable is unset, blank or not base64; both branches below then answer
  // false instead of reporting an error.
  std::string credential;
  if (const char* env = std::getenv("LUMORA_PC_TOKEN")) {
    const std::string value = core::textx::TrimmedSpace(env);
    if (!value.empty()) {
      if (std::optional<std::string> decoded = DecodeStdBase64(value))
        credential = core::textx::TrimmedSpace(*decoded);
    }
  }
  if (buildinfo::SupportsMultiAccount()) {
    Result<settings::account_repo::InfoPtr> info = settings::account_repo::Default().GetInfo();
    // Both the result and the pointer inside it are checked, since the next line reads through
    // both.
    if (!info || !*info) return JSONError(500, 8, "accounts are not initialized");
    if ((*info)->active_user_id() != 0 || credential.empty()) return InitAnswer(false);
    // The base64 layer is already removed here; this decodes the token held in the remaining text.
    std::optional<settings::AccessToken> token = settings::DecodeAccessToken(credential);
    if (!token) return JSONError(400, 5, "invalid account credential");
    Result<settings::account_repo::ImportResult> imported =
        settings::account_repo::Default().ImportCredential(req.ctx, *token,
                                                           accounts::FetchIdentity);
    if (!imported) {
      return JSONError(400, static_cast<int>(core::api_errors::GetCode(imported.error())),
                       imported.error().message());
    }
    return InitAnswer(true);
  }
  AccessTokenSettingFuncs token;
  {
    std::lock_guard<std::mutex> lock(g_seams_mu);
    token = g_token;
  }
  if (!token.get) token.get = [] { return settings::Get(settings::Key::ACCESS_TOKEN); };
  if (!token.update) {
    token.update = [](const std::string& v) {
      return settings::Update({{settings::Key::ACCESS_TOKEN, v}});
    };
  }
  // The stored token is read before anything is written, so an existing one is not replaced.
  if (!token.get().empty() || credential.empty()) return InitAnswer(false);
  // An Error tests true when it holds a failure, so the success path falls through to the next
  // line.
  if (Error err = token.update(credential)) return JSONError(500, 1, err.message());
  return InitAnswer(true);
}

}  // namespace

// Passing an empty function brings back the default lookup.
void SetReadonlyKeysForTest(ReadonlyKeyFunc fn) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  g_readonly = std::move(fn);
}

void SetLatestVersionForTest(LatestVersionFunc fn) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  g_latest = std::move(fn);
}

void SetAccessTokenSettingForTest(AccessTokenSettingFuncs fns) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  g_token = std::move(fns);
}

// Lets a later test run Init again in the same process.
void ResetInitOnceForTest() { g_init_done.store(false); }

namespace {

std::mutex g_sdk_addr_mu;
// Empty until SetSDKTCPAddress is called, and Status then reports the empty text.
std::string g_sdk_addr;  // guarded by g_sdk_addr_mu

hs::Response Status(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  ojson j;
  {
    std::lock_guard<std::mutex> lock(g_sdk_addr_mu);
    j["sdk_grpc_tcp_addr"] = g_sdk_addr;
  }
  return JSONAnswer(200, j.dump(), JSONHeaders());
}

}  // namespace

// Only path and function are registered, so refusing a wrong method is left to each handler.
void RegisterStatusRoutes(Router& router) {
  router.Handle("/api/status", Status);
  router.Handle("/api/sdk-observations", SDKObservations);
  router.Handle("/api/track/events", TrackEvents);
  router.Handle("/api/track/upload-events", UploadEvents);
  router.Handle("/api/track/common-fields", CommonFields);
  router.Handle("/api/settings/readonly-keys", ReadonlyKeys);
  router.Handle("/api/remote-config/list", RemoteConfigList);
  router.Handle("/api/init", Init);
  router.Handle("/api/latest-version", LatestVersion);
}

}  // namespace lumora::console::internal

namespace lumora::console {

// May be called before or after the routes are registered, because Status reads the address anew
// for each request.
void SetSDKTCPAddress(std::string addr) {
  std::lock_guard<std::mutex> lock(internal::g_sdk_addr_mu);
  internal::g_sdk_addr = std::move(addr);
}

}  // namespace lumora::console
