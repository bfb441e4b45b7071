// The browser test harness, in Debian's Chromium driven by playwright-core:
// the page served by tarnwick-bridge-host with the real dispatcher behind it,
// or the built page served under the same policy with a stand-in bridge that
// records every call and answers as the test scripts it.
// A test fails on any console error, uncaught error or policy violation.
//
// A test file runs one browser, launched for its first page and closed after
// its last test. Stand-in pages share one page of it where the case allows,
// each case on a fresh document; a case that needs a fake clock, permissions
// or another locale gets a fresh context of the same browser. Every process a
// test starts is stopped by its pid when the test ends, fails or is cut off,
// and with it whatever was started for its folders (the agent a host started,
// that agent's model runtime).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  accessSync, chmodSync, constants, copyFileSync, linkSync, mkdirSync, mkdtempSync, readdirSync,
  readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { homedir, tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const binDir = process.env.TARNWICK_BIN_DIR ?? join(here, '../../../build/bin');
const browserPath = process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium';

// ---------------------------------------------------------------------------
// What runs, and stopping it.

// Whatever this file started and has not stopped yet: each with `stop()` and
// `kill()` (at once, without waiting, for a process that is ending).
const running = new Set();

// Stopped after the file's last test, even when a test failed or was cut off.
after(async () => {
  for (const r of [...running].reverse()) await r.stop();
});
function killAll() {
  for (const r of [...running].reverse()) r.kill();
}
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    killAll();
    process.exit(128 + { SIGINT: 2, SIGTERM: 15, SIGHUP: 1 }[signal]);
  });
}

const track = (thing) => {
  running.add(thing);
  return thing;
};

const alive = (pid) => {
  try {
    // A zombie has ended; only its parent can take it away.
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'latin1'));
  } catch {
    return false;
  }
};
const signal = (pid, sig) => {
  // The group first: a child started in a group of its own takes its children along.
  for (const target of [-pid, pid]) {
    try {
      process.kill(target, sig);
    } catch {}
  }
};

// The processes started for a folder: every one with it in its environment,
// as the agent a host started has (and the model runtime that agent
// started), whether or not its control file is still there. A pid read from
// a file alone could name another process by now.
function startedFor(folder) {
  const found = new Set();
  const marks = [`=${folder}\0`, `=${folder}/`];
  for (const name of readdirSync('/proc')) {
    const pid = Number(name);
    if (!Number.isInteger(pid) || pid === process.pid) continue;
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'latin1');
      if (marks.some((m) => env.includes(m))) found.add(pid);
    } catch {}
  }
  return [...found];
}

// Ends the processes: SIGTERM, up to 10 s to go, then SIGKILL.
async function endAll(pids) {
  for (const pid of pids) signal(pid, 'SIGTERM');
  for (let waited = 0; waited < 10_000 && pids.some(alive); waited += 50) {
    await new Promise((r) => setTimeout(r, 50));
  }
  for (const pid of pids.filter(alive)) signal(pid, 'SIGKILL');
}

// Ends a child of this process, waiting for its exit.
async function endChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const late = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await ended;
  clearTimeout(late);
}

// Reads a child's first line, which must name its address.
function firstAddress(child, name) {
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`${name} ended with ${code}`)));
    lines.once('line', (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error(`${name}: unexpected first line: ${line}`));
    });
  });
}

// The address a started peer names first; a peer that names none is stopped
// before the failure goes on.
async function addressOf(handle, child, what) {
  try {
    return await firstAddress(child, what);
  } catch (e) {
    await handle.stop();
    throw e;
  }
}

// ---------------------------------------------------------------------------
// Real peers.

// Starts the bridge host with folders of its own; resolves with its address.
// `env` adds to or replaces the host's environment (the service address,
// a session bus); `args` go to the host after its port. `stop()` ends the
// host and then whatever it started: the host ends on SIGTERM without
// stopping its agent. `installed` runs the host from a marked installation
// folder in its home (the programs linked in), as an installed copy runs:
// only such a copy updates itself.
export async function startHost(env = {}, args = [], { installed = false } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'tarnwick-ui-'));
  let programs = binDir;
  if (installed) {
    const folder = join(home, 'tarnwick');
    programs = join(folder, 'bin');
    mkdirSync(programs, { recursive: true });
    for (const name of ['tarnwick-bridge-host', 'tarnwick-agent']) {
      try {
        linkSync(join(binDir, name), join(programs, name));
      } catch {
        copyFileSync(join(binDir, name), join(programs, name));
        chmodSync(join(programs, name), 0o755);
      }
    }
    writeFileSync(join(folder, 'tarnwick-installation'), 'product=Tarnwick\nversion=0.2.0\n');
  }
  const child = spawn(join(programs, 'tarnwick-bridge-host'), ['--port', '0', ...args], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      TARNWICK_SERVER: 'http://127.0.0.1:9',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let stopping = null;
  const host = track({
    home,
    stop: () => {
      stopping ??= (async () => {
        await endChild(child);
        await endAll(startedFor(home));
        rmSync(home, { recursive: true, force: true });
        running.delete(host);
      })();
      return stopping;
    },
    kill: () => {
      for (const pid of [child.pid, ...startedFor(home)]) signal(pid, 'SIGKILL');
      rmSync(home, { recursive: true, force: true });
    },
  });
  host.url = await addressOf(host, child, 'the bridge host');
  return host;
}

