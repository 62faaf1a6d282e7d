// The built-in page scripts. Each evaluates to one JSON text, uses only the
// page's own interfaces and turns every failure into a result.

#include <map>
#include <string>
#include <string_view>

#include "settings/page_scripts/page_scripts.h"
#include "settings/remote_config/remote_config.h"

namespace lumora::settings::page_scripts {
namespace {

// Steam download progress snapshot.
constexpr std::string_view kSteamDownloadOverview = R"JS((async () => {
  const VERSION = 6;
  const STALE_MS = 3500;
  const WAIT_MS = 500;
  const now = () => Date.now();
  const done = (supported, games) => JSON.stringify({ supported, games });
  try {
    const dl = globalThis.SteamClient && globalThis.SteamClient.Downloads;
    if (!dl || typeof dl.RegisterForDownloadOverview !== 'function' ||
        typeof dl.RegisterForDownloadItems !== 'function') {
      return done(false, []);
    }
    const KEY = '__lumoraSteamDownloadMonitor';
    const stale = (m) => {
      const ov = m.overview;
      const active = (m.items || []).some((it) => it && it.active);
      if (!active) return false;
      const app = ov ? String(ov.update_appid || '') : '';
      const last = (app && m.lastOverviewAt[app]) || m.createdAt;
      return now() - last > STALE_MS;
    };
    let m = globalThis[KEY];
    if (!m || m.version !== VERSION || stale(m)) {
      try { if (m && m.unsubscribe) m.unsubscribe(); } catch (e) { /* replaced anyway */ }
      m = { version: VERSION, createdAt: now(), overview: null, items: null, groupItems: null,
            lastOverviewAt: {}, lastOverviewApp: '', unsubscribe: null };
      const subs = [];
      subs.push(dl.RegisterForDownloadOverview((ov) => {
        if (!ov) return;
        m.overview = ov;
        const app = String(ov.update_appid || '');
        if (app && app !== '0') { m.lastOverviewAt[app] = now(); m.lastOverviewApp = app; }
      }));
      subs.push(dl.RegisterForDownloadItems((initialized, items) => {
        const list = Array.isArray(items) ? items : (Array.isArray(initialized) ? initialized : []);
        m.items = list;
      }));
      m.unsubscribe = () => subs.forEach((s) => { try { s && s.unregister && s.unregister(); } catch (e) { /* gone */ } });
      globalThis[KEY] = m;
    }
    const start = now();
    while ((m.overview === null || m.items === null) && now() - start < WAIT_MS) {
      await new Promise((r) => setTimeout(r, 25));
    }
    const items = (() => {
      const all = m.items || [];
      const groups = all.filter((g) => g && Array.isArray(g.items));
      if (groups.length === 0) return all;
      const local = groups.find((g) => String(g.remote_client_id) === '0') || groups[0];
      return local.items;
    })();
    const ov = m.overview || {};
    const num = (v) => (typeof v === 'number' && isFinite(v) ? v : Number(v));
    const progressOf = (src) => {
      const p = {};
      let known = false;
      const pct = num(src.overall_percent_complete);
      if (isFinite(pct) && pct >= 0) { p.percent = Math.min(100, pct); known = true; }
      const phase = num(src.update_state_phase !== undefined ? src.update_state_phase : src.phase);
      const down = num(src.update_bytes_downloaded);
      const total = num(src.update_bytes_to_download);
      if ((phase === 2 || phase === 3) && total > 0 && down >= 0 && down <= total) {
        if (p.percent === undefined) p.percent = Math.min(100, (down * 100) / total);
        p.downloaded_bytes = down;
        p.total_bytes = total;
        known = true;
      }
      const rem = num(src.update_seconds_remaining);
      p.remaining_seconds = Number.isSafeInteger(rem) && rem >= 0 ? rem : 0;
      return known ? p : null;
    };
    const games = [];
    const byApp = new Map();
    for (const it of items || []) {
      if (!it) continue;
      const app = String(it.appid || '');
      if (!app || app === '0') continue;
      const ur = String(it.update_result === undefined ? '' : it.update_result);
      const hasError = ur !== '' && ur !== '0' && ur !== '2' && ur !== '4';
      const errText = typeof it.update_error === 'string' ? it.update_error.trim() : '';
      const completed = it.completed && Number(it.completed_time) > 0;
      if (completed && !hasError && !it.pending_update) continue;
      if (!it.active && !it.paused && !(Number(it.queue_index) >= 0) && !hasError) continue;
      let status = 'queued';
      if (it.paused || ur === '2' || ur === '4' ||
          (ov.paused && String(ov.update_appid) === app && Number(it.queue_index) === 0 && !it.active)) {
        status = 'paused';
      } else if (it.active) {
        status = 'installing';
      }
      const game = { platform: 'steam', id: { app_id: app }, status, progress: null };
      if (hasError) game.error_code = ur;
      if (errText) game.error_message = errText;
      byApp.set(app, game);
      games.push(game);
    }
    const ovApp = String(ov.update_appid || '');
    const current = ovApp && ovApp !== '0' &&
        (ovApp === m.lastOverviewApp || (byApp.get(ovApp) || {}).status === 'installing');
    if (current) {
      const entry = byApp.get(ovApp);
      if (entry) {
        entry.progress = progressOf(ov);
      } else {
        games.push({ platform: 'steam', id: { app_id: ovApp },
                     status: ov.paused ? 'paused' : 'installing', progress: progressOf(ov) });
      }
    }
    return done(true, games);
  } catch (e) {
    return done(false, []);
  }
})())JS";

