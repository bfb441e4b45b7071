// The settings cards, the Hardware and the Models boards against the real
// backend: tarnwick-bridge-host with its real dispatcher, the real agent (with
// the real model runtime), the stand-in service in its own process, a private
// keyring, and a release feed of the test's own on loopback.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import {
  alertOf,
  button,
  field,
  modelRuntime,
  part,
  sharedPeers,
  signedUp as signedUpOn,
  standinHook,
  submitWith,
} from './harness.mjs';

// A host for the tests that leave it fit for the next; the others start
// their own.
const peers = sharedPeers({ host: true });

const hook = (method, path, body) => standinHook(peers.service.url, method, path, body);
// The service answers `path` as given, `times` times.
const script = (method, path, status, body, times = 1) =>
  hook('POST', '/standin/script', { method, path, status, body, times });

// A signed-up owner, the page open; `fn` gets them.
const signedUp = (email, fn, { args = [], env = {}, own = false, installed = false, viewport = { width: 1040, height: 760 } } = {}) =>
  signedUpOn(peers, email, fn, { args, env, own, installed, page: { viewport } });

const settingsCard = (page, heading) =>
  page.locator('[data-board=settings] section.card', {
    has: page.getByRole('heading', { name: heading, exact: true }),
  });

// A release feed offering 0.3.0 and a package sent in three pieces, held
// after the first until `release`, so that the download is seen as it comes
// however slow the machine; its signature is not the release key's.
async function startFeed() {
  const piece = Buffer.alloc(1_000_000, 7);
  const asked = [];
  let release;
  const released = new Promise((r) => { release = r; });
  const server = createServer((req, res) => {
    asked.push(req.url);
    if (req.url === '/latest.json') {
      const signature = Buffer.from(
        `untrusted comment: signature\n${Buffer.concat([Buffer.from('Ed'), Buffer.alloc(72, 1)]).toString('base64')}\n` +
          `trusted comment: version:0.3.0\n${Buffer.alloc(64, 2).toString('base64')}\n`,
      ).toString('base64');
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        version: '0.3.0', notes: 'Starts faster.\n  And quieter.',
        platforms: { 'linux-x86_64': { url: `http://127.0.0.1:${server.address().port}/p.tar`, signature } },
      }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 3 * piece.length });
    let sent = 0;
    const next = () => {
      res.write(piece);
      sent += 1;
      if (sent === 3) res.end();
      else if (sent === 1) released.then(next);
      else setTimeout(next, 200);
    };
    next();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    asked,
    release,
    stop: () => new Promise((r) => server.close(r)),
  };
}

