#include "remote_config/page_scripts/page_scripts.h"

#include <array>
#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/context/context.h"
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "core/safemap/safemap.h"
#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"
#include "remote_config/page_scripts/internal/text_template.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"

namespace lumora::remote_config::page_scripts {
namespace {

namespace http = server_api::http;

constexpr std::string_view kURLDigestPrefix = "sha256=";

const logging::Logger& Log() {
  static const logging::Logger* log = new logging::Logger(logging::Named("remote_config"));
  return *log;
}

using core::textx::TrimSpace;

using core::digest::Sha256Hex;

// The digest in lower case when `text` is 64 hex digits.
std::optional<std::string> ParseHexDigest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

// Ends a request's context when the download returns.
// The status check and the bounded read of a script download.
Result<std::string> ReadScriptBody(http::Response& response) {
  if (response.status < 200 || response.status > 299) {
    return tl::unexpected(
        errors::Newf("download CDP script: unexpected status {}", response.status));
  }
  std::string body;
  std::array<char, 16384> buf;
  while (body.size() <= kMaxScriptBytes) {
    auto n = response.body->Read(buf.data(), buf.size());
    if (!n) return tl::unexpected(errors::Wrap(n.error(), "read CDP script"));
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  if (body.size() > kMaxScriptBytes) {
    return tl::unexpected(errors::Newf("CDP script exceeds {} bytes", kMaxScriptBytes));
  }
  return body;
}

using Outcome = std::pair<std::string, Error>;

// URL to the download under way; joining and registering are one step.
class InFlightMap : public core::safemap::SafeMap<std::string, std::shared_future<Outcome>> {
 public:
  // The download under way for `url`, or nullopt after registering `mine`.
  std::optional<std::shared_future<Outcome>> JoinOrRegister(const std::string& url,
                                                            std::shared_future<Outcome> mine) {
    return WithExclusive([&](Table& table) -> std::optional<std::shared_future<Outcome>> {
      auto [it, inserted] = table.try_emplace(url, std::move(mine));
      if (inserted) return std::nullopt;
      return it->second;
    });
  }
};

struct Resolved {
  std::string text;
  bool from_remote = false;
  std::string url;
  Error fetch_err;  // the configured URL could not be used; text is the built-in template
};

}  // namespace

struct Renderer::State {
  Deps deps;
  core::safemap::SafeMap<std::string, std::string> content;  // only successful downloads
  InFlightMap in_flight;

