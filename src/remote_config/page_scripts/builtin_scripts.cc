// The built-in page scripts. Each evaluates to one JSON text, uses only the
// page's own interfaces and turns every failure into a result.

#include <map>
#include <string>
#include <string_view>

#include "remote_config/page_scripts/page_scripts.h"
#include "remote_config/remote_config/remote_config.h"

namespace lumora::remote_config::page_scripts {
namespace {

// Steam download progress snapshot: one page-global monitor of the client's two download
// feeds, replaced when it is of another version or stale.
constexpr std::string_view kSteamDownloadOverview = R"JS((async () => {
  const VERSION = 6;
  const STALE_MS = 3500;
  const READY_MS = 500;
  const KEY = '__lumoraSteamDownloadMonitor';
  const answer = (supported, games) => JSON.stringify({ supported, games });
  try {
    const dl = globalThis.SteamClient && globalThis.SteamClient.Downloads;
    const hasOverview = !!dl && typeof dl.RegisterForDownloadOverview === 'function';
    const hasItems = !!dl && typeof dl.RegisterForDownloadItems === 'function';
    if (!hasOverview && !hasItems) return answer(false, []);
    const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();
    const safeInt = (v) => {
      const n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v)
          : NaN);
      return Number.isSafeInteger(n) && n >= 0 ? n : null;
    };
    const percentOf = (v) => (typeof v === 'number' && isFinite(v) && v >= 0 ? Math.min(100, v)
        : null);
    const undo = (reg) => {
      try {
        if (typeof reg === 'function') reg();
        else if (reg && typeof reg.unregister === 'function') reg.unregister();
        else if (reg && typeof reg.Unregister === 'function') reg.Unregister();
      } catch (e) { /* already gone */ }
    };
    const phaseOf = (src) => {
      const list = src && Array.isArray(src.progress) ? src.progress : [];
      for (const p of [list[2], list[3]]) {
        if (!p) continue;
        const done = safeInt(p.bytes_in_progress);
        const total = safeInt(p.bytes_total);
        if (done !== null && total !== null && total > 0 && total >= done) return { done, total };
      }
      return null;
    };
    const progressOf = (src, fb) => {
      let percent = percentOf(src && src.overall_percent_complete);
      if (percent === null && fb) percent = percentOf(fb.overall_percent_complete);
      const phase = phaseOf(src) || (fb ? phaseOf(fb) : null);
      if (percent === null && phase) percent = Math.min(100, (phase.done * 100) / phase.total);
      if (percent === null && !phase) return null;
      const p = {};
      if (percent !== null) p.percent = percent;
      if (phase) { p.downloaded_bytes = phase.done; p.total_bytes = phase.total; }
      let rem = safeInt(src && src.overall_estimated_time_remaining_sec);
      if (rem === null && fb) rem = safeInt(fb.overall_estimated_time_remaining_sec);
      p.remaining_seconds = rem === null ? 0 : rem;
      return p;
    };
    const overviewGame = (ov) => {
      const app = text(ov.update_appid);
      const paused = ov.paused === true || text(ov.update_state).toLowerCase() === 'paused';
      return { platform: 'steam', id: { app_id: app }, status: paused ? 'paused' : 'installing',
               progress: progressOf(ov, null) };
    };
    const itemGames = (m) => {
      const groups = Array.isArray(m.groups) ? m.groups.filter((g) => g && typeof g === 'object')
          : [];
      const group = groups.find((g) => text(g.remote_client_id) === '0') || groups[0];
      const data = group && Array.isArray(group.item_data) ? group.item_data : [];
      const ov = m.overview;
      const out = [];
      for (const it of data) {
        if (!it || typeof it !== 'object') continue;
        const app = text(it.appid);
        if (!app || app === '0') continue;
        const code = text(it.update_result);
        const message = text(it.update_error);
        const resumable = code === '2' || code === '4';
        const clean = code === '0' || resumable;
        const errorCode = !clean && code ? code : '';
        const errorMessage = !clean && message ? message : '';
        const hasError = !!(errorCode || errorMessage);
        const infos = Array.isArray(it.update_type_info) ? it.update_type_info : [];
        const upd = infos.find((u) => u && u.has_update === true) || infos[0] || null;
        const ct = Number(it.completed_time);
        if (it.completed && isFinite(ct) && ct !== 0 && !hasError) continue;
        if (!(upd && upd.has_update === true) && !hasError) continue;
        const qi = Number(it.queue_index);
        if (!it.active && !it.paused && !(qi >= 0) && !hasError) continue;
        let status = 'queued';
        const ovPaused = ov && (ov.paused === true ||
            text(ov.update_state).toLowerCase() === 'paused');
        if (it.paused || resumable || (ov && text(ov.update_appid) === app && ovPaused &&
            qi === 0 && !it.active)) {
          status = 'paused';
        } else if (it.active) {
          status = 'installing';
        }
        const game = { platform: 'steam', id: { app_id: app }, status, progress: progressOf(upd,
            it) };
        if (errorCode) game.error_code = errorCode;
        if (errorMessage) game.error_message = errorMessage;
        out.push(game);
      }
      return out;
    };
    const snapshotOf = (m) => {
      const games = itemGames(m);
      const ov = m.overview;
      const app = ov ? text(ov.update_appid) : '';
      if (!app || app === '0') return games;
      const current = m.lastCallbackApp === app ||
          games.some((g) => g.id.app_id === app && g.status === 'installing');
      if (!current) return games;
      const game = overviewGame(ov);
      const at = games.findIndex((g) => g.id.app_id === app);
      if (at < 0) { games.push(game); return games; }
      const item = games[at];
      if (item.status === 'paused') game.status = 'paused';
      if (item.error_code) game.error_code = item.error_code;
      if (item.error_message) game.error_message = item.error_message;
      games[at] = game;
      return games;
    };
    const create = () => {
      const m = { version: VERSION, createdAt: Date.now(), overview: null, overviewAt: 0,
                  lastCallbackApp: '', groups: null, regs: [],
                  overviewDone: !hasOverview, itemsDone: !hasItems };
      m.subscribe = () => {
        if (hasOverview) {
          try {
            m.regs.push(dl.RegisterForDownloadOverview((ov) => {
              m.overviewDone = true;
              if (!ov || typeof ov !== 'object') return;
              const app = text(ov.update_appid);
              m.lastCallbackApp = app;
              if (app && app !== '0') { m.overview = ov; m.overviewAt = Date.now(); }
            }));
          } catch (e) { m.overviewDone = true; }
        }
        if (hasItems) {
          try {
            m.regs.push(dl.RegisterForDownloadItems((initialized, groups) => {
              m.itemsDone = true;
              m.groups = Array.isArray(groups) ? groups : [];
            }));
          } catch (e) { m.itemsDone = true; }
        }
      };
      m.resubscribe = () => { m.regs.forEach(undo); m.regs = []; m.subscribe(); };
      m.dispose = () => { m.regs.forEach(undo); m.regs = []; };
      m.ready = () => (m.overviewDone && m.itemsDone) || Date.now() - m.createdAt >= READY_MS;
      m.snapshot = () => snapshotOf(m);
      m.subscribe();
      return m;
    };
    const stale = (m) => {
      if (!hasOverview) return false;
      const installing = itemGames(m).filter((g) => g.status === 'installing').map((g) =>
          g.id.app_id);
      if (installing.length === 0) return false;
      const app = m.overview ? text(m.overview.update_appid) : '';
      const since = app && installing.includes(app) ? m.overviewAt : m.createdAt;
      return Date.now() - since > STALE_MS;
    };
    let m = globalThis[KEY];
    const usable = m && typeof m === 'object' && m.version === VERSION &&
        typeof m.snapshot === 'function' && typeof m.resubscribe === 'function';
    if (!usable || stale(m)) {
      try { if (m && typeof m.dispose === 'function') m.dispose(); else if (m &&
          Array.isArray(m.regs)) m.regs.forEach(undo); } catch (e) { /* replaced anyway */ }
      m = create();
      globalThis[KEY] = m;
    }
    while (!m.ready()) await new Promise((r) => setTimeout(r, 20));
    return answer(true, m.snapshot() || []);
  } catch (e) {
    return answer(false, []);
  }
})())JS";

