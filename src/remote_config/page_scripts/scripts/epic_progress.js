(() => {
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
      // #include "parts/epic_state_dump_hook.js"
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
})()
