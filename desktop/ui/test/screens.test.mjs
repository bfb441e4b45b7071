// The root, its gates, the signed-in frame and the settings board, in the
// browser against the stand-in bridge: what is called, with what, and what the
// owner sees for each answer.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { alertOf, button, field, part, settled, submitWith, withStandin } from './harness.mjs';

const site = 'tarnwick.net';
const about = {
  version: '0.2.0', system: 'windows', processor: 'x86_64', start_at_login: false,
  computer_name: 'box', crash_reports: true, report_address: true, can_update: false,
};
const signedOut = { signed_in: false, account: null, server: 'http://127.0.0.1:9', offline: false };
const account = (extra = {}) => ({
  id: 'a-1', email: 'ada@example.com', display_name: 'Ada', confirmed: true, ...extra,
});
const signedIn = (acc = account(), offline = false) => ({
  signed_in: true, account: acc, server: 'https://api.example.test', offline,
});
// The settings board's identity card reads the identity each time it is shown.
const identity = { required: false, method: null, verified: true, check: null };
const start = (view, more = {}) => ({
  session_view: { value: view }, about: { value: about }, identity_view: { value: identity }, ...more,
});

const text = (page, sel) => page.locator(sel).first().textContent();
const notice = alertOf;

part('gate')('the root', () => {
  test('asks session_view and about once, together, and shows Starting… until the view', async () => {
    await withStandin({ session_view: { hold: true }, about: { hold: true } }, async (page, bridge) => {
      await page.waitForFunction(() => window.__standin.held.length === 2);
      assert.deepEqual((await bridge.calls()).map((c) => [c.cmd, c.args]), [
        ['session_view', {}], ['about', {}],
      ]);
      assert.equal(await text(page, 'main.gate > p.muted'), 'Starting…');
      assert.equal(await page.locator('main.gate > footer.muted.small').textContent(), '');
      await bridge.release('about', { value: about });
      await page.getByText('Tarnwick 0.2.0 · windows x86_64').waitFor();
      assert.equal(await page.locator('footer').textContent(), 'Tarnwick 0.2.0 · windows x86_64');
      assert.equal(await page.locator('form').count(), 0, 'no form before the view');
      await bridge.release('session_view', { value: signedOut });
      await page.locator('form.card').waitFor();
      assert.equal(await page.locator('main.gate > p.muted').count(), 0);
      assert.deepEqual(await bridge.commands(), ['session_view', 'about']);
    });
  });

  test('a failed start-up read shows its sentence and the footer, never a form, no retry', async () => {
    const cases = [
      [{ code: 'credential_store', status: 0, retry_ms: null },
        "This computer's credential store refused to keep the sign-in. Nothing was saved."],
      [{ code: 'bad_answer', status: 0, retry_ms: null }, 'Something went wrong. Nothing was changed.'],
      ['invalid args `x`', 'invalid args `x`'],
    ];
    for (const [error, sentence] of cases) {
      await withStandin(start(null, { session_view: { error } }), async (page, bridge) => {
        await notice(page).waitFor();
        assert.equal(await notice(page).textContent(), sentence);
        await page.getByText('Tarnwick 0.2.0 · windows x86_64').waitFor();
        assert.equal(await page.locator('form, nav, main > p.muted').count(), 0);
        await settled(page);
        assert.deepEqual(await bridge.commands(), ['session_view', 'about']);
      });
    }
  });

  test('about failing leaves the footer empty and the sign-in working', async () => {
    await withStandin({ session_view: { value: signedOut }, about: { error: { code: 'x', status: 0, retry_ms: null } } },
      async (page) => {
        await page.locator('form.card').waitFor();
        assert.equal(await page.locator('footer').textContent(), '');
      });
  });

  test('a signed-in view shows the frame, the offline one with its notice and "your account"', async () => {
    await withStandin(start(signedIn(null, true)), async (page) => {
      await page.locator('main.shell nav.side').waitFor();
      assert.equal(await page.locator('form').count(), 0);
      assert.equal(await page.locator('footer').count(), 0, 'no footer in the frame');
      const offline = page.locator('[data-board=computer] > p.notice');
      assert.equal(await offline.textContent(),
        `${site} cannot be reached right now. What is shown may be out of date.`);
      assert.match(await text(page, '.side-foot'), /^Signed in as your account/);
      await button(page, 'Settings').click();
      assert.equal(await page.locator('[data-board=settings] strong').first().textContent(), 'your account');
    });
    await withStandin(start(signedIn()), async (page) => {
      await page.locator('main.shell nav.side').waitFor();
      assert.equal(await page.locator('p.notice').count(), 0, 'no offline notice while reachable');
    });
  });
});

