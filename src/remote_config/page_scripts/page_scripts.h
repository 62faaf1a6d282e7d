// The page scripts that the other stores' managers evaluate in the Steam
// client's and the Epic Games Launcher's web pages (one evaluation per run,
// over the DevTools protocol).
//
// Four keys, each with a built-in template (`CdpScriptDefault`: the files
// scripts/*.js, embedded at build time by cmake/EmbedFile.cmake and checked
// with `node --check` by the test lumora_page_scripts_syntax). The remote
// configuration may replace a template by the script text itself or by an
// https URL to download it from. Every call resolves the key anew, renders the
// text as a template with the caller's named values (`{{.Name}}` inserts a
// text as it stands or an integer in decimal; a name the values lack is an
// error) and returns the script with a `Tracking` record of where it came
// from. A call never fails outright: a problem ends in the built-in template,
// or, when even that does not render, in an empty script whose record says
// why.
//
// Integrity. A URL carries the expected SHA-256 of the script in its
// fragment, "https://cdn.example/epic.js#sha256=<64 hex digits>" (hex digits
// in either case); a URL without it is refused before any request, and a body
// with another digest is refused and never cached. An inline script is the
// configured text itself: it is as trustworthy as the remote configuration
// that carries it.
//
// Downloads: GET bounded by 5 s, up to 4 attempts back to back, bodies of at
// most 2 MiB that are not blank; only successes are cached (for the life of
// the renderer, keyed by the configured value). Concurrent renders of one
// uncached URL share one download.
//
// Threads: any number of callers may render at once from any thread. The
// caches are read and written under their own locks, never held across a
// download. Logs go to the logger "remote_config".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/error.h"

namespace lumora::server_api {
class HTTPClient;
}

namespace lumora::remote_config::page_scripts {

inline constexpr std::string_view kSourceRemoteConfig = "remote_config";
inline constexpr std::string_view kSourceBuiltIn = "built_in";

inline constexpr std::size_t kMaxScriptBytes = 2097152;
inline constexpr int kDownloadAttempts = 4;
inline constexpr std::chrono::seconds kDownloadTimeout{5};

// Where a rendered script came from.
struct Tracking {
  std::string source;          // kSourceRemoteConfig or kSourceBuiltIn
  std::string sha256;          // lower-case hex of the rendered text; "" without a script
  bool fallback_used = false;  // the configured script was replaced by the built-in one
  Error error;                 // the reason of the fallback, or why there is no script
};

struct RenderedScript {
  std::string script;  // empty when nothing could be rendered
  Tracking tracking;
};

// A named template value: a text inserted as it stands, or an integer.
using Value = std::variant<std::string, std::int64_t>;
using Values = std::map<std::string, Value, std::less<>>;

struct Deps {
  // The remote configuration's cached value of a key (no defaults, no wait).
  // Default: the process-wide remote configuration.
  std::function<std::optional<std::string>(std::string_view key)> cached;
  // The built-in template of a key. Default: CdpScriptDefault.
  std::function<std::string(std::string_view key)> built_in;
  // The HTTP client for downloads, taken once per attempt; may answer null.
  // Default: the server API's process-wide client.
  std::function<std::shared_ptr<const server_api::HTTPClient>()> http_client;
  std::chrono::nanoseconds download_timeout = kDownloadTimeout;
};

class Renderer {
 public:
  explicit Renderer(Deps deps = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Resolves, renders and tracks the script of `key`. Never fails outright.
  RenderedScript Render(std::string_view key, const Values& values = {}) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide renderer.
Renderer& Default();

// The progress scripts (no values) and the Epic install flow with its two
// values: the install request as JSON text and the evaluation budget.
RenderedScript Steam_CDPDownloadOverviewScript();
RenderedScript Epic_CDPProgressScript();
RenderedScript Epic_CDPInstallFlowScript(std::string input_json, std::int64_t timeout_ms);

// The built-in template of a key ("" for any other key).
std::string_view CdpScriptDefault(std::string_view key);
// Every key with its built-in template: the remote configuration's defaults.
std::map<std::string, std::string> BuiltInScripts();

// The Epic launcher page's install-state probe (scripts/epic_install_probe.js). It is
// compiled in, never configured: the caller puts the item's JSON object literal in place
// of "{{.Item}}" and evaluates the text as it stands.
std::string_view EpicInstallStateProbeTemplate();

// True when the trimmed value begins with "http://" or "https://" (exactly).
bool IsCDPScriptURL(std::string_view value);

}  // namespace lumora::remote_config::page_scripts
