// Destinations of proxied calls: the developer domain mappings, the
// configured platform hosts and the Accept check.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/textx/textx.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "settings/settings/settings.h"
#include "ui_api/proxy/proxy.h"

namespace lumora::ui_api::proxy {

namespace http = server_api::http;
using server_api::DeveloperSwitch;

namespace {

// Name of the developer switch that ProxyTarget reads on each call; its error texts quote it too.
constexpr std::string_view kMappingsName = "LUMORA_PROXY_DOMAIN_MAPPINGS";

// One entry of the switch. Empty `paths` means the entry holds for any path, and empty `host`
// means no host header is set.
struct Mapping {
  std::string target, host;
  std::vector<std::string> paths;
};

// A bare JSON string is the target alone; an object has "target", "host" and
// "paths" (each may be absent).
Result<Mapping> ReadMapping(const nlohmann::json& v) {
  Mapping m;
  if (v.is_string()) {
    m.target = v.get<std::string>();
    return m;
  }
  if (!v.is_object()) return Fail(errors::New("mapping entry must be a string or an object"));
  // An absent or null member leaves `out` as it was, so it stays empty; a value of another type
  // fails with the member's name.
  auto text = [&](const char* key, std::string& out) -> Error {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return nullptr;
    if (!it->is_string()) return errors::Newf("mapping member {} must be a string", key);
    out = it->get<std::string>();
    return nullptr;
  };
  RETURN_IF_ERROR(text("target", m.target));
  RETURN_IF_ERROR(text("host", m.host));
  if (auto it = v.find("paths"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(errors::New("mapping member paths must be a list"));
    for (const auto& p : *it) {
      if (!p.is_string()) return Fail(errors::New("mapping member paths must hold strings"));
      m.paths.push_back(p.get<std::string>());
    }
  }
  return m;
}

// Cuts at the first "/", "?" or "#", or takes the whole text if there is none:
// "dev.example:8443/x?y" gives "dev.example:8443".
std::string_view Authority(std::string_view rest) {
  return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

std::string EffectivePort(const http::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "http" ? "80" : "443";
}

std::mutex hosts_mu;
std::optional<Hosts> test_hosts;  // guarded by hosts_mu

}  // namespace

Result<bool> ProxyPathMatches(std::string_view path, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  bool matched = false;
  for (const std::string& raw : patterns) {
    std::string p = std::string(core::textx::TrimSpace(raw));
    if (p.empty() || p.front() != '/') {
      return Fail(errors::Newf("path pattern {} must start with /", http::Quote(raw)));
    }
    if (p.size() >= 2 && p.ends_with("/*")) {
      std::string_view stem(p.data(), p.size() - 2);
      if (stem.find('*') != std::string_view::npos) {
        return Fail(errors::Newf("path pattern {} only supports a trailing /*", http::Quote(raw)));
      }
      std::string_view prefix(p.data(), p.size() - 1);
      if (path == stem || path.starts_with(prefix)) matched = true;
      continue;
    }
    if (p.find('*') != std::string::npos) {
      return Fail(errors::Newf("path pattern {} only supports a trailing /*", http::Quote(raw)));
    }
    if (path == p) matched = true;
  }
  return matched;
}

// Sends the call to the same host over https when the switch is empty, no entry fits the host, or
// the entry's paths leave this one out. A malformed switch is an error, not a reason to fall back,
// so a mistyped mapping does not quietly reach the real host.
Result<Destination> ProxyTarget(std::string_view host, std::string_view path) {
  const Destination fallback{"https", std::string(host), ""};
  const std::string text =
      std::string(core::textx::TrimSpace(DeveloperSwitch(std::string(kMappingsName).c_str())));
  if (text.empty()) return fallback;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // turns into an error.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(errors::Newf("parse {}: {}", kMappingsName,
                             doc.is_discarded() ? "invalid JSON" : "not a JSON object"));
  }
  // The lookup ignores case and port: "Api.Example.com:8443" becomes "api.example.com". The
  // fallback still carries the host as it was given.
  std::string key = core::textx::AsciiLower(host);
  key = key.substr(0, std::min(key.find(':'), key.size()));
  const nlohmann::json* entry = nullptr;
  if (auto it = doc.find(key); it != doc.end()) {
    entry = &*it;
  } else {
    // Reached only when the exact key is absent. It accepts keys with stray spaces or capitals,
    // and the first match in the object's order wins.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (http::EqualFold(std::string(core::textx::TrimSpace(it.key())), key)) {
        entry = &it.value();
        break;
      }
    }
  }
  if (entry == nullptr) return fallback;
  Result<Mapping> m = ReadMapping(*entry);
  if (!m) {
    return Fail(errors::Newf("parse {}: {}", kMappingsName, m.error().message()));
  }
  // Paths come before the target, so a path outside the patterns falls back even if the entry's
  // target is malformed.
  Result<bool> applies = ProxyPathMatches(path, m->paths);
  if (!applies) {
    return Fail(errors::Newf("parse {} paths for {}: {}", kMappingsName, http::Quote(key),
                             applies.error().message()));
  }
  if (!*applies) return fallback;

  const std::string target = std::string(core::textx::TrimSpace(m->target));
  Result<http::URL> url = http::URL::Parse(target, /*any_scheme=*/true);
  if (!url) {
    return Fail(errors::Newf("parse {} target for {}: {}", kMappingsName, http::Quote(key),
                             url.error().message()));
  }
  const std::string_view scheme(target.data(), std::min(target.find(':'), target.size()));
  if (scheme != "http" && scheme != "https") {
    return Fail(
        errors::Newf("{} target for {} must use http or https", kMappingsName, http::Quote(key)));
  }
  std::string_view rest = std::string_view(target).substr(scheme.size());
  if (!rest.starts_with("://")) {
    return Fail(errors::Newf("{} target for {} must contain only scheme and host", kMappingsName,
                             http::Quote(key)));
  }
  rest.remove_prefix(3);
  const std::string_view authority = Authority(rest);
  const std::string_view after = rest.substr(authority.size());
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      !(after.empty() || after == "/")) {
    return Fail(errors::Newf("{} target for {} must contain only scheme and host", kMappingsName,
                             http::Quote(key)));
  }
  Destination dest{std::string(scheme), std::string(authority), ""};
  const std::string entry_host = std::string(core::textx::TrimSpace(m->host));
  if (!entry_host.empty()) {
    // The host must come back from the parser unchanged, which shows that the whole text was read
    // as a host. The Hostname check also refuses a port alone, such as ":8080".
    Result<http::URL> h = http::URL::Parse("http://" + entry_host);
    if (entry_host.find_first_of("/?#@") != std::string::npos || !h || h->host != entry_host ||
        h->Hostname().empty()) {
      return Fail(errors::Newf("{} host for {} must contain only a valid host", kMappingsName,
                               http::Quote(key)));
    }
    dest.host_header = entry_host;
  }
  return dest;
}