part('gate')('the sign-in gate', () => {
  test('each mode shows its heading, introduction, fields and button', async () => {
    await withStandin(start(signedOut), async (page) => {
      await page.locator('form.card').waitFor();
      const look = () => page.evaluate(() => ({
        heading: document.querySelector('form h1').textContent,
        intro: document.querySelector('form > p.muted:not(.small)').textContent,
        labels: [...document.querySelectorAll('form label')].map((l) => l.firstChild.textContent),
        complete: [...document.querySelectorAll('form input')].map((i) => i.autocomplete),
        submit: document.querySelector('button[type=submit]').textContent,
        links: [...document.querySelectorAll('form p.row.small > *')].map((e) => e.textContent),
        hint: [...document.querySelectorAll('form > p.muted.small')].map((e) => e.textContent),
      }));
      assert.deepEqual(await look(), {
        heading: 'Sign in to Tarnwick',
        intro: `Use your ${site} account to put this computer in your quorl.`,
        labels: ['Email', 'Password'],
        complete: ['username', 'current-password'],
        submit: 'Sign in',
        links: ['Forgot password?', 'New to Tarnwick?', 'Create account'],
        hint: ['Sign in with the email address and password of your account; Google and Apple sign-in are not offered yet.'],
      });
      await settled(page);
      assert.equal(await page.evaluate(() => document.activeElement.type), 'email', 'email has the focus');
      await button(page, 'Create account').click();
      assert.deepEqual(await look(), {
        heading: 'Create your account',
        intro: `Free. One account for this computer, your phone and ${site}.`,
        labels: ['Email', 'Name (optional)', 'Password'],
        complete: ['username', 'name', 'new-password'],
        submit: 'Create account',
        links: ['Back to sign in'],
        hint: ['At least 10 characters.'],
      });
      assert.equal(await field(page, 'Name (optional)').getAttribute('maxlength'), '80');
      await button(page, 'Back to sign in').click();
      await button(page, 'Forgot password?').click();
      assert.deepEqual(await look(), {
        heading: 'A new password',
        intro: `Enter your email address. If it has an account, ${site} sends it a link to set a new password.`,
        labels: ['Email'],
        complete: ['username'],
        submit: 'Send me a link',
        links: ['Back to sign in'],
        hint: [],
      });
    });
  });

  test('busy labels, sent arguments as typed, and the answer handed on', async () => {
    const cases = [
      ['in', 'sign_in', 'Signing in…', { email: 'ada@example.com', password: ' pass word ' }],
      ['up', 'sign_up', 'Creating…', { email: 'ada@example.com', password: ' pass word ', displayName: '  ' }],
      ['forgot', 'request_reset', 'Asking…', { email: 'ada@example.com' }],
    ];
    for (const [mode, cmd, busy, sent] of cases) {
      await withStandin(start(signedOut, { [cmd]: { hold: true } }), async (page, bridge) => {
        await page.locator('form.card').waitFor();
        if (mode === 'up') await button(page, 'Create account').click();
        if (mode === 'forgot') await button(page, 'Forgot password?').click();
        await field(page, 'Email').fill('ada@example.com');
        if (mode === 'up') await field(page, 'Name (optional)').fill('  ');
        if (mode !== 'forgot') await field(page, 'Password').fill(' pass word ');
        await field(page, 'Email').press('Enter');
        const submit = page.locator('button[type=submit]');
        await page.waitForFunction(() => document.querySelector('button[type=submit]').disabled);
        assert.equal(await submit.textContent(), busy);
        await field(page, 'Email').press('Enter');
        const calls = (await bridge.calls()).filter((c) => c.cmd === cmd);
        assert.deepEqual(calls.map((c) => c.args), [sent], 'one call while busy, values as typed');
        await bridge.release(cmd, { value: mode === 'forgot' ? null : signedIn() });
        if (mode === 'forgot') {
          await page.locator('p.notice[role=status]').waitFor();
          assert.equal(await page.locator('p.notice[role=status]').textContent(),
            'Asked. If that address has an account, a link is on its way. Then sign in here with the new password.');
          assert.equal(await submit.textContent(), 'Send me a link');
        } else {
          await page.locator('main.shell nav.side').waitFor();
        }
      });
    }
  });

  test('empty fields give the sign-in sentence and send nothing, in every mode', async () => {
    await withStandin(start(signedOut), async (page, bridge) => {
      await page.locator('form.card').waitFor();
      const sentence = 'Enter an email address and a password.';
      await button(page, 'Sign in').click();
      assert.equal(await notice(page).textContent(), sentence);
      await field(page, 'Email').fill('   ');
      await field(page, 'Password').fill('x');
      await button(page, 'Sign in').click();
      assert.equal(await notice(page).textContent(), sentence);
      await field(page, 'Email').fill('ada@example.com');
      await field(page, 'Password').fill('');
      await button(page, 'Sign in').click();
      assert.equal(await notice(page).textContent(), sentence);
      await button(page, 'Forgot password?').click();
      await field(page, 'Email').fill('');
      await button(page, 'Send me a link').click();
      assert.equal(await notice(page).textContent(), sentence);
      await button(page, 'Back to sign in').click();
      await button(page, 'Create account').click();
      await field(page, 'Password').fill('0123456789');
      await button(page, 'Create account').click();
      assert.equal(await notice(page).textContent(), sentence);
      assert.deepEqual(await bridge.commands(), ['session_view', 'about']);
    });
  });

  test('a failure keeps the email and name, empties the password; a mode change clears the notice', async () => {
    const answers = start(signedOut, {
      sign_in: { error: { code: 'wrong_credentials', status: 401, retry_ms: null } },
      sign_up: { error: { code: 'rate_limited', status: 429, retry_ms: 90000 } },
    });
    await withStandin(answers, async (page) => {
      await page.locator('form.card').waitFor();
      await submitWith(page, { Email: 'ada@example.com', Password: 'secret-secret' }, 'Sign in');
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(), 'That email and password do not match an account.');
      assert.equal(await field(page, 'Email').inputValue(), 'ada@example.com');
      assert.equal(await field(page, 'Password').inputValue(), '');
      assert.equal(await button(page, 'Sign in').textContent(), 'Sign in');
      await field(page, 'Password').fill('typed again');
      await button(page, 'Create account').click();
      assert.equal(await notice(page).count(), 0, 'the mode change clears the notice');
      assert.equal(await field(page, 'Password').inputValue(), '', 'and the password');
      assert.equal(await field(page, 'Email').inputValue(), 'ada@example.com');
      await submitWith(page, { 'Name (optional)': 'Ada L', Password: '0123456789' }, 'Create account');
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(), 'Too many tries. Try again in 2 minutes.');
      assert.equal(await field(page, 'Password').inputValue(), '');
      assert.equal(await field(page, 'Name (optional)').inputValue(), 'Ada L');
      await button(page, 'Back to sign in').click();
      await button(page, 'Create account').click();
      assert.equal(await field(page, 'Name (optional)').inputValue(), 'Ada L', 'the name stays');
    });
  });

  test('the create button counts the password in 16-bit units', async () => {
    const answers = start(signedOut, {
      sign_up: { error: { code: 'short_password', status: 0, retry_ms: null } },
    });
    await withStandin(answers, async (page, bridge) => {
      await page.locator('form.card').waitFor();
      await button(page, 'Create account').click();
      await field(page, 'Email').fill('ada@example.com');
      const submit = page.locator('button[type=submit]');
      const cases = [
        ['', true], ['123456789', true], ['0123456789', false], ['😀😀😀😀', true],
        ['😀😀😀😀😀', false], ['ééééééééé', true], ['          ', false],
      ];
      for (const [password, disabled] of cases) {
        await field(page, 'Password').fill(password);
        assert.equal(await submit.isDisabled(), disabled, JSON.stringify(password));
      }
      await field(page, 'Password').fill('123456789');
      await field(page, 'Password').press('Enter');
      await settled(page);
      assert.deepEqual(await bridge.commands(), ['session_view', 'about'], 'Enter is ignored while disabled');
      // Five characters, ten units: the page lets it through, the backend refuses.
      await field(page, 'Password').fill('😀😀😀😀😀');
      await submit.click();
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(), 'A password is at least 10 characters.');
      assert.deepEqual((await bridge.calls()).at(-1).args.password, '😀😀😀😀😀');
    });
  });

  test('a second reset keeps "Asked."; a failed one shows its notice above it', async () => {
    const answers = start(signedOut, {
      request_reset: [{ value: null }, { value: null }, { error: { code: 'network', status: 0, retry_ms: null } }],
    });
    await withStandin(answers, async (page) => {
      await page.locator('form.card').waitFor();
      await button(page, 'Forgot password?').click();
      await field(page, 'Email').fill('ada@example.com');
      const asked = page.locator('p.notice[role=status]');
      for (let i = 0; i < 2; i++) {
        await button(page, 'Send me a link').click();
        await asked.waitFor();
        await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled);
      }
      assert.equal(await notice(page).count(), 0);
      await button(page, 'Send me a link').click();
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(),
        `${site} could not be reached. Check the connection and try again.`);
      assert.equal(await asked.count(), 1);
      const order = await page.evaluate(() =>
        [...document.querySelectorAll('form > p.notice')].map((p) => p.getAttribute('role')));
      assert.deepEqual(order, ['alert', 'status']);
      await button(page, 'Back to sign in').click();
      assert.equal(await asked.count(), 0, 'a mode change clears the asked notice');
    });
  });
});

