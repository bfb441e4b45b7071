// The settings cards in the browser against the stand-in bridge: updates,
// uninstall, the identity check and account deletion; what each state shows,
// what is sent, the quiet update check on the fake clock, the frame's leaving
// state, and answers that arrive after the cards are gone.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calledTimes } from './boards.mjs';
import { button, part, pauseAfter, settled, withStandin } from './harness.mjs';

const about = (extra = {}) => ({
  version: '0.2.0', system: 'linux', processor: 'x86_64', start_at_login: false,
  computer_name: 'box', crash_reports: true, report_address: true, can_update: true, ...extra,
});
const failure = (code) => ({ code, status: 0, retry_ms: null });
const offer = (extra = {}) => ({ version: '0.3.0', current: '0.2.0', notes: null, ...extra });
const cards = (value = {}, clock = false) => ({
  entry: 'test/fixtures/board.jsx', value: { board: 'settings', about: about(), ...value }, clock,
});

const card = (page, heading) =>
  page.locator('section.card', { has: page.getByRole('heading', { name: heading, exact: true }) });
// A card as the owner reads it: its parts top to bottom, its buttons.
const look = (c) =>
  c.evaluate((el) => ({
    parts: [...el.children].map((e) =>
      e.tagName === 'PROGRESS' ? `[${e.value} of ${e.max}: ${e.getAttribute('aria-label')}]` : e.textContent),
    buttons: [...el.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
    alerts: [...el.querySelectorAll('.notice.error[role=alert]')].map((e) => e.textContent),
  }));
const calls = async (bridge, cmd) =>
  (await bridge.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const frame = (page, key) => page.evaluate((k) => window.__frame[k], key);
// The leaving states the cards handed the frame, once there are `n`: they
// are handed on in an effect after the render.
const leavingOnce = async (page, n) => {
  await page.waitForFunction((k) => window.__frame.leaving.length >= k, n);
  return frame(page, 'leaving');
};
// Waits until the card's parts read as given.
async function until(c, parts) {
  const handle = await c.elementHandle();
  await c.page().waitForFunction(
    ([el, w]) => [...el.children].map((e) => e.textContent).join('|') === w,
    [handle, parts.join('|')],
  );
}

const stops =
  "Updating stops this computer's models for a moment, checks the package's signature, and restarts the app.";

part('updates')('the updates card', () => {
  test('each build and offer shows its version line, offer and buttons; only an updating build checks', async () => {
    const cases = [
      ['no AboutView', { about: null }, null, ['Updates', 'This is version ….'], [], 0],
      ['no update key', { about: about({ can_update: false }) }, null,
        ['Updates', 'This is version 0.2.0. It has no update key built in, so it cannot update itself: get new versions from tarnwick.net and install them over this one.'], [], 0],
      ['a system-wide installation', { about: about({ can_update: false, update_as_root: true }) }, null,
        ['Updates', "This is version 0.2.0. A system-wide installation is not updated by the desktop (its folder is root's): install the new package as root."], [], 0],
      ['nothing newer', {}, { value: null },
        ['Updates', 'This is version 0.2.0.', 'Check for updates'], [['Check for updates', false]], 1],
      ['a quiet failure shows nothing', {}, { error: failure('update_network') },
        ['Updates', 'This is version 0.2.0.', 'Check for updates'], [['Check for updates', false]], 1],
      ['an offer without notes', {}, { value: offer({ notes: '' }) },
        ['Updates', 'This is version 0.2.0.', 'Version 0.3.0 is available.', stops, 'Update and restart'],
        [['Update and restart', false]], 1],
      ['an offer with notes', {}, { value: offer({ notes: 'Fixes:\n  two <b>things</b>' }) },
        ['Updates', 'This is version 0.2.0.', 'Version 0.3.0 is available.', 'Fixes:\n  two <b>things</b>', stops,
          'Update and restart'], [['Update and restart', false]], 1],
    ];
    for (const [name, value, answer, parts, buttons, checks] of cases) {
      await withStandin(answer ? { update_check: answer } : {}, async (page, bridge) => {
        const c = card(page, 'Updates');
        await until(c, parts);
        await settled(page);
        assert.deepEqual(await look(c), { parts, buttons, alerts: [] }, name);
        assert.equal((await calls(bridge, 'update_check')).length, checks, name);
        if (name === 'an offer with notes') {
          const notes = c.locator('p.small').filter({ hasText: 'Fixes' });
          assert.equal(await notes.evaluate((e) => getComputedStyle(e).whiteSpace), 'pre-wrap');
          assert.equal(await page.locator('b').count(), 0);
          const primary = c.locator('button.primary');
          assert.equal(await primary.evaluate((e) => getComputedStyle(e).justifySelf), 'start');
        }
      }, {}, cards(value));
    }
  });

  test("the owner's check: Checking…, the newest version, a failure, then an offer", async () => {
    await withStandin({ update_check: { value: null } }, async (page, bridge) => {
      const c = card(page, 'Updates');
      await button(page, 'Check for updates').waitFor();
      await bridge.answer('update_check', { hold: true });
      await button(page, 'Check for updates').click();
      assert.equal(await button(page, 'Checking…').isDisabled(), true);
      await bridge.release('update_check', { value: null });
      await c.getByText('This is the newest version.', { exact: true }).waitFor();
      assert.equal(await c.locator('span.muted.small').textContent(), 'This is the newest version.');
      await bridge.answer('update_check', { error: failure('update_signature') });
      await button(page, 'Check for updates').click();
      await c.locator('[role=alert]').waitFor();
      assert.deepEqual(await look(c), {
        parts: ['Updates', 'This is version 0.2.0.',
          "The update's signature did not match, so it was thrown away. Nothing was installed.", 'Check for updates'],
        buttons: [['Check for updates', false]],
        alerts: ["The update's signature did not match, so it was thrown away. Nothing was installed."],
      });
      await bridge.answer('update_check', { value: offer() });
      await button(page, 'Check for updates').click();
      await button(page, 'Update and restart').waitFor();
      assert.equal(await c.locator('[role=alert]').count(), 0, 'the next check clears the failure');
    }, {}, cards());
  });

  test('quiet checks run at once and every 360 minutes while the build can update', async () => {
    await withStandin({ update_check: { value: null } }, async (page, bridge) => {
      const count = async () => (await calls(bridge, 'update_check')).length;
      await button(page, 'Check for updates').waitFor();
      await pauseAfter(page, 1000);
      assert.equal(await count(), 1);
      // A minute short: the first check ran on the page's own clock before
      // the pause, a few real seconds earlier on a loaded machine.
      await page.clock.runFor(21_600_000 - 60_000);
      assert.equal(await count(), 1);
      await bridge.answer('update_check', { value: offer() });
      await page.clock.runFor(60_000);
      await button(page, 'Update and restart').waitFor();
      assert.equal(await count(), 2, 'and a quiet check that finds a version shows it');
      await page.evaluate(() => window.__frame.setAbout({ ...window.__fixture.about, can_update: false }));
      await page.clock.runFor(3 * 21_600_000);
      assert.equal(await count(), 2, 'no checks once the build cannot update');
      await bridge.answer('update_check', { value: null });
      await page.evaluate(() => window.__frame.setAbout(window.__fixture.about));
      await page.clock.runFor(50);
      assert.equal(await count(), 3, 'a check at once when it can again');
      await button(page, 'Check for updates').waitFor();
      assert.equal(await card(page, 'Updates').locator('[role=alert]').count(), 0);
    }, {}, cards({}, true));
  });

  test('the AboutView arriving after the card starts the quiet check', async () => {
    await withStandin({ update_check: { value: offer() } }, async (page, bridge) => {
      const c = card(page, 'Updates');
      await until(c, ['Updates', 'This is version ….']);
      assert.equal((await calls(bridge, 'update_check')).length, 0);
      await page.evaluate(() => window.__frame.setAbout(window.__fixture.stored));
      await button(page, 'Update and restart').waitFor();
      assert.equal((await calls(bridge, 'update_check')).length, 1);
    }, {}, { ...cards({ about: null }), value: { board: 'settings', about: null, stored: about() } });
  });

  test('installing shows the download as it comes, holds leaving, and a failure brings the button back', async () => {
    await withStandin({ update_check: { value: offer() }, update_install: { hold: true } }, async (page, bridge) => {
      const c = card(page, 'Updates');
      const send = (pair) => page.evaluate((p) =>
        window.__standin.held.find((h) => h.cmd === 'update_install').args.progress.onmessage(p), pair);
      const head = ['Updates', 'This is version 0.2.0.', 'Version 0.3.0 is available.', stops];
      await button(page, 'Update and restart').click();
      await until(c, [...head, 'Starting…']);
      await page.waitForFunction(() => window.__standin.held.length === 1);
      assert.deepEqual(await calls(bridge, 'update_install'), [{ progress: '(channel)' }]);
      assert.equal(await c.locator('p[aria-live=polite]').textContent(), 'Starting…');
      assert.deepEqual(await leavingOnce(page, 2), [false, true]);
      assert.deepEqual((await look(c)).buttons, []);
      await send([12_500_000, null]);
      await until(c, [...head, 'Downloading… 13 MB']);
      await send([5_000_000, 20_000_000]);
      await until(c, [...head, 'Downloading… 5 MB of 20 MB', '']);
      assert.deepEqual((await look(c)).parts.at(-1), '[5000000 of 20000000: Downloading the update]');
      await send([5_000_000, 0]);
      await until(c, [...head, 'Downloading… 5 MB']);
      await bridge.release('update_install', { error: failure('update_failed') });
      await c.locator('[role=alert]').waitFor();
      assert.deepEqual(await look(c), {
        parts: ['Updates', 'This is version 0.2.0.', 'The update could not be installed. Nothing was changed.',
          'Version 0.3.0 is available.', stops, 'Update and restart'],
        buttons: [['Update and restart', false]],
        alerts: ['The update could not be installed. Nothing was changed.'],
      });
      assert.deepEqual(await leavingOnce(page, 3), [false, true, false]);
      // Success: the new version replaces the app, so the card stays as it is.
      await bridge.answer('update_install', { value: null });
      await button(page, 'Update and restart').click();
      await until(c, [...head, 'Starting…']);
      await settled(page);
      assert.deepEqual(await look(c), { parts: [...head, 'Starting…'], buttons: [], alerts: [] });
      assert.deepEqual(await leavingOnce(page, 4), [false, true, false, true]);
    }, {}, cards());
  });
});

part('leaving')('the uninstall card', () => {
  const intro =
    "This stops the agent and its models, signs you out, turns off start at login, and deletes Tarnwick's settings, logs and this computer's identity. It cannot be undone. Nothing outside Tarnwick's own folders is touched.";
  const hint = ' You can untick "Remove this computer from my account" and remove it later on tarnwick.net.';
  const boxes = (page) => card(page, 'Uninstall').locator('input[type=checkbox]');
  const ticks = (page) => boxes(page).evaluateAll((l) => l.map((b) => [b.checked, b.disabled]));

  test('closed, open, busy: what shows and what is enabled', async () => {
    await withStandin({ uninstall: { hold: true } }, async (page, bridge) => {
      const c = card(page, 'Uninstall');
      await until(c, ['Uninstall', 'Takes Tarnwick off this computer. You are asked what to keep first.', 'Uninstall Tarnwick…']);
      await button(page, 'Uninstall Tarnwick…').click();
      assert.deepEqual(await look(c), {
        parts: ['Uninstall', intro, 'Remove this computer from my account', 'Delete the downloaded model files too',
          'Model files can be tens of gigabytes. Left unticked, they stay on this computer and you are told where.',
          'Uninstall nowCancel'],
        buttons: [['Uninstall now', false], ['Cancel', false]],
        alerts: [],
      });
      assert.deepEqual(await ticks(page), [[true, false], [false, false]]);
      await page.getByLabel('Delete the downloaded model files too').check();
      await button(page, 'Uninstall now').click();
      await page.waitForFunction(() => window.__standin.held.length === 1);
      assert.deepEqual(await calls(bridge, 'uninstall'),
        [{ choices: { delete_models: true, remove_from_account: true } }]);
      assert.deepEqual((await look(c)).buttons, [['Uninstalling…', true], ['Cancel', true]]);
      assert.deepEqual(await ticks(page), [[true, true], [true, true]]);
      assert.deepEqual(await leavingOnce(page, 2), [false, true]);
      const report = {
        removed: ['This computer, from your account', 'The sign-in kept on this computer'], kept: [],
        failed: ['Start at login could not be turned off (no entry)'], app: 'left', app_note: null,
      };
      await bridge.release('uninstall', { value: report });
      await page.waitForFunction(() => window.__frame.gone.length === 1);
      assert.deepEqual(await frame(page, 'gone'), [report], 'a partial report is handed on whole');
      assert.equal(await c.locator('[role=alert]').count(), 0, 'and never read as nothing removed');
      assert.deepEqual((await look(c)).buttons, [['Uninstalling…', true], ['Cancel', true]]);
    }, {}, cards());
  });

  test('a failure says nothing was removed, with the hint only when the first box was ticked', async () => {
    const cases = [
      ['ticked', failure('agent_silent'), true,
        `The agent on this computer did not answer. Try again in a moment. Nothing was removed.${hint}`],
      ['unticked', failure('network'), false,
        'tarnwick.net could not be reached. Check the connection and try again. Nothing was removed.'],
      ['a service code', { code: 'not_a_host', status: 409, retry_ms: null }, true,
        `Only a computer can go in a quorl, not a phone. Nothing was removed.${hint}`],
      ['the shell refusing', 'invalid args `choices` for command `uninstall`', false,
        'invalid args `choices` for command `uninstall` Nothing was removed.'],
      ['after things were done', failure('settings'), true,
        'The setting could not be saved on this computer. Some of it may already be done.'],
    ];
    for (const [name, error, ticked, sentence] of cases) {
      await withStandin({ uninstall: { error } }, async (page, bridge) => {
        const c = card(page, 'Uninstall');
        await button(page, 'Uninstall Tarnwick…').click();
        if (!ticked) await page.getByLabel('Remove this computer from my account').uncheck();
        await button(page, 'Uninstall now').click();
        await c.locator('[role=alert]').waitFor();
        assert.equal(await c.locator('[role=alert]').textContent(), sentence, name);
        assert.deepEqual(await ticks(page), [[ticked, false], [false, false]], name);
        assert.deepEqual((await look(c)).buttons, [['Uninstall now', false], ['Cancel', false]], name);
        assert.deepEqual(await leavingOnce(page, 3), [false, true, false], name);
        assert.deepEqual(await calls(bridge, 'uninstall'),
          [{ choices: { delete_models: false, remove_from_account: ticked } }], name);
        await button(page, 'Cancel').click();
        await until(c, ['Uninstall', 'Takes Tarnwick off this computer. You are asked what to keep first.', 'Uninstall Tarnwick…']);
        await button(page, 'Uninstall Tarnwick…').click();
        assert.equal(await c.locator('[role=alert]').count(), 0, `${name}: Cancel clears the failure`);
        assert.deepEqual(await ticks(page), [[ticked, false], [false, false]], `${name}: the choices stay`);
      }, {}, cards({ about: about({ can_update: false }) }));
    }
  });
});

part('identity')('the identity card', () => {
  const check = (status, reason = null) => ({ id: 'chk-1', status, method: 'document', reason, submitted_at: null });
  const identity = (verified, c, required = true) => ({ required, method: null, verified, check: c });
  const needed =
    "Tarnwick checks who you are before you rent someone else's machine or ask for a payout. Using your own machines, earning and buying credits need no check.";
  const where = 'The check is done on the website: tarnwick.net/gpu/account/identity';
  const copy = ['Copy the address', false];

  test('each identity shows its pill, reason, address and buttons', async () => {
    const cases = [
      ['verified', identity(true, check('pending')), ['Verified', needed], []],
      ['verified, a refused check', identity(true, check('rejected', 'Blurry')), ['Verified', needed], []],
      ['pending', identity(false, check('pending')), ['Waiting for review', needed, where, 'Copy the addressTake back my request'],
        [copy, ['Take back my request', false]]],
      ['rejected with a reason', identity(false, check('rejected', '<i>Blurry</i> photo')),
        ['Not accepted', 'Reason given: <i>Blurry</i> photo', needed, where, 'Copy the address'], [copy]],
      ['revoked without a reason', identity(false, check('revoked', '')), ['Not accepted', needed, where, 'Copy the address'], [copy]],
      ['withdrawn', identity(false, check('withdrawn')), ['Not checked', needed, where, 'Copy the address'], [copy]],
      ['none asked', identity(false, null, false),
        ['Not checked', 'No identity check is asked for right now.', where, 'Copy the address'], [copy]],
    ];
    for (const [name, view, parts, buttons] of cases) {
      await withStandin({ identity_view: { value: view } }, async (page) => {
        const c = card(page, 'Identity check');
        await until(c, ['Identity check', ...parts]);
        assert.deepEqual(await look(c), { parts: ['Identity check', ...parts], buttons, alerts: [] }, name);
        assert.equal(await c.locator('i').count(), 0);
        const pill = await c.locator('.pill').getAttribute('class');
        assert.equal(pill, { Verified: 'pill ok', 'Not checked': 'pill' }[parts[0]] ?? 'pill warn', name);
        if (parts.includes(where)) assert.equal(await c.locator('code').textContent(), 'tarnwick.net/gpu/account/identity');
      }, {}, cards({ about: about({ can_update: false }) }));
    }
  });

  test('reads each time the tab is shown; a failure shows above the last identity', async () => {
    await withStandin({ identity_view: { hold: true } }, async (page, bridge) => {
      const c = card(page, 'Identity check');
      await until(c, ['Identity check', 'Looking…']);
      await bridge.release('identity_view', { error: failure('network') });
      const down = 'tarnwick.net could not be reached. Check the connection and try again.';
      await until(c, ['Identity check', down]);
      await page.evaluate(() => window.__frame.setActive(false));
      await settled(page);
      assert.equal((await calls(bridge, 'identity_view')).length, 1, 'nothing while hidden');
      await bridge.answer('identity_view', { value: identity(false, check('pending')) });
      await page.evaluate(() => window.__frame.setActive(true));
      await c.locator('.pill').waitFor();
      assert.deepEqual((await look(c)).alerts, [], 'an answer clears the failure');
      await bridge.answer('identity_view', { error: failure('unauthenticated') });
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      await c.locator('[role=alert]').waitFor();
      const parts = (await look(c)).parts;
      assert.deepEqual(parts.slice(0, 3), ['Identity check', 'You are signed out. Sign in and try again.', 'Waiting for review']);
      assert.equal((await calls(bridge, 'identity_view')).length, 3);
    }, {}, cards({ about: about({ can_update: false }) }));
  });

  test('taking back the request sends the check id and shows the answer; copying writes the address', async () => {
    await withStandin({ identity_view: { value: identity(false, check('pending')) }, identity_cancel: { hold: true } },
      async (page, bridge) => {
        const c = card(page, 'Identity check');
        await button(page, 'Take back my request').click();
        assert.equal(await button(page, 'Taking back…').isDisabled(), true);
        assert.deepEqual(await calls(bridge, 'identity_cancel'), [{ checkId: 'chk-1' }]);
        await bridge.release('identity_cancel', { error: failure('not_found') });
        await c.locator('[role=alert]').waitFor();
        assert.equal(await button(page, 'Take back my request').isDisabled(), false);
        await bridge.answer('identity_cancel', { value: identity(false, check('withdrawn')) });
        await button(page, 'Take back my request').click();
        await c.locator('.pill').getByText('Not checked', { exact: true }).waitFor();
        assert.equal(await c.locator('[role=alert]').count(), 0);
        assert.equal(await button(page, 'Take back my request').count(), 0);
        await button(page, 'Copy the address').click();
        await button(page, 'Copied').waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
          'https://tarnwick.net/gpu/account/identity');
      }, { permissions: ['clipboard-read', 'clipboard-write'] }, cards({ about: about({ can_update: false }) }));
  });
});

part('leaving')('the account deletion card', () => {
  const closed = ['Delete my account',
    'Closes your tarnwick.net account for good. You are shown what that means before anything is done.',
    'Delete my account…'];
  const can = (purchased, promotional) => ({ can_delete: true, reasons: [], detail: null, forfeits: { purchased, promotional } });
  const cannot = (detail) => ({ can_delete: false, reasons: ['credits_held'], detail, forfeits: { purchased: 0, promotional: 0 } });
  const signedOut = { signed_in: false, account: null, server: 'https://api.example.test', offline: false };
  const shownWith = (gives) => ['Delete my account', 'This cannot be undone. Deleting your account:',
    `signs you out everywhere and erases your email address, name and password;removes every phone and computer on the account, this one included;${gives}`,
    'Type the word delete to go on', 'Delete my accountKeep my account'];

  test('each deletion shows what is lost, or why it cannot be done', async () => {
    const cases = [
      ['credits left', can(1000, 500), shownWith('gives up 1.5 credits that are left.'),
        [['Delete my account', true], ['Keep my account', false]]],
      ['one credit', can(1000, 0), shownWith('gives up 1 credits that are left.'),
        [['Delete my account', true], ['Keep my account', false]]],
      ['no credits', can(0, 0), shownWith('gives up no credits: none are left.'),
        [['Delete my account', true], ['Keep my account', false]]],
      ['busy, with a detail', cannot('Credits are held for a booking.'),
        ['Delete my account', 'Your account cannot be deleted right now.', 'Credits are held for a booking.', 'Close'],
        [['Close', false]]],
      ['busy, no detail', cannot(null),
        ['Delete my account', 'Your account cannot be deleted right now.', 'Something on the account is still live or owed.', 'Close'],
        [['Close', false]]],
    ];
    for (const [name, deletion, parts, buttons] of cases) {
      await withStandin({ deletion_view: { hold: true } }, async (page, bridge) => {
        const c = card(page, 'Delete my account');
        await until(c, closed);
        await button(page, 'Delete my account…').click();
        assert.deepEqual((await look(c)).buttons, [['Looking…', true]], name);
        await bridge.release('deletion_view', { value: deletion });
        await until(c, parts);
        assert.deepEqual(await look(c), { parts, buttons, alerts: [] }, name);
        await button(page, buttons.at(-1)[0]).click();
        await until(c, closed);
      }, { locale: 'en-US' }, cards({ about: about({ can_update: false }) }));
    }
  });

  test('the word delete in any case and spacing enables the button; it sends "delete"; a failure reads again', async () => {
    const words = [
      ['', false], ['delete', true], ['DeLeTe', true], ['  delete\t', true], ['deleted', false],
      ['delete x', false], ['dele', false], ['DELETE', true],
    ];
    await withStandin({ deletion_view: { value: can(1000, 0) }, delete_account: { hold: true } }, async (page, bridge) => {
      const c = card(page, 'Delete my account');
      await button(page, 'Delete my account…').click();
      const field = page.getByLabel('Type the word delete to go on');
      assert.equal(await field.getAttribute('autocomplete'), 'off');
      for (const [word, enabled] of words) {
        await field.fill(word);
        assert.equal(await button(page, 'Delete my account').isEnabled(), enabled, JSON.stringify(word));
      }
      await button(page, 'Delete my account').click();
      assert.deepEqual((await look(c)).buttons, [['Deleting…', true], ['Keep my account', true]]);
      assert.deepEqual(await calls(bridge, 'delete_account'), [{ confirm: 'delete' }]);
      await bridge.answer('deletion_view', { value: cannot(null) });
      await bridge.release('delete_account', { error: failure('account_busy') });
      const busy = 'The account cannot be deleted while something is live or owed. Nothing was changed.';
      await until(c, ['Delete my account', busy, 'Your account cannot be deleted right now.',
        'Something on the account is still live or owed.', 'Close']);
      assert.equal((await calls(bridge, 'deletion_view')).length, 2, 'read again after the failure');
      await button(page, 'Close').click();
      await until(c, closed);
      // The word was emptied with the deletion closed.
      await bridge.answer('deletion_view', { value: can(0, 0) });
      await button(page, 'Delete my account…').click();
      assert.equal(await page.getByLabel('Type the word delete to go on').inputValue(), '');
      await field.fill('delete');
      await bridge.answer('delete_account', { value: signedOut });
      await button(page, 'Delete my account').click();
      await page.waitForFunction(() => window.__frame.views.length === 1);
      assert.deepEqual(await frame(page, 'views'), [signedOut]);
    }, {}, cards({ about: about({ can_update: false }) }));
  });

  test('a failed read and a failed deletion keep the card where it was', async () => {
    await withStandin({ deletion_view: [{ error: failure('network') }, { value: can(0, 0) }, { error: failure('network') }],
      delete_account: { error: failure('unauthenticated') } }, async (page) => {
      const c = card(page, 'Delete my account');
      await button(page, 'Delete my account…').click();
      const down = 'tarnwick.net could not be reached. Check the connection and try again.';
      await until(c, [closed[0], down, ...closed.slice(1)]);
      await button(page, 'Delete my account…').click();
      await page.getByLabel('Type the word delete to go on').fill('delete');
      await button(page, 'Delete my account').click();
      await c.locator('[role=alert]').waitFor();
      await calledTimes(page, 'deletion_view', 3);
      await settled(page);
      assert.deepEqual(await look(c), {
        parts: shownWith('gives up no credits: none are left.').toSpliced(1, 0, 'You are signed out. Sign in and try again.'),
        buttons: [['Delete my account', false], ['Keep my account', false]],
        alerts: ['You are signed out. Sign in and try again.'],
      }, 'the typed word stays; a failed second read changes nothing');
    }, {}, cards({ about: about({ can_update: false }) }));
  });
});

part('identity')('the cards in their frame', () => {
  test('answers that arrive after the cards are gone change nothing', async () => {
    const held = { update_check: { hold: true }, identity_view: { hold: true }, deletion_view: { hold: true },
      uninstall: { hold: true } };
    await withStandin(held, async (page, bridge) => {
      await button(page, 'Delete my account…').click();
      await button(page, 'Uninstall Tarnwick…').click();
      await button(page, 'Uninstall now').click();
      await page.waitForFunction(() => window.__standin.held.length === 4);
      await page.evaluate(() => window.__frame.remove());
      await bridge.release('update_check', { value: offer() });
      await bridge.release('identity_view', { error: failure('network') });
      await bridge.release('deletion_view', { value: { can_delete: true, reasons: [], detail: null, forfeits: { purchased: 0, promotional: 0 } } });
      await bridge.release('uninstall', { value: { removed: [], kept: [], failed: [], app: 'left', app_note: null } });
      await settled(page);
      assert.equal(await page.locator('section').count(), 0);
      assert.deepEqual(await frame(page, 'gone'), []);
    }, {}, cards());
  });

  test('leaving holds while either an update or an uninstall runs', async () => {
    await withStandin({ update_check: { value: offer() }, update_install: { hold: true }, uninstall: { hold: true } },
      async (page, bridge) => {
        await button(page, 'Update and restart').click();
        await button(page, 'Uninstall Tarnwick…').click();
        await button(page, 'Uninstall now').click();
        await page.waitForFunction(() => window.__standin.held.length === 2);
        await bridge.release('update_install', { error: failure('update_network') });
        await card(page, 'Updates').locator('[role=alert]').waitFor();
        await settled(page);
        assert.deepEqual(await frame(page, 'leaving'), [false, true], 'the uninstall still runs');
        await bridge.release('uninstall', { error: failure('agent_silent') });
        await card(page, 'Uninstall').locator('[role=alert]').waitFor();
        await page.waitForFunction(() => window.__frame.leaving.length === 3);
        assert.deepEqual(await frame(page, 'leaving'), [false, true, false]);
      }, {}, cards());
  });

  test('the settings board: the identity read on each visit, no poll of This computer while leaving', async () => {
    const signedIn = { signed_in: true, account: { id: 'a', email: 'ada@example.com', display_name: 'Ada', confirmed: true }, server: 'https://api.example.test', offline: false };
    const computer = { agent: { found: true, enrolled: false, status: null, trouble: null }, quorl: null,
      rules: { paused_by_hand: false, only_idle: false, idle_minutes: 5, only_mains: false, only_hours: false, from_minute: 0, to_minute: 0 },
      held: null };
    const answers = { session_view: { value: signedIn }, about: { value: about({ can_update: false }) },
      computer: { value: computer }, identity_view: { value: { required: false, method: null, verified: true, check: null } },
      uninstall: { hold: true } };
    await withStandin(answers, async (page, bridge) => {
      const count = async (cmd) => (await bridge.commands()).filter((c) => c === cmd).length;
      await page.locator('[data-board=computer] .pill').waitFor();
      assert.equal(await count('identity_view'), 0, 'not before the tab is shown');
      await button(page, 'Settings').click();
      await page.locator('[data-board=settings] .pill.ok').waitFor();
      await button(page, 'Quorls').click();
      await button(page, 'Settings').click();
      await page.waitForFunction(() => window.__standin.calls.filter((c) => c.cmd === 'identity_view').length === 2);
      await pauseAfter(page, 1000);
      await button(page, 'Uninstall Tarnwick…').click();
      await button(page, 'Uninstall now').click();
      await page.clock.runFor(50);
      const before = await count('computer');
      await page.clock.runFor(30_000);
      assert.equal(await count('computer'), before, 'no poll while the uninstall runs');
      await bridge.release('uninstall', { error: failure('agent_silent') });
      await page.clock.runFor(50);
      assert.equal(await count('computer'), before + 1, 'polling again at once after it failed');
      await page.clock.runFor(5000);
      assert.equal(await count('computer'), before + 2);
    }, {}, { clock: true });
  });
});
