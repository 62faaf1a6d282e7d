// The examples of docs/UI_DEVELOPERS.md, run as the page tells a developer to
// run them: each example file beside a copy of node, lumora.node and
// lumora.dylib, started with that node, against the real back end in a fresh
// home. Its output must hold the lines the page prints after it, in order.
//
// An example is the fenced block after a line `<!-- example: NAME -->`; the
// output is the fenced block after `<!-- output: NAME -->`.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { built, copyNode, notFoundText, place, tempDir } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const page = path.join(here, '..', '..', 'docs', 'UI_DEVELOPERS.md');
const require = createRequire(import.meta.url);
// The examples' own `require('ws')` finds the add-on's npm packages.
const nodeModules = path.dirname(path.dirname(require.resolve('ws/package.json')));

// { kind, name, text } for every marked block of the page, in page order.
function markedBlocks(markdown) {
  const out = [];
  const re = /<!--\s*(example|output):\s*(\S+)\s*-->\s*\n```[^\n]*\n([\s\S]*?)\n```/g;
  for (let m; (m = re.exec(markdown)) !== null;) out.push({ kind: m[1], name: m[2], text: m[3] });
  return out;
}

// A host directory as section 1 of the page makes it: a copy of node (not a
// link), lumora.node and lumora.dylib side by side.
function makeHost(t) {
  const root = tempDir(t, 'lumora-uidev-');
  const app = path.join(root, 'app');
  copyNode(app);
  place(built.dylib, path.join(app, 'lumora.dylib'));
  place(built.addon, path.join(app, 'lumora.node'));
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  return { root, app, home };
}

function run(program, args, { cwd, env, limitMs }) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, {
      cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    // Only a guard against a hung example; the examples end on their own.
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

const blocks = markedBlocks(fs.readFileSync(page, 'utf8'));
const examples = blocks.filter((b) => b.kind === 'example');

test('the page has examples, each with its output', () => {
  assert.ok(examples.length > 0, 'no <!-- example: --> block in docs/UI_DEVELOPERS.md');
  for (const e of examples) {
    assert.equal(blocks.filter((b) => b.kind === 'output' && b.name === e.name).length, 1,
      `example ${e.name} needs exactly one output block`);
  }
});

for (const example of examples) {
  test(`the example ${example.name} runs against the back end and prints what the page says`,
    async (t) => {
      const host = makeHost(t);
      fs.writeFileSync(path.join(host.app, example.name), example.text + '\n');
      const expected = blocks.find((b) => b.kind === 'output' && b.name === example.name).text;
      const got = await run(path.join(host.app, 'node'), [example.name], {
        cwd: host.app,
        env: { HOME: host.home, NODE_PATH: nodeModules },
        limitMs: 150_000,
      });
      assert.deepEqual({ status: got.status, signal: got.signal }, { status: 0, signal: null },
        `stdout:\n${got.stdout}\nstderr:\n${got.stderr}`);
      // The back end's console log shares the output: the example's lines
      // must all be there, whole and in the page's order.
      const lines = got.stdout.split('\n');
      let at = 0;
      for (const want of expected.split('\n')) {
        const found = lines.indexOf(want, at);
        assert.ok(found >= 0, `"${want}" missing after line ${at} of the output:\n${got.stdout}`);
        at = found + 1;
      }
    });
}

test('a node reached through a symbolic link searches beside its target', async (t) => {
  const root = tempDir(t, 'lumora-uidev-');
  const bare = path.join(root, 'bare');
  const linked = path.join(root, 'linked');
  fs.mkdirSync(linked);
  fs.symlinkSync(copyNode(bare), path.join(linked, 'node'));
  place(built.dylib, path.join(linked, 'lumora.dylib'));
  place(built.addon, path.join(linked, 'lumora.node'));
  fs.mkdirSync(path.join(root, 'home'));
  const got = await run(path.join(linked, 'node'), ['-e', `
    try { require('./lumora.node').asyncStart(); console.log('started'); }
    catch (e) { console.log(e.message); }`], {
    cwd: linked, env: { HOME: path.join(root, 'home') }, limitMs: 60_000,
  });
  assert.equal(got.stdout.replace(/\n$/, ''), notFoundText(bare), got.stderr);
});