// Epic download progress snapshot.
constexpr std::string_view kEpicProgress = R"JS((() => {
  const done = (supported, games) => JSON.stringify({ supported, games });
  const START = '__LUMORA_STATE_BEGIN__';
  const END = '__LUMORA_STATE_END__';
  const readLiveState = () => {
    const dump = globalThis.__dumpState || globalThis.dumpState;
    if (typeof dump !== 'function') return null;
    const lines = [];
    const orig = console.log;
    let capturing = false;
    console.log = (...args) => {
      const text = args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' ');
      if (text === START) { capturing = true; return; }
      if (text === END) { capturing = false; return; }
      if (capturing) lines.push(text);
    };
    try {
      console.log(START);
      const r = dump('bridges');
      console.log(END);
      if (r && typeof r === 'object') return r;
    } catch (e) {
      return null;
    } finally {
      console.log = orig;
    }
    try { return JSON.parse(lines.join('\n')); } catch (e) { return null; }
  };
  const parseRemaining = (text) => {
    const m = /^\s*([+-])?(?:(\d+)\.)?(\d+):(\d+):(\d+)(?:\.\d+)?\s*$/.exec(String(text || ''));
    if (!m) return 0;
    const s = (Number(m[2] || 0) * 86400) + Number(m[3]) * 3600 + Number(m[4]) * 60 + Number(m[5]);
    return m[1] === '-' ? 0 : s;
  };
  try {
    const state = readLiveState() || globalThis.__HYDRATION_STATE__ || globalThis.__REACT_QUERY_STATE__;
    const dm = state && (state.downloadManager || (state.bridges && state.bridges.downloadManager));
    if (!dm || dm.supported === false || (dm.supported !== true && !dm.installStates)) {
      return done(false, []);
    }
    const installs = dm.installStates || {};
    const failed = Array.isArray(dm.failedQueue) ? dm.failedQueue : [];
    const active = Array.isArray(dm.activeQueue) ? dm.activeQueue : [];
    const fileOp = dm.fileOperation || null;
    const key = (e) => [e.namespace, e.catalogItemId, e.appName].join('|');
    const inQueue = (q, e) => q.some((x) => x && key(x) === key(e));
    const games = [];
    const entries = Object.values(installs);
    for (const f of failed) {
      if (f && f.alertCode && !entries.some((e) => key(e) === key(f))) entries.push(f);
    }
    for (const e of entries) {
      if (!e || !e.namespace || !e.catalogItemId || !e.appName) continue;
      const failure = failed.find((f) => f && key(f) === key(e));
      const code = failure && typeof failure.alertCode === 'string' ? failure.alertCode : '';
      const printable = /^[\x21-\x7e]{1,59}$/.test(code);
      const updating = !!e.isUpdating;
      const inActive = inQueue(active, e);
      const us = String(e.updateStatus || '').toLowerCase();
      let status = 'unknown';
      const game = { platform: 'epic',
                     id: { namespace: e.namespace, catalog_item_id: e.catalogItemId,
                           artifact_id: e.appName },
                     status, progress: null };
      if (printable && !updating && !inActive && !e.isScheduled && !e.isQueuedForUpdate && !e.isInstalled) {
        status = 'not_installed';
        game.error_code = code;
        const parts = [failure.alertTitle].concat(failure.alertDescriptions || []).filter(Boolean);
        if (parts.length) game.error_message = parts.join('\n');
      } else if (us === 'paused' || (us === 'please wait...' && e.isPartialInstall)) {
        status = 'paused';
      } else if (updating || inActive) {
        status = 'installing';
      } else if (e.isScheduled || e.isQueuedForUpdate) {
        status = 'queued';
      } else if (e.isInstalled) {
        status = 'installed';
      } else if (e.isInitialized && e.readyToInstall && !e.isInstalled) {
        status = 'not_installed';
      }
      game.status = status;
      const ownsOp = fileOp && key(fileOp) === key(e);
      let pct = typeof e.progress === 'number' && isFinite(e.progress) ? e.progress : NaN;
      if (!isNaN(pct) && pct >= 0 && pct <= 1) pct *= 100;
      if (isNaN(pct) && ownsOp && fileOp.totalBytes > 0) {
        pct = (fileOp.downloadedBytes * 100) / fileOp.totalBytes;
      }
      if (status === 'queued' || status === 'installing' || status === 'paused') {
        const p = { remaining_seconds: ownsOp ? parseRemaining(fileOp.remainingTime) : 0 };
        if (!isNaN(pct)) p.percent = Math.min(100, pct);
        if (ownsOp) { p.downloaded_bytes = fileOp.downloadedBytes; p.total_bytes = fileOp.totalBytes; }
        game.progress = p;
      }
      games.push(game);
    }
    return done(true, games);
  } catch (e) {
    return done(false, []);
  }
})())JS";

