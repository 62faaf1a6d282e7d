// What the launcher's page says of one app's install after an evaluation
// whose answer was lost, and whether the page answers at all.

#include <nlohmann/json.hpp>

#include "core/textx/textx.h"
#include "remote_config/page_scripts/page_scripts.h"
#include "stores/epic/internal/install_flow_internal.h"

namespace lumora::stores::epic::internal {
namespace {

using namespace std::chrono_literals;
using core::textx::TrimSpace;
using json = nlohmann::json;

// Each bound covers connecting and evaluating together, because the same context is passed to
// both. A page that does not answer thus holds up the recovery for a limited time.
constexpr auto kReadyBound = 1s;
constexpr auto kStateBound = 3s;
constexpr std::size_t kProbeWriteBuffer = 8192;

// The probe's text (remote_config/page_scripts/scripts/epic_install_probe.js); the
// item literal goes in place of kItemMark.
constexpr std::string_view kItemMark = "{{.Item}}";

}  // namespace

// Puts the trimmed IDs into the probe's template as one JSON object, which also reads as a
// JavaScript literal. Quotes and markup in an ID stay data and cannot change the script.
Result<std::string> EpicInstallStateProbeScript(std::string_view ns, std::string_view catalog_id,
                                                std::string_view app_name) {
  std::string literal;
  try {
    json item = json::object();
    item["namespace"] = std::string(TrimSpace(ns));
    item["catalogid"] = std::string(TrimSpace(catalog_id));
    item["appname"] = std::string(TrimSpace(app_name));
    // ASCII only, so that no character ends the literal early in any engine.
    literal = item.dump(-1, ' ', true);
  } catch (const json::exception& e) {
    // dump() throws for text that is not valid UTF-8, such as a lone 0xFF byte; that becomes an
    // ordinary error here.
    return Fail(errors::Wrap(errors::New(e.what()), "encode Epic install state probe input"));
  }
  const std::string_view probe = remote_config::page_scripts::EpicInstallStateProbeTemplate();
  const std::size_t at = probe.find(kItemMark);
  if (at == std::string_view::npos)
    return Fail(errors::New("Epic install state probe has no item"));
  std::string script;
  // The mark has 9 characters, so a template of 1000 with a literal of 60 gives a script of 1051.
  script.reserve(probe.size() - kItemMark.size() + literal.size());
  script.append(probe.substr(0, at)).append(literal).append(probe.substr(at + kItemMark.size()));
  return script;
}

// A flag that is missing or null keeps its default, while one of another type, such as a text or a
// number, fails the whole decoding.
Result<InstallStateProbe> DecodeInstallStateProbe(std::string_view text) {
  InstallStateProbe out;
  try {
    const json doc = json::parse(text);
    // Thrown as a JSON error so that the one handler below gives it the same prefix as a parse
    // error.
    if (!doc.is_object()) throw json::type_error::create(302, "not an object", nullptr);
    auto read = [&](const char* key, bool* dst) {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) return;
      *dst = it->get<bool>();
    };
    read("available", &out.available);
    read("started", &out.started);
    read("authoritative_negative", &out.authoritative_negative);
  } catch (const json::exception& e) {
    return Fail(errors::Wrap(errors::New(e.what()), "decode Epic install state probe result"));
  }
  return out;
}

// The script is built before the connection is opened, so IDs that cannot be encoded fail without
// touching the page.
Result<InstallStateProbe> ProbeEpicInstallState(const Context& parent, const CDPTarget& target,
                                                std::string_view ns,
                                                std::string_view catalog_item_id,
                                                std::string_view artifact_id) {
  ASSIGN_OR_RETURN(std::string script,
                   EpicInstallStateProbeScript(ns, catalog_item_id, artifact_id));
  auto [ctx, cancel] = context::WithTimeout(parent, kStateBound);
  std::string answer;
  bool connected = false;
  // A lambda cannot capture a structured binding by name before C++20, so ctx is captured under a
  // reference of its own.
  Error err = WithEpicCDPClientWriteBuffer(ctx, target.WebSocketDebugger, kProbeWriteBuffer,
                                           &connected, [&, &ctx = ctx](CDPClient& c) -> Error {
                                             ASSIGN_OR_RETURN(answer, c.Evaluate(ctx, script));
                                             return nullptr;
                                           });
  // Called before the error is checked, so the context is released on both paths.
  cancel();
  if (err) return Fail(err);
  return DecodeInstallStateProbe(answer);
}

// Asks whether the page still runs scripts, not whether it has finished loading: "loading" passes
// as well as "complete", and a blank answer is an error.
Error ProbeEpicCDPTarget(const Context& parent, std::string_view web_socket_url) {
  if (TrimSpace(web_socket_url).empty()) {
    return errors::New("Epic CDP target has no WebSocket debugger");
  }
  auto [ctx, cancel] = context::WithTimeout(parent, kReadyBound);
  std::string state;
  bool connected = false;
  Error err = WithEpicCDPClientWriteBuffer(
      ctx, web_socket_url, kProbeWriteBuffer, &connected, [&, &ctx = ctx](CDPClient& c) -> Error {
        ASSIGN_OR_RETURN(state, c.Evaluate(ctx, "document.readyState"));
        return nullptr;
      });
  cancel();
  if (err) return err;
  if (TrimSpace(state).empty()) return errors::New("Epic CDP target returned an empty ready state");
  return nullptr;
}

}  // namespace lumora::stores::epic::internal
