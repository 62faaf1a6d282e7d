// The download-engine routes of the console (metrics with a cursor, the
// validated strategy switch) and the heartbeat observations.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "composer/download_strategy/download_strategy.h"
#include "composer/download_strategy/mode.h"
#include "composer/metrics/metrics.h"
#include "composer/strategy_status/strategy_status.h"
#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/debugconsole/web.h"
#include "core/clock/clock.h"
#include "core/textx/textx.h"

namespace lumora::console {
namespace {

namespace dc = debugconsole;
namespace ds = composer::download_strategy;

// The server takes bodies of up to 1 MiB, so Strategy enforces this smaller bound itself; a body
// of exactly 4096 bytes still passes.
constexpr std::size_t kMaxStrategyBody = 4096;

// An unsigned decimal integer of at most 64 bits, digits only.
std::optional<std::uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digit check lets a number of any length through, so overflow shows up only here:
  // 18446744073709551616 (2^64) makes ec report out of range and gives no value instead of
  // wrapping to 0.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Held while the installed function is replaced or copied, not while it runs.
std::mutex g_heartbeat_mu;
HeartbeatObservationsFunc& HeartbeatFn() {  // guarded by g_heartbeat_mu
  // Never deleted, so no destructor at process exit can take it from a request that is still being
  // answered.
  static auto* fn = new HeartbeatObservationsFunc;
  return *fn;
}

nlohmann::ordered_json PointJSON(const composer::metrics::DataPoint& p) {
  // ToJSON yields text; parsing it lets Metrics nest the point as an object instead of a quoted
  // string, and the ordered type keeps the members in the order of that text.
  return nlohmann::ordered_json::parse(composer::metrics::ToJSON(p));
}

nlohmann::ordered_json StatusJSON() {
  return nlohmann::ordered_json::parse(composer::strategy_status::ToJSON(ds::Status()));
}

using internal::hs::Request;
using internal::hs::Response;

const internal::hs::Headers& ComposerJSONHeaders() {
  static const internal::hs::Headers h{{"Content-Type", "application/json"},
                                       {"Cache-Control", "no-store"}};
  return h;
}

Response Metrics(const Request& req) {
  if (req.method != "GET") {
    return internal::TextAnswer(405, "method not allowed", {{"Allow", "GET"}});
  }
  const std::string after_text = dc::QueryValue(dc::ParseQuery(req.query), "after");
  std::uint64_t after = 0;
  // An empty value leaves the cursor at 0, which asks for the whole list.
  if (!after_text.empty()) {
    std::optional<std::uint64_t> v = ParseUint(after_text);
    if (!v)
      return internal::JSONError(400, 1, "invalid metrics cursor", {{"Cache-Control", "no-store"}});
    after = *v;
  }
  const std::vector<composer::metrics::DataPoint> all = composer::metrics::DataPoints();
  const std::optional<composer::metrics::DataPoint> latest = composer::metrics::LatestDataPoint();
  // True when the cursor cannot be continued, so the client must drop what it holds and take the
  // full list. With ids 5 to 9 kept, after=7 sends 8 and 9, while after=3 (older than the first
  // kept id) and after=12 (newer than the latest) both reset. The empty test must stay ahead of
  // front().
  const bool reset =
      after == 0 || all.empty() || (latest && latest->id < after) || after < all.front().id;
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  for (const auto& p : all) {
    if (reset || p.id > after) points.push_back(PointJSON(p));
  }
  nlohmann::ordered_json presets = nlohmann::ordered_json::object();
  for (const auto& [name, text] : ds::PresetMode()) presets[name] = text;
  nlohmann::ordered_json j;
  j["points"] = std::move(points);
  j["latest"] = latest ? PointJSON(*latest) : nlohmann::ordered_json(nullptr);
  j["strategy"] = StatusJSON();
  j["presets"] = std::move(presets);
  j["reset"] = reset;
  j["can_set_mode"] = dc::Enabled();
  j["effective_rate_limit_bps"] = ds::BandwidthLimit();
  j["observed_at"] = composer::metrics::RFC3339Nano(core::clock::Real().WallNow());
  return internal::JSONAnswer(200, j.dump(), ComposerJSONHeaders());
}

Response Strategy(const Request& req) {
  if (req.method != "POST") {
    return internal::TextAnswer(405, "method not allowed", {{"Allow", "POST"}});
  }
  const internal::hs::Headers no_store{{"Cache-Control", "no-store"}};
  if (!dc::Enabled()) {
    return internal::JSONError(403, 1, "strategy changes require LUMORA_MAIN_DEBUG", no_store);
  }
  if (req.body_too_large || req.body.size() > kMaxStrategyBody) {
    return internal::JSONError(400, 1, "invalid strategy request", no_store);
  }
  // The body's first JSON value; null is a request without a mode.
  std::optional<nlohmann::json> decoded = internal::FirstJSONValue(req.body);
  if (decoded && decoded->is_null()) decoded = nlohmann::json::object();
  // Text that is not JSON becomes a null value here and fails the object test below, whereas a
  // literal null was turned into an empty object above and passes it.
  nlohmann::json body = decoded ? std::move(*decoded) : nlohmann::json();
  if (!body.is_object() ||
      (body.contains("mode") && !body["mode"].is_string() && !body["mode"].is_null())) {
    return internal::JSONError(400, 1, "invalid strategy request", no_store);
  }
  const std::string mode = core::textx::TrimmedSpace(
      body.contains("mode") && body["mode"].is_string() ? body["mode"].get<std::string>() : "");
  if (std::string msg = ValidateComposerMode(mode); !msg.empty()) {
    return internal::JSONError(400, 1, msg, no_store);
  }
  ds::SetMode(mode);
  // The answer echoes the trimmed text and then the status read back after SetMode, so the order
  // of these calls matters.
  nlohmann::ordered_json j;
  j["requested"] = mode;
  j["strategy"] = StatusJSON();
  return internal::JSONAnswer(200, j.dump(), ComposerJSONHeaders());
}

}  // namespace

void SetHeartbeatObservations(HeartbeatObservationsFunc fn) {
  std::lock_guard lock(g_heartbeat_mu);
  HeartbeatFn() = std::move(fn);
}

std::string ValidateComposerMode(std::string_view mode) {
  if (ds::PresetMode().contains(mode)) return {};
  // Without a colon find gives npos and substr takes the whole text, so a bare "fixed" is its own
  // base. The base is compared untrimmed: "fixed :concurrent=2" is refused.
  const std::size_t colon = mode.find(':');
  const std::string_view base = mode.substr(0, colon);
  if (base != ds::kBandwidth && base != ds::kFixed && base != ds::kLimited) {
    return "使用 smart、game、fullspeed，或 bandwidth / fixed / limited 模式";
  }
  struct Range {
    std::string_view key;
    std::uint64_t low, high;
  };
  constexpr std::uint64_t kI64 = std::numeric_limits<std::int64_t>::max();
  std::vector<Range> allowed;
  if (base == ds::kFixed) allowed = {{"concurrent", 1, 2147483647}};
  if (base == ds::kLimited)
    allowed = {{"rate_limit_bps", 1, std::numeric_limits<std::uint64_t>::max()}};
  if (base == ds::kBandwidth) {
    allowed = {{"idle_pct", 0, 100},         {"wifi_idle_pct", 0, 100},
               {"incr_bw_pct", 0, 100},      {"decr_bw_pct", 0, 100},
               {"max_idle_bw_bps", 0, kI64}, {"min_bw_limit_bps", 0, kI64}};
  }
  // Serves two checks: duplicates in the loop, and the key that limited requires after it.
  std::set<std::string> seen;
  if (colon != std::string_view::npos) {
    std::string_view params = mode.substr(colon + 1);
    // Runs at least once after a colon, so "fixed:" and a trailing comma as in
    // "fixed:concurrent=8," both yield an empty item, which has no "=" and is refused.
    for (;;) {
      const std::size_t comma = params.find(',');
      const std::string_view item = params.substr(0, comma);
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) return "策略参数需要写成 key=value，并用逗号分隔";
      const std::string key = core::textx::TrimmedSpace(item.substr(0, eq));
      const std::string value = core::textx::TrimmedSpace(item.substr(eq + 1));
      if (!seen.insert(key).second) return fmt::format("重复策略参数：{}", key);
      const Range* range = nullptr;
      for (const Range& r : allowed) {
        if (r.key == key) range = &r;
      }
      std::optional<std::uint64_t> v = ParseUint(value);
      // The null test on range must come first, as the later terms dereference it. An unknown key,
      // a value that is no number and one out of bounds share a message: "bandwidth:idle_pct=101"
      // fails on 101 > 100.
      if (!range || !v || *v < range->low || *v > range->high) {
        return fmt::format("策略参数无效或超出范围：{}", key);
      }
      if (comma == std::string_view::npos) break;
      params = params.substr(comma + 1);
    }
  }
  if (base == ds::kLimited && !seen.contains("rate_limit_bps")) {
    return "limited 模式需要正整数 rate_limit_bps（字节/秒）";
  }
  return {};
}