part('updates')('the settings cards through the real backend: updates and the identity check', () => {
  test('an update is found quietly, downloads with progress and is refused for its signature', async () => {
    const feed = await startFeed();
    try {
      await signedUp('upd@example.com', async (page) => {
        await button(page, 'Settings').click();
        const card = settingsCard(page, 'Updates');
        await card.getByText('Version 0.3.0 is available.', { exact: true }).waitFor();
        assert.equal(await card.locator('p.muted.small').first().textContent(), 'This is version 0.2.0.');
        assert.equal(await card.locator('p.small:not(.muted)').first().innerText(), 'Starts faster.\n  And quieter.');
        await button(page, 'Update and restart').click();
        await card.getByText('Downloading… 1 MB of 3 MB', { exact: true }).waitFor();
        assert.equal(await card.locator('progress').getAttribute('max'), '3000000');
        feed.release();
        await alertOf(page).waitFor({ timeout: 30_000 });
        assert.equal(await alertOf(page).textContent(),
          "The update's signature did not match, so it was thrown away. Nothing was installed.");
        assert.equal(await button(page, 'Update and restart').isEnabled(), true, 'the offer stays with its button');
        assert.deepEqual(feed.asked, ['/latest.json', '/p.tar']);
      }, { args: ['--update-feed', `${feed.url}/latest.json`], installed: true });
    } finally {
      await feed.stop();
    }
  });

  test('the identity check: a pending request taken back; the address to the site', async () => {
    await signedUp('who@example.com', async (page) => {
      const card = settingsCard(page, 'Identity check');
      const pending = { required: true, method: 'document', verified: false,
        check: { id: 'chk-9', status: 'pending', method: 'document', reason: null, submitted_at: '2026-01-01T00:00:00Z' } };
      await script('GET', '/api/v1/me/identity', 200, { identity: pending });
      await script('DELETE', '/api/v1/me/identity/chk-9', 204, '');
      await button(page, 'Settings').click();
      await card.locator('.pill.warn').getByText('Waiting for review', { exact: true }).waitFor();
      assert.equal(await card.locator('code').textContent(), 'tarnwick.net/gpu/account/identity');
      await button(page, 'Take back my request').click();
      await card.locator('.pill').getByText('Not checked', { exact: true }).waitFor();
      assert.equal(await card.locator('p.muted.small').textContent(), 'No identity check is asked for right now.');
      assert.equal(await button(page, 'Take back my request').count(), 0);
      const requests = (await hook('GET', '/standin/requests')).map((r) => `${r.method} ${r.path}`);
      assert.ok(requests.includes('DELETE /api/v1/me/identity/chk-9'), requests.join('\n'));
      await hook('DELETE', '/standin/script');
    });
  });
});

part('leaving')('the settings cards through the real backend: deleting the account and uninstalling', () => {
  test('account deletion: refused while busy and read again, then done after typing delete', async () => {
    await signedUp('gone@example.com', async (page) => {
      const card = settingsCard(page, 'Delete my account');
      await button(page, 'Settings').click();
      await button(page, 'Delete my account…').click();
      await card.getByText('gives up no credits: none are left.', { exact: true }).waitFor();
      await field(page, 'Type the word delete to go on').fill(' Delete ');
      await script('DELETE', '/api/v1/me', 409, { error: 'account_busy' });
      await script('GET', '/api/v1/me/deletion', 200,
        { can_delete: false, reasons: ['credits_held'], detail: 'Credits are held for a booking.', forfeits: { purchased: 0, promotional: 0 } });
      await button(page, 'Delete my account').click();
      await card.getByText('Your account cannot be deleted right now.', { exact: true }).waitFor();
      assert.equal(await alertOf(page).textContent(),
        'The account cannot be deleted while something is live or owed. Nothing was changed.');
      assert.equal(await card.getByText('Credits are held for a booking.', { exact: true }).count(), 1);
      await hook('DELETE', '/standin/script');
      await button(page, 'Close').click();
      await button(page, 'Delete my account…').click();
      await field(page, 'Type the word delete to go on').fill('delete');
      await button(page, 'Delete my account').click();
      await page.locator('form.card').waitFor();
      await submitWith(page, { Email: 'gone@example.com', Password: 'long enough password' }, 'Sign in');
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'That email and password do not match an account.');
    });
  });

  test('uninstall: a refusal removes nothing; then paired, removed from the account and uninstalled', async () => {
    await signedUp('bye@example.com', async (page, host) => {
      // Pair first, so there is a computer to take off the account.
      await pairAs(page, host, 'bye-box');
      const mine = (await hook('GET', '/standin/devices')).find((d) => d.name === 'bye-box');
      assert.ok(mine);

      await script('DELETE', `/api/v1/devices/${mine.id}`, 429, { error: 'rate_limited', retry_ms: 120000 });
      await button(page, 'Settings').click();
      const card = settingsCard(page, 'Uninstall');
      await button(page, 'Uninstall Tarnwick…').click();
      await button(page, 'Uninstall now').click();
      await card.locator('[role=alert]').waitFor({ timeout: 60_000 });
      assert.equal(await card.locator('[role=alert]').textContent(),
        'Too many tries. Try again in 2 minutes. Nothing was removed. You can untick "Remove this computer from my account" and remove it later on tarnwick.net.');
      assert.ok(existsSync(join(host.home, 'config', 'tarnwick', 'agent.json')), 'the identity is still there');
      await hook('DELETE', '/standin/script');

      await page.getByLabel('Delete the downloaded model files too').check();
      await button(page, 'Uninstall now').click();
      await page.getByRole('heading', { name: /^Tarnwick was (partly )?uninstalled$/ }).waitFor({ timeout: 60_000 });
      const removed = await page.locator('h2:text-is("Removed") + ul li').allTextContents();
      assert.ok(removed.includes('This computer, from your account'), removed.join('\n'));
      assert.ok(removed.includes('The sign-in kept on this computer'), removed.join('\n'));
      assert.equal(existsSync(join(host.home, 'config', 'tarnwick', 'agent.json')), false);
      assert.equal((await hook('GET', '/standin/devices')).some((d) => d.id === mine.id), false);
      await button(page, 'Quit Tarnwick').waitFor();
    }, { own: true });
  });
});

