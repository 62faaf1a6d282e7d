#include "stores/cdpclient/cdpclient.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/textx/textx.h"
#include "platform/devtoolsnet/devtoolsnet.h"
#include "platform/execx/command.h"

namespace lumora::stores::cdpclient {
namespace {

using namespace std::chrono_literals;
using core::textx::AsciiLower;
using core::textx::TrimSpace;

constexpr auto kHTTPTimeout = 2s;

bool IsDeadline(const Error& err) { return errors::Is(err, context::ErrDeadlineExceeded); }

}  // namespace

Result<std::string> GetBody(const Context& ctx, int port, std::string_view path,
                            const Endpoint& endpoint) {
  auto res = platform::devtoolsnet::Get(ctx, port, path, kHTTPTimeout, endpoint.max_body);
  if (!res) return Fail(res.error());
  if (res->status != 200) {
    return Fail(errors::New(fmt::format("{} returned HTTP {}", endpoint.http_name, res->status)));
  }
  return std::move(res->body);
}

Error Verify(const Context& ctx, int port, const Endpoint& endpoint) {
  ASSIGN_OR_RETURN(std::string body, GetBody(ctx, port, "/json/version", endpoint));
  std::string user_agent;
  try {
    const nlohmann::json doc = nlohmann::json::parse(body);
    if (!doc.is_object()) {
      return errors::Wrap(errors::New(std::string(endpoint.not_object)), endpoint.decode_version);
    }
    if (auto it = doc.find("User-Agent"); it != doc.end() && !it->is_null()) {
      user_agent = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Wrap(errors::New(e.what()), endpoint.decode_version);
  }
  if (AsciiLower(user_agent).find(endpoint.browser_mark) == std::string::npos) {
    return errors::New(std::string(endpoint.mismatch));
  }
  return nullptr;
}

Result<std::vector<Target>> DecodeTargets(std::string_view body, std::string_view not_array) {
  std::vector<Target> targets;
  try {
    const nlohmann::json doc = nlohmann::json::parse(body);
    if (!doc.is_array()) return Fail(errors::New(std::string(not_array)));
    targets.reserve(doc.size());
    for (const auto& t : doc) {
      Target target;
      auto field = [&](const char* key) {
        auto it = t.find(key);
        return it == t.end() || it->is_null() ? std::string() : it->get<std::string>();
      };
      target.ID = field("id");
      target.Title = field("title");
      target.Type = field("type");
      target.URL = field("url");
      target.WebSocketDebugger = field("webSocketDebuggerUrl");
      targets.push_back(std::move(target));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::New(e.what()));
  }
  return targets;
}

std::vector<std::string> ProcessArgs(const platform::procx::Info& info) {
  if (!info.Args.empty()) return info.Args;
  std::vector<std::string> out;
  std::string current;
  for (char c : info.Cmdline) {
    if (core::textx::IsSpace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::pair<std::string, std::optional<std::string>> SplitArg(std::string_view arg) {
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  arg = TrimSpace(arg);
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return {std::string(arg), std::nullopt};
  return {std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
}

std::optional<int> ParsePort(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

std::optional<int> PortFromArgs(const std::vector<std::string>& args,
                                std::initializer_list<std::string_view> keys) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto [key, value] = SplitArg(args[i]);
    const std::string lower = AsciiLower(key);
    bool wanted = false;
    for (std::string_view k : keys) wanted = wanted || lower == k;
    if (!wanted) continue;
    std::optional<std::string> text = value;
    if (!text && i + 1 < args.size()) text = args[i + 1];
    if (!text) continue;
    if (auto port = ParsePort(*text)) return port;
  }
  return std::nullopt;
}

Result<int> ChoosePort(std::string_view store) {
  auto port = platform::devtoolsnet::PickFreePort();
  if (!port) {
    const std::string& text = port.error().message();
    if (text.rfind("close listener", 0) == 0) {
      return Fail(errors::Wrapf(port.error(), "release {} CDP port", store));
    }
    if (text == "invalid listener address") {
      return Fail(errors::Newf("choose {} CDP port: invalid listener address", store));
    }
    return Fail(errors::Wrapf(port.error(), "choose {} CDP port", store));
  }
  if (*port < 1024 || *port > 65535) {
    return Fail(errors::Newf("choose {} CDP port: invalid allocated port {} (expected {}..65535)",
                             store, *port, 1024));
  }
  return *port;
}

StartOutcome StartAndProve(const Context& ctx, const cdptracking::Operation& op,
                           const Launch& launch) {
  platform::execx::Cmd cmd = platform::execx::Command(launch.exe, launch.args);
  cmd.SetDir(launch.dir);
  cmd.SetNewSession(true);
  if (Error err = cmd.StartDetached(); err) return {errors::Wrap(err, launch.start_error), nullptr};
  op.Stage("start_process", "success");
  op.Stage("verify_endpoint", "start");
  auto [wait_ctx, cancel] = context::WithTimeout(ctx, launch.wait);
  Error err = launch.prove(wait_ctx);
  cancel();
  return {nullptr, std::move(err)};
}

Classified Classify(std::string stage, std::string code, std::string result, bool retryable,
                    bool timeout) {
  Classified c;
  c.info.Source = "cdp";
  c.info.Stage = std::move(stage);
  c.info.Code = std::move(code);
  c.info.Retryable = retryable;
  c.info.Timeout = timeout;
  c.result = std::move(result);
  return c;
}

cdptracking::ErrorInfo ProgressErrorInfo(const Error& err, std::string_view stage,
                                         std::string_view code, std::string_view mismatch,
                                         bool websocket_texts) {
  cdptracking::ErrorInfo info;
  info.Source = "cdp";
  info.Stage = std::string(stage);
  info.Code = std::string(code);
  info.Retryable = true;
  info.Timeout = IsDeadline(err);
  if (stage == "render_script") {
    info.Retryable = false;
    return info;
  }
  const std::string text = AsciiLower(err ? err.message() : std::string());
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has(mismatch)) {
    info.Stage = "verify_endpoint";
    info.Code = "cdp_endpoint_mismatch";
  } else if (has("returned undefined")) {
    info.Stage = "execute_script";
    info.Code = "cdp_script_result_undefined";
  } else if (has("page evaluation failed")) {
    info.Stage = "execute_script";
    info.Code = "cdp_script_exception";
  } else if (websocket_texts && (has("websocket") || has("handshake"))) {
    info.Stage = "connect_websocket";
    info.Code = "cdp_websocket_connect_failed";
  }
  return info;
}

cdptracking::ProgressObservation Observation(std::string_view purpose, std::string_view target_type,
                                             const ProbeFacts& facts,
                                             std::chrono::nanoseconds took) {
  cdptracking::ProgressObservation obs;
  obs.ScriptPurpose = std::string(purpose);
  obs.TargetType = std::string(target_type);
  obs.ScriptSource = facts.script_source;
  obs.ScriptSHA256 = facts.script_sha256;
  obs.FallbackUsed = facts.fallback_used;
  obs.FallbackError = facts.fallback_error;
  obs.Duration = took;
  return obs;
}

cdptracking::ErrorInfo UnsupportedInfo() {
  cdptracking::ErrorInfo info;
  info.Source = "cdp";
  info.Stage = "validate_result";
  info.Code = "cdp_snapshot_unsupported";
  info.Retryable = false;
  return info;
}

ProgressSink::ProgressSink(std::string_view platform) : platform_(platform), reporter_(platform) {}

void ProgressSink::Observe(const cdptracking::ProgressObservation& obs) const {
  reporter_.Observe(obs);
  Observer observer;
  {
    std::lock_guard lock(mu_);
    observer = observer_;
  }
  if (observer) observer(obs);
}

void ProgressSink::SetObserverForTesting(Observer fn) {
  std::lock_guard lock(mu_);
  observer_ = std::move(fn);
}

void ProgressSink::ResetReporterForTesting() {
  reporter_ = cdptracking::ProgressReporter(platform_);
}

}  // namespace lumora::stores::cdpclient
