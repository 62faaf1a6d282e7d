// Helpers for the add-on's Node tests: host directories with a linked node
// program, child hosts that load lumora.node, and the stand-in back ends.
//
// The add-on looks for lumora.dylib beside the running executable, so every
// test that reaches a back end runs a child process from a hard link (or a
// copy) of node placed in a directory of the test's own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the tests through ctest)`);
  return value;
}

export const built = {
  addon: required('LUMORA_ADDON'),
  fake: required('LUMORA_FAKE_BACKEND'),
  fakeMigrationOnly: required('LUMORA_FAKE_BACKEND_MIGRATION_ONLY'),
  dylib: required('LUMORA_DYLIB'),
};

// A fresh directory removed when the test ends.
export function tempDir(t, prefix = 'lumora-addon-') {
  // Resolved, as the system reports the executable's path.
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Hard-links `src` to `dest` (a path or a Buffer), or copies it where a link
// is not possible.
export function place(src, dest) {
  const dir = Buffer.isBuffer(dest) ? Buffer.from(path.dirname(dest.toString('latin1')), 'latin1')
    : path.dirname(dest);
  fs.mkdirSync(dir, { recursive: true });
  try {
    fs.linkSync(src, dest);
  } catch {
    fs.copyFileSync(src, dest);
    fs.chmodSync(dest, 0o755);
  }
  return dest;
}

// A node program at `dir`/node.
export function placeNode(dir) {
  return place(fs.realpathSync(process.execPath), path.join(dir, 'node'));
}

// A copy of the node program at `dir`/node, as a developer makes a host
// directory by hand (docs/UI_DEVELOPERS.md).
export function copyNode(dir) {
  const dest = path.join(dir, 'node');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(fs.realpathSync(process.execPath), dest);
  fs.chmodSync(dest, 0o755);
  return dest;
}

// Reads the stand-in back end's call log: one line per call.
export function readLog(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

// Code run in every child host before the test's body. `attempt` and `settle`
// turn a call or a promise into a plain record that survives JSON.
const prelude = `
const fs = require('node:fs');
const path = require('node:path');
const addon = require(process.env.LUMORA_ADDON);
const failure = (e) => ({ ok: false, isError: e instanceof Error, code: e.code, message: e.message });
const attempt = (fn) => { try { return { ok: true, value: fn() }; } catch (e) { return failure(e); } };
const settle = async (p) => { try { return { ok: true, value: await p }; } catch (e) { return failure(e); } };
const report = (value) => process.stdout.write('\\nRESULT ' + JSON.stringify(value) + '\\n');
`;

// Starts a child host from `nodePath` that runs `body` (the text of an async
// function body) and reports what it returns. `onLine` sees each line of the
// child's output as it arrives. Resolves when the child ends with
// { status, signal, stdout, stderr, result }.
export function startHost(nodePath, body, { env = {}, cwd, onLine } = {}) {
  const script = `${prelude}
(async () => { ${body} })().then(
  (value) => { if (value !== undefined) report(value); },
  (e) => { console.error(e && e.stack || e); process.exit(70); });`;
  const child = spawn(nodePath, ['-e', script], {
    cwd,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    stdout += chunk;
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (onLine) onLine(line);
    }
  });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (status, signal) => {
      const line = stdout.split('\n').reverse().find((l) => l.startsWith('RESULT '));
      resolve({ status, signal, stdout, stderr, result: line ? JSON.parse(line.slice(7)) : undefined });
    });
  });
  return { child, done };
}

// Runs a child host to its end and returns its report; fails the test with
// the child's output when it did not end cleanly.
export async function runHost(nodePath, body, options) {
  const { status, signal, stdout, stderr, result } = await startHost(nodePath, body, options).done;
  if (status !== 0 || result === undefined) {
    throw new Error(`host ended with status ${status} signal ${signal}\n` +
      `stdout:\n${stdout}\nstderr:\n${stderr}`);
  }
  return result;
}

// The not-found text for a host directory, for plain ASCII paths.
export function notFoundText(dir, lastError = '') {
  const candidates = [
    `${dir}/lumora.dylib`, `${dir}/../lumora.dylib`, `${dir}/../../out/lumora.dylib`,
  ];
  const list = `[${candidates.map((c) => `"${c}"`).join(', ')}]`;
  return `lumora.dylib not found. Searched: ${list}. Last error: ${lastError}`;
}
