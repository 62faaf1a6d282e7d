(async () => {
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
      // #include "parts/epic_state_dump_capture.js"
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
    catalogId: text(pick(e, ['catalogId', 'catalogid'])),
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
    out.queuedFlag = flag(e, 'isInUpdateQueue') || flag(e, 'isWaitingInLine');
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
      if (s.activeIndex === 0 && !s.paused) {
        // The download runs, but the request itself has not answered yet.
        if (pendingCall) {
          ctx.install_pending_steps = (Number(ctx.install_pending_steps) || 0) + 1;
          if (ctx.install_pending_steps > 8) {
            return fail('open_install_failed', 'the Epic install request stayed pending',
                'install_request_pending');
          }
          return wait(300, 'install_request_pending');
        }
        delete ctx.install_pending_steps;
        return result('completed', issued ? 'install_request_resolved'
            : 'download_control_confirmed');
      }
      delete ctx.install_pending_steps;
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
})()
