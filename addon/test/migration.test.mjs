// The legacy configuration migration bridge against the stand-in back end.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { built, notFoundText, place, placeNode, readLog, runHost, tempDir } from './harness.mjs';

function makeHost(t, library = built.fake) {
  const root = tempDir(t);
  const node = placeNode(root);
  const lib = library ? place(library, path.join(root, 'lumora.dylib')) : undefined;
  const log = path.join(root, 'calls.log');
  return { root, node, lib, log, env: { LUMORA_FAKE_BACKEND_LOG: log } };
}

test('answers resolve as the back end wrote them and are given back once', async (t) => {
  const host = makeHost(t);
  const got = await runHost(host.node, `
    const p = addon.legacyConfigMigration('x', 'ignored');
    return {
      isPromise: p instanceof Promise,
      plain: await settle(p),
      empty: await settle(addon.legacyConfigMigration('')),
      // Bytes that are not UTF-8: each invalid sequence becomes one U+FFFD.
      invalid: await settle(addon.legacyConfigMigration('hex:61ff62e282f09f9880')),
    };`, { env: host.env });
  assert.deepEqual(got, {
    isPromise: true,
    plain: { ok: true, value: 'echo:x' },
    empty: { ok: true, value: 'echo:' },
    invalid: { ok: true, value: 'a\ufffdb\ufffd\u{1f600}' },
  });
  // The back end runs on a worker thread, never on the JavaScript thread.
  assert.deepEqual(readLog(host.log), [
    'LegacyConfigMigration worker x', 'FreeLaunchHealthString ok',
    'LegacyConfigMigration worker ', 'FreeLaunchHealthString ok',
    'LegacyConfigMigration worker hex:61ff62e282f09f9880', 'FreeLaunchHealthString ok',
  ]);
});

test('failures reject with GenericFailure and the texts of the bridge', async (t) => {
  const host = makeHost(t);
  const got = await runHost(host.node, `
    return {
      nul: await settle(addon.legacyConfigMigration('ab\\0c')),
      empty: await settle(addon.legacyConfigMigration('null')),
    };`, { env: host.env });
  const rejected = (message) => ({ ok: false, isError: true, code: 'GenericFailure', message });
  assert.deepEqual(got, {
    nul: rejected('nul byte found in provided data at position: 2'),
    empty: rejected('Empty legacy migration response'),
  });
  // The NUL request never reached the back end; a null answer is not given back.
  assert.deepEqual(readLog(host.log), ['LegacyConfigMigration worker null']);
});

test('a request that is not a string throws at once and makes no work', async (t) => {
  const host = makeHost(t);
  const got = await runHost(host.node, `
    return [5, undefined, {}].map((v) => attempt(() => addon.legacyConfigMigration(v)));`,
  { env: host.env });
  for (const r of got) {
    assert.equal(r.ok, false);
    assert.equal(r.code, 'StringExpected');
  }
  assert.deepEqual(readLog(host.log), []);
});

test('without the back end the promise is rejected with the loader text', async (t) => {
  const host = makeHost(t, null);
  const got = await runHost(host.node, "return settle(addon.legacyConfigMigration('x'));");
  assert.deepEqual(got, {
    ok: false, isError: true, code: 'GenericFailure', message: notFoundText(host.root),
  });
});

test('a missing export rejects with the lookup text alone, before any call', async (t) => {
  const host = makeHost(t, built.fakeMigrationOnly);
  const got = await runHost(host.node, "return settle(addon.legacyConfigMigration('x'));",
    { env: host.env });
  assert.deepEqual(got, {
    ok: false, isError: true, code: 'GenericFailure',
    message: `${host.lib}: undefined symbol: FreeLaunchHealthString`,
  });
  assert.deepEqual(readLog(host.log), []);
});

test('migrations run side by side without blocking the JavaScript thread', async (t) => {
  const host = makeHost(t);
  const got = await runHost(host.node, `
    // Each call answers only once all four are inside the back end together.
    // The last is made from a timer callback: it runs only because the
    // JavaScript thread is free while the first three wait.
    const first = [0, 1, 2].map(() => addon.legacyConfigMigration('barrier:4'));
    const last = new Promise((resolve) => {
      setTimeout(() => resolve(addon.legacyConfigMigration('barrier:4')), 0);
    });
    const answers = await Promise.all([...first, last]);
    // The back end that the workers loaded serves the start functions too.
    return { answers, start: attempt(() => addon.start()) };`,
  // The host's worker pool holds the four calls at once.
  { env: { ...host.env, UV_THREADPOOL_SIZE: '4' } });
  assert.deepEqual(got.answers, ['passed', 'passed', 'passed', 'passed']);
  assert.deepEqual(got.start, { ok: true });
  const log = readLog(host.log);
  assert.equal(log.filter((l) => l === 'LegacyConfigMigration worker barrier:4').length, 4);
  assert.equal(log.filter((l) => l === 'FreeLaunchHealthString ok').length, 4);
  assert.equal(log.at(-1), 'Start main');
});
