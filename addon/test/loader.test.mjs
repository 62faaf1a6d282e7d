// Finding, opening and keeping lumora.dylib, from child hosts whose node
// program sits in a directory of the test's own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { built, notFoundText, place, placeNode, readLog, runHost, tempDir } from './harness.mjs';

// A host at <root>/app/bin/node with a call log for the stand-in back end.
function makeHost(t) {
  const root = tempDir(t);
  const bin = path.join(root, 'app', 'bin');
  const node = placeNode(bin);
  const log = path.join(root, 'calls.log');
  return { root, bin, node, log, env: { LUMORA_FAKE_BACKEND_LOG: log } };
}

test('without a candidate every start function throws the not-found text', async (t) => {
  const host = makeHost(t);
  const got = await runHost(host.node, `
    return ['start', 'asyncStart', 'waitReady'].map((name) => attempt(() => addon[name]()));`,
  { env: host.env });
  for (const r of got) {
    assert.deepEqual(r, {
      ok: false, isError: true, code: 'GenericFailure', message: notFoundText(host.bin),
    });
  }
});

test('the library is found beside the executable, one up, or in ../../out', async (t) => {
  for (const where of ['bin', 'app', 'out']) {
    const host = makeHost(t);
    const dir = { bin: host.bin, app: path.dirname(host.bin), out: path.join(host.root, 'out') };
    place(built.fake, path.join(dir[where], 'lumora.dylib'));
    const got = await runHost(host.node, 'return attempt(() => addon.start(1, 2, 3));',
      { env: host.env });
    assert.deepEqual(got, { ok: true }, where);
    // The export runs on the calling (JavaScript) thread.
    assert.deepEqual(readLog(host.log), ['Start main'], where);
  }
});

test('a candidate that exists but does not load becomes the last error', async (t) => {
  const cases = [
    ['a directory', (p) => fs.mkdirSync(p), 'Is a directory'],
    ['a text file', (p) => fs.writeFileSync(p, 'not a library\n'), ''],
  ];
  for (const [what, make, detail] of cases) {
    const host = makeHost(t);
    const first = path.join(host.bin, 'lumora.dylib');
    make(first);
    const got = await runHost(host.node, 'return attempt(() => addon.start());', { env: host.env });
    assert.equal(got.code, 'GenericFailure', what);
    const prefix = notFoundText(host.bin, `Failed to load ${first}: `);
    assert.ok(got.message.startsWith(prefix), `${what}: ${got.message}`);
    const systemText = got.message.slice(prefix.length);
    assert.ok(systemText.length > 0 && systemText.includes(detail), `${what}: ${systemText}`);
  }
});

test('an unloadable first candidate does not stop the search', async (t) => {
  const host = makeHost(t);
  fs.writeFileSync(path.join(host.bin, 'lumora.dylib'), 'not a library\n');
  place(built.fake, path.join(host.bin, '..', 'lumora.dylib'));
  const got = await runHost(host.node, 'return attempt(() => addon.waitReady());',
    { env: host.env });
  assert.deepEqual(got, { ok: true });
  assert.deepEqual(readLog(host.log), ['WaitReady main']);
});

test('a failed load stores nothing; a stored handle outlives the file', async (t) => {
  const host = makeHost(t);
  const lib = path.join(host.bin, 'lumora.dylib');
  const got = await runHost(host.node, `
    const lib = ${JSON.stringify(lib)};
    const before = attempt(() => addon.start());
    fs.copyFileSync(${JSON.stringify(built.fake)}, lib);
    const loaded = attempt(() => addon.start());
    fs.rmSync(lib);
    const again = attempt(() => addon.start());
    const other = attempt(() => addon.asyncStart());
    return { before, loaded, again, other };`, { env: host.env });
  assert.equal(got.before.message, notFoundText(host.bin));
  assert.deepEqual([got.loaded, got.again, got.other], [{ ok: true }, { ok: true }, { ok: true }]);
  // Every call forwards to the back end again: two calls of start call Start twice.
  assert.deepEqual(readLog(host.log), ['Start main', 'Start main', 'AsyncStart main']);
});

test('a missing export throws its symbol text', async (t) => {
  const host = makeHost(t);
  const lib = place(built.fakeMigrationOnly, path.join(host.bin, 'lumora.dylib'));
  const got = await runHost(host.node, `
    return ['start', 'asyncStart', 'waitReady'].map((name) => attempt(() => addon[name]()));`,
  { env: host.env });
  for (const [i, symbol] of ['Start', 'AsyncStart', 'WaitReady'].entries()) {
    assert.equal(got[i].code, 'GenericFailure');
    assert.equal(got[i].message, `Symbol '${symbol}' not found: ${lib}: undefined symbol: ${symbol}`);
  }
});

test('the searched paths are written with escapes for what is not printable', async (t) => {
  const root = tempDir(t);
  const name = 'q"b\\s\tt\rr\nn\x01\x7f\u00e9\u4e2d\u200b';
  const shown = 'q\\"b\\\\s\\tt\\rr\\nn\\u{1}\\u{7f}\u00e9\u4e2d\\u{200b}';
  const node = placeNode(path.join(root, name));
  const got = await runHost(node, 'return attempt(() => addon.start());');
  const dir = `${root}/${shown}`;
  assert.equal(got.message, notFoundText(dir));

  // Bytes that are not UTF-8: the system reports the real directory of an
  // executable started through a link.
  const raw = Buffer.concat([Buffer.from(`${root}/bad`), Buffer.from([0xff, 0xe2, 0x82])]);
  place(fs.realpathSync(process.execPath), Buffer.concat([raw, Buffer.from('/node')]));
  fs.symlinkSync(raw, path.join(root, 'link'));
  const viaLink = await runHost(path.join(root, 'link', 'node'),
    'return attempt(() => addon.start());');
  assert.equal(viaLink.message, notFoundText(`${root}/bad\\xff\\xe2\\x82`));
});
