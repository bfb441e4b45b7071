import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, startHost, withPage } from './harness.mjs';

test('the placeholder page shows what about answers, key by key', async () => {
  await withPage(async (page) => {
    await page.waitForSelector('#about');
    const keys = await page.$$eval('#about dt', (els) => els.map((e) => e.textContent));
    assert.deepEqual(keys, [
      'version', 'system', 'processor', 'start_at_login',
      'computer_name', 'crash_reports', 'report_address', 'can_update',
    ]);
    const values = await page.$$eval('#about dd', (els) => els.map((e) => e.textContent));
    assert.equal(values[0], '0.2.0');
    assert.equal(values[1], 'linux');
    assert.equal(values[2], 'x86_64');
  });
});

test('calls reach the real dispatcher and come back as values or texts', async () => {
  await withPage(async (page) => {
    const r = await page.evaluate(async () => {
      const { invoke } = window.__TARNWICK__;
      const outcome = (p) => p.then((value) => ({ value }), (error) => ({ error }));
      return {
        stored: await outcome(invoke('set_crash_reports', { on: false })),
        after: (await invoke('about', {})).crash_reports,
        missing: await outcome(invoke('set_crash_reports', {})),
        unknown: await outcome(invoke('nothing_here', {})),
        notBuilt: await outcome(invoke('chat_status', {})),
      };
    });
    assert.deepEqual(r.stored, { value: false });
    assert.equal(r.after, false);
    assert.match(r.missing.error, /^invalid args `on` for command `set_crash_reports`/);
    assert.equal(r.unknown.error, 'command "nothing_here" not found');
    assert.deepEqual(r.notBuilt.error, { code: 'not_built', status: 0, retry_ms: null });
  });
});

test('the harness catches a policy violation', async () => {
  const host = await startHost();
  const { browser, page, problems } = await openPage(host);
  try {
    const reached = await page.evaluate(() =>
      fetch('http://127.0.0.2:9/').then(() => true, () => false),
    );
    assert.equal(reached, false);
    await page.waitForFunction(() => true);
    assert.ok(problems.some((p) => p.startsWith('policy: connect-src')), problems.join('\n'));
  } finally {
    await browser.close();
    await host.stop();
  }
});

test('the host takes calls only from its own page', async () => {
  const host = await startHost();
  try {
    const res = await fetch(`${host.url}/__tarnwick/invoke`, {
      method: 'POST',
      headers: { Origin: 'http://127.0.0.2:1', 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'about', args: '{}' }),
    });
    assert.equal(res.status, 403);
  } finally {
    await host.stop();
  }
});