// One step of the Epic install conversation.
constexpr std::string_view kEpicInstallFlow = R"JS((() => {
  const REQUEST = {{.InputJSON}};
  const BUDGET_MS = Math.max(1, Number({{.TimeoutMS}}) || 1);
  const started = Date.now();
  const deadline = started + BUDGET_MS;
  const reserve = Math.min(3000, Math.max(500, BUDGET_MS / 10));
  const req = REQUEST && typeof REQUEST === 'object' ? REQUEST : {};
  const ctx = req.continuation_context && typeof req.continuation_context === 'object'
      ? Object.assign({}, req.continuation_context) : {};
  const targets = Array.isArray(req.targets) ? req.targets : [];
  const diag = { phase: 'start', targets: targets.map((t) => ({ id: t.id, type: t.type, url: t.url })),
                 bridge_calls: [] };
  const result = (status, extra) => JSON.stringify(Object.assign({
    status, action: '', action_params: {}, retry_after_ms: 0, continuation_context: ctx,
    reason: '', failure_code: '', failure_message: '',
    tracking_params: Object.assign({ flow: 'epic_install_flow' }, diag),
  }, extra || {}));
  const fail = (code, message) => result('failed', { failure_code: code, failure_message: message || code });
  const wait = (ms, reason) => result('waiting', {
    retry_after_ms: Math.max(0, Math.min(ms, deadline - reserve - Date.now())), reason: reason || '' });
  try {
    if (Date.now() >= deadline - reserve) return fail('operation_timeout', 'step budget exhausted');
    const ref = req.app_ref || {};
    const target = targets.find((t) => t && t.id === req.current_target_id) || null;
    if (target && target.type && target.type !== 'page') return result('not_applicable');
    const loc = globalThis.location || { pathname: '', href: '' };
    const title = String((target && target.title) || globalThis.document && document.title || '').toLowerCase();
    const url = String((target && target.url) || loc.href || '').toLowerCase();
    if (String(loc.pathname || '').startsWith('/id/login')) {
      ctx.login_seen_at = ctx.login_seen_at || Date.now();
      if (Date.now() - ctx.login_seen_at >= 2000) return fail('epic_not_logged_in', 'not signed in');
      diag.phase = 'login_confirm';
      return wait(500, 'confirming sign-in page');
    }
    const eulaWords = ['eula', 'end user license agreement', 'end user licence agreement',
      'license agreement', 'licence agreement', '最终用户许可协议', '许可协议'];
    const looksEula = url.includes('/web/modal/index.html') ||
        eulaWords.some((w) => title.includes(w) || url.includes(w));
    ctx.eula_probes = ctx.eula_probes || {};
    if (looksEula && target && (ctx.eula_probes[target.id] || 0) < 2 && target.id !== req.current_target_id) {
      ctx.eula_probes[target.id] = (ctx.eula_probes[target.id] || 0) + 1;
      return result('action_required', { action: 'execute_on_target', action_params: { target_id: target.id } });
    }
    const app = globalThis.__lumoraEpicApp || {};
    const appName = ref.artifact_id || ref.app_name;
    if (!ref.namespace || !ref.catalog_item_id || !appName) {
      return fail('open_install_failed', 'app reference lacks namespace, catalog item id or app name');
    }
    const bridge = globalThis.launcherBridge || globalThis.__launcherBridge;
    if (!bridge) return fail('open_install_failed', 'launcher bridge unavailable');
    const taskKey = [req.task_id || 'non_remote', ref.namespace, ref.catalog_item_id, appName].join('|');
    const store = globalThis.__lumoraEpicInstallCalls = globalThis.__lumoraEpicInstallCalls || {};
    const call = store[taskKey] = store[taskKey] || { state: 'none', steps: 0 };
    diag.bridge_calls.push({ key: taskKey, state: call.state });
    const status = typeof bridge.getInstallStatus === 'function'
        ? bridge.getInstallStatus(ref.namespace, ref.catalog_item_id, appName) : null;
    if (status && (status.installed || status.isInstalled)) return result('completed');
    if (status && (status.banned || status.restricted)) return fail('epic_install_not_allowed', 'install not allowed');
    if (status && status.failedAlertCode) {
      return fail('epic:' + status.failedAlertCode, String(status.failedAlertText || ''));
    }
    if (status && (status.queuePosition === 0 && status.active)) return result('completed');
    if (!req.auto_install) {
      if (typeof bridge.openInstallDialog === 'function') {
        setTimeout(() => { try { bridge.openInstallDialog(ref.namespace, ref.catalog_item_id, appName); } catch (e) { /* reported next step */ } }, 250);
      }
      return result('manual_required', { action: 'activate_window' });
    }
    if (req.drive_key && !ctx.directory_chosen) {
      ctx.directory_chosen = true;
      // A POSIX mount point ("/Volumes/Data") or a drive letter ("D").
      const raw = String(req.drive_key);
      const path = raw.startsWith('/')
          ? raw.replace(/\/+$/, '') + '/Lumora/Epic Games'
          : raw.replace(/[:\\/]+$/, '') + ':\\Lumora\\Epic Games';
      return result('action_required', { action: 'choose_native_directory', action_params: {
        path, continue_install: true, timeout_ms: 5000 } });
    }
    if (call.state === 'none') {
      call.state = 'scheduled';
      setTimeout(() => {
        call.state = 'called';
        Promise.resolve().then(() => bridge.install(ref.namespace, ref.catalog_item_id, appName))
          .then(() => { call.state = 'resolved'; }, (e) => { call.state = 'rejected'; call.error = String(e); });
      }, 250);
      diag.phase = 'install_scheduled';
      return wait(300, 'install scheduled');
    }
    if (call.state === 'rejected') return fail('open_install_failed', call.error || 'install rejected');
    call.steps += 1;
    if (call.steps > 8) return fail('open_install_failed', 'install call did not settle');
    diag.phase = 'install_pending';
    return wait(300, 'waiting for the install to start');
  } catch (e) {
    return fail('open_install_failed', String(e && e.message || e));
  }
})())JS";

