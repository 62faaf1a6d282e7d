// The window functions of lumora.node on a real X display: Xvfb with openbox,
// windows opened by our X11 client and by its children and grandchildren.
// The add-on is loaded into this test process (which is then the host whose
// pid owns the notification window) and into child hosts from harness.mjs.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import { built, placeNode, runHost, tempDir } from './harness.mjs';
import { Client, startDisplay, waitFor } from './x11.mjs';

const addon = createRequire(import.meta.url)(built.addon);

let screen;
const clients = [];
function client(env = screen.env) {
  const c = new Client(env);
  clients.push(c);
  return c;
}

before(async () => {
  screen = await startDisplay();
  process.env.DISPLAY = screen.display;
  // The manager is up once it publishes its client list.
  await waitFor(() => addon.getAllWindows() !== null, 'openbox');
});

after(async () => {
  for (const c of clients) await c.close();
  await screen.close();
});

const titles = (list) => list.map((w) => w.title);
const byId = (id) => addon.getAllWindows().find((w) => w.hwnd === id);

test('process tree lists: children and grandchildren, minimised and hidden ones too', async () => {
  const launcher = client();
  const own = await launcher.open('title=launcher-own w=120 h=90 x=40 y=40');
  const ownMin = await launcher.open('title=launcher-min w=120 h=90 x=60 y=60');
  await launcher.send(`iconify ${ownMin.id}`);
  const dock = await launcher.open('title=launcher-dock type=dock w=300 h=20 x=0 y=1000');
  const ownerless = await launcher.open('title=ownerless pid=none w=50 h=50 x=300 y=300');
  const menu = await launcher.open('title=a-menu type=menu w=50 h=50 x=360 y=300');
  const nameless = await launcher.open('notitle w=50 h=50 x=300 y=40');
  const legacy = await launcher.open('title=old%20name legacy w=50 h=50 x=360 y=40');
  const child = await launcher.spawn();
  await launcher.open('title=child-win w=100 h=80 x=420 y=40', child.route);
  const hiddenChild = await launcher.spawn();
  await launcher.open('title=hidden-child-win w=100 h=80 x=420 y=200', hiddenChild.route);
  const grandchild = await launcher.spawn(child.route);
  await launcher.open('title=grandchild-win w=100 h=80 x=540 y=40', grandchild.route);
  const gMin = await launcher.open('title=grandchild-min w=100 h=80 x=540 y=200', grandchild.route);
  await launcher.send(`iconify ${gMin.id}`);
  assert.equal(addon.hideApplication(hiddenChild.pid), true);

  const tree = addon.getProcessTreeWindows(launcher.pid);
  for (const t of ['launcher-own', 'launcher-min', 'child-win', 'hidden-child-win',
    'grandchild-win', 'grandchild-min', '', 'old name']) {
    assert.ok(titles(tree).includes(t), `tree has ${JSON.stringify(t)}: ${titles(tree)}`);
  }
  assert.deepEqual(titles(addon.getProcessWindows(launcher.pid)).sort(),
    ['', 'launcher-own', 'old name']);
  assert.deepEqual(addon.getProcessWindows(0), []);
  assert.deepEqual(addon.getProcessTreeWindows(0), []);
  const all = addon.getAllWindows();
  for (const t of titles(tree)) assert.ok(titles(all).includes(t), t);
  assert.ok(!titles(addon.getVisibleWindows()).includes('launcher-min'));

  // The record of a window: its XID, owner and rectangle in root coordinates.
  const record = tree.find((w) => w.title === 'launcher-own');
  assert.deepEqual(Object.keys(record), ['hwnd', 'pid', 'title', 'x', 'y', 'width', 'height']);
  assert.deepEqual(record, { hwnd: String(own.id), pid: launcher.pid, title: 'launcher-own',
    x: own.x, y: own.y, width: own.width, height: own.height });
  assert.equal(tree.find((w) => w.hwnd === String(nameless.id)).title, '');
  assert.equal(tree.find((w) => w.hwnd === String(legacy.id)).title, 'old name');

  // A dock or a menu is another layer, a window without _NET_WM_PID has no
  // owner: never listed, never found by id.
  for (const other of [dock, menu, ownerless]) {
    for (const list of [all, tree, addon.getVisibleWindows()]) {
      assert.ok(!list.some((w) => w.hwnd === String(other.id)), other.id);
    }
    assert.equal(addon.getWindowProcessId(String(other.id)), null);
  }

  // getWindowProcessId parses the id strictly; minimised windows are found.
  for (const id of ['0', '+', '-12', '12a', ` ${own.id}`, '', '4294967296', `${own.id} `]) {
    assert.equal(addon.getWindowProcessId(id), null, JSON.stringify(id));
  }
  for (const id of [`${own.id}`, `+${own.id}`, `00${own.id}`, `${ownMin.id}`]) {
    assert.equal(addon.getWindowProcessId(id), launcher.pid, id);
  }
  assert.equal(addon.getWindowProcessId(`${gMin.id}`), grandchild.pid);
  assert.equal(addon.restoreApplication(hiddenChild.pid), true);
});

