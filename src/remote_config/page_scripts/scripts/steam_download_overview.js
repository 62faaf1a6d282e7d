(async () => {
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
})()
