// The page against the real backend: tarnwick-bridge-host with its real
// dispatcher, the stand-in service in its own process and a private keyring.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { assertNoProblems, openPage, startHost, startKeyring, startService } from './harness.mjs';

let keyring;
let service;
before(async () => {
  keyring = startKeyring();
  service = await startService();
});
after(async () => {
  await service?.stop();
  keyring?.stop();
});

const button = (page, name) => page.getByRole('button', { name, exact: true });
const field = (page, name) => page.getByLabel(name, { exact: true });
const alert = (page) => page.locator('.notice.error[role=alert]');

// One host for the whole flow, with reloads standing in for new starts of the page.
test('sign up, sign out, sign in, start at login and crash reports through the real backend', async () => {
  const host = await startHost({ ...keyring.env, TARNWICK_SERVER: service.url });
  const { browser, page, problems } = await openPage(host, { viewport: { width: 1040, height: 720 } });
  try {
    await page.locator('form.card').waitFor();
    await page.getByText('Tarnwick 0.2.0 · linux x86_64').waitFor();

    // Sign up: the backend's own checks first, then the account.
    await button(page, 'Create account').click();
    await field(page, 'Email').fill('no-at-sign');
    await field(page, 'Password').fill('long enough password');
    await button(page, 'Create account').click();
    await alert(page).waitFor();
    assert.equal(await alert(page).textContent(), 'Enter an email address.');
    assert.equal(await field(page, 'Password').inputValue(), '');
    await field(page, 'Email').fill('ada@example.com');
    await field(page, 'Name (optional)').fill('Ada');
    await field(page, 'Password').fill('long enough password');
    await button(page, 'Create account').click();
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
    await page.waitForFunction(() => document.querySelectorAll('input[type=checkbox]')[0].checked);
    const autostart = join(host.home, 'config', 'autostart');
    assert.ok(existsSync(autostart) && readdirSync(autostart).length === 1, 'one start-at-login entry');
    // Crash reports: stored in the settings file, read back by about.
    const reports = page.getByLabel('Send crash reports');
    assert.equal(await reports.isChecked(), true);
    await reports.click();
    await page.waitForFunction(() => !document.querySelectorAll('input[type=checkbox]')[1].checked);
    await page.reload();
    await button(page, 'Settings').click();
    assert.equal(await page.getByLabel('Start Tarnwick when I log in').isChecked(), true);
    assert.equal(await page.getByLabel('Send crash reports').isChecked(), false);
    await page.getByLabel('Start Tarnwick when I log in').click();
    await page.waitForFunction(() => !document.querySelectorAll('input[type=checkbox]')[0].checked);
    assert.equal(readdirSync(autostart).length, 0, 'the entry is gone again');
    assert.equal(await alert(page).count(), 0);

    // Sign out: a fresh gate, and a reload stays signed out.
    await button(page, 'Sign out').click();
    await page.locator('form.card').waitFor();
    assert.equal(await field(page, 'Email').inputValue(), '');
    await page.reload();
    await page.locator('form.card').waitFor();

    // Sign in: a wrong password, then the right one.
    await field(page, 'Email').fill('ada@example.com');
    await field(page, 'Password').fill('not the password');
    await button(page, 'Sign in').click();
    await alert(page).waitFor();
    assert.equal(await alert(page).textContent(), 'That email and password do not match an account.');
    assert.equal(await field(page, 'Email').inputValue(), 'ada@example.com');
    assert.equal(await field(page, 'Password').inputValue(), '');
    await field(page, 'Password').fill('long enough password');
    await button(page, 'Sign in').click();
    await page.locator('nav.side').waitFor();
    assert.equal(await page.locator('nav .tab.on').textContent(), 'This computer');

    // The email is taken now.
    await button(page, 'Settings').click();
    await button(page, 'Sign out').click();
    await button(page, 'Create account').click();
    await field(page, 'Email').fill('ada@example.com');
    await field(page, 'Password').fill('another long password');
    await button(page, 'Create account').click();
    await alert(page).waitFor();
    assert.equal(await alert(page).textContent(),
      'That email address already has an account. Sign in instead, or ask for a new password.');
    assertNoProblems(problems);
  } finally {
    await browser.close();
    await host.stop();
  }
});

test('with the service gone, a stored sign-in still opens the frame, marked offline', async () => {
  const gone = await startService();
  const host = await startHost({ ...keyring.env, TARNWICK_SERVER: gone.url });
  const { browser, page, problems } = await openPage(host);
  try {
    await button(page, 'Create account').click();
    await field(page, 'Email').fill('grace@example.com');
    await field(page, 'Password').fill('long enough password');
    await button(page, 'Create account').click();
    await page.locator('nav.side').waitFor();
    await gone.stop();
    await page.reload();
    await page.locator('nav.side').waitFor();
    assert.equal(await page.locator('[data-board=computer] > p.notice').textContent(),
      'tarnwick.net cannot be reached right now. What is shown may be out of date.');
    assertNoProblems(problems);
  } finally {
    await browser.close();
    await host.stop();
  }
});
