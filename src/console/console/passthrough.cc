// The pass-through to the user-interface API: every request under
// "/lumpc_http/" goes to the UI socket of this process and its answer comes
// back unchanged. The header "X-LUMPC-CONSOLE-PROXY" picks the target: the
// routed UI services ("MAIN", absent or empty), the platform's server API
// ("SERVER") or the release platform ("PUB") through the UI API's signing
// proxy; any other value is sent as the proxy value, which the UI API refuses.
//
// The console's own headers (runtime, agent session, access token) never
// reach the UI API, nor does a "token" key of the query.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/debugconsole/web.h"
#include "core/ipc/ipc.h"
#include "settings/settings/settings.h"

namespace lumora::console {
namespace internal {
namespace {

namespace dc = debugconsole;

std::mutex g_setting_mu;
SettingFunc& SettingFn() {  // guarded by g_setting_mu
  static auto* fn = new SettingFunc;
  return *fn;
}

std::string ReadSetting(settings::Key key) {
  SettingFunc fn;
  {
    std::lock_guard<std::mutex> lock(g_setting_mu);
    fn = SettingFn();
  }
  return fn ? fn(key) : settings::Get(key);
}

std::string StripSchemes(std::string host) {
  for (std::string_view scheme : {"https://", "http://"}) {
    for (std::size_t at; (at = host.find(scheme)) != std::string::npos;)
      host.erase(at, scheme.size());
  }
  return host;
}

// The raw query without its "token" items (the console's access token);
// unchanged when it has none.
std::string QueryWithoutToken(std::string_view raw) {
  std::vector<std::string_view> kept;
  bool dropped = false;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view item = raw.substr(start, end - start);
    if (item.substr(0, item.find('=')) == "token") {
      dropped = true;
    } else {
      kept.push_back(item);
    }
    start = end + 1;
  }
  if (!dropped) return std::string(raw);
  std::string out;
  for (std::string_view item : kept) {
    if (item.empty()) continue;
    if (!out.empty()) out += '&';
    out += item;
  }
  return out;
}

}  // namespace

void SetSettingForTest(SettingFunc fn) {
  std::lock_guard<std::mutex> lock(g_setting_mu);
  SettingFn() = std::move(fn);
}

PassThroughTarget ChooseTarget(std::string_view proxy_header) {
  if (proxy_header == "PUB") {
    return {StripSchemes(ReadSetting(settings::Key::RELEASE_PLATFORM_HOST)), "pub",
            "application/x-www-form-urlencoded"};
  }
  if (proxy_header == "SERVER") {
    return {StripSchemes(ReadSetting(settings::Key::SERVER_HOST)), "LUMORA",
            "application/x-www-form-urlencoded"};
  }
  if (proxy_header.empty() || proxy_header == "MAIN") return {"ipc", "", "application/json"};
  return {"ipc", std::string(proxy_header), "application/json"};
}

hs::Response PassThrough(const hs::Request& req) {
  if (req.body_too_large) {
    return JSONError(400, 1, "read request body failed: request body too large");
  }
  const PassThroughTarget target = ChooseTarget(req.Header(kConsoleProxyHeader));
  dc::FetchRequest f;
  f.method = req.method;
  std::string path = req.path.size() > 11 ? req.path.substr(11) : std::string("/");
  f.url = "http://" + target.host + path;
  if (!req.query.empty()) {
    const std::string query = QueryWithoutToken(req.query);
    if (!query.empty()) f.url += "?" + query;
  }
  f.body = req.body;
  f.unix_socket = core::ipc::SocketPath(kUISocketName);
  // No overall limit: the request ends with the browser's request.
  f.timeout = std::chrono::milliseconds(0);
  for (const auto& [name, value] : req.headers) {
    const std::string lower = Lower(name);
    if (lower == Lower(std::string(kConsoleProxyHeader)) ||
        lower == Lower(std::string(dc::kRuntimeHeader)) || lower == "x-lumora-agent-session" ||
        lower == Lower(std::string(dc::kTokenHeader)) || lower == "content-type" ||
        lower == "user-agent" || lower == "host" || lower == "content-length" ||
        lower == "transfer-encoding" || lower == "connection" || lower == "expect" ||
        (!target.proxy.empty() && lower == "x-lumpc-proxy")) {
      continue;
    }
    // libcurl drops "Name:" lines; "Name;" sends an empty value.
    f.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  f.headers.push_back("Content-Type: " + target.content_type);
  if (!target.proxy.empty()) f.headers.push_back("X-LUMPC-PROXY: " + target.proxy);
  f.headers.push_back("User-Agent: Lumora-PC-Console");

  Result<std::unique_ptr<dc::FetchStream>> opened = dc::FetchStream::Open(req.ctx, f);
  if (!opened) return JSONError(502, 1, opened.error().message());
  std::shared_ptr<dc::FetchStream> answer = std::move(*opened);
  hs::Headers headers;
  for (const auto& [name, value] : answer->headers()) {
    const std::string lower = Lower(name);
    // The console's server frames the answer itself.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
      continue;
    headers.emplace_back(name, value);
  }
  hs::Response out{answer->status(), std::move(headers), answer->Take()};
  if (answer->finished()) return out;
  // The rest of the body follows as it arrives, whatever its length; a
  // transfer that fails part-way ends the reply broken.
  out.stream = [answer](hs::StreamWriter& w) {
    std::string piece;
    for (;;) {
      Result<bool> more = answer->Next(&piece);
      if (!more) {
        w.Abort();
        return;
      }
      if (!*more) return;
      if (w.Write(piece)) return;
    }
  };
  return out;
}

}  // namespace internal
}  // namespace lumora::console