// Epic download progress snapshot from the launcher's bridges state (live dump, else the
// start-up snapshot).
constexpr std::string_view kEpicProgress = R"JS((() => {
  const answer = (supported, games) => JSON.stringify({ supported, games });
  const START = '***STATE_DUMP:START***';
  const END = '***STATE_DUMP:END***';
  const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();
  const pick = (o, names) => {
    for (const n of names) if (o && o[n] !== undefined && o[n] !== null) return o[n];
    return undefined;
  };
  const flag = (o, name) => !!o && (o[name] === true || o[name.toLowerCase()] === true);
  const readLive = () => {
    if (typeof globalThis.__dumpState !== 'function') return null;
    const orig = console.log;
    let inside = false;
    let last = null;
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
      globalThis.__dumpState(['bridges']);
    } catch (e) {
      return null;
    } finally {
      console.log = orig;
    }
    if (last === null) return null;
    try {
      const parsed = JSON.parse(last);
      const bridges = parsed && typeof parsed === 'object' && parsed.bridges ? parsed.bridges
          : parsed;
      return bridges && typeof bridges === 'object' && !Array.isArray(bridges) ? bridges : null;
    } catch (e) {
      return null;
    }
  };
  const parseRemaining = (v) => {
    const m = /^([+-])?(?:(\d+)\.)?(\d+):(\d+):(\d+)(?:\.\d+)?$/.exec(text(v));
    if (!m || m[1] === '-') return 0;
    return Number(m[2] || 0) * 86400 + Number(m[3]) * 3600 + Number(m[4]) * 60 + Number(m[5]);
  };
  try {
    let bridges = readLive();
    const live = !!bridges;
    if (!bridges) {
      const boot = globalThis.__epic_client_state;
      bridges = boot && typeof boot === 'object' && boot.bridges && typeof boot.bridges === 'object'
          ? boot.bridges : null;
    }
    if (!bridges) return answer(false, []);
    const dm = bridges.downloadManager || bridges.downloadmanager || {};
    if (!(flag(dm, 'isSupported') || dm.supported === true)) return answer(false, []);
    const entitiesRaw = bridges.installStates && bridges.installStates.entities;
    const entities = entitiesRaw && typeof entitiesRaw === 'object' ? entitiesRaw : {};
    const queues = bridges.queues || {};
    const list = (q) => (Array.isArray(q) ? q : []);
    const active = list(queues.active);
    const scheduled = list(queues.scheduled);
    const failed = list(queues.failed);
    const failures = list(bridges.productHistories && bridges.productHistories.failures);
    const identity = (e) => ({
      namespace: text(pick(e, ['namespace'])),
      catalogId: text(pick(e, ['catalogId', 'catalogid', 'catalogItemId'])),
      appName: text(pick(e, ['appName', 'appname'])),
    });
    const same = (a, b) => a.namespace === b.namespace && a.catalogId === b.catalogId &&
        a.appName === b.appName;
    const matches = (el, id, rel) => {
      const joined = [id.namespace, id.catalogId, id.appName].join(':');
      const names = [joined, id.appName];
      if (rel) names.push(rel);
      if (typeof el === 'string') return names.includes(el.trim());
      if (!el || typeof el !== 'object') return false;
      const ref = pick(el, ['appid', 'appName', 'appname', 'relationshipId', 'id']);
      if (ref !== undefined && names.includes(text(ref))) return true;
      const other = identity(el);
      return !!other.namespace && same(other, id);
    };
    const alertOf = (id, rel) => {
      const record = failed.find((el) => matches(el, id, rel)) ||
          failures.find((el) => el && typeof el === 'object' && same(identity(el), id));
      if (!record || typeof record !== 'object') return null;
      const code = text(pick(record, ['alertCode', 'alertcode', 'errorCode']));
      const title = text(pick(record, ['alertTitle', 'alerttitle', 'title']));
      const desc = pick(record, ['alertDescriptions', 'alertdescriptions', 'descriptions']);
      const lines = [title].concat(Array.isArray(desc) ? desc.map(text)
          : [text(desc)]).filter(Boolean);
      return { code, message: lines.join('\n') };
    };
    const entries = [];
    for (const [key, raw] of Object.entries(entities)) {
      const e = raw && typeof raw === 'object' && raw.latestValue &&
          typeof raw.latestValue === 'object'
          ? raw.latestValue : raw;
      if (!e || typeof e !== 'object') continue;
      entries.push({ e, id: identity(e), rel: text(pick(e, ['relationshipId'])) || key });
    }
    for (const f of failed) {
      if (!f || typeof f !== 'object' || !text(pick(f, ['alertCode', 'alertcode']))) continue;
      const id = identity(f);
      if (!entries.some((x) => same(x.id, id))) entries.push({ e: f, id, rel: '',
          failedOnly: true });
    }
    const op = bridges.fileOperation || dm.fileOperation || null;
    const opId = op && typeof op === 'object' ? identity(op) : null;
    const games = [];
    for (const { e, id, rel } of entries) {
      if (!id.namespace || !id.catalogId || !id.appName) continue;
      const updating = flag(e, 'isUpdating') || flag(e, 'isInstalling') || flag(e, 'isDownloading');
      const inActive = active.some((el) => matches(el, id, rel));
      const inScheduled = scheduled.some((el) => matches(el, id, rel));
      const queued = flag(e, 'isInUpdateQueue') || flag(e, 'isQueuedForUpdate') || flag(e,
          'isWaitingInLine');
      const installed = flag(e, 'isInstalled');
      const alert = alertOf(id, rel);
      const us = text(pick(e, ['updateStatus', 'updatestatus'])).toLowerCase();
      const game = { platform: 'epic',
                     id: { namespace: id.namespace, catalog_item_id: id.catalogId,
                         artifact_id: id.appName },
                     status: 'unknown', progress: null };
      if (alert && /^[\x21-\x7e]{1,59}$/.test(alert.code) && !updating && !inActive &&
          !inScheduled &&
          !queued && !installed) {
        game.status = 'not_installed';
        game.error_code = alert.code;
        if (alert.message) game.error_message = alert.message;
      } else if (us === 'paused' || (us === 'please wait...' && flag(e, 'isPartialInstall'))) {
        game.status = 'paused';
      } else if (updating || inActive) {
        game.status = 'installing';
      } else if (inScheduled || queued) {
        game.status = 'queued';
      } else if (installed) {
        game.status = 'installed';
      } else if (live && e.isInitialized === true && (e.isReadyToInstall === true ||
          e.readyToInstall === true) &&
                 !updating && !inScheduled && !queued) {
        game.status = 'not_installed';
      }
      const ownsOp = !!opId && same(opId, id);
      const raw = pick(e, ['progress', 'Progress']);
      let percent = typeof raw === 'number' && isFinite(raw) ? (raw >= 0 && raw <= 1 ? raw * 100
          : raw) : null;
      const done = ownsOp ? Number(pick(op, ['downloadedBytes', 'bytesDone'])) : NaN;
      const total = ownsOp ? Number(pick(op, ['totalBytes', 'bytesTotal'])) : NaN;
      const bytes = isFinite(done) && isFinite(total) && total > 0 && done >= 0;
      if (percent === null && bytes) percent = (done * 100) / total;
      if (['queued', 'installing', 'paused'].includes(game.status) && (percent !== null || bytes)) {
        const p = {};
        if (percent !== null) p.percent = Math.min(100, percent);
        if (bytes) { p.downloaded_bytes = done; p.total_bytes = total; }
        p.remaining_seconds = ownsOp ? parseRemaining(pick(op, ['remainingTime', 'timeRemaining']))
            : 0;
        game.progress = p;
      }
      games.push(game);
    }
    return answer(true, games);
  } catch (e) {
    return answer(false, []);
  }
})())JS";