// The Steam install flow in one evaluation.
constexpr std::string_view kSteamInstallFlow = R"JS((async () => {
  const REQUEST = {{.InputJSON}};
  const BUDGET_MS = Math.max(1, Number({{.TimeoutMS}}) || 1);
  const deadline = Date.now() + BUDGET_MS;
  const reserve = Math.min(3000, Math.max(500, BUDGET_MS / 10));
  const req = REQUEST && typeof REQUEST === 'object' ? REQUEST : {};
  const result = (status, extra) => JSON.stringify(Object.assign({
    status, action: '', action_params: {}, retry_after_ms: 0,
    continuation_context: req.continuation_context || {}, reason: '', failure_code: '',
    failure_message: '', tracking_params: { flow: 'steam_install_flow' } }, extra || {}));
  const fail = (code, message) => result('failed', { failure_code: code, failure_message: message || code });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const left = () => deadline - reserve - Date.now();
  try {
    const appId = Number(req.app_id);
    if (!Number.isSafeInteger(appId) || appId <= 0) return fail('open_install_failed', 'invalid app id');
    const targets = Array.isArray(req.targets) ? req.targets : [];
    const target = targets.find((t) => t && t.id === req.current_target_id);
    if (target && target.type && target.type !== 'page') return fail('open_install_failed', 'not a page target');
    const sc = globalThis.SteamClient;
    if (!sc || !sc.Installs || !sc.Apps) return fail('bridge_unavailable', 'Steam client interface unavailable');
    if (req.auto_install && req.force_reinstall && typeof sc.Installs.OpenUninstallWizard === 'function') {
      try { sc.Installs.OpenUninstallWizard([appId], false); } catch (e) { return fail('reinstall_cleanup_failed', String(e)); }
    }
    if (!req.auto_install) {
      try { sc.Installs.OpenInstallWizard([appId]); } catch (e) { return fail('open_wizard_failed', String(e)); }
      return result('manual_required', { action: 'activate_window' });
    }
    let opened = false;
    for (let attempt = 0; attempt < 3 && !opened; attempt++) {
      try { sc.Installs.OpenInstallWizard([appId]); opened = true; } catch (e) { await sleep(200); }
    }
    if (!opened) return fail('open_wizard_failed', 'install wizard did not open');
    const waitMs = Math.min(5000, BUDGET_MS);
    const until = Date.now() + waitMs;
    while (Date.now() < until && left() > 0) {
      if (typeof sc.Installs.ContinueInstall === 'function') {
        try { sc.Installs.ContinueInstall(); } catch (e) { /* the wizard may not be ready */ }
      }
      await sleep(200);
      const dl = sc.Downloads && typeof sc.Downloads.GetDownloadItems === 'function'
          ? sc.Downloads.GetDownloadItems() : null;
      if (Array.isArray(dl) && dl.some((it) => it && Number(it.appid) === appId)) return result('completed');
    }
    if (left() <= 0) return fail('operation_timeout', 'step budget exhausted');
    return result('manual_required', { action: 'activate_window' });
  } catch (e) {
    return fail('open_install_failed', String(e && e.message || e));
  }
})())JS";

}  // namespace

