// The build-constant defaults of the store, per product, region and server.
#include "settings/settings/internal/defaults.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/buildinfo/buildinfo.h"
#include "core/netx/loopback.h"
#include "core/textx/textx.h"

namespace lumora::settings::internal {
namespace {

std::string Host(std::string_view service, bool global, bool staging) {
  std::string out = "https://";
  out += service;
  if (staging) out += "-staging";
  out += global ? ".lumglobal.com" : ".lumora.cn";
  return out;
}

}  // namespace

// The joined text is compared as a whole, here and in settings.cc, to choose log destinations,
// report hosts and variable names. A change of its format would make those comparisons miss
// without an error.
std::string RegionServer() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  return b.region + "-" + b.server;
}

// SlsEndpoint("cn-beijing", true) gives "cn-beijing-dualstack.log.aliyuncs.com"; with false the
// "-dualstack" part is left out.
std::string SlsEndpoint(std::string_view region, bool dual_stack) {
  return std::string(region) + (dual_stack ? "-dualstack" : "") + ".log.aliyuncs.com";
}

// The build constants of this build's product, region and server.
std::map<Key, std::string> StaticDefaults() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  const bool global = b.region == "global";
  const bool staging = b.server == "staging";
  const std::string rs = RegionServer();
  std::map<Key, std::string> m = {
      {Key::VERSION_NAME, b.version},
      {Key::VERSION_CODE, b.code},
      {Key::VERSION_PRERELEASE, b.prerelease},
      {Key::VERSION_BUILD_TIME, b.build_time},
      {Key::VERSION_GIT_COMMIT, b.git_commit},
      {Key::RELEASE_PLATFORM_APP_ID, global ? "lumpc-main-global" : "lumpc-main-cn"},
      {Key::RELEASE_PLATFORM_ANDROID_EMULATOR_APP_ID, "lumpc-android-emulator"},
      {Key::RELEASE_PLATFORM_INSTANT_GAMES_RUNTIME_APP_ID, "lumpc-instant-games-runtime"},
      {Key::LUMORA_DATA_DIR_NAME, global ? "LumoraGlobal" : "Lumora"},
      {Key::LUMORA_DATA_GAME_DIR_NAME, "games"},
      {Key::LUMORA_DATA_SUPPORT_DIR_NAME, "support"},
      {Key::LUMORA_DATA_MINIAPP_DIR_NAME, "miniapp"},
      {Key::SLS_LOGSTORE, "pc-logs"},
      {Key::SLS_APM_LOGSTORE, "pc_client_apm"},
      {Key::LANG, global ? "en_US" : "zh_CN"},
      {Key::DOWNLOAD_MODE, "smart"},
      {Key::DOWNLOAD_LIMIT_BPS, std::string(kDefaultDownloadLimitBPS)},
  };
  // Product and client id, and the endpoints, per product and region-server.
  bool known = false;
  bool endpoints_global = global;
  // Region and server are checked by name, not just as "not global" or "not staging". An unlisted
  // combination keeps `known` false, and its project name, client id and hosts then stay out of
  // the map.
  if (b.product == "lumpc" && (b.region == "cn" || global) && (b.server == "prod" || staging)) {
    known = true;
    m[Key::PROJECT_NAME] = global ? "LumPCIntl" : "LumPC";
    m[Key::CLIENT_ID] = global ? "lumpc-desktop-global" : "lumpc-desktop-cn";
  } else if (b.product == "cloud-middle-layer" && (rs == "cn-prod" || rs == "cn-staging")) {
    known = true;
    endpoints_global = false;
    m[Key::PROJECT_NAME] = staging ? "LumPCCloudTest" : "LumPCCloud";
    m[Key::CLIENT_ID] = "lumpc-cloud";
  }
  // Both products share the host names; only the domain choice and the ids set above differ.
  if (known) {
    m[Key::SERVER_HOST] = Host("api", endpoints_global, staging);
    m[Key::RELEASE_PLATFORM_HOST] = Host("release", endpoints_global, staging);
    m[Key::OAUTH_API_HOST] = Host("oauth", endpoints_global, staging);
    m[Key::CORVANE_ONE_ID_HOST] = Host("one-id", endpoints_global, staging);
    m[Key::IPV4_API_HOST] = Host("ipv4", false, staging);  // shared by the regions
    m[Key::MINIAPP_HOST] = Host("miniapp", endpoints_global, staging);
    m[Key::PCSDK_HOST] = Host("pcsdk", endpoints_global, staging);
  }
  // Log-service destinations by region-server.
  if (rs == "cn-prod") {
    // The chained assignment may create both entries: inserting into a std::map leaves references
    // to its other elements valid.
    m[Key::SLS_ENDPOINT] = m[Key::SLS_APM_ENDPOINT] = SlsEndpoint("cn-beijing", true);
    m[Key::SLS_PROJECT] = "lum-pc-bj";
    m[Key::SLS_APM_PROJECT] = "lum-client-logs-bj";
  } else if (rs == "cn-staging" || rs == "global-staging") {
    // Both staging regions log to the same destination.
    m[Key::SLS_ENDPOINT] = m[Key::SLS_APM_ENDPOINT] = SlsEndpoint("cn-shanghai", true);
    m[Key::SLS_PROJECT] = "lum-pc-sh";
    m[Key::SLS_APM_PROJECT] = "lum-client-logs-sh";
  } else if (rs == "global-prod") {
    m[Key::SLS_ENDPOINT] = m[Key::SLS_APM_ENDPOINT] = SlsEndpoint("cn-hongkong", false);
    m[Key::SLS_PROJECT] = "lum-pc-hk";
    m[Key::SLS_APM_PROJECT] = "lum-client-logs-bj";
  }
  return m;
}

std::string DefaultLang() { return buildinfo::Get().region == "global" ? "en_US" : "zh_CN"; }

// Works on the text from left to right: trim, scheme, authority, port, and last the loopback test
// on the bare host. Any step that does not fit ends with none, so the caller keeps the build's
// host.
std::optional<std::string> ReleasePlatformHostOverride(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string text(core::textx::TrimSpace(value));
  if (!text.empty() && text.back() == '/') text.pop_back();
  // Lower case serves the scheme test alone; the returned text keeps the case it was given in.
  const std::string lower = core::textx::AsciiLower(text);
  std::size_t at = 0;
  if (lower.starts_with("http://")) {
    at = 7;
  } else if (lower.starts_with("https://")) {
    at = 8;
  } else {
    return std::nullopt;
  }
  const std::string_view authority = std::string_view(text).substr(at);
  // With the scheme cut off, any of these characters would mean a path, query, fragment,
  // credentials or a malformed host. "user@localhost" is refused here, before the host is looked
  // at.
  if (authority.empty() || authority.find_first_of("/?#@ \\") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = authority, port;
  // An IPv6 address contains colons itself, so the port is looked for after the bracket. For
  // "[::1]:8080" the bracket closes at 4, the host is "[::1]" and the port "8080".
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // For "localhost:8080" the colon is at 9, giving host "localhost" and port "8080". A second
    // colon would land in the port and fail the digit test.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // An empty port passes both tests, which is how a host without a port gets through.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  if (!core::netx::IsLoopbackHost(host)) return std::nullopt;
  return text;
}

}  // namespace lumora::settings::internal

namespace lumora::settings {

// Builds the whole table again on each call and looks up one key; a key without a build constant
// gives the empty text. The environment override of the release-platform host does not show here,
// because the store applies it to its own values.
std::string BuildDefault(Key key) {
  const std::map<Key, std::string> m = internal::StaticDefaults();
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace lumora::settings
