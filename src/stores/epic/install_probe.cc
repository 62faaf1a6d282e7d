// What the launcher's page says of one app's install after an evaluation
// whose answer was lost, and whether the page answers at all.

#include <nlohmann/json.hpp>

#include "core/textx/textx.h"
#include "stores/epic/internal/install_flow_internal.h"

namespace lumora::stores::epic::internal {
namespace {

using namespace std::chrono_literals;
using core::textx::TrimSpace;
using json = nlohmann::json;

constexpr auto kReadyBound = 1s;
constexpr auto kStateBound = 3s;
constexpr std::size_t kProbeWriteBuffer = 8192;

// The item literal goes between the two halves.
constexpr std::string_view kProbeHead = "(async () => {\n  const ITEM = ";
constexpr std::string_view kProbeBody = R"JS(;
  const START = '***STATE_DUMP:START***';
  const END = '***STATE_DUMP:END***';
  const G = globalThis;
  const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();
  const pick = (o, names) => {
    for (const n of names) if (o && o[n] !== undefined && o[n] !== null) return o[n];
    return undefined;
  };
  const flag = (o, name) => !!o && (o[name] === true || o[name.toLowerCase()] === true);
  const has = (o, name) => !!o && (name in o || name.toLowerCase() in o);
  const answer = (available, started, negative) => JSON.stringify({ available: !!available,
    started: !!started, authoritative_negative: !!negative });
  const ns = text(ITEM.namespace);
  const cat = text(ITEM.catalogid);
  const app = text(ITEM.appname);
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  // The live state from the page's dump, else the start-up snapshot.
  let bridges = null;
  let live = false;
  if (typeof G.__dumpState === 'function') {
    const orig = console.log;
    let inside = false;
    let last = null;
    let ok = true;
    try {
      console.log = (...args) => {
        const line = args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' ');
        for (const part of line.split('\n')) {
          const t = part.trim();
          if (t === START) { inside = true; continue; }
          if (t === END) { inside = false; continue; }
          if (inside && t) last = part;
        }
      };
      G.__dumpState(['bridges']);
    } catch (e) {
      ok = false;
    } finally {
      console.log = orig;
    }
    if (ok && last !== null) {
      try {
        const parsed = JSON.parse(last);
        const b = parsed && typeof parsed === 'object' && parsed.bridges !== undefined
            ? parsed.bridges : parsed;
        if (isObject(b)) { bridges = b; live = true; }
      } catch (e) { /* the snapshot below */ }
    }
  }
  if (!bridges) {
    const boot = G.__epic_client_state;
    const b = boot && typeof boot === 'object' ? boot.bridges : null;
    if (isObject(b)) bridges = b;
  }
  if (!bridges) return answer(false, false, false);
  const mine = (e) => text(pick(e, ['namespace'])) === ns &&
      text(pick(e, ['catalogId', 'catalogid'])) === cat &&
      text(pick(e, ['appName', 'appname'])) === app;
  const ents = bridges.installStates && bridges.installStates.entities;
  let entry = null;
  let rel = '';
  if (ents && typeof ents === 'object') {
    for (const [key, raw] of Object.entries(ents)) {
      const e = raw && typeof raw === 'object' && raw.latestValue &&
          typeof raw.latestValue === 'object' ? raw.latestValue : raw;
      if (e && typeof e === 'object' && mine(e)) {
        entry = e;
        rel = text(pick(e, ['relationshipId'])) || key;
        break;
      }
    }
  }
  const queues = bridges.queues && typeof bridges.queues === 'object' ? bridges.queues : {};
  const names = [[ns, cat, app].join(':'), app];
  if (rel) names.push(rel);
  const matches = (el) => {
    if (typeof el === 'string') return names.includes(el.trim());
    if (!el || typeof el !== 'object') return false;
    const id = pick(el, ['appid', 'appName', 'appname', 'relationshipId', 'id']);
    if (id !== undefined && names.includes(text(id))) return true;
    return mine(el);
  };
  const active = Array.isArray(queues.active) ? queues.active : null;
  const scheduled = Array.isArray(queues.scheduled) ? queues.scheduled : null;
  const available = isObject(ents) && !!entry && !!active && !!scheduled;
  const inActive = !!active && active.some(matches);
  const inScheduled = !!scheduled && scheduled.some(matches);
  const e = entry || {};
  const installed = flag(e, 'isInstalled') || flag(e, 'isReadyToLaunch');
  const updating = flag(e, 'isUpdating') || flag(e, 'isInstalling') || flag(e, 'isDownloading');
  const queued = flag(e, 'isInUpdateQueue') || flag(e, 'isWaitingInLine');
  const progress = pick(e, ['progress', 'Progress']);
  const started = installed || updating || queued || inActive || inScheduled ||
      (typeof progress === 'number' && isFinite(progress) && progress > 0);
  const value = (name) => (e[name] !== undefined ? e[name] : e[name.toLowerCase()]);
  const negative = live && available && value('isInitialized') === true &&
      value('isReadyToInstall') === true && value('isInstalled') === false &&
      has(e, 'isUpdating') && !updating && has(e, 'isInUpdateQueue') && !queued && !inActive;
  return answer(available, started, negative);
})())JS";

}  // namespace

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
    return Fail(errors::Wrap(errors::New(e.what()), "encode Epic install state probe input"));
  }
  std::string script;
  script.reserve(kProbeHead.size() + literal.size() + kProbeBody.size());
  script.append(kProbeHead).append(literal).append(kProbeBody);
  return script;
}

Result<InstallStateProbe> DecodeInstallStateProbe(std::string_view text) {
  InstallStateProbe out;
  try {
    const json doc = json::parse(text);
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

Result<InstallStateProbe> ProbeEpicInstallState(const Context& parent, const CDPTarget& target,
                                                std::string_view ns,
                                                std::string_view catalog_item_id,
                                                std::string_view artifact_id) {
  ASSIGN_OR_RETURN(std::string script,
                   EpicInstallStateProbeScript(ns, catalog_item_id, artifact_id));
  auto [ctx, cancel] = context::WithTimeout(parent, kStateBound);
  std::string answer;
  bool connected = false;
  Error err = WithEpicCDPClientWriteBuffer(ctx, target.WebSocketDebugger, kProbeWriteBuffer,
                                           &connected, [&](CDPClient& c) -> Error {
                                             ASSIGN_OR_RETURN(answer, c.Evaluate(ctx, script));
                                             return nullptr;
                                           });
  cancel();
  if (err) return Fail(err);
  return DecodeInstallStateProbe(answer);
}

Error ProbeEpicCDPTarget(const Context& parent, std::string_view web_socket_url) {
  if (TrimSpace(web_socket_url).empty()) {
    return errors::New("Epic CDP target has no WebSocket debugger");
  }
  auto [ctx, cancel] = context::WithTimeout(parent, kReadyBound);
  std::string state;
  bool connected = false;
  Error err = WithEpicCDPClientWriteBuffer(
      ctx, web_socket_url, kProbeWriteBuffer, &connected, [&](CDPClient& c) -> Error {
        ASSIGN_OR_RETURN(state, c.Evaluate(ctx, "document.readyState"));
        return nullptr;
      });
  cancel();
  if (err) return err;
  if (TrimSpace(state).empty()) return errors::New("Epic CDP target returned an empty ready state");
  return nullptr;
}

}  // namespace lumora::stores::epic::internal