// Pairs this computer through the page and answers the quorl it joined.
async function pairAs(page, host, name) {
  await field(page, 'Name for this computer').fill(name);
  await button(page, 'Pair this computer').click();
  await page.locator('[data-board=computer] dd').getByText(name, { exact: true }).waitFor({ timeout: 60_000 });
  const settings = join(host.home, 'config', 'net.tarnwick.desktop', 'settings.json');
  return JSON.parse(readFileSync(settings, 'utf8')).quorl;
}

part('models')('the Models board through the real backend', () => {
  test('the catalogue, a model ordered onto this computer, failed, tried again, served by the agent, then removed', async () => {
    // The service offers the tiny model as its first catalogue model, from its
    // own HTTPS host; the download stops halfway until the test lets it go,
    // and then the file's last byte is not the one the order's digest names.
    const runtime = modelRuntime();
    const good = readFileSync(runtime.model);
    const served = join(dirname(runtime.model), 'served.gguf');
    writeFileSync(served, good);
    const file = await hook('POST', '/standin/model_files/tinyllama-1.1b',
      { path: served, context_tokens: 512, hold_after: Math.floor(good.length / 2) });
    assert.equal(file.size_bytes, good.length);
    const bad = Buffer.from(good);
    bad[bad.length - 1] ^= 0xff;
    writeFileSync(served, bad);
    const env = { ...runtime.env, TARNWICK_MODEL_HUB: '127.0.0.1', SSL_CERT_FILE: file.ca_file };
    await signedUp('models@example.com', async (page, host) => {
      const quorl = await pairAs(page, host, 'mod-box');
      await button(page, 'Models').click();
      const board = page.locator('[data-board=models]');
      const entry = (title) => board.locator('.model', { has: page.getByRole('heading', { name: title, exact: true }) });
      const tiny = entry('TinyLlama 1.1B Chat');
      await tiny.waitFor({ timeout: 30_000 });
      assert.deepEqual(await board.locator('.model h3').allTextContents(), ['TinyLlama 1.1B Chat', 'Qwen2.5 0.5B Instruct']);
      assert.equal(await tiny.locator('p.muted.small').first().textContent(),
        '1.1B parameters · 0.7 GB · needs 2.0 GB graphics memory · Apache-2.0');
      await tiny.getByRole('button', { name: 'Install', exact: true }).click();
      // The agent's report of the held download: its size, and the bar.
      await tiny.getByRole('progressbar', { name: 'Downloading TinyLlama 1.1B Chat' }).waitFor({ timeout: 30_000 });
      assert.equal(await tiny.locator('progress').getAttribute('max'), String(good.length));
      assert.match(await tiny.locator('.pill').textContent(), /^Downloading… \d+%$/);
      assert.equal(await tiny.getByRole('button', { name: 'Cancel and remove', exact: true }).isEnabled(), true);
      assert.equal(await alertOf(page).count(), 0);
      const device = (await hook('GET', '/standin/devices')).find((d) => d.name === 'mod-box').id;
      const frames = (await hook('GET', `/standin/devices/${device}/channel`)).frames;
      assert.ok(frames.some((f) => f.event === 'model_result' && f.payload.ok === true), 'the agent took the order');

      // The rest comes; the agent's check of the file fails.
      await hook('POST', '/standin/model_files_release');
      await tiny.locator('.pill.warn')
        .getByText('Failed: the downloaded file is not the one that was ordered; it was deleted', { exact: true })
        .waitFor({ timeout: 60_000 });
      assert.deepEqual(await tiny.getByRole('button').allTextContents(), ['Try again', 'Remove']);

      // The right file again: the agent downloads it anew, checks it and starts the runtime.
      writeFileSync(served, good);
      await tiny.getByRole('button', { name: 'Try again', exact: true }).click();
      await tiny.locator('.pill.ok').getByText('Ready', { exact: true }).waitFor({ timeout: 120_000 });
      assert.equal(await tiny.locator('progress').count(), 0);
      assert.equal(await board.getByText('Also served in your quorl', { exact: false }).count(), 0, 'ready here, so not listed');
      const orders = (await (await fetch(`${peers.service.url}/standin/requests`)).json())
        .filter((r) => r.path === `/api/v1/quorls/${quorl.id}/devices/${device}/models/tinyllama-1.1b`);
      assert.deepEqual(orders.map((r) => r.method), ['PUT', 'PUT']);
      const installed = join(host.home, 'data', 'tarnwick', 'models', 'tinyllama-1.1b.gguf');
      assert.ok(readFileSync(installed).equals(good));

      await tiny.getByRole('button', { name: 'Remove', exact: true }).click();
      await tiny.getByRole('button', { name: 'Install', exact: true }).waitFor({ timeout: 30_000 });
      assert.equal(await tiny.locator('.pill').count(), 0);
      assert.equal(await alertOf(page).count(), 0);
    }, { env });
  });
});