// One step of the Epic install conversation; the caller repeats it with the returned
// continuation context. Bridge calls that may reload the page run 250 ms after the step.
constexpr std::string_view kEpicInstallFlow = R"JS((async () => {
  const REQUEST = {{.InputJSON}};
  const BUDGET_MS = Math.max(1, Math.floor(Number({{.TimeoutMS}})) || 1);
  // Page interfaces: the launcher's bridges ue.productinfo (install, refreshbuilds,
  // openinstalldialog), ue.downloadmanager (resume, prioritize, areuseractionsblocked) and
  // ue.webmodal (getdata, accept); its state from __dumpState(['bridges']) or the start-up
  // snapshot __epic_client_state.bridges.
  const ACCOUNT_HOST = 'www.epicgames.com';
  const MODAL_HOSTS = ['localhost', '127.0.0.1'];
  const MODAL_PATH = '/web/modal/index.html';
  const AGREEMENT_WORDS = ['eula', 'end user license agreement', 'end user licence agreement',
    'license agreement', 'licence agreement', '最终用户许可协议', '许可协议'];
  const DEFER_MS = 250;
  const START = '***STATE_DUMP:START***';
  const END = '***STATE_DUMP:END***';
  const started = Date.now();
  const deadline = started + BUDGET_MS;
  const stopAt = deadline - Math.min(3000, Math.max(500, BUDGET_MS / 10));
  const G = globalThis;
  const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();
  const message = (e) => text(e && e.message ? e.message : e) || 'unknown error';
  const pick = (o, names) => {
    for (const n of names) if (o && o[n] !== undefined && o[n] !== null) return o[n];
    return undefined;
  };
  const flag = (o, name) => !!o && (o[name] === true || o[name.toLowerCase()] === true);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const req = REQUEST && typeof REQUEST === 'object' ? REQUEST : {};
  const ctx = req.continuation_context && typeof req.continuation_context === 'object' &&
      !Array.isArray(req.continuation_context) ? Object.assign({}, req.continuation_context) : {};
  const targets = (Array.isArray(req.targets) ? req.targets : []).filter((t) => t &&
      typeof t === 'object');
  const currentId = text(req.current_target_id);
  const current = targets.find((t) => text(t.id) === currentId) || null;
  const ref = req.app_ref && typeof req.app_ref === 'object' ? req.app_ref : {};
  const ns = text(ref.namespace);
  const cat = text(ref.catalog_item_id);
  const app = text(ref.artifact_id);
  const auto = req.auto_install === true;
  const stateKey = [text(req.task_id) || 'non_remote', ns, cat, app].join('|');
  const parseURL = (u) => { try { return new URL(text(u)); } catch (e) { return null; } };
  const shortURL = (u) => { const p = parseURL(u); return p ? p.origin + p.pathname : ''; };
  const page = () => {
    const loc = G.location && typeof G.location.href === 'string' ? G.location.href : '';
    return { url: (current && text(current.url)) || loc, ownURL: loc,
             title: (current && text(current.title)) || text(G.document && G.document.title) };
  };
  const isLogin = (u) => {
    const p = parseURL(u);
    if (!p || p.protocol !== 'https:' || p.hostname.toLowerCase() !== ACCOUNT_HOST) return false;
    const path = p.pathname.replace(/\/+$/, '').toLowerCase();
    return path === '/id/login' || path.startsWith('/id/login/');
  };
  const isModal = (u) => {
    const p = parseURL(u);
    return !!p && (p.protocol === 'http:' || p.protocol === 'https:') &&
        MODAL_HOSTS.includes(p.hostname.toLowerCase()) && p.pathname === MODAL_PATH;
  };
  const looksAgreement = (t) => {
    if (isModal(t.url)) return true;
    const words = (text(t.title) + ' ' + text(t.url)).toLowerCase();
    return AGREEMENT_WORDS.some((w) => words.includes(w));
  };
  const store = (name) => {
    const all = G[name] && typeof G[name] === 'object' ? G[name] : (G[name] = {});
    return all[stateKey] && typeof all[stateKey] === 'object' ? all[stateKey]
        : (all[stateKey] = {});
  };
  const actions = store('__lumoraEpicInstallActionState');
  const deferred = store('__lumoraEpicInstallAsyncState');
  const flowState = store('__lumoraEpicInstallState');
  flowState.steps = (flowState.steps || 0) + 1;
  const diag = { phase: '', agreement: {} };
  const phaseIn = text(ctx.phase);
  const vis = (t) => (t && t.visibility && typeof t.visibility === 'object' ? t.visibility : {});
  const tracking = () => {
    const cv = vis(current);
    const calls = {};
    for (const [k, v] of Object.entries(actions)) calls[k] = v && v.state;
    const timers = {};
    for (const [k, v] of Object.entries(deferred)) timers[k] = v && v.state;
    return {
      flow: 'epic_install_flow', phase: diag.phase, continuation_phase: phaseIn,
      install_state_key: stateKey, current_target_id: currentId,
      current_target_title: current ? text(current.title) : '',
      current_target_type: current ? text(current.type) : '',
      current_target_url: current ? shortURL(current.url) : '',
      current_target_visibility_state: text(cv.state),
          current_target_visibility_observed: cv.observed === true,
      current_target_inactive: cv.inactive === true,
      current_target_inactive_since_ms: Number(cv.inactive_since_ms) || 0,
      current_target_visibility_event_seq: Number(cv.event_seq) || 0,
      current_target_visibility_source: text(cv.source),
          current_target_visibility_error: text(cv.error),
      target_count: targets.length,
      page_target_count: targets.filter((t) => t.type === 'page').length,
      target_ids: targets.slice(0, 32).map((t) => text(t.id)),
      agreement: diag.agreement, bridge_calls: calls, deferred_calls: timers,
    };
  };
  const result = (status, phase, extra) => {
    diag.phase = phase || diag.phase;
    if (phase) ctx.last_step_phase = phase;
    const out = Object.assign({ status, action: '', action_params: {}, retry_after_ms: 0,
      continuation_context: ctx, reason: '', failure_code: '', failure_message: '' }, extra || {});
    out.tracking_params = tracking();
    return JSON.stringify(out);
  };
  const fail = (code, msg, phase) => result('failed', phase || 'failed',
      { failure_code: code, failure_message: msg || code, reason: msg || code });
  const wait = (ms, phase, reason) => result('waiting', phase, {
    retry_after_ms: Math.max(1, Math.min(ms, Math.floor(stopAt - Date.now()))), reason: reason ||
        phase });
  const manual = (phase, reason) => result('manual_required', phase, { action: 'activate_window',
      reason });
  const onTarget = (id, phase) => result('action_required', phase,
      { action: 'execute_on_target', action_params: { target_id: id } });
  const outOfTime = () => Date.now() >= stopAt;
  // Bridge calls that may reload the page run after the evaluation has returned.
  const defer = (name, call) => {
    const rec = actions[name] = { state: 'scheduled', at: Date.now() };
    deferred[name] = { state: 'pending', due: Date.now() + DEFER_MS };
    setTimeout(() => {
      deferred[name].state = 'fired';
      let answer;
      try {
        answer = call();
      } catch (e) {
        rec.state = /block/i.test(message(e)) ? 'blocked' : 'rejected';
        rec.error = message(e);
        return;
      }
      if (answer === undefined && rec.missing) { rec.state = 'retryable'; return; }
      rec.state = 'called';
      Promise.resolve(answer).then((v) => { rec.state = v === false ? 'blocked' : 'resolved'; },
          (e) => { rec.state = /block/i.test(message(e)) ? 'blocked'
              : 'rejected'; rec.error = message(e); });
    }, DEFER_MS);
    return rec;
  };
  const bridge = (name) => { const ue = G.ue; return ue && typeof ue === 'object' ? ue[name]
      : undefined; };
  const invoke = (bridgeName, method, args, rec) => () => {
    const b = bridge(bridgeName);
    if (!b || typeof b[method] !== 'function') { if (rec) rec.missing = true; return undefined; }
    return b[method].apply(b, args);
  };
  const schedule = (name, bridgeName, method, args) => {
    const rec = defer(name, () => invoke(bridgeName, method, args, rec)());
    return rec;
  };
  const readState = (snapshotOnly) => {
    if (!snapshotOnly && typeof G.__dumpState === 'function') {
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
          const b = parsed && typeof parsed === 'object' && parsed.bridges ? parsed.bridges
              : parsed;
          if (b && typeof b === 'object' && !Array.isArray(b)) return { bridges: b, live: true };
        } catch (e) { /* use the snapshot */ }
      }
    }
    const boot = G.__epic_client_state;
    const b = boot && typeof boot === 'object' ? boot.bridges : null;
    return b && typeof b === 'object' ? { bridges: b, live: false } : null;
  };
  const identity = (e) => ({ namespace: text(pick(e, ['namespace'])),
    catalogId: text(pick(e, ['catalogId', 'catalogid', 'catalogItemId'])),
    appName: text(pick(e, ['appName', 'appname'])) });
  const mine = (id) => id.namespace === ns && id.catalogId === cat && id.appName === app;
  const installState = (snapshotOnly) => {
    const st = readState(snapshotOnly);
    const out = { available: false, live: false, entry: null, activeIndex: -1, scheduled: false,
                  failed: null, failures: [] };
    if (!st) return out;
    const b = st.bridges;
    out.live = st.live;
    const ents = b.installStates && b.installStates.entities;
    const queues = b.queues && typeof b.queues === 'object' ? b.queues : {};
    let rel = '';
    if (ents && typeof ents === 'object' && !Array.isArray(ents)) {
      for (const [key, raw] of Object.entries(ents)) {
        const e = raw && typeof raw === 'object' && raw.latestValue &&
            typeof raw.latestValue === 'object'
            ? raw.latestValue : raw;
        if (e && typeof e === 'object' && mine(identity(e))) {
          out.entry = e;
          rel = text(pick(e, ['relationshipId'])) || key;
          break;
        }
      }
    }
    const names = [[ns, cat, app].join(':'), app];
    if (rel) names.push(rel);
    const matches = (el) => {
      if (typeof el === 'string') return names.includes(el.trim());
      if (!el || typeof el !== 'object') return false;
      const r = pick(el, ['appid', 'appName', 'appname', 'relationshipId', 'id']);
      if (r !== undefined && names.includes(text(r))) return true;
      return mine(identity(el));
    };
    const active = Array.isArray(queues.active) ? queues.active : null;
    const sched = Array.isArray(queues.scheduled) ? queues.scheduled : null;
    out.available = !!out.entry && !!active && !!sched;
    out.activeIndex = active ? active.findIndex(matches) : -1;
    out.scheduled = !!sched && sched.some(matches);
    const failedQ = Array.isArray(queues.failed) ? queues.failed : [];
    out.failed = failedQ.find(matches) || null;
    const hist = b.productHistories && Array.isArray(b.productHistories.failures)
        ? b.productHistories.failures : [];
    out.failures = hist.filter((f) => f && typeof f === 'object' && mine(identity(f)));
    const e = out.entry || {};
    out.installed = flag(e, 'isInstalled') || flag(e, 'isReadyToLaunch');
    out.updating = flag(e, 'isUpdating') || flag(e, 'isInstalling') || flag(e, 'isDownloading');
    out.queuedFlag = flag(e, 'isInUpdateQueue') || flag(e, 'isQueuedForUpdate') || flag(e,
        'isWaitingInLine');
    const progress = pick(e, ['progress', 'Progress']);
    out.started = out.installed || out.updating || out.queuedFlag || out.activeIndex >= 0 ||
        out.scheduled || (typeof progress === 'number' && isFinite(progress) && progress > 0);
    out.paused = text(pick(e, ['updateStatus', 'updatestatus'])).toLowerCase() === 'paused' ||
        flag(e, 'isPaused');
    out.notAllowed = flag(e, 'isBanned') || flag(e, 'isRestricted') || flag(e,
        'isServerRestricted');
    const hasUpdating = ['isUpdating', 'isupdating'].some((k) => k in e);
    const hasQueue = ['isInUpdateQueue', 'isinupdatequeue'].some((k) => k in e);
    // After a lost answer only the snapshot is read, and its explicit flags must do.
    out.negative = (out.live || snapshotOnly) && out.available && e.isInitialized === true &&
        e.isReadyToInstall === true &&
        e.isInstalled === false && hasUpdating && !out.updating && hasQueue && !out.queuedFlag &&
        out.activeIndex < 0;
    out.builds = text(pick(e, ['buildVersion', 'buildversion'])) !== '' ||
        (Array.isArray(e.builds) && e.builds.length > 0) || e.hasBuilds === true;
    return out;
  };
  const alertOf = (s) => {
    const recs = [s.failed].concat(s.failures).filter((r) => r && typeof r === 'object');
    let code = '';
    let msg = '';
    for (const r of recs) {
      code = code || text(pick(r, ['alertCode', 'alertcode', 'errorCode']));
      if (!msg) {
        const title = text(pick(r, ['alertTitle', 'alerttitle', 'title']));
        const desc = pick(r, ['alertDescriptions', 'alertdescriptions', 'descriptions',
            'alertText']);
        msg = [title].concat(Array.isArray(desc) ? desc.map(text)
            : [text(desc)]).filter(Boolean).join('\n');
      }
    }
    return { code, msg };
  };
  // Asks the launcher whether download actions are blocked, 500 ms apart, 20 times in all.
  const unblocked = async () => {
    const dm = bridge('downloadmanager');
    if (!dm || typeof dm.areuseractionsblocked !== 'function') return 'free';
    ctx.blocked_checks = Number(ctx.blocked_checks) || 0;
    while (ctx.blocked_checks < 20) {
      let blocked = false;
      try { blocked = (await dm.areuseractionsblocked()) === true; } catch (e) { blocked = false; }
      if (!blocked) { ctx.blocked_checks = 0; return 'free'; }
      ctx.blocked_checks += 1;
      if (ctx.blocked_checks >= 20) return 'blocked';
      if (Date.now() + 500 >= stopAt) return 'later';
      await sleep(500);
    }
    return 'blocked';
  };
  // Wakes or prioritises the download and waits up to 10 evaluations for the change to show.
  const control = async (name, method, confirmed) => {
    const key = name + '_checks';
    const rec = actions[name];
    if (ctx[name + '_requested'] && (!rec || !['rejected', 'blocked',
        'retryable'].includes(rec.state))) {
      if (confirmed) return null;
      ctx[key] = (Number(ctx[key]) || 0) + 1;
      if (ctx[key] > 10) return fail('open_install_failed',
          'Epic download ' + name + ' was not confirmed', name);
      return wait(500, name + '_pending');
    }
    if (rec && rec.state === 'rejected') return fail('open_install_failed', rec.error ||
        name + ' failed', name);
    if (rec && rec.state === 'blocked') {
      ctx.refusals = (Number(ctx.refusals) || 0) + 1;
      if (ctx.refusals >= 20) return fail('epic_user_actions_blocked',
          'Epic download actions stay blocked', name);
    }
    const free = await unblocked();
    if (free === 'blocked') return fail('epic_user_actions_blocked',
        'Epic download actions stay blocked', name);
    if (free === 'later') return wait(500, 'user_actions_blocked');
    schedule(name, 'downloadmanager', method, [ns, cat, app]);
    ctx[name + '_requested'] = true;
    ctx[key] = 0;
    return wait(500, name + '_requested');
  };
  try {
    if (outOfTime()) return fail('operation_timeout', 'Epic install step ran out of time',
        'script_deadline');
    const here = page();
    // Sign-in page.
    if ((current && current.type === 'page' && isLogin(current.url)) || isLogin(here.ownURL)) {
      ctx.login_since_ms = Number(ctx.login_since_ms) || Date.now();
      if (Date.now() - ctx.login_since_ms >= 2000) {
        return fail('epic_not_logged_in', 'Epic Games Launcher is not signed in',
            'login_confirmation');
      }
      return wait(Math.min(300, 2000 - (Date.now() - ctx.login_since_ms)), 'login_confirmation');
    }
    delete ctx.login_since_ms;
    const uncertain = ctx.cdp_execution_uncertain === true;
    // A game's licence agreement shown in the web modal.
    const onModal = isModal(here.ownURL) || isModal(here.url);
    if (!uncertain && (onModal || (phaseIn === 'eula' && bridge('webmodal')))) {
      const wm = bridge('webmodal');
      let data = {};
      try { data = (wm && typeof wm.getdata === 'function' && wm.getdata()) ||
          {}; } catch (e) { data = {}; }
      const id = text(pick(data, ['id', 'eulaId', 'key']));
      const gameAgreement = !!ns && text(data.namespace) === ns && !/^egstore/i.test(id);
      diag.agreement = { page: true, id, game: gameAgreement };
      if (!gameAgreement) return manual('eula_store_agreement',
          'the launcher shows an agreement the user must answer');
      if (!auto) return manual('eula_manual', 'the game licence agreement needs the user');
      const accepted = Array.isArray(ctx.eula_accepted) ? ctx.eula_accepted : [];
      if (!accepted.includes(id)) {
        const doc = G.document;
        const box = doc && typeof doc.querySelector === 'function'
            ? doc.querySelector('input[type="checkbox"]') : null;
        if (box && !box.checked) {
          if (typeof box.click === 'function') box.click(); else box.checked = true;
        }
        diag.agreement.ticked = !!box;
        if (wm && typeof wm.accept === 'function') schedule('eula_accept', 'webmodal', 'accept',
            [id]);
        ctx.eula_accepted = accepted.concat([id]);
      }
      ctx.phase = text(ctx.eula_return_phase) || 'install_pending';
      const origin = text(ctx.eula_origin_target_id);
      if (origin && origin !== currentId && targets.some((t) => text(t.id) === origin)) {
        return onTarget(origin, 'eula_accepted');
      }
      return result('completed', 'eula_accepted');
    }
    if (!ns || !cat || !app) return fail('open_install_failed', 'Epic app reference is invalid',
        'validate_ref');
    if (phaseIn === 'eula') {
      ctx.eula_probes = ctx.eula_probes && typeof ctx.eula_probes === 'object' ? ctx.eula_probes
          : {};
      const next = targets.find((t) => t.type === 'page' && text(t.id) !== currentId &&
          looksAgreement(t) &&
          (Number(ctx.eula_probes[text(t.id)]) || 0) < 2);
      diag.agreement = { searching: true, candidate: next ? text(next.id) : '' };
      if (next) {
        ctx.eula_probes[text(next.id)] = (Number(ctx.eula_probes[text(next.id)]) || 0) + 1;
        return onTarget(text(next.id), 'eula_probe');
      }
      ctx.phase = text(ctx.eula_return_phase) || 'install_pending';
      const origin = text(ctx.eula_origin_target_id);
      if (origin && origin !== currentId && targets.some((t) => text(t.id) === origin)) {
        return onTarget(origin, 'eula_return');
      }
    }
    if (current && text(current.type) && current.type !== 'page') return result('not_applicable',
        'not_a_page');
    if (!bridge('productinfo')) return wait(300, 'bridge_wait', 'the launcher bridge is not ready');
    const s = installState(uncertain);
    diag.install_state = { available: s.available, live: s.live, started: s.started,
                           active_index: s.activeIndex, paused: !!s.paused };
    if (s.installed) return result('completed', 'already_installed');
    if (s.notAllowed) return fail('epic_install_not_allowed', 'the Epic install is not allowed',
        'install_not_allowed');
    if ((s.failed || s.failures.length) && !s.updating && s.activeIndex < 0 && !s.scheduled &&
        !s.queuedFlag) {
      const alert = alertOf(s);
      const waits = Number(ctx.failure_detail_waits) || 0;
      if ((!alert.code || !alert.msg) && waits < 8) {
        ctx.failure_detail_waits = waits + 1;
        return wait(300, 'failure_details');
      }
      if (alert.code) return fail('epic:' + alert.code, alert.msg || 'Epic install failed',
          'install_failed');
      return fail('open_install_failed', alert.msg || 'Epic install failed', 'install_failed');
    }
    if (uncertain) {
      if (s.started) {
        ctx.cdp_execution_uncertain = false;
        ctx.install_request_issued = true;
        ctx.phase = 'downloading';
        return wait(300, 'downloading');
      }
      if (s.negative) {
        ctx.cdp_execution_uncertain = false;
        ctx.install_request_issued = false;
        ctx.phase = 'install_pending';
        return wait(300, 'install_pending');
      }
      ctx.cdp_uncertain_probe_attempts = (Number(ctx.cdp_uncertain_probe_attempts) || 0) + 1;
      if (ctx.cdp_uncertain_probe_attempts >= 10) {
        return fail('open_install_failed', 'the Epic install state stayed uncertain',
            'uncertain_probe');
      }
      return wait(300, 'uncertain_probe');
    }
    const inst = actions.install;
    // A request made from this page is never made twice, whatever the context says.
    const issued = ctx.install_request_issued === true || (!!inst && inst.state !== 'retryable');
    // The page went to the background after the install request while nothing started.
    if (auto && issued && !s.started) {
      const cv = vis(current);
      const since = Number(cv.inactive_since_ms) || 0;
      const sent = Number(ctx.window_actions_sent_ms) || 0;
      if (sent && Date.now() - sent >= 5000) {
        return fail('open_install_failed', 'the window actions did not start the Epic install',
            'window_actions');
      }
      if (!sent && cv.inactive === true && since > 0 && Date.now() - since >= 1500) {
        ctx.window_actions_sent_ms = Date.now();
        return result('action_required', 'window_actions', { action: 'execute_window_actions',
          action_params: { window: 'epic_launcher', coordinate_space: 'client', steps: [
            { type: 'click', x_anchor: 'center', y_anchor: 'bottom', x_offset: 0, y_offset: -270 },
            { type: 'sleep', duration_ms: 100 },
            { type: 'click', x_anchor: 'center', y_anchor: 'bottom', x_offset: 0,
                y_offset: -200 }] } });
      }
    }
    const pendingCall = inst && (inst.state === 'scheduled' || inst.state === 'called');
    if (issued && inst && inst.state === 'rejected') {
      return fail('open_install_failed', inst.error || 'the Epic install request was rejected',
          'install_rejected');
    }
    if (s.started) {
      delete ctx.install_pending_steps;
      if (s.activeIndex === 0 && !s.paused) {
        if (pendingCall) return wait(300, 'install_request_pending');
        return result('completed', issued ? 'install_request_resolved'
            : 'download_control_confirmed');
      }
      if (s.paused) {
        const r = await control('wake', 'resume', false);
        if (r) return r;
      } else if (ctx.wake_requested && !ctx.wake_confirmed) {
        ctx.wake_confirmed = true;
      }
      if (!s.paused && s.activeIndex !== 0) {
        const r = await control('prioritize', 'prioritize', false);
        if (r) return r;
      }
      return wait(500, 'download_control');
    }
    if (issued) {
      if (inst && inst.state === 'blocked') {
        return fail('epic_user_actions_blocked', 'the launcher refused the Epic install request',
            'install_blocked');
      }
      const agreement = targets.find((t) => t.type === 'page' && text(t.id) !== currentId &&
          looksAgreement(t) &&
          !(ctx.eula_probes && Number(ctx.eula_probes[text(t.id)]) >= 2));
      if (agreement) {
        ctx.eula_probes = ctx.eula_probes && typeof ctx.eula_probes === 'object' ? ctx.eula_probes
            : {};
        ctx.eula_probes[text(agreement.id)] = (Number(ctx.eula_probes[text(agreement.id)]) ||
            0) + 1;
        ctx.phase = 'eula';
        ctx.eula_origin_target_id = currentId;
        ctx.eula_return_phase = 'install_pending';
        diag.agreement = { candidate: text(agreement.id) };
        return onTarget(text(agreement.id), 'eula_probe');
      }
      ctx.install_pending_steps = (Number(ctx.install_pending_steps) || 0) + 1;
      if (ctx.install_pending_steps > 8) {
        return fail('open_install_failed', 'the Epic install request did not start a download',
            'install_pending');
      }
      return wait(300, 'install_pending');
    }
    const dialogRec = actions.install_dialog;
    const dialogAsked = !!dialogRec && dialogRec.state !== 'retryable';
    if (!auto) {
      if (!ctx.manual_dialog_opened && !dialogAsked) {
        schedule('install_dialog', 'productinfo', 'openinstalldialog', [ns, cat, app]);
        ctx.manual_dialog_opened = true;
      }
      return manual('install_dialog_opened', 'the user finishes the install in the launcher');
    }
    // Builds, then the install dialog, then the folder, then the install request.
    if (!s.builds && (Number(ctx.build_refreshes) || 0) < 10) {
      const refresh = actions.refresh_builds;
      if (!refresh || !['scheduled', 'called'].includes(refresh.state)) {
        ctx.build_refreshes = (Number(ctx.build_refreshes) || 0) + 1;
        schedule('refresh_builds', 'productinfo', 'refreshbuilds', []);
      }
      return wait(200, 'refresh_builds');
    }
    if (!ctx.dialog_opened_ms && dialogAsked) ctx.dialog_opened_ms = Number(dialogRec.at) ||
        Date.now();
    if (!ctx.dialog_opened_ms) {
      ctx.dialog_opened_ms = Date.now();
      schedule('install_dialog', 'productinfo', 'openinstalldialog', [ns, cat, app]);
      return wait(200, 'prepare_dialog');
    }
    const dialog = actions.install_dialog;
    if (dialog && dialog.state === 'rejected') {
      return fail('open_install_failed', dialog.error || 'the Epic install dialog did not open',
          'prepare_dialog');
    }
    if (dialog && dialog.state !== 'resolved' && Date.now() - Number(ctx.dialog_opened_ms) < 5000) {
      return wait(200, 'prepare_dialog');
    }
    const drive = text(req.drive_key);
    if (drive && !ctx.directory_requested) {
      ctx.directory_requested = true;
      const path = drive.startsWith('/')
          ? drive.replace(/\/+$/, '') + '/Lumora/Epic Games'
          : drive.replace(/[:\\/]+$/, '') + ':\\Lumora\\Epic Games';
      return result('action_required', 'choose_directory', { action: 'choose_native_directory',
        action_params: { path, continue_install: true, timeout_ms: 5000 } });
    }
    schedule('install', 'productinfo', 'install', [ns, cat, app]);
    ctx.install_request_issued = true;
    ctx.phase = 'install_pending';
    ctx.install_pending_steps = 0;
    return wait(300, 'install_pending');
  } catch (e) {
    return fail('open_install_failed', message(e), 'exception');
  }
})())JS";