test('of 300 windows the lists hold the first 256, front to back', async () => {
  const many = client();
  await many.send('many 300 w=16 h=16');
  const want = Array.from({ length: 256 }, (_, i) => `t1-${299 - i}`);
  // Each window goes on top as the manager takes it on.
  await waitFor(() => addon.getAllWindows()[0]?.title === 't1-299', 'the last window on top');
  for (const list of [addon.getAllWindows(), addon.getVisibleWindows(),
    addon.getProcessWindows(many.pid), addon.getProcessTreeWindows(many.pid)]) {
    assert.equal(list.length, 256);
    assert.deepEqual(titles(list), want);
  }
  await many.close();
  await waitFor(() => addon.getProcessTreeWindows(many.pid).length === 0, 'windows gone');
});

test('getProcessName and getForegroundWindowInfo', async (t) => {
  const node = placeNode(tempDir(t));
  const name = await runHost(node, 'return addon.getProcessName(process.pid);');
  assert.equal(name, 'node');
  const ended = spawnSync(process.execPath, ['-e', '0']);
  assert.equal(addon.getProcessName(ended.pid), null);
  assert.equal(addon.getProcessName(0), null);

  const front = client();
  const w = await front.open('title=front w=150 h=100 x=700 y=300');
  await waitFor(() => addon.getVisibleWindows()[0]?.hwnd === w.id, 'the window in front');
  const info = addon.getForegroundWindowInfo();
  assert.deepEqual(Object.keys(info), ['hwnd', 'pid', 'x', 'y', 'width', 'height']);
  assert.deepEqual(info, { hwnd: w.id, pid: front.pid, x: w.x, y: w.y, width: w.width,
    height: w.height });
});

test('hide, restore and focus windows and applications', async () => {
  const a = client();
  const a1 = await a.open('title=a1 w=100 h=100 x=100 y=500');
  const a2 = await a.open('title=a2 w=100 h=100 x=220 y=500');
  assert.equal(addon.hideWindow(a1.id), true);
  for (const id of [a1.id, a2.id]) {
    assert.deepEqual(addon.getWindowState(id), { visible: false, minimized: false });
  }
  assert.deepEqual(addon.getApplicationState(a.pid), { visible: false, minimized: false });
  assert.ok(!titles(addon.getVisibleWindows()).includes('a2'));
  assert.ok(titles(addon.getProcessTreeWindows(a.pid)).includes('a2'));
  assert.equal(addon.restoreApplication(a.pid), true);
  assert.deepEqual(addon.getWindowState(a2.id), { visible: true, minimized: false });
  assert.deepEqual(addon.getApplicationState(a.pid), { visible: true, minimized: false });

  // A minimised window of a hidden application reads hidden, not minimised;
  // once shown again it is still minimised.
  const b = client();
  const b1 = await b.open('title=b1 w=100 h=100 x=340 y=500');
  await b.send(`iconify ${b1.id}`);
  assert.deepEqual(addon.getWindowState(b1.id), { visible: true, minimized: true });
  assert.equal(addon.hideWindow(b1.id), true);
  assert.deepEqual(addon.getWindowState(b1.id), { visible: false, minimized: false });
  assert.equal(addon.hideApplication(b.pid), true);  // already hidden
  assert.equal(addon.restoreApplication(b.pid), true);
  assert.deepEqual(addon.getWindowState(b1.id), { visible: true, minimized: true });

  // restoreWindow of a minimised window of a shown application.
  assert.equal(addon.restoreWindow(b1.id), true);
  assert.deepEqual(addon.getWindowState(b1.id), { visible: true, minimized: false });
  assert.ok(titles(addon.getVisibleWindows()).includes('b1'));
  // restoreWindow of a visible window changes nothing and answers true.
  assert.equal(addon.restoreWindow(b1.id), true);

  // focusWindow makes the window the active one.
  for (const w of [a1, b1, a2]) {
    assert.equal(addon.focusWindow(w.id), true);
    assert.deepEqual(await a.send('active'), [w.id]);
  }
  assert.equal(addon.focusApplication(b.pid), true);
  assert.deepEqual(await a.send('active'), [b1.id]);

  for (const fn of ['hideApplication', 'restoreApplication', 'focusApplication']) {
    assert.equal(addon[fn](0), false, fn);
  }
  for (const fn of ['hideWindow', 'restoreWindow', 'focusWindow']) {
    assert.equal(addon[fn]('12a'), false, fn);
    assert.equal(addon[fn]('0'), false, fn);
  }
  assert.equal(addon.getWindowState('+'), null);
  assert.equal(addon.getApplicationState(0), null);
});

