(async () => {
  const ITEM = {{.Item}};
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
    // #include "parts/epic_state_dump_capture.js"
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
})()