part('frame')('the frame', () => {
  test('nine tabs in order, one board shown, the current one marked', async () => {
    await withStandin(start(signedIn()), async (page, bridge) => {
      await page.locator('nav.side[aria-label=Sections]').waitFor();
      const state = () => page.evaluate(() => ({
        tabs: [...document.querySelectorAll('nav.side button')].map((b) => [b.textContent, b.className, b.getAttribute('aria-current')]),
        shown: [...document.querySelectorAll('.content > .board')].filter((b) => !b.hidden).map((b) => b.dataset.board),
        boards: document.querySelectorAll('.content > .board').length,
      }));
      const labels = ['This computer', 'Quorls', 'Devices', 'Wallet', 'Hardware', 'Models', 'Ask a model', 'Free chat', 'Settings'];
      let s = await state();
      assert.deepEqual(s.tabs.map((t) => t[0]), labels);
      assert.deepEqual(s.tabs[0], ['This computer', 'tab on', 'page']);
      assert.ok(s.tabs.slice(1).every((t) => t[1] === 'tab' && t[2] === null));
      assert.deepEqual(s.shown, ['computer']);
      assert.equal(s.boards, 9);
      await button(page, 'Wallet').click();
      s = await state();
      assert.deepEqual(s.shown, ['wallet']);
      assert.deepEqual(s.tabs[3], ['Wallet', 'tab on', 'page']);
      assert.deepEqual(s.tabs[0], ['This computer', 'tab', null]);
      assert.equal(await page.locator('.logo').first().textContent(), 'TARNWICK');
      assert.equal(await page.locator('.side-foot').innerText(), 'Signed in as Ada\nVersion 0.2.0');
      // Of the boards, only This computer reads at once; the wallet reads when shown.
      await page.waitForFunction(() => window.__standin.calls.length >= 4);
      assert.deepEqual(await bridge.commands(), ['session_view', 'about', 'computer', 'wallet_view']);
    });
  });

  test('the owner is the display name, else the email, else "your account"', async () => {
    const cases = [
      [account(), 'Ada'],
      [account({ display_name: null }), 'ada@example.com'],
      [account({ display_name: '' }), 'ada@example.com'],
      [account({ display_name: '', email: '' }), 'your account'],
      [account({ display_name: null, email: null }), 'your account'],
    ];
    for (const [acc, name] of cases) {
      await withStandin(start(signedIn(acc)), async (page) => {
        await button(page, 'Settings').click();
        assert.equal(await page.locator('[data-board=settings] .card p strong').textContent(), name);
        assert.equal(await page.locator('.side-foot').innerText(), `Signed in as ${name}\nVersion 0.2.0`);
      });
    }
  });

  test('without an AboutView the version line is missing and both boxes are off and disabled', async () => {
    await withStandin({ session_view: { value: signedIn() }, about: { error: 'no' } }, async (page) => {
      await button(page, 'Settings').click();
      assert.equal(await page.locator('.side-foot').innerText(), 'Signed in as Ada');
      for (const name of ['Start Tarnwick when I log in', 'Send crash reports']) {
        const box = page.getByLabel(name);
        assert.equal(await box.isChecked(), false, name);
        assert.equal(await box.isDisabled(), true, name);
      }
      assert.ok((await page.locator('[data-board=settings] .card p.muted.small').nth(2).textContent()).endsWith('or a path in your folders.'));
    });
  });
});

