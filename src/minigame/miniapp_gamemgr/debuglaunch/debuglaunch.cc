/*
 * Decides whether a debug link may be used and takes the id and launch parameters out of it.
 * Validate runs from cheap to specific: size, URL shape, query parameters, then the JSON carried
 * in launch_params, and it returns at the first failure. The id from the query and the project
 * from the JSON feed later comparisons, so those steps can't be moved ahead of the ones that read
 * them.
 */
#include "minigame/miniapp_gamemgr/debuglaunch/debuglaunch.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace lumora::minigame::miniapp_gamemgr::debuglaunch {
namespace {

using json = nlohmann::json;

Result<std::pair<std::string, std::string>> Refuse(const char* why) {
  return Fail(errors::New(why));
}

// True only if the key is present and holds a string. `out` is written only then, so a failed
// lookup leaves it as it was.
bool IsText(const json& o, const char* key, std::string* out = nullptr) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  if (out) *out = it->get<std::string>();
  return true;
}

bool TextIs(const json& o, const char* key, std::string_view want) {
  std::string got;
  return IsText(o, key, &got) && got == want;
}

}  // namespace

std::string EncodeURIComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up stay positive, as isalnum requires, and c >> 4
  // stays within 0 to 15 as an index into kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half comes first: a slash is 0x2F, so it gives "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

Result<std::pair<std::string, std::string>> Validate(std::string_view link,
                                                     std::string* miniapp_id) {
  if (link.size() > kMaxLinkBytes) return Refuse("link too large");
  boost::core::string_view text(link.data(), link.size());
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    // A link that parses without its query has a bad query.
    const std::size_t q = link.find('?');
    if (q != std::string_view::npos) {
      const std::size_t end = link.find('#', q);
      std::string without(link.substr(0, q));
      if (end != std::string_view::npos) without += std::string(link.substr(end));
      if (boost::urls::parse_uri(without)) return Refuse("invalid query");
    }
    return Refuse("invalid debug route");
  }
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string host(u.encoded_host_and_port());
  if (scheme != "lumora" || u.has_userinfo() || u.has_fragment() ||
      std::find(kLinkHosts.begin(), kLinkHosts.end(), host) == kLinkHosts.end() ||
      std::string(u.encoded_path()) != "/miniapp-debug") {
    return Refuse("invalid debug route");
  }
  // Each parameter exactly once and not empty.
  std::string values[4];
  static const char* const kNames[4] = {"id", "type", "engine_type", "launch_params"};
  int counts[4] = {0, 0, 0, 0};
  for (auto p : u.params()) {
    for (int i = 0; i < 4; ++i) {
      if (p.key == kNames[i]) {
        // Names outside the four are ignored. Repeats are counted even when their values are
        // equal, so a second "id=mg-1" makes the count 2 and is refused below.
        ++counts[i];
        values[i] = p.has_value ? std::string(p.value) : std::string();
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (counts[i] != 1 || values[i].empty()) return Refuse("missing or repeated parameter");
  }
  const std::string& id = values[0];
  // Set before the type check so that later failures can still report the id; earlier returns
  // leave the caller's string untouched.
  if (miniapp_id) *miniapp_id = id;
  if (values[1] != "debug" || values[2] != "sce") return Refuse("invalid debug type");
  const std::string& params = values[3];
  // This measures the decoded text, while the link limit applied to the encoded one.
  if (params.size() > kMaxLaunchParamsBytes) return Refuse("launch params too large");
  // The last argument turns exceptions off: malformed text yields a discarded value, tested on the
  // next line.
  const json o = json::parse(params, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return Refuse("launch params must be an object");
  std::string project;
  if (!IsText(o, "project_id", &project) || project.empty() || !TextIs(o, "game", project)) {
    return Refuse("invalid project identity");
  }
  auto petrel = o.find("petrel");
  // is_number comes before get<double>, which throws on a string. Both 1 and 1.0 pass.
  if (petrel == o.end() || !petrel->is_number() || petrel->get<double>() != 1.0 ||
      !TextIs(o, "miniapp_id", id)) {
    return Refuse("invalid miniapp identity");
  }
  if (!TextIs(o, "tag", "test") || !TextIs(o, "SDK", "Lumora")) {
    return Refuse("invalid test environment");
  }
  // Encoding keeps the project within one path segment: "a/b" becomes "a%2Fb".
  const std::string want =
      "https://" + std::string(kDebugSourceHost) + "/src/" + EncodeURIComponent(project) + "/";
  if (!TextIs(o, "game_url", want)) return Refuse("invalid game URL");
  return std::pair<std::string, std::string>(id, params);
}

}  // namespace lumora::minigame::miniapp_gamemgr::debuglaunch
