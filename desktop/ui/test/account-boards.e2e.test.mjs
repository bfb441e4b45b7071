// Quorls, devices, the wallet, Ask and the free chat against the real backend:
// tarnwick-bridge-host with its real dispatcher, the stand-in service in its
// own process and a private keyring.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  alertOf,
  button,
  field,
  part,
  sharedPeers,
  signedUp as signedUpOn,
  standinHook,
} from './harness.mjs';

// One host for every test: each owner signs out again at the end.
const peers = sharedPeers({ host: true });

const signedUp = (email, fn) =>
  signedUpOn(peers, email, fn, { page: { viewport: { width: 1280, height: 800 }, locale: 'en-US' }, signOutAfter: true });
const hook = (method, path, body) => standinHook(peers.service.url, method, path, body);

part('quorls', test)('quorls and devices: create, rename and delete a quorl; one-time codes', async () => {
  await signedUp('quinn@example.com', async (page) => {
    await button(page, 'Quorls').click();
    const board = page.locator('[data-board=quorls]');
    await field(page, 'Create my free quorl').fill('  Render farm ');
    await button(page, 'Create quorl').click();
    const card = board.locator('section.card').nth(1);
    await card.getByRole('heading', { name: 'Render farm', exact: true }).waitFor();
    assert.equal(await field(page, 'Create another quorl').inputValue(), '');
    assert.equal(await card.locator('p.muted').textContent(), 'No machine is in this quorl yet.');
    assert.equal(await board.locator('p.notice').first().textContent(),
      'This computer is not paired yet. Pair it on This computer, then put it in a quorl here.');

    await card.getByRole('button', { name: 'Rename' }).click();
    await field(page, 'New name').fill(' ');
    assert.equal(await button(page, 'Save').isDisabled(), true);
    await field(page, 'New name').fill('\u0007bell');
    await button(page, 'Save').click();
    await alertOf(page).waitFor();
    assert.equal(await alertOf(page).textContent(), 'A name is 1 to 80 characters.');
    await field(page, 'New name').fill('Farm');
    await button(page, 'Save').click();
    await card.getByRole('heading', { name: 'Farm', exact: true }).waitFor();
    assert.equal(await alertOf(page).count(), 0);

    await button(page, 'Devices').click();
    const devices = page.locator('[data-board=devices]');
    await devices.getByText('No device yet. Pair this computer on This computer.').waitFor();
    await field(page, 'Codes').fill('2');
    await button(page, 'Get codes').click();
    await devices.locator('.codes code').nth(1).waitFor();
    const codes = await devices.locator('.codes code').allTextContents();
    assert.equal(codes.length, 2);
    assert.ok(codes.every((c) => /^TW-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(c)), codes.join(' '));
    assert.equal(await button(page, 'Copy the codes').count(), 1);

    await button(page, 'Quorls').click();
    await card.getByRole('button', { name: 'Delete…' }).click();
    await button(page, 'Delete quorl').click();
    await field(page, 'Create my free quorl').waitFor();
    assert.equal(await board.locator('section.card').count(), 1);
  });
});

