// Real X11 parts for the window tests: an Xvfb display on a free number, the
// openbox window manager on it, and our X11 client (testing/x11_window_client)
// that opens windows and starts child processes with windows.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

import { required } from './harness.mjs';

export const programs = {
  client: required('LUMORA_X11_CLIENT'),
  xvfb: required('LUMORA_XVFB'),
  openbox: required('LUMORA_OPENBOX'),
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The environment of the system's own programs (Xvfb, openbox): without the
// sanitizer runtime that the sanitized builds preload into node for the
// add-on, which those programs were not built for (Xvfb exits at start with
// the ThreadSanitizer runtime in it).
function systemEnv(env = process.env) {
  const { LD_PRELOAD: _preload, TSAN_OPTIONS: _tsan, ASAN_OPTIONS: _asan, ...rest } = env;
  return rest;
}

// Polls `check` until it gives a truthy value; fails after `limitMs`.
export async function waitFor(check, what, limitMs = 60000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  return ended;
}

// A display number with neither a lock file nor a socket.
function freeDisplayNumber() {
  const start = 200 + (process.pid % 300);
  for (let i = 0; i < 300; ++i) {
    const n = start + i;
    if (!fs.existsSync(`/tmp/.X${n}-lock`) && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) return n;
  }
  throw new Error('no free display number');
}

// The process that the lock file of display n names; 0 for none.
function lockOwner(n) {
  try {
    return Number.parseInt(fs.readFileSync(`/tmp/.X${n}-lock`, 'utf8'), 10) || 0;
  } catch {
    return 0;
  }
}

// True when something listens on the socket (a killed server's socket file
// refuses).
function accepts(path) {
  return new Promise((resolve) => {
    const socket = net.connect(path);
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Starts Xvfb (and openbox unless `manager` is false). `close()` ends both.
export async function startDisplay({ manager = true } = {}) {
  let xvfb;
  let number;
  for (let attempt = 0; ; ++attempt) {
    number = freeDisplayNumber();
    xvfb = spawn(programs.xvfb, [`:${number}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
      { stdio: 'ignore', env: systemEnv() });
    // Test programs run side by side: a number free a moment ago may be
    // another server's now, so the server is ours only once its lock file
    // names it and its socket takes connections.
    const up = await waitFor(async () => {
      if (xvfb.exitCode !== null) return 'ended';
      const owner = lockOwner(number);
      if (owner > 0 && owner !== xvfb.pid) return 'lost';
      return owner === xvfb.pid && await accepts(`/tmp/.X11-unix/X${number}`) && 'up';
    }, 'Xvfb');
    if (up === 'up') break;
    if (up === 'lost') await stop(xvfb);
    if (attempt > 5) throw new Error('Xvfb did not start');
  }
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display };
  // The socket may be there before the server takes connections: a manager
  // that could not connect is started again.
  let openbox = null;
  let closing = false;
  let starts = 0;
  const startManager = () => {
    openbox = spawn(programs.openbox, ['--sm-disable'], { stdio: 'ignore', env: systemEnv(env) });
    openbox.once('exit', () => {
      if (!closing && ++starts < 50) setTimeout(startManager, 100);
    });
  };
  if (manager) startManager();
  return {
    display,
    env,
    // Ends the server at once, as a crash would.
    kill() {
      closing = true;
      if (openbox) openbox.kill('SIGKILL');
      xvfb.kill('SIGKILL');
    },
    async close() {
      closing = true;
      if (openbox) await stop(openbox);
      await stop(xvfb);
      // A killed server leaves its lock and socket behind.
      fs.rmSync(`/tmp/.X${number}-lock`, { force: true });
      fs.rmSync(`/tmp/.X11-unix/X${number}`, { force: true });
    },
  };
}

// One process of our X11 client; commands answer with promises of their
// fields. Children of a client are driven through `child(index)`.
export class Client {
  constructor(env) {
    this.proc = spawn(programs.client, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.proc.stdin.on('error', () => {});  // a client that ended with its display
    this.waiting = new Map();
    this.counter = 0;
    let pending = '';
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        const [status, tag, ...fields] = line.split(' ');
        const waiter = this.waiting.get(tag);
        if (!waiter) continue;
        this.waiting.delete(tag);
        if (status === 'ok') waiter.resolve(fields);
        else waiter.reject(new Error(`client: ${line}`));
      }
    });
    this.pid = this.proc.pid;
  }

  // Sends `command` along `route` (child indexes, outermost first).
  send(command, route = []) {
    const tag = `t${++this.counter}`;
    const prefix = route.map((i) => `@${i} `).join('');
    return new Promise((resolve, reject) => {
      this.waiting.set(tag, { resolve, reject });
      this.proc.stdin.write(`${tag} ${prefix}${command}\n`);
    });
  }

  // Opens a window; answers { id, x, y, width, height }.
  async open(options = '', route = []) {
    const [id, x, y, width, height] = await this.send(`open ${options}`, route);
    return { id, x: +x, y: +y, width: +width, height: +height };
  }

  // Starts a child of the process at `route`; answers { route, pid }.
  async spawn(route = []) {
    const [index, pid] = await this.send('spawn', route);
    return { route: [...route, +index], pid: +pid };
  }

  close() {
    this.proc.stdin.end();
    return stop(this.proc);
  }
}