part('frame')('the settings board', () => {
  const reportText = "A report says what failed and where in the app's code, the app's version, the system and the processor type. Never a token, an email address, this computer's name, a question, an answer or a path in your folders.";

  test('the account card and the settings card as the view and the AboutView say', async () => {
    await withStandin(start(signedIn(), { about: { value: { ...about, report_address: false, start_at_login: true, crash_reports: false } } }), async (page) => {
      await button(page, 'Settings').click();
      const board = page.locator('[data-board=settings]');
      assert.deepEqual(await board.locator('.card > h2').allTextContents(),
        ['Account', 'Settings', 'Updates', 'Uninstall', 'Identity check', 'Delete my account']);
      assert.equal(await board.locator('.card').first().locator('p').first().textContent(), 'Signed in as Ada');
      assert.equal(await board.locator('.card p.muted.small').first().textContent(), 'https://api.example.test');
      assert.equal(await board.locator('.card p.muted.small').nth(1).textContent(),
        'Signing out does not stop this computer: it stays in your quorl until you pause or unpair it.');
      assert.equal(await board.locator('.card p.muted.small').nth(2).textContent(),
        `${reportText} This copy has no address to send reports to, so none are sent: if something goes wrong, tell tarnwick.net what happened.`);
      assert.equal(await page.getByLabel('Start Tarnwick when I log in').isChecked(), true);
      assert.equal(await page.getByLabel('Send crash reports').isChecked(), false);
    });
    await withStandin(start(signedIn()), async (page) => {
      await button(page, 'Settings').click();
      assert.equal(await page.locator('[data-board=settings] .card p.muted.small').nth(2).textContent(), reportText);
    });
  });

  test('a box follows the answer, not the click', async () => {
    const answers = start(signedIn(), { set_start_at_login: { hold: true }, set_crash_reports: { hold: true } });
    await withStandin(answers, async (page, bridge) => {
      await button(page, 'Settings').click();
      const login = page.getByLabel('Start Tarnwick when I log in');
      const reports = page.getByLabel('Send crash reports');
      await login.click();
      assert.equal(await login.isChecked(), false, 'unchanged while the call runs');
      assert.equal(await login.isDisabled(), false);
      await login.click();
      assert.equal(await login.isChecked(), false);
      const sent = (await bridge.calls()).filter((c) => c.cmd === 'set_start_at_login').map((c) => c.args);
      assert.deepEqual(sent, [{ on: true }, { on: true }], 'a second click sends the same new state');
      await bridge.release('set_start_at_login', { value: true });
      await page.waitForFunction(() => document.querySelectorAll('[data-board=settings] input[type=checkbox]')[0].checked);
      // The read-back state wins, whatever was asked.
      await bridge.release('set_start_at_login', { value: false });
      await page.waitForFunction(() => !document.querySelectorAll('[data-board=settings] input[type=checkbox]')[0].checked);
      await reports.click();
      assert.equal(await reports.isChecked(), true);
      // Other boards' polls may come between; the setting's own last call counts.
      const asked = (await bridge.calls()).filter((c) => c.cmd === 'set_crash_reports');
      assert.deepEqual(asked.at(-1), { cmd: 'set_crash_reports', args: { on: false } });
      await bridge.release('set_crash_reports', { value: false });
      await page.waitForFunction(() => !document.querySelectorAll('[data-board=settings] input[type=checkbox]')[1].checked);
      assert.equal(await notice(page).count(), 0);
    });
  });

  test('a failed setting shows its sentence or the system text exactly, the box unchanged', async () => {
    const systemText = 'Failed to write ~/.config/autostart/tarnwick.desktop: <b>Permission denied</b>';
    const answers = start(signedIn(), {
      set_start_at_login: { error: systemText },
      set_crash_reports: { error: { code: 'settings', status: 0, retry_ms: null } },
    });
    await withStandin(answers, async (page) => {
      await button(page, 'Settings').click();
      await page.getByLabel('Start Tarnwick when I log in').click();
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(), systemText);
      assert.equal(await page.locator('[data-board=settings] b').count(), 0, 'shown as text, not markup');
      assert.equal(await page.getByLabel('Start Tarnwick when I log in').isChecked(), false);
      await page.getByLabel('Send crash reports').click();
      await page.getByText('The setting could not be saved on this computer.').waitFor();
      assert.equal(await notice(page).count(), 1, 'one notice, the last failure');
      assert.equal(await page.getByLabel('Send crash reports').isChecked(), true);
    });
  });

  test('signing out: the button stays as it is, a failure keeps the frame, success gives a fresh gate', async () => {
    const answers = start(signedIn(), {
      sign_out: [{ error: { code: 'network', status: 0, retry_ms: null } }, { hold: true }],
      sign_in: { value: signedIn() },
    });
    await withStandin(answers, async (page, bridge) => {
      await button(page, 'Settings').click();
      await button(page, 'Sign out').click();
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(), `${site} could not be reached. Check the connection and try again.`);
      assert.equal(await page.locator('nav.side').count(), 1);
      await button(page, 'Sign out').click();
      assert.equal(await notice(page).count(), 0, 'the next action clears the notice');
      assert.equal(await page.locator('[data-board=settings] .card button').first().textContent(), 'Sign out');
      assert.equal(await page.locator('[data-board=settings] .card button').first().isDisabled(), false);
      await bridge.release('sign_out', { value: signedOut });
      await page.locator('form.card').waitFor();
      assert.equal(await page.locator('form h1').textContent(), 'Sign in to Tarnwick');
      assert.equal(await field(page, 'Email').inputValue(), '');
      assert.equal(await field(page, 'Password').inputValue(), '');
      assert.equal(await page.locator('footer').textContent(), 'Tarnwick 0.2.0 · windows x86_64');
      // A new sign-in makes a new frame on "This computer".
      await submitWith(page, { Email: 'ada@example.com', Password: 'pw' }, 'Sign in');
      await page.locator('nav.side').waitFor();
      assert.equal(await page.locator('nav .tab.on').textContent(), 'This computer');
    });
  });

  test('an answer arriving after its frame is gone changes nothing shown', async () => {
    const answers = start(signedIn(), {
      set_start_at_login: { hold: true },
      set_crash_reports: { hold: true },
      sign_out: { value: signedOut },
      sign_in: { value: signedIn() },
    });
    await withStandin(answers, async (page, bridge) => {
      await button(page, 'Settings').click();
      await page.getByLabel('Start Tarnwick when I log in').click();
      await page.getByLabel('Send crash reports').click();
      await button(page, 'Sign out').click();
      await page.locator('form.card').waitFor();
      await submitWith(page, { Email: 'ada@example.com', Password: 'pw' }, 'Sign in');
      await button(page, 'Settings').click();
      await bridge.release('set_start_at_login', { value: true });
      await bridge.release('set_crash_reports', { error: { code: 'settings', status: 0, retry_ms: null } });
      await settled(page);
      assert.equal(await page.getByLabel('Start Tarnwick when I log in').isChecked(), false);
      assert.equal(await page.getByLabel('Send crash reports').isChecked(), true);
      assert.equal(await notice(page).count(), 0);
    });
  });
});