// The stand-in service in a process of its own; `port` starts it on a port
// one that was stopped had, as the same service started again.
export async function startService({ port = 0 } = {}) {
  const child = spawn(join(binDir, 'tarnwick-standin'), ['--port', String(port)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const service = track({
    stop: async () => {
      await endChild(child);
      running.delete(service);
    },
    kill: () => signal(child.pid, 'SIGKILL'),
  });
  service.url = await addressOf(service, child, 'the stand-in service');
  return service;
}

// A private session bus with an unlocked gnome-keyring for the credential
// store; `env` is what a host needs to reach it.
export function startKeyring() {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-keyring-'));
  mkdirSync(join(dir, 'data'));
  mkdirSync(join(dir, 'run'));
  chmodSync(join(dir, 'run'), 0o700);
  const base = { ...process.env, HOME: dir, XDG_DATA_HOME: join(dir, 'data'), XDG_RUNTIME_DIR: join(dir, 'run') };
  delete base.DISPLAY;
  // The bus and the keyring run on as daemons: they are found by their folder.
  const keyring = track({
    stop: async () => {
      await endAll(startedFor(dir));
      rmSync(dir, { recursive: true, force: true });
      running.delete(keyring);
    },
    kill: () => {
      for (const pid of startedFor(dir)) signal(pid, 'SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  });
  const bus = spawnSync('/usr/bin/dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { env: base, encoding: 'utf8' });
  if (bus.status !== 0) {
    keyring.kill();
    running.delete(keyring);
    throw new Error(`dbus-daemon failed: ${bus.stderr}`);
  }
  const [address] = bus.stdout.trim().split('\n');
  const withBus = { ...base, DBUS_SESSION_BUS_ADDRESS: address };
  // A non-empty password: an empty one makes the keyring ask through a prompt.
  const unlock = spawnSync('/usr/bin/gnome-keyring-daemon', ['--unlock', '--components=secrets'], { env: withBus, input: 'tarnwick-test', encoding: 'utf8' });
  const started = spawnSync('/usr/bin/gnome-keyring-daemon', ['--start', '--components=secrets'], { env: withBus, encoding: 'utf8' });
  if (unlock.status !== 0 || started.status !== 0) {
    keyring.kill();
    running.delete(keyring);
    throw new Error(`gnome-keyring-daemon failed: ${unlock.stderr}${started.stderr}`);
  }
  keyring.env = { DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: join(dir, 'run') };
  return keyring;
}

// A long file runs as several parts at once, one process each: `part(name)`
// is `runner` (describe, or test) for the part that TARNWICK_UI_PART names
// (every part when it is not set) and its skip for the others. A part that
// ctest does not run (TARNWICK_UI_PARTS, the file's parts as ctest has them)
// fails the file rather than going unrun.
export function part(name, runner = describe) {
  const known = process.env.TARNWICK_UI_PARTS?.split(',');
  if (known && !known.includes(name)) {
    throw new Error(`part ${name} is not among the parts ctest runs: ${known.join(', ')}`);
  }
  const chosen = process.env.TARNWICK_UI_PART;
  return !chosen || chosen === name ? runner : runner.skip;
}

// The stand-in service and a private keyring shared by the tests of a file:
// started before the first and stopped after the last; read their fields
// inside a test. With `host`, one bridge host on them as well, for the tests
// that need no host of their own (see signedUp).
export function sharedPeers({ host = false } = {}) {
  const peers = {};
  before(async () => {
    peers.keyring = startKeyring();
    peers.service = await startService();
    if (host) peers.host = await startHost({ ...peers.keyring.env, TARNWICK_SERVER: peers.service.url });
  });
  after(async () => {
    await peers.host?.stop();
    await peers.service?.stop();
    await peers.keyring?.stop();
  });
  return peers;
}

// The real model runtime (built by scripts/setup-runtime) and a tiny model
// with random weights written for it: `env` points a desktop-started agent
// at the runtime, `model` is the file. A missing runtime throws.
export function modelRuntime() {
  const home = process.env.TARNWICK_RUNTIME_CACHE || join(homedir(), '.cache/tarnwick/llama');
  const program = join(home, 'bin/llama-server');
  try {
    accessSync(program, constants.X_OK);
  } catch {
    throw new Error(`${program} is missing: run scripts/setup-runtime`);
  }
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-tiny-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  const model = join(dir, 'tiny.gguf');
  execFileSync('/usr/bin/python3', [join(here, '../../../testing/modelstore/tiny_model.py'), join(home, 'src'), model], { stdio: 'inherit' });
  return {
    model,
    env: { TARNWICK_MODEL_RUNTIME: program, TARNWICK_MODEL_RUNTIME_ARGS: '-ngl 999 -t 1' },
  };
}

// ---------------------------------------------------------------------------
// The browser.

let launched = null;
// The file's browser, launched at the first call.
function theBrowser() {
  if (!launched) {
    launched = chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
    // Tracked after the peers it talks to, so closed before them.
    const closer = track({
      stop: async () => {
        running.delete(closer);
        await (await launched).close();
      },
      // Playwright ends its browser itself when this process exits.
      kill: () => {},
    });
  }
  return launched;
}

// The problems a page showed: a list, and `seen(test)`, which resolves once
// one that passes the test is in it.
function problemList() {
  const problems = [];
  const waiting = new Set();
  problems.note = (text) => {
    problems.push(text);
    for (const w of waiting) if (w.test(text)) w.resolve();
  };
  problems.seen = (test) =>
    problems.some(test) ? Promise.resolve() : new Promise((resolve) => {
      const w = { test, resolve: () => (waiting.delete(w), resolve()) };
      waiting.add(w);
    });
  return problems;
}

// The page's decorative motion, through the browser's animation controls
// (its styles stay as they are): what ends runs a hundred times faster, as a
// card still rising into place is what a click would wait out, and what
// never ends (drifting glows, breathing cards) is held still, as redrawing
// it frame after frame takes most of a core.
async function calmMotion(cdp) {
  cdp.on('Animation.animationStarted', ({ animation }) => {
    if (animation.source && !Number.isFinite(animation.source.iterations)) {
      cdp.send('Animation.setPaused', { animations: [animation.id], paused: true }).catch(() => {});
    }
  });
  await cdp.send('Animation.enable');
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 100 });
}

// Records every problem a page shows into `problems` (emptied by the owner).
async function watch(page, problems) {
  page.on('console', (m) => {
    // The browser's own probe for a site icon is not the page's request (the
    // window makes none); everything else counts.
    if (m.type() !== 'error' || m.location().url.endsWith('/favicon.ico')) return;
    problems.note(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.note(`uncaught: ${e.message}`));
  await page.exposeFunction('__reportViolation', (text) => problems.note(`policy: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
}

// A fresh context of the file's browser with one page, watched.
async function freshPage(options) {
  const context = await (await theBrowser()).newContext(options);
  const page = await context.newPage();
  await calmMotion(await context.newCDPSession(page));
  const problems = problemList();
  await watch(page, problems);
  return { page, problems, close: () => context.close() };
}

// Opens the page of a running host in a fresh context and records every
// problem it shows. `options` go to the context (viewport, reduced motion);
// `before` runs on the page before it is loaded. `close()` ends it.
export async function openPage(host, options = {}, before = async () => {}) {
  const opened = await freshPage(options);
  try {
    await before(opened.page);
    await opened.page.goto(`${host.url}/index.html`);
  } catch (e) {
    await opened.close();
    throw e;
  }
  return opened;
}

// Fails with every problem the page showed.
export function assertNoProblems(problems) {
  if (problems.length > 0) throw new Error(`the page showed problems:\n${problems.join('\n')}`);
}

// Runs `fn` with a fresh page of `host` (one of its own when none is given,
// started with `env`) and fails when the page showed any problem.
export async function withPage(fn, { env = {}, host = null } = {}) {
  const own = host ? null : await startHost(env);
  const on = host ?? own;
  let opened;
  try {
    opened = await openPage(on);
    await fn(opened.page, on);
    assertNoProblems(opened.problems);
  } finally {
    await opened?.close();
    await own?.stop();
  }
}

// One host for the tests of a file that need no state of their own: started
// before the first, stopped after the last.
export function sharedHost(env = {}) {
  const shared = {};
  before(async () => {
    shared.host = await startHost(env);
  });
  after(async () => {
    await shared.host?.stop();
  });
  return shared;
}

// ---------------------------------------------------------------------------
// The built page with the stand-in bridge.

// The built page (or a fixture's page), served with the window's own
// policy. Each is built and served once per file.
const policy = JSON.parse(readFileSync(join(here, '../../config/tarnwick.conf.json'), 'utf8'))
  .app.security.csp;
const mimes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const served = new Map();

function pageServer(entry) {
  if (!served.has(entry)) served.set(entry, servePage(entry));
  return served.get(entry);
}

async function servePage(entry) {
  const root = mkdtempSync(join(tmpdir(), 'tarnwick-page-'));
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    let body = null;
    try {
      if (!path.includes('..')) body = readFileSync(join(root, path));
    } catch {}
    res.setHeader('Content-Security-Policy', policy);
    res.setHeader('Cache-Control', 'no-store');
    if (body === null) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': mimes[extname(path)] ?? 'application/octet-stream' });
    res.end(body);
  });
  const site = track({
    stop: async () => {
      running.delete(site);
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
      rmSync(root, { recursive: true, force: true });
    },
    kill: () => rmSync(root, { recursive: true, force: true }),
  });
  execFileSync(process.execPath, [join(here, '../build.mjs'), root, ...(entry ? [entry] : [])], { stdio: 'inherit' });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  site.url = `http://127.0.0.1:${server.address().port}`;
  return site;
}

// The stand-in bridge, put into the page before its scripts. `answers` maps a
// command to {value}, {error}, {hold: true} (answered later by release) or a
// list of those taken in turn; a command not named fails with "not_built".
// A held call keeps its arguments, so a test can send over its channels.
function installStandin(answers) {
  const calls = [];
  const held = [];
  const channels = [];
  const copy = (v) =>
    JSON.parse(JSON.stringify(v, (k, x) => (x instanceof Channel ? '(channel)' : x)));
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage;
      channels.push(this);
    }
  }
  const take = (cmd) => {
    const a = answers[cmd];
    return Array.isArray(a) ? (a.length > 1 ? a.shift() : a[0]) : a;
  };
  const invoke = (cmd, args) => {
    calls.push({ cmd, args: copy(args === undefined ? '(missing)' : args) });
    return new Promise((resolve, reject) => {
      const a = take(cmd);
      if (a && a.hold) held.push({ cmd, args, resolve, reject });
      else if (a === undefined) setTimeout(() => reject({ code: 'not_built', status: 0, retry_ms: null }));
      else if ('error' in a) setTimeout(() => reject(a.error));
      else setTimeout(() => resolve(a.value));
    });
  };
  const release = (cmd, outcome) => {
    const i = held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [h] = held.splice(i, 1);
    if ('error' in outcome) h.reject(outcome.error);
    else h.resolve(outcome.value);
  };
  Object.defineProperty(window, '__TARNWICK__', { value: Object.freeze({ invoke, Channel }) });
  window.__standin = { calls, held, answers, release, channels };
}

// The file's one page for stand-in cases, made at the first. Its context
// keeps the locale a fresh one has here, so a case may name it.
const sharedLocale = 'en-US';
let sharedOne = null;
const sharedPage = () => {
  sharedOne ??= freshPage({ locale: sharedLocale });
  return sharedOne;
};
// What a case may ask of the shared page; anything else takes a context.
const shareable = (options, fixture) =>
  !fixture.clock &&
  Object.entries(options).every(([k, v]) =>
    k === 'viewport' || k === 'reducedMotion' || (k === 'locale' && v === sharedLocale));

// Opens the built page with the stand-in bridge; `fn` gets the page and the
// bridge's controls. Fails when the page showed any problem. `options` are
// the page's (viewport, reduced motion, locale, permissions). `fixture`
// names another entry to build, and a value it finds as window.__fixture;
// `fixture.clock` puts in the browser's fake clock (page.clock).
export async function withStandin(answers, fn, options = {}, fixture = {}) {
  const server = await pageServer(fixture.entry);
  const shared = shareable(options, fixture);
  const opened = shared ? await sharedPage() : await freshPage(options);
  const { page, problems } = opened;
  const scripts = [];
  try {
    scripts.push(await page.addInitScript(installStandin, answers));
    if ('value' in fixture) scripts.push(await page.addInitScript((v) => (window.__fixture = v), fixture.value));
    if (fixture.clock) await page.clock.install();
    if (shared && options.viewport) await page.setViewportSize(options.viewport);
    if (shared && options.reducedMotion) await page.emulateMedia({ reducedMotion: options.reducedMotion });
    problems.length = 0;
    await page.goto(`${server.url}/index.html`);
    await fn(page, standinBridge(page));
    assertNoProblems(problems);
  } finally {
    if (shared) {
      // The next case starts from a blank page as a fresh one would.
      for (const s of scripts) await s.dispose();
      await page.goto('about:blank');
      if (options.viewport) await page.setViewportSize({ width: 1280, height: 720 });
      if (options.reducedMotion) await page.emulateMedia({ reducedMotion: null });
      problems.length = 0;
    } else {
      await opened.close();
    }
  }
}

// The test's controls of the stand-in bridge in `page`.
function standinBridge(page) {
  const bridge = {
    calls: () => page.evaluate(() => window.__standin.calls),
    commands: async () => (await bridge.calls()).map((c) => c.cmd),
    answer: (cmd, a) => page.evaluate(([c, x]) => (window.__standin.answers[c] = x), [cmd, a]),
    held: () => page.evaluate(() => window.__standin.held.map((h) => h.cmd)),
    // Sends a message on the newest channel the page made.
    send: (message) => page.evaluate((m) => window.__standin.channels.at(-1).onmessage(m), message),
    release: async (cmd, outcome) => {
      await page.waitForFunction((c) => window.__standin.held.some((h) => h.cmd === c), cmd);
      await page.evaluate(([c, o]) => window.__standin.release(c, o), [cmd, outcome]);
    },
    // Answers every held call of `cmd` (none is fine) with `outcome`, and
    // the calls after with it too: a poll held while an action ran then
    // agrees with what the action brought.
    releaseAll: (cmd, outcome) =>
      page.evaluate(([c, o]) => {
        const s = window.__standin;
        s.answers[c] = o;
        while (s.held.some((h) => h.cmd === c)) s.release(c, o);
      }, [cmd, outcome]),
  };
  return bridge;
}

// Lets a page on real timers run what it has queued (answers already given,
// the renders and effects after them), twice over: what a test then finds
// unchanged did not change.
export async function settled(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 2; i += 1) {
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    }
  });
}

// The fake clock paused `ms` after the page's own time: the page's clock,
// not this process's, is what its timers run on. A clock that ran past the
// mark before it was reached is paused there, and the mark taken again.
export async function pauseAfter(page, ms) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ms);
      return;
    } catch (e) {
      if (!/to the past/.test(e.message)) throw e;
    }
  }
}

