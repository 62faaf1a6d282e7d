// The real back end inside a Node host: lumora.dylib found beside a linked
// node program, started through the add-on, and reached over its UI sockets
// from the same process (Node's http client with socketPath, the npm ws
// client). Requests from this test process, another process, are refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { built, place, placeNode, runHost, startHost, tempDir } from './harness.mjs';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');

function makeHost(t) {
  const root = tempDir(t);
  const app = path.join(root, 'app');
  const node = placeNode(app);
  place(built.dylib, path.join(app, 'lumora.dylib'));
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  return { root, node, env: { HOME: home, LUMORA_TEST_WS: require.resolve('ws') } };
}

function request(socketPath, method, target, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath, method, path: target }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('the migration bridge reaches the back end before it has started', async (t) => {
  const host = makeHost(t);
  const got = await runHost(host.node, `
    const read = JSON.stringify({ operation: 'read', filename: '/nonexistent/config.json' });
    return {
      invalid: await settle(addon.legacyConfigMigration('x')),
      // No database before the start sequence has opened it.
      read: await settle(addon.legacyConfigMigration(read)),
      nul: await settle(addon.legacyConfigMigration('{"operation":"read"\\0}')),
    };`, { env: host.env });
  assert.deepEqual(got, {
    invalid: { ok: true, value: '{"error":"invalid legacy migration request"}' },
    read: { ok: true, value: '{"error":"legacy migration operation failed"}' },
    nul: {
      ok: false, isError: true, code: 'GenericFailure',
      message: 'nul byte found in provided data at position: 19',
    },
  });
});

// The child host: starts the back end, talks to it from its own process,
// reports, and keeps running until the back end ends the process.
const kServeBody = `
const http = require('node:http');
const WebSocket = require(process.env.LUMORA_TEST_WS);
const request = ${request.toString()};
const started = attempt(() => { addon.asyncStart(); addon.waitReady(); });
if (!started.ok) return started;
const caches = path.join(process.env.HOME, 'Library', 'Caches');
const ipc = fs.readdirSync(caches).map((d) => path.join(caches, d, 'run', 'ipc'))
  .find((d) => fs.existsSync(path.join(d, 'lumpc_cn_http.sock')));
const httpSock = path.join(ipc, 'lumpc_cn_http.sock');
const wsSock = path.join(ipc, 'lumpc_cn_ws.sock');
const out = { ipc };
out.healthz = await request(httpSock, 'GET', '/healthz');
// A route served by the UI API itself, and one behind the caller check (its
// service is a placeholder until its owner registers).
out.served = await request(httpSock, 'POST', '/launcher/handle-second-instance',
  JSON.stringify({ args: [] }));
out.routed = await request(httpSock, 'GET', '/kvstore/buckets');
const ws = new WebSocket('ws+unix://' + wsSock + ':/ws');
out.ws = await new Promise((resolve) => {
  ws.once('open', () => resolve('open'));
  ws.once('unexpected-response', (req, res) => resolve('status ' + res.statusCode));
  ws.once('error', (e) => resolve('error ' + e.message));
});
ws.on('message', (data) => process.stdout.write('PUSH ' + data + '\\n'));
// A body over the 32 MiB limit is answered before it is read, while this
// client is still writing it: the answer must reach it (no EPIPE, no reset).
// Every error of the request counts, also one after the answer has come.
const big = JSON.stringify({ settings: [{ key: 'download_mode', value: 'x'.repeat(32 << 20) }] });
const oversize = () => new Promise((resolve) => {
  const errors = [];
  let answer = 'no answer';
  const req = http.request({ socketPath: httpSock, method: 'POST', path: '/settings/update' },
    (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => { answer = res.statusCode + ' ' + JSON.parse(data).error_message; });
    });
  req.on('error', (e) => errors.push('error: ' + e.message));
  req.on('close', () => setImmediate(() => resolve(errors.length ? errors.join(', ') : answer)));
  req.end(big);
});
out.oversize = [];
for (let i = 0; i < 20; i++) out.oversize.push(await oversize());
// "Expect: 100-continue": Node writes the body on the interim answer.
out.continued = await new Promise((resolve) => {
  const body = JSON.stringify({ settings: [] });
  let interim = false;
  const req = http.request({
    socketPath: httpSock, method: 'POST', path: '/settings/update',
    headers: { Expect: '100-continue', 'Content-Length': Buffer.byteLength(body) },
  }, (res) => {
    let data = '';
    res.setEncoding('utf8');
    res.on('data', (chunk) => { data += chunk; });
    res.on('end', () => resolve({ interim, status: res.statusCode, body: data }));
  });
  req.on('continue', () => { interim = true; req.end(body); });
  req.on('error', (e) => resolve({ error: e.message }));
});
// A second start in the same process leaves the running back end serving.
out.secondStart = attempt(() => addon.start());
out.healthzAfter = await request(httpSock, 'GET', '/healthz');
process.stdout.write('READY ' + JSON.stringify(out) + '\\n');
setInterval(() => {}, 1000);  // stay up until the back end ends the process
`;

test('end to end: start, the UI sockets from the same process, SIGTERM ends with 0', async (t) => {
  const host = makeHost(t);
  let onReady;
  const ready = new Promise((resolve) => { onReady = resolve; });
  const { child, done } = startHost(host.node, kServeBody, {
    env: host.env,
    onLine: (line) => { if (line.startsWith('READY ')) onReady(JSON.parse(line.slice(6))); },
  });
  const timer = setTimeout(() => child.kill('SIGKILL'), 90_000);
  t.after(() => clearTimeout(timer));
  const outcome = await Promise.race([ready, done.then((r) => ({ ended: r }))]);
  assert.ok(!outcome.ended, `host ended early: ${JSON.stringify(outcome.ended)}`);

  assert.equal(outcome.healthz.status, 200);
  assert.deepEqual({ status: outcome.served.status, body: JSON.parse(outcome.served.body) },
    { status: 200, body: { code: 0, data: {} } });
  assert.equal(outcome.routed.status, 200);
  const envelope = JSON.parse(outcome.routed.body);
  assert.equal(typeof envelope.code, 'number', outcome.routed.body);
  assert.notEqual(envelope.error_message, 'unauthorized client process', outcome.routed.body);
  assert.equal(outcome.ws, 'open');
  assert.deepEqual(outcome.oversize, Array(20).fill('200 request body too large'));
  assert.deepEqual(outcome.continued, { interim: true, status: 200, body: '{"code":0,"data":{}}' });
  assert.deepEqual(outcome.secondStart, { ok: true });
  assert.equal(outcome.healthzAfter.status, 200);

  // This test process is another process: the caller checks refuse it.
  const httpSock = path.join(outcome.ipc, 'lumpc_cn_http.sock');
  const refused = await request(httpSock, 'GET', '/kvstore/buckets');
  assert.equal(JSON.parse(refused.body).error_message, 'unauthorized client process');
  const wsStatus = await new Promise((resolve) => {
    const ws = new WebSocket(`ws+unix://${path.join(outcome.ipc, 'lumpc_cn_ws.sock')}:/ws`);
    ws.once('open', () => { ws.close(); resolve('open'); });
    ws.once('unexpected-response', (req, res) => { req.destroy(); resolve(res.statusCode); });
    ws.once('error', (e) => resolve(e.message));
  });
  // The push socket answers another process 401 "unauthorized client process".
  assert.equal(wsStatus, 401, `answered ${wsStatus}`);

  child.kill('SIGTERM');
  const ended = await done;
  assert.deepEqual({ status: ended.status, signal: ended.signal }, { status: 0, signal: null },
    ended.stderr);
});