// The Steam install flow in one evaluation: downloads, uninstall, install wizard.
constexpr std::string_view kSteamInstallFlow = R"JS((async () => {
  const REQUEST = {{.InputJSON}};
  const BUDGET_MS = Math.max(1, Math.floor(Number({{.TimeoutMS}})) || 1);
  // Page interfaces: SteamClient.Installs (OpenInstallWizard, RegisterForShowInstallWizard,
  // SetInstallFolder, ContinueInstall, CancelInstall, OpenUninstallWizard),
  // SteamClient.InstallFolder.GetInstallFolders, SteamClient.Apps (LoadEula,
  // MarkEulaAccepted) and SteamClient.Downloads (RegisterForDownloadItems,
  // ResumeAppUpdate, SetQueueIndex).
  const started = Date.now();
  const stopAt = started + BUDGET_MS - Math.min(3000, Math.max(500, BUDGET_MS / 10));
  const WAIT_MS = Math.min(5000, BUDGET_MS);
  const POLL_MS = 200;
  const REOPEN_MS = 15000;
  const MAX_WIZARD_STEPS = 40;
  const TRANSIENT = [6, 7, 20, 21];  // no connection, time-out, busy, no download sources
  const NEEDS_USER = [4, 6, 11, 13];  // CD key, password, change media, sign-up
  const req = REQUEST && typeof REQUEST === 'object' ? REQUEST : {};
  const ctx = req.continuation_context && typeof req.continuation_context === 'object' &&
      !Array.isArray(req.continuation_context) ? req.continuation_context : {};
  const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();
  const message = (e) => text(e && e.message ? e.message : e) || 'unknown error';
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const diag = { flow: 'steam_install_flow', phase: 'start', wizard_states: [], open_attempts: 0,
                 control_attempts: 0, wizard_steps: 0 };
  const result = (status, phase, extra) => {
    diag.phase = phase;
    return JSON.stringify(Object.assign({ status, action: '', action_params: {}, retry_after_ms: 0,
      continuation_context: ctx, reason: '', failure_code: '', failure_message: '' }, extra || {},
      { tracking_params: diag }));
  };
  const fail = (code, msg, phase) => result('failed', phase || code,
      { failure_code: code, failure_message: msg || code, reason: msg || code });
  const manual = (phase, reason) => result('manual_required', phase, { action: 'activate_window',
      reason });
  class OutOfTime extends Error {}
  const left = () => stopAt - Date.now();
  // Polls every 200 ms for at most min(5 s, budget); throws OutOfTime when the budget ends.
  const waitFor = async (test, ms) => {
    const until = Date.now() + Math.min(ms || WAIT_MS, WAIT_MS);
    for (;;) {
      const v = test();
      if (v) return v;
      if (left() <= 0) throw new OutOfTime();
      if (Date.now() >= until) return null;
      await sleep(Math.max(1, Math.min(POLL_MS, left())));
    }
  };
  const undo = (reg) => {
    try {
      if (typeof reg === 'function') reg();
      else if (reg && typeof reg.unregister === 'function') reg.unregister();
      else if (reg && typeof reg.Unregister === 'function') reg.Unregister();
    } catch (e) { /* gone */ }
  };
  const regs = [];
  try {
    const appId = Number(text(req.app_id));
    if (!Number.isSafeInteger(appId) || appId <= 0) return fail('open_install_failed',
        'invalid Steam app id', 'validate');
    const targets = Array.isArray(req.targets) ? req.targets : [];
    const target = targets.find((t) => t && text(t.id) === text(req.current_target_id));
    if (target && text(target.type) && target.type !== 'page') {
      return fail('open_install_failed', 'the current target is not a page', 'validate');
    }
    const sc = globalThis.SteamClient;
    const inst = sc && sc.Installs;
    if (!inst || typeof inst.OpenInstallWizard !== 'function' ||
        typeof inst.RegisterForShowInstallWizard !== 'function') {
      return fail('bridge_unavailable', 'the Steam install interface is unavailable',
          'bridge_unavailable');
    }
    const dl = sc.Downloads;
    const auto = req.auto_install === true;
    // The download manager's items of the local client.
    let groups = null;
    try {
      if (!dl || typeof dl.RegisterForDownloadItems !== 'function') {
        throw new Error('no download items interface');
      }
      regs.push(dl.RegisterForDownloadItems((initialized, g) => { groups = Array.isArray(g) ? g
          : []; }));
    } catch (e) {
      return fail('manager_query_failed', 'query the Steam download manager: ' + message(e),
          'manager_query_failed');
    }
    if (!(await waitFor(() => groups !== null))) {
      return fail('manager_query_failed', 'the Steam download manager did not answer',
          'manager_query_failed');
    }
    const item = () => {
      const list = Array.isArray(groups) ? groups.filter((g) => g && typeof g === 'object') : [];
      const group = list.find((g) => text(g.remote_client_id) === '0') || list[0];
      const data = group && Array.isArray(group.item_data) ? group.item_data : [];
      return data.find((it) => it && Number(it.appid) === appId && !(it.completed &&
          Number(it.completed_time) > 0)) || null;
    };
    const folders = async () => {
      const f = sc.InstallFolder;
      if (!f || typeof f.GetInstallFolders !== 'function') {
        throw new Error('no install folder interface');
      }
      const list = await f.GetInstallFolders();
      if (!Array.isArray(list)) throw new Error('install folders are not a list');
      return list;
    };
    const installedIn = (list) => list.some((fd) => Array.isArray(fd.vecApps) &&
        fd.vecApps.some((a) => Number(a && typeof a === 'object' ? a.nAppID : a) === appId));
    if (auto && req.force_reinstall === true) {
      try {
        if (installedIn(await folders())) {
          if (typeof inst.OpenUninstallWizard !== 'function') {
            throw new Error('no uninstall interface');
          }
          inst.OpenUninstallWizard([appId], true);
          let gone = false;
          const until = Date.now() + WAIT_MS;
          while (!gone && Date.now() < until) {
            if (left() <= 0) throw new OutOfTime();
            await sleep(POLL_MS);
            gone = !installedIn(await folders());
          }
          if (!gone) return fail('reinstall_cleanup_failed',
              'the previous Steam install was not removed', 'reinstall_cleanup_failed');
        }
      } catch (e) {
        if (e instanceof OutOfTime) throw e;
        return fail('reinstall_cleanup_failed', 'remove the previous Steam install: ' + message(e),
            'reinstall_cleanup_failed');
      }
    }
    const existing = item();
    if (existing && !(auto && req.force_reinstall === true)) {
      if (!auto) return manual('existing_download', 'the Steam download waits for the user');
      const resumable = (it) => ['2', '4'].includes(text(it.update_result));
      const failedCode = (it) => {
        const c = text(it.update_result);
        return c && !['0', '2', '4'].includes(c) ? c : '';
      };
      for (let attempt = 1; attempt <= 3; attempt++) {
        diag.control_attempts = attempt;
        const it = item() || existing;
        if (failedCode(it)) return fail('steam_download_failed', text(it.update_error) ||
            'Steam download error ' + failedCode(it), 'existing_download');
        if (it.active && !it.paused) return result('completed', 'download_continued');
        try {
          if (it.paused || resumable(it)) dl.ResumeAppUpdate(appId);
          if (Number(it.queue_index) > 0 &&
              typeof dl.SetQueueIndex === 'function') dl.SetQueueIndex(appId, 0);
        } catch (e) { /* counted as an attempt */ }
        const ok = await waitFor(() => { const x = item(); return x && x.active && !x.paused; });
        if (ok) return result('completed', 'download_continued');
      }
      const last = item() || existing;
      if (last.paused || resumable(last)) return fail('paused', 'the Steam download stays paused',
          'download_control_timeout');
      return fail('download_control_timeout', 'the Steam download did not continue',
          'download_control_timeout');
    }
    // The install wizard.
    let info = null;
    let seq = 0;
    regs.push(inst.RegisterForShowInstallWizard((i) => { info = i && typeof i === 'object' ? i
        : null; seq += 1; }));
    const open = async () => {
      for (let attempt = 1; attempt <= 3; attempt++) {
        diag.open_attempts += 1;
        const before = seq;
        try { inst.OpenInstallWizard([appId]); } catch (e) { diag.open_error = message(e); }
        if (await waitFor(() => seq > before)) return true;
      }
      return false;
    };
    if (!(await open())) return fail('open_wizard_failed', 'the Steam install wizard did not open',
        'open_wizard_failed');
    if (!auto) return manual('wizard_opened', 'the user finishes the Steam install wizard');
    const drive = text(req.drive_key).toLowerCase();
    let handled = -1;
    let firstTransient = 0;
    let folderDone = false;
    for (;;) {
      const got = await waitFor(() => seq !== handled);
      if (!got) return fail('open_install_failed', 'the Steam install wizard stopped answering',
          'wizard_stalled');
      handled = seq;
      const st = info ? Number(info.eInstallState) : 0;
      diag.wizard_states.push(st);
      // Failures have their own bound (the reopen window); the others count as wizard steps.
      if (st !== 15 && st !== 0 && ++diag.wizard_steps > MAX_WIZARD_STEPS) {
        return fail('open_install_failed', 'the Steam install wizard took too many steps',
            'wizard_steps');
      }
      if (st === 14) return result('completed', 'wizard_complete');
      if (st === 16) return fail('open_install_failed', 'the Steam install wizard was cancelled',
          'wizard_cancelled');
      if (st === 15 || (st === 0 && diag.wizard_states.length > 1)) {
        const code = info ? Number(info.eAppError) || 0 : 0;
        if (code === 12) return fail('insufficient_space',
            'not enough free space for the Steam install', 'insufficient_space');
        if (TRANSIENT.includes(code)) {
          firstTransient = firstTransient || Date.now();
          if (Date.now() - firstTransient < REOPEN_MS) {
            await sleep(Math.max(1, Math.min(POLL_MS, left())));
            if (!(await open())) return fail('open_wizard_failed',
                'the Steam install wizard did not reopen', 'open_wizard_failed');
            continue;
          }
          return fail('steam:' + code, text(info && info.errorDetail) || 'Steam error ' + code,
              'transient_error');
        }
        return fail('steam_download_failed', text(info && info.errorDetail) ||
            'Steam install error ' + code, 'wizard_failed');
      }
      if (NEEDS_USER.includes(st)) return manual('wizard_needs_user',
          'the Steam install wizard needs the user');
      if (st === 7) {
        if (!folderDone) {
          let list;
          try { list = await folders(); } catch (e) {
            return fail('install_folder_query_failed',
                'query the Steam library folders: ' + message(e), 'install_folder_query_failed');
          }
          const onDrive = (fd) => !drive || text(fd.strDriveName).toLowerCase() === drive ||
              text(fd.strFolderPath).toLowerCase().startsWith(drive);
          const mounted = list.filter((fd) => fd && fd.bIsMounted !== false);
          const chosen = mounted.find((fd) => onDrive(fd) && fd.bIsDefaultFolder) ||
              mounted.find(onDrive) ||
              (!drive ? mounted.find((fd) =>
                  Number(fd.nFolderIndex) === Number(info.iInstallFolder)) : null);
          if (!chosen) {
            return fail('install_folder_query_failed',
                'no Steam library folder on the requested drive', 'install_folder_query_failed');
          }
          const need = Number(info.nDiskSpaceRequired) || 0;
          const free = Number(chosen.lFreeSpace);
          diag.install_folder = Number(chosen.nFolderIndex);
          if (need > 0 && isFinite(free) && free < need) {
            try {
              if (typeof inst.CancelInstall === 'function') inst.CancelInstall();
            } catch (e) { /* failing anyway */ }
            return fail('insufficient_space',
                'the Steam library folder has ' + free + ' bytes free, ' + need + ' needed',
                    'insufficient_space');
          }
          folderDone = true;
          if (Number(info.iInstallFolder) !== Number(chosen.nFolderIndex) &&
              typeof inst.SetInstallFolder === 'function') {
            inst.SetInstallFolder(Number(chosen.nFolderIndex));
            continue;
          }
        }
        inst.ContinueInstall();
        continue;
      }
      if (st === 8) {
        const apps = sc.Apps;
        if (apps && typeof apps.LoadEula === 'function' &&
            typeof apps.MarkEulaAccepted === 'function') {
          const eulas = await apps.LoadEula(appId);
          for (const e of Array.isArray(eulas) ? eulas : []) {
            if (e && e.id !== undefined) apps.MarkEulaAccepted(appId, e.id, e.version);
          }
        }
        diag.eula_accepted = true;
        inst.ContinueInstall();
        continue;
      }
      if (st === 3) { inst.ContinueInstall(); continue; }
      // Setup, licence and app-info waits, creating apps, reading media: the wizard moves on.
    }
  } catch (e) {
    if (e instanceof OutOfTime) return fail('operation_timeout',
        'the Steam install ran out of time', 'script_deadline');
    return fail('open_install_failed', message(e), 'exception');
  } finally {
    regs.forEach(undo);
  }
})())JS";

}  // namespace

std::string_view CdpScriptDefault(std::string_view key) {
  if (key == remote_config::kSteamDownloadOverviewScriptKey) return kSteamDownloadOverview;
  if (key == remote_config::kSteamInstallFlowScriptKey) return kSteamInstallFlow;
  if (key == remote_config::kEpicProgressScriptKey) return kEpicProgress;
  if (key == remote_config::kEpicInstallFlowScriptKey) return kEpicInstallFlow;
  return {};
}

std::map<std::string, std::string> BuiltInScripts() {
  std::map<std::string, std::string> out;
  for (std::string_view key :
       {remote_config::kSteamDownloadOverviewScriptKey, remote_config::kSteamInstallFlowScriptKey,
        remote_config::kEpicProgressScriptKey, remote_config::kEpicInstallFlowScriptKey}) {
    out.emplace(std::string(key), std::string(CdpScriptDefault(key)));
  }
  return out;
}

}  // namespace lumora::remote_config::page_scripts