part('look')('service text', () => {
  test('names, addresses and failure texts are shown as text, never markup', async () => {
    const evil = '<img src=x onerror="window.__ran=1"><b>Ada</b>';
    const view = { ...signedIn(account({ display_name: evil })), server: '<i>https://x</i>' };
    await withStandin(start(view), async (page) => {
      await button(page, 'Settings').click();
      assert.equal(await page.locator('[data-board=settings] .card p strong').textContent(), evil);
      assert.equal(await page.locator('[data-board=settings] .card p.muted.small').first().textContent(), '<i>https://x</i>');
      assert.equal(await page.locator('img, b, i').count(), 0);
      assert.equal(await page.evaluate(() => window.__ran), undefined);
    });
    await withStandin(start(signedOut, { sign_in: { error: '<img src=x onerror="window.__ran=1">' } }), async (page) => {
      await submitWith(page, { Email: 'a@b.c', Password: 'pw' }, 'Sign in');
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(), '<img src=x onerror="window.__ran=1">');
      assert.equal(await page.locator('img').count(), 0);
    });
  });
});

part('look')('the theme', () => {
  // Cards put into a board by hand: the style sheet is what is looked at.
  const fill = (page, key, count, extra = '') =>
    page.evaluate(([k, n, x]) => {
      const board = document.querySelector(`[data-board=${k}]`);
      board.replaceChildren();
      if (x) board.insertAdjacentHTML('beforeend', x);
      for (let i = 0; i < n; i++) {
        const card = document.createElement('section');
        card.className = 'card';
        card.textContent = `card ${i + 1}`;
        board.append(card);
      }
    }, [key, count, extra]);

  test('cards cycle six accents, a single card stands alone, a notice spans the columns', async () => {
    await withStandin(start(signedIn()), async (page) => {
      await button(page, 'Quorls').click();
      await fill(page, 'quorls', 7, '<p class="notice">n</p>');
      const look = await page.evaluate(() => {
        const board = document.querySelector('[data-board=quorls]');
        return {
          accents: [...board.querySelectorAll('.card')].map((c) => getComputedStyle(c).getPropertyValue('--c').trim()),
          columns: getComputedStyle(board).gridTemplateColumns.split(' ').map(parseFloat),
          span: board.querySelector('.notice').getBoundingClientRect().width === board.getBoundingClientRect().width,
        };
      });
      assert.deepEqual(look.accents, [
        '#5aa8ff', '#3ddc97', '#ffb347', '#a78bfa', '#ff5c9a', '#ff7a59', '#5aa8ff',
      ]);
      assert.equal(look.columns.length, 2, 'as many columns of 340 pixels as fit');
      assert.ok(look.columns.every((w) => w >= 340), String(look.columns));
      assert.equal(look.span, true, 'the notice spans the columns');
      await fill(page, 'quorls', 1);
      const single = await page.evaluate(() => {
        const s = getComputedStyle(document.querySelector('[data-board=quorls]'));
        return [s.gridTemplateColumns.split(' ').length, s.maxWidth];
      });
      assert.deepEqual(single, [1, '760px']);
      const hidden = await page.evaluate(() => getComputedStyle(document.querySelector('[data-board=wallet]')).display);
      assert.equal(hidden, 'none', 'a hidden board is not shown whatever its class');
    });
  });

  test('at 720 pixels the navigation is a row above the content, at 721 the column', async () => {
    for (const [width, position, foot, columns] of [[720, 'static', 'none', 1], [721, 'sticky', 'block', 2]]) {
      await withStandin(start(signedIn()), async (page) => {
        await page.locator('nav.side').waitFor();
        const look = await page.evaluate(() => ({
          position: getComputedStyle(document.querySelector('.side')).position,
          foot: getComputedStyle(document.querySelector('.side-foot')).display,
          columns: getComputedStyle(document.querySelector('main.shell')).gridTemplateColumns.split(' ').length,
          overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth,
        }));
        assert.deepEqual(look, { position, foot, columns, overflow: false }, String(width));
      }, { viewport: { width, height: 800 } });
    }
  });

  test('reduced motion stops every animation; a disabled primary button is dimmed and still', async () => {
    const motion = (page) => page.evaluate(() => {
      const names = (el, pseudo) => getComputedStyle(el, pseudo).animationName;
      return {
        card: names(document.querySelector('.card')),
        button: names(document.querySelector('button.primary')),
        glow: names(document.body, '::before'),
      };
    });
    await withStandin(start(signedOut), async (page) => {
      await page.locator('form.card').waitFor();
      assert.deepEqual(await motion(page), { card: 'rise, breathe', button: 'glow', glow: 'drift' });
      await button(page, 'Create account').click();
      const disabled = await page.evaluate(() => {
        const s = getComputedStyle(document.querySelector('button.primary'));
        return [s.opacity, s.animationName];
      });
      assert.deepEqual(disabled, ['0.55', 'none']);
    });
    await withStandin(start(signedOut), async (page) => {
      await page.locator('form.card').waitFor();
      assert.deepEqual(await motion(page), { card: 'none', button: 'none', glow: 'none' });
    }, { reducedMotion: 'reduce' });
  });
});

