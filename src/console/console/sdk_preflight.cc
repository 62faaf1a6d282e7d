// Two aids for work on the game SDK: the native preflight (a diagnostic that
// answers with the first unmet precondition of a native cloud-save or
// online-battle test and never contacts a server or changes state) and the
// reader of the SDK log file for the console's log view.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "console/console/internal/routes.h"
#include "console/debugconsole/web.h"
#include "core/buildinfo/buildinfo.h"
#include "core/digest/digest.h"
#include "core/netx/loopback.h"
#include "core/platformpath/platformpath.h"
#include "core/textx/textx.h"
#include "server_api/server_api/mock.h"
#include "settings/settings/settings.h"

namespace lumora::console {
namespace internal {
namespace {

constexpr std::size_t kMaxPreflightBody = 2048;
constexpr std::size_t kMaxSessionID = 160;
constexpr std::size_t kMaxLine = 1u << 20;
constexpr std::size_t kMaxSDKLogEntries = 1000;

std::mutex g_session_mu;
PreflightSessionFunc& SessionFn() {  // guarded by g_session_mu
  static auto* fn = new PreflightSessionFunc;
  return *fn;
}

hs::Response PreflightAnswer(int status, std::string_view code) {
  nlohmann::json j;  // keys in ascending byte order
  j["code"] = code;
  j["native_execution"] = "NOT_RUN";
  j["ready"] = false;
  j["schema_version"] = 1;
  j["service_requests_started"] = 0;
  j["temporary_credential_or_cache_effect_may_have_occurred"] = false;
  return hs::Response{
      status,
      {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
      j.dump() + "\n"};
}

bool IsJSONMediaType(std::string value) {
  if (const std::size_t semi = value.find(';'); semi != std::string::npos) value.resize(semi);
  value = core::textx::TrimmedSpace(value);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "application/json";
}

// A positive decimal in its shortest form.
std::optional<std::uint64_t> ShortestPositive(std::string_view s) {
  if (s.empty() || s.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionID) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == ':' || c == '.';
  });
}

std::string_view Binding(std::string_view session_id) {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  if (b.region != "cn" || b.server != "staging" || b.product != "lumpc" ||
      settings::Get(settings::Key::PCSDK_HOST) !=
          settings::BuildDefault(settings::Key::PCSDK_HOST) ||
      !server_api::ListHTTPMocks().empty()) {
    return "RND_REAL_NATIVE_HOST_REQUIRED";
  }
  const std::optional<std::set<std::uint64_t>> apps = NativePreflightApps();
  if (!apps) return "RND_NATIVE_PREFLIGHT_NOT_ENABLED_FOR_TWO_TEST_APPS";
  if (!ValidSessionID(session_id)) return "RND_NATIVE_SESSION_ID_INVALID";
  PreflightSessionFunc fn;
  {
    std::lock_guard<std::mutex> lock(g_session_mu);
    fn = SessionFn();
  }
  const std::optional<PreflightSession> s = fn ? fn(session_id) : std::nullopt;
  if (!s || apps->count(s->app_id) == 0 || s->user_id == 0 || s->game_instance_id.empty() ||
      !s->stream_open) {
    return "RND_NATIVE_REGISTERED_LIVE_SESSION_REQUIRED";
  }
  // This platform records no managed game instances to bind the session to.
  return "RND_NATIVE_LIVE_INSTANCE_BINDING_REQUIRED";
}

bool ValidPreflightBody(const std::string& body) {
  if (body.size() > kMaxPreflightBody) return false;
  // One object and nothing after it (parse refuses trailing values).
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    if (key == "sdk_session_id" || key == "kind") {
      if (!value.is_string()) return false;
    } else if (key == "acknowledge_temporary_credentials" ||
               key == "acknowledge_rate_and_cache_effects") {
      if (!value.is_boolean()) return false;
    } else {
      return false;
    }
  }
  const std::string kind = j.value("kind", std::string());
  return j.value("acknowledge_temporary_credentials", false) &&
         j.value("acknowledge_rate_and_cache_effects", false) &&
         (kind == "cloud-upload" || kind == "cloud-metadata" || kind == "online");
}

// One line of the core's JSON log form as a log view; none when it is not.
std::optional<LogView> SDKLogViewOf(const std::string& line) {
  const std::string trimmed = core::textx::TrimmedSpace(line);
  if (trimmed.empty()) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(trimmed, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  LogView v;
  std::string error, cost;
  if (!text("time", &v.time) || !text("level", &v.level) || !text("name", &v.name) ||
      !text("message", &v.message) || !text("error", &error) || !text("cost", &cost) ||
      !text("caller", &v.caller)) {
    return std::nullopt;
  }
  if (auto it = j.find("fields"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, val] : it->items()) {
      if (!val.is_string()) return std::nullopt;
      v.fields[k] = val.get<std::string>();
    }
  }
  if (auto it = j.find("stack_trace"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& frame : *it) {
      if (!frame.is_string()) return std::nullopt;
      v.stack.push_back(frame.get<std::string>());
    }
  }
  v.id = "lumsdk-" + core::digest::Sha256Hex(line);
  if (!error.empty()) v.message += ": " + error;
  if (!cost.empty()) v.fields["cost"] = cost;
  if (v.name.empty()) v.name = "lumsdk";
  return v;
}

}  // namespace

