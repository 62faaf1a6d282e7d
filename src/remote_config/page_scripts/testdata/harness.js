// Runs a rendered page script against fake pages on a virtual clock.
//   node harness.js <script> <cases.js> [<script rendered with a tiny budget>]
// A case is { name, setup(w), input, context, conversation, max_steps, runs, between_ms,
// script: 'main' | 'tiny', expect: { member: value }, check(answer, w) -> '' or a complaint }.
// setup builds the pages with w.page(id, { url, title, type, visibility, globals }) and may
// return { target, afterStep(answer, i) }. A conversation repeats the script as its caller
// does (waits, target switches); otherwise the script runs `runs` times on the first page.
// Prints one { name, ok, diffs, steps, answer } per case.
const fs = require('fs');
const vm = require('vm');
const scripts = { main: fs.readFileSync(process.argv[2], 'utf8'),
                  tiny: process.argv[4] ? fs.readFileSync(process.argv[4], 'utf8') : '' };
let script = scripts.main;
const cases = require(require('path').resolve(process.argv[3]));
const tick = () => new Promise((r) => setImmediate(r));

function makeWorld() {
  const w = { clock: 1700000000000, timers: [], seq: 0, calls: [], pages: {}, order: [] };
  w.now = () => w.clock;
  w.call = (...args) => { w.calls.push(args.join(' ')); };
  w.later = (fn, ms) => { w.timers.push({ at: w.clock + ms, seq: w.seq++, fn }); };
  w.page = (id, o) => {
    const g = Object.assign({ console: { log() {}, error() {} }, URL,
      setTimeout: (fn, ms) => { w.timers.push({ at: w.clock + Math.max(0, ms || 0), seq: w.seq++,
          fn }); return 0; },
      clearTimeout() {},
    }, o.globals || {});
    const ctx = vm.createContext(g);
    vm.runInContext('Date.now = () => __now();', Object.assign(ctx, { __now: w.now }));
    w.pages[id] = { id, type: o.type || 'page', title: o.title || '', url: o.url || '', ctx,
                    visibility: o.visibility || { state: 'visible', observed: true,
                        inactive: false } };
    if (!w.order.includes(id)) w.order.push(id);
    return g;
  };
  w.targets = () => w.order.filter((id) => w.pages[id]).map((id) => {
    const p = w.pages[id];
    const v = typeof p.visibility === 'function' ? p.visibility() : p.visibility;
    return { id, type: p.type, title: p.title, url: p.url, visibility: v };
  });
  w.runNext = async () => {
    if (w.timers.length === 0) return false;
    w.timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
    const t = w.timers.shift();
    w.clock = Math.max(w.clock, t.at);
    t.fn();
    await tick();
    return true;
  };
  w.advance = async (ms) => {
    const until = w.clock + ms;
    for (;;) {
      w.timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
      if (!w.timers.length || w.timers[0].at > until) break;
      await w.runNext();
    }
    w.clock = until;
    await tick();
  };
  w.evaluate = async (id, input) => {
    const page = w.pages[id];
    page.ctx.__input = input;
    let done = false, value, error;
    Promise.resolve().then(() => vm.runInContext(script, page.ctx))
      .then((v) => { done = true; value = v; }, (e) => { done = true; error = e; });
    for (let i = 0; i < 100000 && !done; i++) {
      await tick();
      if (!done && !(await w.runNext())) await tick();
    }
    if (error) throw error;
    if (typeof value !== 'string') throw new Error('the script answered ' + typeof value);
    return JSON.parse(value);
  };
  return w;
}

(async () => {
  const out = [];
  for (const c of cases) {
    const w = makeWorld();
    script = scripts[c.script || 'main'];
    const start = c.setup(w) || {};
    const input = c.input || {};
    const steps = [];
    let answer;
    try {
      if (c.conversation) {
        let ctx = c.context || {};
        let current = start.target || w.order[0];
        for (let i = 0; i < (c.max_steps || 60); i++) {
          answer = await w.evaluate(current, Object.assign({}, input, {
            continuation_context: ctx, current_target_id: current, targets: w.targets() }));
          steps.push([answer.status, answer.tracking_params.phase,
              answer.action].filter(Boolean).join(':'));
          if (start.afterStep) start.afterStep(answer, i);
          ctx = answer.continuation_context;
          if (answer.status === 'waiting') {
            await w.advance(answer.retry_after_ms);
          } else if (answer.action === 'execute_on_target') {
            current = answer.action_params.target_id;
            await w.advance(50);
          } else {
            break;
          }
        }
      } else {
        for (let i = 0; i < (c.runs || 1); i++) {
          if (i > 0) await w.advance(c.between_ms || 0);
          answer = await w.evaluate(start.target || w.order[0], input);
        }
      }
      await w.advance(1000);
      const got = { status: answer.status, action: answer.action, failure_code: answer.failure_code,
                    phase: answer.tracking_params && answer.tracking_params.phase,
                    action_params: answer.action_params, supported: answer.supported,
                        games: answer.games,
                    failure_message: answer.failure_message, steps, calls: w.calls };
      const diffs = [];
      for (const [k, want] of Object.entries(c.expect || {})) {
        if (JSON.stringify(got[k]) !== JSON.stringify(want)) {
          diffs.push(k + ': want ' + JSON.stringify(want) + ' got ' + JSON.stringify(got[k]));
        }
      }
      if (c.check) { const m = c.check(answer, w); if (m) diffs.push(m); }
      out.push({ name: c.name, ok: diffs.length === 0, diffs, steps, answer });
    } catch (e) {
      out.push({ name: c.name, ok: false, diffs: [String(e && e.stack || e)] });
    }
  }
  process.stdout.write(JSON.stringify(out));
})();
