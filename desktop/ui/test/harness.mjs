// The browser test harness: the page served by tarnwick-bridge-host with the
// real dispatcher behind it, in Debian's Chromium driven by playwright-core.
// A test fails on any console error, uncaught error or policy violation.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const binDir = process.env.TARNWICK_BIN_DIR ?? join(here, '../../../build/bin');
const browserPath = process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium';

// Starts the bridge host with folders of its own; resolves with its address.
export async function startHost() {
  const home = mkdtempSync(join(tmpdir(), 'tarnwick-ui-'));
  const child = spawn(join(binDir, 'tarnwick-bridge-host'), ['--port', '0'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      TARNWICK_SERVER: 'http://127.0.0.1:9',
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
export async function openPage(host) {
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  await page.exposeFunction('__reportViolation', (text) => problems.push(`policy: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  await page.goto(`${host.url}/index.html`);
  return { browser, page, problems };
}

// Runs `fn` with the page and fails when the page showed any problem.
export async function withPage(fn) {
  const host = await startHost();
  let opened;
  try {
    opened = await openPage(host);
    await fn(opened.page, host);
    if (opened.problems.length > 0) {
      throw new Error(`the page showed problems:\n${opened.problems.join('\n')}`);
    }
  } finally {
    if (opened) await opened.browser.close();
    await host.stop();
  }
}