// Looks a key up in a fixed chain of comparisons, so a script exists for callers only once it has
// a line here. The view points into a constexpr literal with static storage: it stays valid for
// the whole run, nobody frees it, and threads may share it. The two progress scripts can be
// evaluated as they stand. The two install flows are templates and are not valid JavaScript until
// {{.InputJSON}} and {{.TimeoutMS}} have been replaced, the first with a JSON value and the second
// with a number of milliseconds.
std::string_view CdpScriptDefault(std::string_view key) {
  // Keeps one monitor on globalThis, so repeated polls share its subscriptions instead of adding
  // new ones. It is replaced when VERSION differs, so raise VERSION whenever the monitor's shape
  // changes, or an open page keeps the old one. It is also replaced when an item is active but
  // overviews have stopped: last overview at 10000, poll at 13600, gap 3600 > 3500. A new monitor
  // gets up to 500 ms for its first callbacks; after that, missing data counts as empty and the
  // answer is still supported. Byte counts are used only in phase 2 or 3: 250 of 1000 gives 25
  // percent when no overall percentage is present.
  if (key == remote_config::kSteamDownloadOverviewScriptKey) return kSteamDownloadOverview;
  // Runs the whole install in one evaluation, so it must finish inside its budget. A tenth of the
  // budget, kept between 500 and 3000 ms, is reserved for returning the answer. With 10000 ms the
  // reserve is 1000 and the 5000 ms wait normally ends first, giving manual_required; with 4000 ms
  // the reserve is 500, time runs out at 3500 and the result is operation_timeout. ContinueInstall
  // is repeated every 200 ms because the wizard may not be ready at the first call. The status
  // completed means the app is listed among the downloads, not that its download has finished.
  if (key == remote_config::kSteamInstallFlowScriptKey) return kSteamInstallFlow;
  // Swaps console.log during a synchronous dump to collect the state printed between two markers;
  // the finally block puts the original back even when the dump throws, otherwise the page would
  // lose its logging. Failed entries missing from installStates are appended, so an install that
  // failed before it was recorded is still reported. A failure sets the status only while nothing
  // is running, queued or installed for that app. Progress from 0 to 1 is read as a fraction, so
  // 0.42 becomes 42 while 42 stays 42. A remaining time of 1.02:03:04 gives 86400 + 7200 + 180 + 4
  // = 93784 seconds; a negative one gives 0.
  if (key == remote_config::kEpicProgressScriptKey) return kEpicProgress;
  if (key == remote_config::kEpicInstallFlowScriptKey) return kEpicInstallFlow;
  // An unknown key is not an error: it yields an empty view, which cannot be confused with a
  // script because the four texts above are not empty. Test it with empty() before use. Its data()
  // is null, so it must not be passed on as a C string, while copying it into a std::string is
  // well defined and gives an empty string.
  return {};
}