namespace internal {

void RegisterComposer(Router& router) {
  // Neither pattern ends in "/", so Router::Match takes each for its exact path only.
  router.Handle("/api/composer", Metrics);
  router.Handle("/api/composer/strategy", Strategy);
}

hs::Response HandleHeartbeatObservations(const hs::Request& req) {
  if (req.method != "GET") return TextAnswer(405, "GET required");
  const dc::QueryItems items = dc::ParseQuery(req.query);
  // A repeated after_sequence is refused too, because it makes two items.
  if (!items.empty() && (items.size() != 1 || items[0].first != "after_sequence")) {
    return TextAnswer(400, "invalid query");
  }
  std::uint64_t after = 0;
  if (!items.empty() && !items[0].second.empty()) {
    std::optional<std::uint64_t> v = ParseUint(items[0].second);
    if (!v) return TextAnswer(400, "invalid sequence");
    after = *v;
  }
  HeartbeatObservationsFunc fn;
  {
    // Only the copy is made under the lock; the call below runs without it, so a slow report does
    // not block SetHeartbeatObservations, and a function replaced meanwhile lives on in the copy.
    std::lock_guard lock(g_heartbeat_mu);
    fn = HeartbeatFn();
  }
  if (!fn) return TextAnswer(503, "heartbeat observations unavailable");
  Result<std::string> report = fn(after);
  if (!report) return TextAnswer(500, report.error().message());
  return hs::Response{
      200,
      {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
      std::move(*report)};
}

}  // namespace internal
}  // namespace lumora::console