part('wallet', test)('wallet: the figures read, a refused conversion, then the same key converting', async () => {
  const wallet = (settled, purchased) => ({
    balances: { purchased, promotional: 250, held: 0, pending_earnings: 700, settled_earnings: settled },
    spendable: purchased + 250, subcredits_per_credit: 1000,
  });
  await hook('POST', '/standin/script', { method: 'GET', path: '/api/v1/wallet', body: wallet(5000, 1000), times: 1 });
  await signedUp('wynn@example.com', async (page) => {
    await button(page, 'Wallet').click();
    const board = page.locator('[data-board=wallet]');
    await board.locator('.figure').waitFor();
    assert.equal(await board.locator('.figure').textContent(), '1.25');
    assert.equal(await board.getByText('Nothing has moved yet.').count(), 1);
    const amount = field(page, 'Convert to spendable credits');
    assert.equal(await amount.getAttribute('placeholder'), 'All: 5');
    await amount.fill('1.5');
    await button(page, 'Convert 1.5 credits').click();
    await alertOf(page).waitFor();
    // The service itself holds nothing settled for this account.
    assert.equal(await alertOf(page).textContent(), 'That is more than your settled earnings.');
    await hook('POST', '/standin/script', { method: 'POST', path: '/api/v1/wallet/convert', body: wallet(3500, 2500), times: 1 });
    await hook('POST', '/standin/script', { method: 'GET', path: '/api/v1/wallet', body: wallet(3500, 2500), times: 1 });
    await button(page, 'Convert 1.5 credits').click();
    await board.getByRole('status').waitFor();
    assert.equal(await board.getByRole('status').textContent(), 'Converted 1.5 credits. They can be spent now.');
    await page.waitForFunction(() => document.querySelector('[data-board=wallet] .figure').textContent === '2.75');
    assert.equal(await amount.getAttribute('placeholder'), 'All: 3.5');
    const sent = (await hook('GET', '/standin/requests'))
      .filter((r) => r.method === 'POST' && r.path === '/api/v1/wallet/convert')
      .map((r) => JSON.parse(r.body));
    assert.equal(sent.length, 2);
    assert.deepEqual(sent.map((b) => b.amount), [1500, 1500]);
    assert.match(sent[0].idempotency_key, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(sent[1].idempotency_key, sent[0].idempotency_key, 'the retry carries the same key');
  });
});

part('ask', test)('ask: a public quorl answers piece by piece in order, and Stop ends an answer mid-stream', async () => {
  await signedUp('asa@example.com', async (page) => {
    await button(page, 'Ask a model').click();
    const board = page.locator('[data-board=ask]');
    // Not paired, so the own quorl has nothing to serve.
    await board.getByText('No computer in your quorl serves a model right now.').waitFor();
    assert.equal(await alertOf(page).textContent(), 'This computer is not in a quorl yet. Pair it first.');
    await button(page, 'A public quorl').click();
    await field(page, 'Public quorl to chat with').fill('lab');
    await button(page, 'Search').click();
    await board.getByRole('heading', { name: 'Open Lab', exact: true }).waitFor();
    await button(page, 'Chat with this quorl').click();
    const pick = page.getByLabel('Model', { exact: true });
    await pick.waitFor();
    assert.deepEqual(await pick.locator('option').allTextContents(), ['standin-echo', 'standin-slow']);
    const left = board.locator('section.card > p.muted.small').first();
    assert.match(await left.textContent(), / 50 of 50 messages left today\.$/);
    const question = field(page, 'Your question');
    const answer = board.locator('.said.assistant').last();

    // The stand-in echoes the question a word at a time.
    await question.fill('pieces arrive one after another in order');
    await question.press('Enter');
    await button(page, 'Ask').waitFor();
    assert.equal(await answer.textContent(), 'standin-echopieces arrive one after another in order');
    await page.waitForFunction((l) => / 49 of 50 /.test(l.textContent), await left.elementHandle());

    const words = Array.from({ length: 800 }, (_, i) => `w${i}`);
    await pick.selectOption('standin-slow');
    await question.fill(words.join(' '));
    await question.press('Enter');
    await page.waitForFunction((a) => a.textContent.split(' ').length > 3, await answer.elementHandle());
    // The talk keeps scrolling as pieces come, so the button never rests.
    await button(page, 'Stop').dispatchEvent('click');
    await button(page, 'Ask').waitFor();
    const got = (await answer.textContent()).replace(/^standin-slow/, '');
    assert.ok(got.length > 0 && words.join(' ').startsWith(got), 'what arrived is the answer so far, in order');
    assert.ok(got.split(' ').length < words.length, 'the answer was stopped before its end');
    assert.equal(await alertOf(page).count(), 0, 'a stop is no failure');
    assert.equal(await question.inputValue(), '');

    // Ready for the next question, which carries the conversation.
    await pick.selectOption('standin-echo');
    await question.fill('and again');
    await question.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('[data-board=ask] .said').length === 6);
    await button(page, 'Ask').waitFor();
    assert.equal(await board.locator('.said.assistant').last().textContent(), 'standin-echoand again');
  });
});

part('freechat', test)('free chat: the allowance, a turn answered whole, and the count going down', async () => {
  await signedUp('fern@example.com', async (page) => {
    await button(page, 'Free chat').click();
    const board = page.locator('[data-board=chat]');
    const line = board.locator('section.card > p.muted').first();
    await board.getByText('Free for members', { exact: false }).waitFor();
    assert.equal(await line.textContent(), 'Free for members, answered by standin-free. 20 of 20 messages left today.');
    await field(page, 'Your message').fill('hello there');
    await field(page, 'Your message').press('Enter');
    await board.locator('.said.assistant').getByText('You said: hello there').waitFor();
    assert.equal(await line.textContent(), 'Free for members, answered by standin-free. 19 of 20 messages left today.');
    assert.equal(await board.locator('.said.user').textContent(), 'Youhello there');
  });
});