part('look')('the uninstalled page', () => {
  const entry = 'test/fixtures/uninstalled.jsx';
  const look = (page) => page.evaluate(() =>
    [...document.querySelector('section.card').children].map((e) =>
      [e.tagName.toLowerCase(), e.className, e.tagName === 'UL' ? [...e.children].map((li) => li.textContent) : e.textContent]));

  test('a partial uninstall: the heading, the red block first, then the lists and the note', async () => {
    const report = {
      removed: ['the models', '<b>settings</b>'], kept: ['the account'], failed: ['/home/a/.local/share/tarnwick'],
      app: 'left', uninstaller_started: false, left: null, app_note: 'Remove the app with your package manager.',
    };
    await withStandin({ quit: { hold: true } }, async (page, bridge) => {
      await page.locator('section.card').waitFor();
      assert.deepEqual(await look(page), [
        ['h1', '', 'Tarnwick was partly uninstalled'],
        ['div', 'notice error', 'Could not be removed/home/a/.local/share/tarnwick'],
        ['h2', '', 'Removed'],
        ['ul', 'plain small', ['the models', '<b>settings</b>']],
        ['h2', '', 'Kept'],
        ['ul', 'plain small', ['the account']],
        ['p', 'notice', 'Remove the app with your package manager.'],
        ['button', 'primary', 'Quit Tarnwick'],
      ]);
      assert.equal(await page.locator('div.notice.error[role=alert] strong').textContent(), 'Could not be removed');
      assert.equal(await page.locator('b').count(), 0);
      await button(page, 'Quit Tarnwick').click();
      await bridge.release('quit', { error: { code: 'x', status: 0, retry_ms: null } });
      assert.deepEqual(await bridge.calls(), [{ cmd: 'quit', args: {} }]);
      assert.equal(await page.locator('.notice.error').count(), 1, 'a failed quit shows nothing more');
    }, {}, { entry, value: report });
  });

  test('a whole uninstall with empty lists shows no list heading and no note', async () => {
    const report = { removed: [], kept: [], failed: [], app: 'removed', uninstaller_started: null, left: null, app_note: '' };
    await withStandin({}, async (page) => {
      await page.locator('section.card').waitFor();
      assert.deepEqual(await look(page), [
        ['h1', '', 'Tarnwick was uninstalled'],
        ['button', 'primary', 'Quit Tarnwick'],
      ]);
    }, {}, { entry, value: report });
  });
});
