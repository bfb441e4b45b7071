// The signed-in frame as a whole against the real backend: views read again
// after the change that made them stale, a sign-in the service no longer
// knows, signing out and the quiet update check. tarnwick-bridge-host with
// its real dispatcher and agent, the stand-in service in its own process and
// a private keyring.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';
import {
  alertOf,
  assertNoProblems,
  button,
  field,
  openPage,
  part,
  sharedPeers,
  signedUp as signedUpOn,
  standinHook,
  startHost,
  startKeyring,
  startService,
  submitWith,
} from './harness.mjs';

const peers = sharedPeers({ host: true });
const window1040 = { width: 1040, height: 720 };

const signedUp = (email, fn, options = {}) =>
  signedUpOn(peers, email, fn, { page: { viewport: window1040 }, ...options });

// Lets the page draw what it has: a frame and then another.
const drawn = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));

// Pairs this computer through the page under `name`.
async function pair(page, name) {
  await button(page, 'This computer').click();
  await field(page, 'Name for this computer').fill(name);
  await button(page, 'Pair this computer').click();
  await page.locator('[data-board=computer] dd').getByText(name, { exact: true }).waitFor({ timeout: 60_000 });
}

part('views')('views read again after the change that made them stale', () => {
  test('after pairing Ask no longer says there is no quorl; a rename on Devices shows on This computer', async () => {
    await signedUp('views@example.com', async (page) => {
      const ask = page.locator('[data-board=ask]');
      await button(page, 'Ask a model').click();
      await ask.locator('[role=alert]').getByText('This computer is not in a quorl yet. Pair it first.').waitFor();

      await pair(page, 'lab-box');
      await button(page, 'Ask a model').click();
      await ask.getByText('No computer in your quorl serves a model right now.').waitFor();
      await ask.locator('[role=alert]').waitFor({ state: 'detached', timeout: 10_000 });

      await button(page, 'Devices').click();
      const mine = page.locator('[data-board=devices] .model', { hasText: '· this computer' });
      await mine.getByRole('button', { name: 'Rename', exact: true }).click();
      await field(page, 'New name').fill('lab-box-two');
      await button(page, 'Save').click();
      await mine.locator('h3').getByText('lab-box-two').waitFor();
      await button(page, 'This computer').click();
      await page.locator('[data-board=computer] dd').getByText('lab-box-two', { exact: true }).waitFor({ timeout: 10_000 });
      assert.equal(await alertOf(page).count(), 0);
    }, { own: true });
  });
});

// A release feed of the test's own that counts who asks; it offers nothing.
async function startFeed() {
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(req.url);
    res.writeHead(204).end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, asked, stop: () => new Promise((r) => server.close(r)) };
}

// Makes the page's document say whether it is shown, as the window does
// when it is hidden and shown again: `window.__show(false)`.
const showable = (page) =>
  page.addInitScript(() => {
    let state = 'visible';
    Object.defineProperty(document, 'visibilityState', { get: () => state });
    Object.defineProperty(document, 'hidden', { get: () => state === 'hidden' });
    window.__show = (on) => {
      state = on ? 'visible' : 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
    };
  });

part('session')('the sign-in and the frame', () => {
  test('a service that forgot the sign-in: the next command leads to the gate', async () => {
    const keyring = startKeyring();
    let service = await startService();
    const host = await startHost({ ...keyring.env, TARNWICK_SERVER: service.url });
    let opened;
    try {
      opened = await openPage(host, { viewport: window1040 });
      const { page, problems } = opened;
      await button(page, 'Create account').click();
      await submitWith(page, { Email: 'forgot@example.com', Password: 'long enough password' }, 'Create account');
      await page.locator('nav.side').waitFor();
      // Started again on its port, the service has no account and no sign-in.
      const port = Number(new URL(service.url).port);
      await service.stop();
      service = await startService({ port });
      await button(page, 'Quorls').click();
      await page.locator('form.card').waitFor({ timeout: 15_000 });
      assert.equal(await page.locator('nav.side').count(), 0, 'no frame beside the gate');
      assert.equal(await page.getByText('Signed in as').count(), 0);
      assert.equal(await page.locator('form h1').textContent(), 'Sign in to Tarnwick');
      assertNoProblems(problems);
    } finally {
      await opened?.close();
      await host.stop();
      await service.stop();
      await keyring.stop();
    }
  });

  test('signing out shows no busy state; the quiet update check keeps to its hours', async () => {
    const feed = await startFeed();
    const host = await startHost({ ...peers.keyring.env, TARNWICK_SERVER: peers.service.url },
      ['--update-feed', `${feed.url}/latest.json`], { installed: true });
    let opened;
    try {
      opened = await openPage(host, { viewport: window1040 }, showable);
      const { page, problems } = opened;
      await button(page, 'Create account').click();
      await submitWith(page, { Email: 'quiet@example.com', Password: 'long enough password' }, 'Create account');
      await page.locator('nav.side').waitFor();
      for (let i = 0; i < 50 && feed.asked.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(feed.asked, ['/latest.json'], 'one quiet check at the start');
      for (let i = 0; i < 3; i++) {
        await page.evaluate(() => window.__show(false));
        await page.evaluate(() => window.__show(true));
        await drawn(page);
      }
      // Given the time a check takes here, a check sent would have reached the feed.
      await button(page, 'Settings').click();
      await new Promise((r) => setTimeout(r, 1500));
      assert.deepEqual(feed.asked, ['/latest.json'], 'showing the window again is no reason for another');

      // The service takes its time over the sign-out.
      await standinHook(peers.service.url, 'POST', '/standin/script',
        { method: 'DELETE', path: '/api/v1/sessions/current', status: 204, body: '', delay_ms: 3000, times: 1 });
      await button(page, 'Sign out').click();
      await drawn(page);
      const look = await page.evaluate(() => {
        const b = [...document.querySelectorAll('[data-board=settings] button')].find((x) => x.textContent.startsWith('Sign'));
        return { text: b.textContent, disabled: b.disabled, frame: !!document.querySelector('nav.side') };
      });
      assert.deepEqual(look, { text: 'Sign out', disabled: false, frame: true });
      await page.locator('form.card').waitFor({ timeout: 20_000 });
      assertNoProblems(problems);
    } finally {
      await opened?.close();
      await host.stop();
      await feed.stop();
    }
  });
});