test('focusWindow of a minimised or hidden window: its application comes forward, the window stays',
  async () => {
    const m = client();
    const shown = await m.open('title=m-shown w=100 h=100 x=460 y=500');
    const mini = await m.open('title=m-mini w=100 h=100 x=580 y=500');
    const other = client();
    const elsewhere = await other.open('title=elsewhere-front w=80 h=80 x=700 y=500');
    await m.send(`iconify ${mini.id}`);
    await waitFor(() => addon.getWindowState(mini.id)?.minimized, 'm-mini minimised');
    assert.equal(addon.focusWindow(elsewhere.id), true);
    // The application's window on screen becomes the active one; the
    // minimised one is not restored.
    assert.equal(addon.focusWindow(mini.id), true);
    assert.deepEqual(await m.send('active'), [shown.id]);
    assert.deepEqual(addon.getWindowState(mini.id), { visible: true, minimized: true });

    // An application whose only window is minimised: nothing to activate.
    const lone = client();
    const only = await lone.open('title=lone-mini w=80 h=80 x=820 y=500');
    await lone.send(`iconify ${only.id}`);
    await waitFor(() => addon.getWindowState(only.id)?.minimized, 'lone-mini minimised');
    assert.equal(addon.focusWindow(only.id), true);
    assert.deepEqual(addon.getWindowState(only.id), { visible: true, minimized: true });

    // A hidden application stays hidden.
    assert.equal(addon.hideWindow(shown.id), true);
    assert.equal(addon.focusWindow(shown.id), true);
    assert.deepEqual(addon.getWindowState(shown.id), { visible: false, minimized: false });
    assert.equal(addon.restoreApplication(m.pid), true);
  });

test('a window destroyed between the list and the action: false, the host goes on', async () => {
  const c = client();
  const w = await c.open('title=short-lived w=80 h=80 x=800 y=600');
  assert.ok(addon.getAllWindows().some((x) => x.hwnd === w.id));
  await c.send(`destroy ${w.id}`);
  assert.equal(addon.hideWindow(w.id), false);
  assert.equal(addon.focusWindow(w.id), false);
  assert.equal(addon.getWindowState(w.id), null);
  assert.ok(Array.isArray(addon.getAllWindows()));
});

test('the cover test of the notification window', async () => {
  const c = client();
  const n = await c.open(`title=note pid=${process.pid} w=200 h=100 x=900 y=100`);
  const at = (dx = 0) => addon.isNotificationWindowUnobscured('note', n.x + dx, n.y, n.width,
    n.height);
  await waitFor(() => at() === true, 'the notification window on top');
  assert.equal(at(1), null);
  assert.equal(addon.isNotificationWindowUnobscured('note', n.x, n.y, n.width, n.height + 1), null);
  const cases = [
    ['an opacity-0 window over it', `title=clear opacity=0 w=100 h=100 x=${n.x + 20} y=${n.y}`,
      true],
    ['an opacity-0.1 window over it', `title=faint opacity=0.1 w=100 h=100 x=${n.x + 20} y=${n.y}`,
      false],
    ['an overlapping dock', `title=dock type=dock w=400 h=30 x=${n.x - 50} y=${n.y + 10}`, false],
    ['an override-redirect window over it', `override w=40 h=40 x=${n.x + 150} y=${n.y + 50}`,
      false],
    ['a window in front elsewhere', 'title=elsewhere w=50 h=50 x=10 y=900', true],
  ];
  for (const [what, options, want] of cases) {
    const over = await c.open(options);
    assert.equal(at(), want, what);
    await c.send(`destroy ${over.id}`);
    await waitFor(() => at() === true, `${what} gone`);
  }
  await c.send(`unmap ${n.id}`);
  // The window manager drops an unmapped window from its lists in its own time.
  await waitFor(() => at() === null, 'the notification window unmapped');
});

test('no display: null, false and [] answers, process names still answer', async (t) => {
  const node = placeNode(tempDir(t));
  for (const display of [':1999', undefined]) {
    const env = { DISPLAY: display ?? '' };
    const result = await runHost(node, `
      ${display === undefined ? 'delete process.env.DISPLAY;' : ''}
      return {
        all: addon.getAllWindows(), visible: addon.getVisibleWindows(),
        process: addon.getProcessWindows(process.pid), tree: addon.getProcessTreeWindows(1),
        process0: addon.getProcessWindows(0), tree0: addon.getProcessTreeWindows(0),
        front: addon.getForegroundWindowInfo(), owner: addon.getWindowProcessId('12'),
        state: addon.getWindowState('12'), app: addon.getApplicationState(process.pid),
        cover: addon.isNotificationWindowUnobscured('n', 0, 0, 10, 10),
        actions: [addon.hideWindow('12'), addon.focusWindow('12'), addon.restoreWindow('12'),
          addon.hideApplication(process.pid), addon.focusApplication(process.pid),
          addon.restoreApplication(process.pid)],
        name: addon.getProcessName(process.pid),
      };`, { env });
    assert.deepEqual(result, {
      all: null, visible: null, process: null, tree: null, process0: [], tree0: [], front: null,
      owner: null, state: null, app: null, cover: null,
      actions: [false, false, false, false, false, false], name: 'node',
    }, `DISPLAY=${display}`);
  }
});

