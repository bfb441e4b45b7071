// The browser test harness, in Debian's Chromium driven by playwright-core:
// the page served by tarnwick-bridge-host with the real dispatcher behind it,
// or the built page served under the same policy with a stand-in bridge that
// records every call and answers as the test scripts it.
// A test fails on any console error, uncaught error or policy violation.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { accessSync, chmodSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { homedir, tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const binDir = process.env.TARNWICK_BIN_DIR ?? join(here, '../../../build/bin');
const browserPath = process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium';

// Starts the bridge host with folders of its own; resolves with its address.
// `env` adds to or replaces the host's environment (the service address,
// a session bus); `args` go to the host after its port.
export async function startHost(env = {}, args = []) {
  const home = mkdtempSync(join(tmpdir(), 'tarnwick-ui-'));
  const child = spawn(join(binDir, 'tarnwick-bridge-host'), ['--port', '0', ...args], {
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
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the bridge host ended with ${code}`)));
    lines.once('line', (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error(`unexpected first line: ${line}`));
    });
  });
  return {
    url,
    home,
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await ended;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Opens the page of a running host and records every problem it shows.
// `options` go to the browser's new page (viewport, reduced motion);
// `before` runs on the page before it is loaded.
export async function openPage(host, options = {}, before = async () => {}) {
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
  const page = await browser.newPage(options);
  const problems = [];
  page.on('console', (m) => {
    // The browser's own probe for a site icon is not the page's request (the
    // window makes none); everything else counts.
    if (m.type() !== 'error' || m.location().url.endsWith('/favicon.ico')) return;
    problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  await page.exposeFunction('__reportViolation', (text) => problems.push(`policy: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  await before(page);
  await page.goto(`${host.url}/index.html`);
  return { browser, page, problems };
}

// Fails with every problem the page showed.
export function assertNoProblems(problems) {
  if (problems.length > 0) throw new Error(`the page showed problems:\n${problems.join('\n')}`);
}

// Runs `fn` with the page and fails when the page showed any problem.
export async function withPage(fn, env = {}) {
  const host = await startHost(env);
  let opened;
  try {
    opened = await openPage(host);
    await fn(opened.page, host);
    assertNoProblems(opened.problems);
  } finally {
    if (opened) await opened.browser.close();
    await host.stop();
  }
}

// The built page (or a fixture's page), served with the window's own
// policy. Each is built once per run.
const built = new Map();
function builtPage(entry) {
  if (!built.has(entry)) {
    const dir = mkdtempSync(join(tmpdir(), 'tarnwick-page-'));
    const args = [join(here, '../build.mjs'), dir, ...(entry ? [entry] : [])];
    execFileSync(process.execPath, args, { stdio: 'inherit' });
    process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
    built.set(entry, dir);
  }
  return built.get(entry);
}

const policy = JSON.parse(readFileSync(join(here, '../../config/tarnwick.conf.json'), 'utf8'))
  .app.security.csp;
const mimes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function startPageServer(entry) {
  const root = builtPage(entry);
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
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((r) => server.close(r)),
  };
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

// Opens the built page with the stand-in bridge; `fn` gets the page and the
// bridge's controls. Fails when the page showed any problem. `fixture` names
// another entry to build, and a value it finds as window.__fixture;
// `fixture.clock` puts in the browser's fake clock (page.clock).
export async function withStandin(answers, fn, options = {}, fixture = {}) {
  const server = await startPageServer(fixture.entry);
  let opened;
  try {
    opened = await openPage(server, options, async (page) => {
      await page.addInitScript(installStandin, answers);
      if ('value' in fixture) await page.addInitScript((v) => (window.__fixture = v), fixture.value);
      if (fixture.clock) await page.clock.install();
    });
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
    };
    const page = opened.page;
    await fn(page, bridge);
    assertNoProblems(opened.problems);
  } finally {
    if (opened) await opened.browser.close();
    await server.stop();
  }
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

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  return ended;
}

// The stand-in service in a process of its own.
export async function startService() {
  const child = spawn(join(binDir, 'tarnwick-standin'), ['--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await firstAddress(child, 'the stand-in service');
  return { url, stop: () => stopChild(child) };
}

// The stand-in service and a private keyring shared by the tests of a file:
// started before the first and stopped after the last; read their fields
// inside a test.
export function sharedPeers() {
  const peers = {};
  before(async () => {
    peers.keyring = startKeyring();
    peers.service = await startService();
  });
  after(async () => {
    await peers.service?.stop();
    peers.keyring?.stop();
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

// A private session bus with an unlocked gnome-keyring for the credential
// store; `env` is what a host needs to reach it.
export function startKeyring() {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-keyring-'));
  mkdirSync(join(dir, 'data'));
  mkdirSync(join(dir, 'run'));
  chmodSync(join(dir, 'run'), 0o700);
  const base = { ...process.env, HOME: dir, XDG_DATA_HOME: join(dir, 'data'), XDG_RUNTIME_DIR: join(dir, 'run') };
  delete base.DISPLAY;
  const bus = spawnSync('/usr/bin/dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { env: base, encoding: 'utf8' });
  if (bus.status !== 0) throw new Error(`dbus-daemon failed: ${bus.stderr}`);
  const [address, pid] = bus.stdout.trim().split('\n');
  const withBus = { ...base, DBUS_SESSION_BUS_ADDRESS: address };
  // A non-empty password: an empty one makes the keyring ask through a prompt.
  const unlock = spawnSync('/usr/bin/gnome-keyring-daemon', ['--unlock', '--components=secrets'], { env: withBus, input: 'tarnwick-test', encoding: 'utf8' });
  const started = spawnSync('/usr/bin/gnome-keyring-daemon', ['--start', '--components=secrets'], { env: withBus, encoding: 'utf8' });
  const stop = () => {
    try {
      process.kill(Number(pid), 'SIGTERM');
    } catch {}
    rmSync(dir, { recursive: true, force: true });
  };
  if (unlock.status !== 0 || started.status !== 0) {
    stop();
    throw new Error(`gnome-keyring-daemon failed: ${unlock.stderr}${started.stderr}`);
  }
  return { env: { DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: join(dir, 'run') }, stop };
}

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

// An owner signed up afresh on a host of its own, against `peers` (see
// sharedPeers), the page open; `fn` gets the page and the host. The keyring
// is shared, so an owner an earlier test left signed in is signed out first,
// and with `signOutAfter` this one is signed out again at the end. `env` adds
// to the host's environment, and so to its agent's; `args` go to the host.
export async function signedUp(peers, email, fn, { args = [], env = {}, page: pageOptions = {}, signOutAfter = false } = {}) {
  const host = await startHost({ ...peers.keyring.env, TARNWICK_SERVER: peers.service.url, ...env }, args);
  const { browser, page, problems } = await openPage(host, pageOptions);
  try {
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
    await browser.close();
    await host.stop();
  }
}