// Builds a new map on each call, with its own copies of keys and texts, so a caller may change or
// keep the result without affecting the literals or another caller's map. The install flows are
// copied with their placeholders still in place; filling them in is left to whoever evaluates
// them. Each call copies all four scripts in full, so code that needs a single text is better
// served by CdpScriptDefault, which copies nothing.
std::map<std::string, std::string> BuiltInScripts() {
  // Being a std::map, the result is iterated in the byte order of its keys, not in the order of
  // the list below, so reordering that list changes nothing for callers.
  std::map<std::string, std::string> out;
  // This list and the comparisons in CdpScriptDefault have to be changed together. A key added
  // only there can be looked up but is missing from this map; a key added only here gets an entry
  // whose text is empty, with no error to point it out. The constants in the braces must also
  // deduce to one common type, because the loop runs over an initializer_list made from them.
  for (std::string_view key :
       {remote_config::kSteamDownloadOverviewScriptKey, remote_config::kSteamInstallFlowScriptKey,
        remote_config::kEpicProgressScriptKey, remote_config::kEpicInstallFlowScriptKey}) {
    // Going through the lookup keeps the pairing of key and script in one place, so the two
    // functions cannot give different texts for one key. Both conversions are written out because
    // std::string is not built implicitly from a string_view. emplace does not overwrite: if two
    // key constants ever held the same text, the first entry would stay and the map would be one
    // entry short.
    out.emplace(std::string(key), std::string(CdpScriptDefault(key)));
  }
  return out;
}

}  // namespace lumora::settings::page_scripts