test('without a window manager acting, hideWindow answers false after its bound', async (t) => {
  const bare = await startDisplay({ manager: false });
  try {
    const c = new Client(bare.env);
    try {
      const w = await c.open('title=unmanaged w=100 h=100 x=10 y=10');
      const gone = await c.open('title=gone w=100 h=100 x=200 y=10');
      // A list as a manager would publish it, but nobody carries out requests.
      await c.send(`publish ${gone.id} ${w.id}`);
      await c.send(`destroy ${gone.id}`);
      const node = placeNode(tempDir(t));
      const result = await runHost(node, `
        const list = addon.getAllWindows();
        const hidden = addon.hideWindow('${w.id}');
        const stale = addon.hideWindow('${gone.id}');
        const timer = await new Promise((resolve) => setTimeout(() => resolve('ran'), 0));
        return { titles: list.map((x) => x.title), hidden, stale, timer,
          state: addon.getWindowState('${w.id}'), again: addon.getAllWindows().length };`,
      { env: { DISPLAY: bare.display } });
      assert.deepEqual(result, { titles: ['unmanaged'], hidden: false, stale: false,
        timer: 'ran', state: { visible: true, minimized: false }, again: 1 });
    } finally {
      await c.close();
    }
  } finally {
    await bare.close();
  }
});

test('without a window manager acting, a call on six windows waits one bound in all', async (t) => {
  const bare = await startDisplay({ manager: false });
  try {
    const c = new Client(bare.env);
    try {
      const ids = [];
      for (let i = 0; i < 6; ++i) {
        ids.push((await c.open(`title=six-${i} w=40 h=40 x=${10 + 50 * i} y=10`)).id);
      }
      await c.send(`publish ${ids.join(' ')}`);
      const node = placeNode(tempDir(t));
      // The bound is the point here: one bound (3 s) for the call, not one per
      // window (18 s).
      const result = await runHost(node, `
        const timed = (fn) => {
          const t0 = Date.now();
          const answer = fn();
          return [answer, Date.now() - t0];
        };
        return { app: timed(() => addon.hideApplication(${c.pid})),
          window: timed(() => addon.hideWindow('${ids[0]}')),
          states: ${JSON.stringify(ids)}.map((id) => addon.getWindowState(id)) };`,
      { env: { DISPLAY: bare.display } });
      assert.equal(result.app[0], false);
      assert.equal(result.window[0], false);
      for (const [, ms] of [result.app, result.window]) {
        assert.ok(ms >= 2900 && ms < 6000, `${ms} ms`);
      }
      for (const state of result.states) {
        assert.deepEqual(state, { visible: true, minimized: false });
      }
    } finally {
      await c.close();
    }
  } finally {
    await bare.close();
  }
});

test('the display going away during calls: null answers, the host goes on', async (t) => {
  const lost = await startDisplay();
  const c = new Client(lost.env);
  let killed = false;
  try {
    await waitFor(async () => (await c.send('pid')).length === 1, 'the client');
    await c.send('many 200 w=12 h=12');
    const node = placeNode(tempDir(t));
    // The host lists windows until the display has been gone for a while; the
    // server is killed while it is at it, so that some call loses its connection.
    const host = runHost(node, `
      let lists = 0;
      let nulls = 0;
      const end = Date.now() + 120000;
      while (nulls < 20 && Date.now() < end) {
        const all = addon.getAllWindows();
        const cover = addon.isNotificationWindowUnobscured('n', 0, 0, 10, 10);
        const hidden = addon.hideWindow('1');
        if (all === null) ++nulls; else if (nulls === 0) ++lists;
        if (lists === 1) process.stdout.write('LISTING\\n');
        if (cover !== null || hidden !== false) return { unexpected: { cover, hidden } };
        await new Promise((resolve) => setImmediate(resolve));
      }
      return { listed: lists > 0, gone: nulls >= 20, after: addon.getVisibleWindows() };`, {
      env: { DISPLAY: lost.display },
      onLine: (line) => {
        if (line === 'LISTING' && !killed) {
          killed = true;
          setTimeout(() => lost.kill(), 50);
        }
      },
    });
    assert.deepEqual(await host, { listed: true, gone: true, after: null });
  } finally {
    await c.close();
    await lost.close();
  }
});
