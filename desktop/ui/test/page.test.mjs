import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, sharedHost, withPage } from './harness.mjs';

// A host with a working store for the tests that change nothing another needs.
const shared = sharedHost();

test('the page as served: its head in order, one root; a store that cannot be read stops it', async () => {
  const noBus = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };
  await withPage(async (page, host) => {
    const html = await (await fetch(`${host.url}/index.html`)).text();
    const head = [...html.matchAll(/<(meta|title|script|link)\b[^>]*>/g)].map((m) => m[0]);
    assert.match(head[0], /src="\/__tarnwick\/bridge\.js"/, 'the host puts its bridge first');
    assert.deepEqual(head.slice(1).map((t) => t.replace(/index-[\w-]{8}\./, 'index-TAG.')), [
      '<meta charset="utf-8" />',
      '<meta name="viewport" content="width=device-width, initial-scale=1" />',
      '<title>',
      '<script type="module" crossorigin src="/assets/index-TAG.js">',
      '<link rel="stylesheet" crossorigin href="/assets/index-TAG.css" />',
    ]);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
    assert.doesNotMatch(html.replace(/<script[^>]*src=[^>]*><\/script>/g, ''), /<script|<style/);
    const alert = page.locator('.notice.error[role=alert]');
    await alert.waitFor();
    assert.equal(
      await alert.textContent(),
      "This computer's credential store refused to keep the sign-in. Nothing was saved.",
    );
    await page.getByText('Tarnwick 0.2.0 · linux x86_64').waitFor();
    assert.equal(await page.locator('form').count(), 0);
    assert.equal(await page.title(), 'Tarnwick');
    const sheets = await page.evaluate(() => [...document.styleSheets].map((s) => s.href));
    assert.equal(sheets.length, 1);
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
      'rgb(7, 11, 26)',
    );
  }, { env: noBus });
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
        refused: await outcome(invoke('chat_ask', { messages: [] })),
      };
    });
    assert.deepEqual(r.stored, { value: false });
    assert.equal(r.after, false);
    assert.match(r.missing.error, /^invalid args `on` for command `set_crash_reports`/);
    assert.equal(r.unknown.error, 'command "nothing_here" not found');
    assert.deepEqual(r.refused.error, { code: 'invalid', status: 0, retry_ms: null, kind: 'question' });
  }, { host: shared.host });
});

test('the harness catches a policy violation', async () => {
  const { page, problems, close } = await openPage(shared.host);
  try {
    const reached = await page.evaluate(() =>
      fetch('http://127.0.0.2:9/').then(() => true, () => false),
    );
    assert.equal(reached, false);
    await problems.seen((p) => p.startsWith('policy: '));
    assert.ok(problems.some((p) => p.startsWith('policy: connect-src')), problems.join('\n'));
  } finally {
    await close();
  }
});

test('the host takes calls only from its own page', async () => {
  const res = await fetch(`${shared.host.url}/__tarnwick/invoke`, {
    method: 'POST',
    headers: { Origin: 'http://127.0.0.2:1', 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'about', args: '{}' }),
  });
  assert.equal(res.status, 403);
});