  Result<std::string> DownloadOnce(const std::string& configured) const;
  Result<std::string> Download(const std::string& configured) const;
  Result<std::string> Fetch(const std::string& configured);
  Resolved Resolve(std::string_view key);
  Result<std::string> Execute(std::string_view key, std::string_view text,
                              const nlohmann::json& values) const;
};

Result<std::string> Renderer::State::DownloadOnce(const std::string& configured) const {
  std::string_view without_fragment = configured;
  std::string_view fragment;
  bool has_fragment = false;
  if (std::size_t hash = without_fragment.find('#'); hash != std::string_view::npos) {
    fragment = without_fragment.substr(hash + 1);
    without_fragment = without_fragment.substr(0, hash);
    has_fragment = true;
  }
  auto url = http::URL::Parse(without_fragment, /*any_scheme=*/true);
  if (!url) return tl::unexpected(errors::Wrap(url.error(), "parse CDP script URL"));
  if (url->scheme != "https") {
    return tl::unexpected(
        errors::Newf("CDP script URL scheme must be https, got {}", http::Quote(url->scheme)));
  }
  std::optional<std::string> want;
  if (has_fragment && fragment.substr(0, kURLDigestPrefix.size()) == kURLDigestPrefix) {
    want = ParseHexDigest(fragment.substr(kURLDigestPrefix.size()));
  }
  if (!want) {
    return tl::unexpected(
        errors::New("CDP script URL gives no sha256 digest (expected #sha256=<64 hex digits>)"));
  }
  auto [ctx, cancel] = context::WithTimeout(Context(), deps.download_timeout);
  core::scopex::ScopeExit end_request{[cancel = cancel] { cancel(); }};
  auto request = http::NewRequest(ctx, "GET", url->String());
  if (!request) return tl::unexpected(errors::Wrap(request.error(), "create CDP script request"));
  std::shared_ptr<const server_api::HTTPClient> client = deps.http_client();
  if (!client) return tl::unexpected(errors::New("server API HTTP client is not initialized"));
  auto response = client->Do(std::move(*request));
  if (!response) return tl::unexpected(errors::Wrap(response.error(), "download CDP script"));
  Result<std::string> read = ReadScriptBody(*response);
  (void)response->body->Close();
  if (!read) return read;
  std::string body = std::move(*read);
  if (TrimSpace(body).empty()) return tl::unexpected(errors::New("CDP script is empty"));
  std::string got = Sha256Hex(body);
  if (got != *want) {
    return tl::unexpected(errors::Newf("CDP script SHA-256 mismatch: got {}, want {}", got, *want));
  }
  return body;
}

Result<std::string> Renderer::State::Download(const std::string& configured) const {
  Error last;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    auto body = DownloadOnce(configured);
    if (body) return body;
    last = body.error();
    Log().WithError(last).Warnw("failed to download CDP script", "url", configured, "attempt",
                                attempt, "max_attempts", kDownloadAttempts);
  }
  return tl::unexpected(last);
}

Result<std::string> Renderer::State::Fetch(const std::string& configured) {
  if (auto [text, ok] = content.Get(configured); ok) return text;
  std::promise<Outcome> promise;
  auto joined = in_flight.JoinOrRegister(configured, promise.get_future().share());
  if (joined) {
    const Outcome& outcome = joined->get();
    if (outcome.second) return tl::unexpected(outcome.second);
    return outcome.first;
  }
  Outcome outcome;
  // A download that ended between the cache miss and the registration.
  if (auto [text, ok] = content.Get(configured); ok) {
    outcome.first = std::move(text);
  } else {
    auto body = Download(configured);
    if (body) {
      outcome.first = std::move(*body);
      content.Set(configured, outcome.first);
    } else {
      outcome.second = body.error();
    }
  }
  promise.set_value(outcome);
  in_flight.Del(configured);
  if (outcome.second) return tl::unexpected(outcome.second);
  return std::move(outcome.first);
}

Resolved Renderer::State::Resolve(std::string_view key) {
  Resolved r;
  std::optional<std::string> cached = deps.cached(key);
  std::string_view value = cached ? TrimSpace(*cached) : std::string_view();
  if (value.empty()) {
    r.text = deps.built_in(key);
    return r;
  }
  r.from_remote = true;
  if (!IsCDPScriptURL(value)) {
    r.text = std::string(value);
    return r;
  }
  r.url = std::string(value);
  auto fetched = Fetch(r.url);
  if (fetched) {
    r.text = std::move(*fetched);
  } else {
    r.fetch_err = fetched.error();
    r.text = deps.built_in(key);
  }
  return r;
}

Result<std::string> Renderer::State::Execute(std::string_view key, std::string_view text,
                                             const nlohmann::json& values) const {
  auto parsed = internal::TextTemplate::Parse(key, text);
  if (!parsed) return tl::unexpected(errors::Wrap(parsed.error(), "parse template"));
  auto out = parsed->Execute(values);
  if (!out) return tl::unexpected(errors::Wrap(out.error(), "render template"));
  if (out->empty()) return tl::unexpected(errors::New("rendered script is empty"));
  return out;
}

Renderer::Renderer(Deps deps) : state_(std::make_shared<State>()) {
  if (!deps.cached) {
    deps.cached = [](std::string_view key) { return remote_config::Default().Cached(key); };
  }
  if (!deps.built_in) {
    deps.built_in = [](std::string_view key) { return std::string(CdpScriptDefault(key)); };
  }
  if (!deps.http_client) {
    deps.http_client = [] { return server_api::Client(); };
  }
  state_->deps = std::move(deps);
}

Renderer::~Renderer() = default;

RenderedScript Renderer::Render(std::string_view key, const Values& values) const {
  nlohmann::json json_values = nlohmann::json::object();
  for (const auto& [name, value] : values) {
    std::visit([&, n = name](const auto& v) { json_values[n] = v; }, value);
  }
  Resolved r = state_->Resolve(key);
  RenderedScript out;
  out.tracking.source = std::string(kSourceBuiltIn);
  auto finish = [&](std::string script) {
    out.tracking.sha256 = Sha256Hex(script);
    out.script = std::move(script);
    return out;
  };
  // The configured URL was unusable: r.text is the built-in template.
  if (r.fetch_err) {
    Log()
        .WithError(r.fetch_err)
        .Warnw("CDP script download failed; using default", "key", std::string(key), "url", r.url);
    out.tracking.fallback_used = true;
    auto built_in = state_->Execute(key, r.text, json_values);
    if (built_in) {
      out.tracking.error = r.fetch_err;
      return finish(std::move(*built_in));
    }
    Log().Errorw("invalid built-in CDP script default", "key", std::string(key));
    out.tracking.error =
        errors::WithCause(fmt::format("download configured script: {}; render built-in script: {}",
                                      r.fetch_err.message(), built_in.error().message()),
                          built_in.error());
    return out;
  }
  auto rendered = state_->Execute(key, r.text, json_values);
  if (rendered) {
    if (r.from_remote) out.tracking.source = std::string(kSourceRemoteConfig);
    return finish(std::move(*rendered));
  }
  if (r.from_remote) {
    Log()
        .WithError(rendered.error())
        .Warnw("invalid CDP script remote config; using default", "key", std::string(key));
    out.tracking.fallback_used = true;
    auto built_in = state_->Execute(key, state_->deps.built_in(key), json_values);
    if (built_in) {
      out.tracking.error = rendered.error();
      return finish(std::move(*built_in));
    }
    Log().Errorw("invalid built-in CDP script default", "key", std::string(key));
    out.tracking.error =
        errors::WithCause(fmt::format("render configured script: {}; render built-in script: {}",
                                      rendered.error().message(), built_in.error().message()),
                          built_in.error());
    return out;
  }
  Log().Errorw("invalid built-in CDP script default", "key", std::string(key));
  out.tracking.error = rendered.error();
  return out;
}

Renderer& Default() {
  static Renderer* renderer = new Renderer();
  return *renderer;
}

RenderedScript Steam_CDPDownloadOverviewScript() {
  return Default().Render(remote_config::kSteamDownloadOverviewScriptKey);
}

RenderedScript Epic_CDPProgressScript() {
  return Default().Render(remote_config::kEpicProgressScriptKey);
}

RenderedScript Epic_CDPInstallFlowScript(std::string input_json, std::int64_t timeout_ms) {
  Values values;
  values["InputJSON"] = std::move(input_json);
  values["TimeoutMS"] = timeout_ms;
  return Default().Render(remote_config::kEpicInstallFlowScriptKey, values);
}

bool IsCDPScriptURL(std::string_view value) {
  value = TrimSpace(value);
  return value.substr(0, 7) == "http://" || value.substr(0, 8) == "https://";
}

}  // namespace lumora::remote_config::page_scripts