part('hardware')('the Hardware board through the real backend', () => {
  test("the service's record of this computer, its review, and the test run here by the agent", async () => {
    await signedUp('hw@example.com', async (page, host) => {
      await pairAs(page, host, 'hw-box');
      await button(page, 'Hardware and tests').click();
      const board = page.locator('[data-board=hardware]');
      const report = board.locator('section.card').first();
      await report.locator('dd').first().getByText('hw-box', { exact: true }).waitFor({ timeout: 30_000 });
      assert.deepEqual(await report.locator('dt').allTextContents(),
        ['Name', 'System', 'Processor', 'Memory', 'Disk', 'Graphics', 'Network link', 'Class', 'Reported']);
      assert.equal(await report.locator('dd').nth(1).textContent(), 'Linux');
      assert.equal(await report.locator('dd').nth(5).textContent(), 'None reported');
      assert.equal(await report.locator('dd').nth(7).textContent(), 'Processor only: no graphics card Tarnwick can use');
      const review = board.locator('section.card').nth(1);
      assert.equal(await review.locator('.pill').textContent(), 'Waiting for review');
      assert.equal(await review.getByRole('button').count(), 0, 'no new test while waiting');
      // No PyTorch here: the agent's benchmark says why it could not run.
      await button(page, 'Test this computer now').click();
      const said = board.locator('section.card').nth(2).locator('p.notice');
      await said.waitFor({ timeout: 120_000 });
      assert.ok([
        'The test could not run: it needs Python, and none was found on this computer.',
        "The test could not run: it needs PyTorch, and this computer's Python does not have it.",
      ].includes(await said.textContent()), await said.textContent());
      assert.equal(await alertOf(page).count(), 0);
    });
  });
});
