// The page against the real backend: tarnwick-bridge-host with its real
// dispatcher, the stand-in service in its own process and a private keyring.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  alertOf as alert,
  assertNoProblems,
  button,
  field,
  openPage,
  part,
  sharedPeers,
  startHost,
  startService,
  submitWith,
} from './harness.mjs';

// The host is shared by the flows that leave it signed out.
const peers = sharedPeers({ host: true });

// One host for the whole flow, with reloads standing in for new starts of the page.
part('account', test)('sign up, sign out, sign in, start at login and crash reports through the real backend', async () => {
  const { host, service } = peers;
  const { page, problems, close } = await openPage(host, { viewport: { width: 1040, height: 720 } });
  try {
    await page.locator('form.card').waitFor();
    await page.getByText('Tarnwick 0.2.0 · linux x86_64').waitFor();

    // Sign up: the backend's own checks first, then the account.
    await button(page, 'Create account').click();
    await submitWith(page, { Email: 'no-at-sign', Password: 'long enough password' }, 'Create account');
    await alert(page).waitFor();
    assert.equal(await alert(page).textContent(), 'Enter an email address.');
    assert.equal(await field(page, 'Password').inputValue(), '');
    const ada = { Email: 'ada@example.com', Password: 'long enough password' };
    await submitWith(page, { ...ada, 'Name (optional)': 'Ada' }, 'Create account');
    await page.locator('nav.side').waitFor();
    assert.equal(await page.locator('.side-foot').innerText(), 'Signed in as Ada\nVersion 0.2.0');

    // The stored sign-in holds across a reload of the page.
    await page.reload();
    await page.locator('nav.side').waitFor();
    await button(page, 'Settings').click();
    const board = page.locator('[data-board=settings]');
    assert.equal(await board.locator('.card p strong').textContent(), 'Ada');
    assert.equal(await board.locator('.card p.muted.small').first().textContent(), service.url);

    // Start at login: the real entry is written, and read back after a reload.
    const login = page.getByLabel('Start Tarnwick when I log in');
    assert.equal(await login.isChecked(), false);
    await login.click();
    await page.waitForFunction(() => document.querySelectorAll('[data-board=settings] input[type=checkbox]')[0].checked);
    const autostart = join(host.home, 'config', 'autostart');
    assert.ok(existsSync(autostart) && readdirSync(autostart).length === 1, 'one start-at-login entry');
    // Crash reports: stored in the settings file, read back by about.
    const reports = page.getByLabel('Send crash reports');
    assert.equal(await reports.isChecked(), true);
    await reports.click();
    await page.waitForFunction(() => !document.querySelectorAll('[data-board=settings] input[type=checkbox]')[1].checked);
    await page.reload();
    await button(page, 'Settings').click();
    assert.equal(await page.getByLabel('Start Tarnwick when I log in').isChecked(), true);
    assert.equal(await page.getByLabel('Send crash reports').isChecked(), false);
    await page.getByLabel('Start Tarnwick when I log in').click();
    await page.waitForFunction(() => !document.querySelectorAll('[data-board=settings] input[type=checkbox]')[0].checked);
    assert.equal(readdirSync(autostart).length, 0, 'the entry is gone again');
    assert.equal(await alert(page).count(), 0);

    // Sign out: a fresh gate, and a reload stays signed out.
    await button(page, 'Sign out').click();
    await page.locator('form.card').waitFor();
    assert.equal(await field(page, 'Email').inputValue(), '');
    await page.reload();
    await page.locator('form.card').waitFor();

    // Sign in: a wrong password, then the right one.
    await submitWith(page, { ...ada, Password: 'not the password' }, 'Sign in');
    await alert(page).waitFor();
    assert.equal(await alert(page).textContent(), 'That email and password do not match an account.');
    assert.equal(await field(page, 'Email').inputValue(), 'ada@example.com');
    assert.equal(await field(page, 'Password').inputValue(), '');
    await submitWith(page, { Password: ada.Password }, 'Sign in');
    await page.locator('nav.side').waitFor();
    assert.equal(await page.locator('nav .tab.on').textContent(), 'This computer');

    // The email is taken now.
    await button(page, 'Settings').click();
    await button(page, 'Sign out').click();
    await button(page, 'Create account').click();
    await submitWith(page, { ...ada, Password: 'another long password' }, 'Create account');
    await alert(page).waitFor();
    assert.equal(await alert(page).textContent(),
      'That email address already has an account. Sign in instead, or ask for a new password.');
    assertNoProblems(problems);
  } finally {
    await close();
  }
});

part('offline', test)('with the service gone, a stored sign-in still opens the frame, marked offline', async () => {
  const gone = await startService();
  const host = await startHost({ ...peers.keyring.env, TARNWICK_SERVER: gone.url });
  let opened;
  try {
    opened = await openPage(host);
    const { page, problems } = opened;
    await button(page, 'Create account').click();
    await submitWith(page, { Email: 'grace@example.com', Password: 'long enough password' }, 'Create account');
    await page.locator('nav.side').waitFor();
    await gone.stop();
    await page.reload();
    await page.locator('nav.side').waitFor();
    assert.equal(await page.locator('[data-board=computer] > p.notice').textContent(),
      'tarnwick.net cannot be reached right now. What is shown may be out of date.');
    assertNoProblems(problems);
  } finally {
    await opened?.close();
    await host.stop();
    await gone.stop();
  }
});

part('computer', test)('This computer: pair, pause, resume and unpair through the real agent', async () => {
  const { page, problems, close } = await openPage(peers.host, { viewport: { width: 1040, height: 720 } });
  try {
    await button(page, 'Create account').click();
    await submitWith(page, { Email: 'lin@example.com', Password: 'long enough password' }, 'Create account');
    const board = page.locator('[data-board=computer]');
    const pill = board.locator('section.card').first().locator('.pill');
    await pill.getByText('Not in a quorl yet', { exact: true }).waitFor();
    await field(page, 'Name for this computer').fill('lin-box');
    await button(page, 'Pair this computer').click();
    await board.locator('dd').getByText('lin-box', { exact: true }).waitFor({ timeout: 60_000 });
    await button(page, 'Pause').click();
    await pill.getByText('Paused', { exact: true }).waitFor({ timeout: 60_000 });
    await button(page, 'Resume').click();
    await button(page, 'Pause').waitFor({ timeout: 60_000 });
    await pill.filter({ hasNotText: 'Paused' }).waitFor({ timeout: 60_000 });
    await button(page, 'Unpair this computer').click();
    await pill.getByText('Not in a quorl yet', { exact: true }).waitFor({ timeout: 60_000 });
    assert.equal(await alert(page).count(), 0);
    assertNoProblems(problems);
  } finally {
    await close();
  }
});