std::optional<std::set<std::uint64_t>> NativePreflightApps() {
  const char* env = std::getenv("LUMORA_SDK_RND_PREFLIGHT_APPS");
  if (env == nullptr) return std::nullopt;
  const std::string_view s(env);
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto a = ShortestPositive(s.substr(0, comma));
  const auto b = ShortestPositive(s.substr(comma + 1));
  if (!a || !b || *a == *b) return std::nullopt;
  return std::set<std::uint64_t>{*a, *b};
}

void SetPreflightSessionForTest(PreflightSessionFunc fn) {
  std::lock_guard<std::mutex> lock(g_session_mu);
  SessionFn() = std::move(fn);
}

hs::Response HandleSDKNativePreflight(const hs::Request& req) {
  if (!core::netx::IsLoopbackRemote(req.remote_addr)) {
    return PreflightAnswer(200, "RND_NATIVE_LOCAL_CONSOLE_REQUIRED");
  }
  if (req.method == "GET") {
    return PreflightAnswer(200, Binding(debugconsole::QueryValue(
                                    debugconsole::ParseQuery(req.query), "sdk_session_id")));
  }
  if (req.method == "POST") {
    if (!IsJSONMediaType(req.Header("Content-Type")) || !req.Header("Origin").empty()) {
      return PreflightAnswer(200, "RND_NATIVE_EXPLICIT_DIAGNOSTIC_CLIENT_REQUIRED");
    }
    if (req.body_too_large || !ValidPreflightBody(req.body)) {
      return PreflightAnswer(200, "RND_NATIVE_EXPLICIT_ACK_AND_FIXED_KIND_REQUIRED");
    }
    const nlohmann::json j = nlohmann::json::parse(req.body);
    return PreflightAnswer(200, Binding(j.value("sdk_session_id", std::string())));
  }
  return PreflightAnswer(405, "POST_OR_GET_REQUIRED");
}

std::optional<std::vector<LogView>> ReadLumSDKFileLogs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reading stops at the first line longer than 1 MiB (or a read error): find
  // where, looking only for line ends.
  constexpr std::size_t kBlock = 1u << 20;
  std::vector<char> block(kBlock);
  std::uint64_t offset = 0, line_start = 0, limit = 0;
  bool cut = false;
  while (!cut) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < got; ++i) {
      if (block[i] != '\n') continue;
      if (offset + i - line_start > kMaxLine) {
        cut = true;
        break;
      }
      line_start = offset + i + 1;
    }
    offset += got;
    if (cut) break;
    if (got < block.size()) {
      // The end of the file (or a read error): a last line without a line
      // end counts when it was read whole and is not too long.
      if (!in.eof() || offset - line_start > kMaxLine) cut = true;
      break;
    }
  }
  limit = cut ? line_start : offset;

  // Only the newest entries are kept: read the lines before `limit` from the
  // newest to the oldest until enough of them decode.
  in.clear();
  std::vector<LogView> newest_first;
  std::string tail;  // the start of a line whose beginning lies further back
  std::uint64_t pos = limit;
  while (newest_first.size() < kMaxSDKLogEntries) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pos, kBlock));
    std::string data(n, '\0');
    if (n > 0) {
      in.seekg(static_cast<std::streamoff>(pos - n));
      in.read(data.data(), static_cast<std::streamsize>(n));
      if (static_cast<std::size_t>(in.gcount()) != n) break;
    }
    pos -= n;
    data += tail;
    // Every segment after a line end is a whole line; the first segment is
    // whole only at the start of the file.
    std::size_t end_at = data.size();
    while (newest_first.size() < kMaxSDKLogEntries) {
      const std::size_t nl = end_at == 0 ? std::string::npos : data.rfind('\n', end_at - 1);
      if (nl == std::string::npos) break;
      const std::string line = data.substr(nl + 1, end_at - nl - 1);
      // The segment after the range's last line end is its last line
      // (nothing when the range ends with a line end).
      if (std::optional<LogView> v = SDKLogViewOf(line)) newest_first.push_back(std::move(*v));
      end_at = nl;
    }
    tail = data.substr(0, end_at);
    if (pos == 0) {
      if (newest_first.size() < kMaxSDKLogEntries) {
        if (std::optional<LogView> v = SDKLogViewOf(tail)) newest_first.push_back(std::move(*v));
      }
      break;
    }
  }
  return std::vector<LogView>(std::make_move_iterator(newest_first.rbegin()),
                              std::make_move_iterator(newest_first.rend()));
}

std::optional<std::vector<LogView>> ReadLumSDKFileLogs() {
  return ReadLumSDKFileLogs(core::platformpath::Current().SDKLogFile);
}

}  // namespace internal
}  // namespace lumora::console