// ---------------------------------------------------------------------------
// Reading and driving the page.

// Locators of the page by what the owner reads.
export const button = (page, name) => page.getByRole('button', { name, exact: true });
export const field = (page, name) => page.getByLabel(name, { exact: true });
export const alertOf = (page) => page.locator('.notice.error[role=alert]');

// Fills the fields named (label: value) and presses the button `submit`.
export async function submitWith(page, fields, submit) {
  for (const [name, value] of Object.entries(fields)) await field(page, name).fill(value);
  await button(page, submit).click();
}

// A test hook of the stand-in service at `url`: the JSON answer (null for 204).
export async function standinHook(url, method, path, body) {
  const res = await fetch(`${url}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(res.ok, `${method} ${path}: ${res.status}`);
  return res.status === 204 ? null : res.json();
}

// An owner signed up afresh against `peers` (see sharedPeers), the page
// open; `fn` gets the page and the host. The host is the peers' shared one,
// or a host of its own with `own` (for a test that leaves it unfit for the
// next), `args` or `env` (which reach its agent too). The keyring is shared,
// so an owner an earlier test left signed in is signed out first, and with
// `signOutAfter` this one is signed out again at the end.
export async function signedUp(peers, email, fn, { args = [], env = {}, own: fresh = false, page: pageOptions = {}, signOutAfter = false, installed = false } = {}) {
  const own = peers.host && !fresh && !installed && args.length === 0 && Object.keys(env).length === 0
    ? null
    : await startHost({ ...peers.keyring.env, TARNWICK_SERVER: peers.service.url, ...env }, args, { installed });
  const host = own ?? peers.host;
  let opened;
  try {
    opened = await openPage(host, pageOptions);
    const { page, problems } = opened;
    await page.locator('form.card, nav.side').first().waitFor();
    if (await page.locator('nav.side').count()) {
      await button(page, 'Settings').click();
      await button(page, 'Sign out').click();
    }
    await button(page, 'Create account').click();
    await submitWith(page, { Email: email, Password: 'long enough password' }, 'Create account');
    await page.locator('nav.side').waitFor();
    await fn(page, host);
    if (signOutAfter) {
      await button(page, 'Settings').click();
      await button(page, 'Sign out').click();
      await page.locator('form.card').waitFor();
    }
    assertNoProblems(problems);
  } finally {
    await opened?.close();
    await own?.stop();
  }
}