// Demands https and compares the whole host text apart from case. Unlike SameHost it fills in no
// default port.
bool MatchesConfiguredHost(std::string_view base_url, std::string_view host) {
  Result<http::URL> u = http::URL::Parse(base_url);
  return u && u->scheme == "https" && !u->host.empty() && http::EqualFold(u->host, host);
}

bool SameHost(std::string_view base_url, std::string_view host) {
  Result<http::URL> configured = http::URL::Parse(std::string(core::textx::TrimSpace(base_url)));
  if (!configured || host.empty()) return false;
  // The request's host is forwarded over https.
  Result<http::URL> asked = http::URL::Parse("https://" + std::string(host));
  // Refuses text that the parser would split, such as "a.example/x", whose host is only
  // "a.example".
  if (!asked || asked->host != host) return false;
  return http::EqualFold(configured->Hostname(), asked->Hostname()) &&
         EffectivePort(*configured) == EffectivePort(*asked);
}

bool AcceptsEventStream(const http_server::Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (!http::EqualFold(name, "Accept")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = std::min(rest.find(','), rest.size());
      Result<std::string> media =
          http::ParseMediaType(std::string(core::textx::TrimSpace(rest.substr(0, comma))));
      if (media && *media == "text/event-stream") return true;
      // At the last item `comma` equals the size, so comma + 1 would run past the end without the
      // clamp.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  return false;
}

Hosts CurrentHosts() {
  {
    std::lock_guard lock(hosts_mu);
    // Hands out a copy, so the caller uses it without holding the lock.
    if (test_hosts) return *test_hosts;
  }
  Hosts h;
  // Settings are read when a getter is called, not here, so a kept Hosts asks for the current
  // value each time.
  h.server_host = [] { return settings::Default().ServerHost(); };
  h.pcsdk_host = [] { return settings::Default().PCSDKHost(); };
  h.release_platform_host = [] { return settings::Default().ReleasePlatformHost(); };
  h.report_host = [] { return settings::Default().ReportHost(); };
  return h;
}

namespace testing {

ScopedHosts::ScopedHosts(Hosts hosts) {
  for (auto* f :
       {&hosts.server_host, &hosts.pcsdk_host, &hosts.release_platform_host, &hosts.report_host}) {
    // An unset getter becomes one that returns an empty string, so it can be called like the
    // others.
    if (!*f) *f = [] { return std::string(); };
  }
  std::lock_guard lock(hosts_mu);
  // Saves the earlier override, or its absence, for the destructor. Nested scopes must therefore
  // end in reverse order.
  previous_ = std::move(test_hosts);
  test_hosts = std::move(hosts);
}

ScopedHosts::~ScopedHosts() {
  std::lock_guard lock(hosts_mu);
  test_hosts = std::move(previous_);
}

}  // namespace testing
}  // namespace lumora::ui_api::proxy
