// The This computer board and its rules card in the browser against the
// stand-in bridge: the states a view puts it in, the actions and what they
// send, the rules card's saving, and the poll on the browser's fake clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calledTimes } from './boards.mjs';
import { alertOf, button, field, part, pauseAfter, settled, withStandin } from './harness.mjs';

const about = {
  version: '0.2.0', system: 'linux', processor: 'x86_64', start_at_login: false,
  computer_name: 'box', crash_reports: true, report_address: true, can_update: false,
};
const rulesOf = (extra = {}) => ({
  paused_by_hand: false, only_idle: false, idle_minutes: 5, only_mains: false,
  only_hours: false, from_minute: 1320, to_minute: 420, ...extra,
});
const statusOf = (extra = {}) => ({
  connected: true, paused: false, name: 'box', version: '0.2.0', can_run_jobs: false,
  device_id: 'd-1', ...extra,
});
const home = { id: 'q-1', name: 'Home' };
const viewOf = ({ found = true, enrolled = true, status = statusOf(), trouble = null,
  quorl = home, rules = rulesOf(), held = null } = {}) => ({
  agent: { found, enrolled, status, trouble }, quorl, rules, held,
});
const unenrolled = viewOf({ enrolled: false, status: null, quorl: null });

const board = { entry: 'test/fixtures/computer.jsx', value: about, clock: true };
const first = (page) => page.locator('section.card').first();
const rulesCard = (page) => page.locator('section.card').last();
const args = async (bridge, cmd) =>
  (await bridge.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

// What the first card shows, by what the owner reads.
const look = (page) =>
  page.evaluate(() => {
    const card = document.querySelector('section.card');
    const texts = (sel) => [...card.querySelectorAll(sel)].map((e) => e.textContent);
    const pill = card.querySelector('.pill');
    return {
      pill: pill && [pill.className, pill.textContent],
      alerts: texts('[role=alert]'),
      reason: texts('p.small:not(.muted)'),
      dl: texts('dt, dd'),
      buttons: [...card.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
      jobs: texts('p.muted.small').filter((t) => t.startsWith('This computer')),
      lit: card.querySelectorAll('.pulse > .a').length > 0,
    };
  });

const working = [['Hardware and tests', false], ['Pause', false], ['Unpair this computer', false]];
const listed = ['Name', 'box', 'Quorl', 'Home', 'Agent', '0.2.0'];
const ownOnly =
  "This computer serves models to your own quorl only. It does not run other members' jobs and earns nothing.";
const shown = (extra) => ({
  pill: null, alerts: [], reason: [], dl: listed, buttons: working, jobs: [ownOnly], lit: false,
  ...extra,
});

part('board')('the This computer board', () => {
  test('shows Looking… until the first view, then each state a view brings', async () => {
    const missing = 'The agent program is missing from this installation.';
    const cases = [
      ['no agent program', viewOf({ found: false, enrolled: false, status: null, quorl: null, trouble: missing }),
        shown({ pill: ['pill warn', 'Not in a quorl yet'], alerts: [missing], dl: [], jobs: [],
          buttons: [['Pair this computer', true]] })],
      ['not paired', unenrolled,
        shown({ pill: ['pill warn', 'Not in a quorl yet'], dl: [], jobs: [], buttons: [['Pair this computer', false]] })],
      ['starting', viewOf({ status: null }),
        shown({ pill: ['pill', 'Starting…'], dl: [], jobs: [], buttons: [['Unpair this computer', false]] })],
      ['connected', viewOf(), shown({ pill: ['pill ok', 'Connected'], lit: true })],
      ['connected, runs jobs', viewOf({ status: statusOf({ can_run_jobs: true }) }),
        shown({ pill: ['pill ok', 'Connected'], lit: true, jobs: ["This computer can run other members' jobs."] })],
      ['connecting', viewOf({ status: statusOf({ connected: false }) }),
        shown({ pill: ['pill warn', 'Connecting…'] })],
      ['paused by hand', viewOf({ status: statusOf({ paused: true }), rules: rulesOf({ paused_by_hand: true }), held: 'by_hand' }),
        shown({ pill: ['pill warn', 'Paused'],
          buttons: [['Hardware and tests', false], ['Resume', false], ['Unpair this computer', false]] })],
      ['paused, no reason', viewOf({ status: statusOf({ paused: true }) }), shown({ pill: ['pill warn', 'Paused'] })],
      ['held on battery', viewOf({ status: statusOf({ paused: true }), held: 'on_battery' }),
        shown({ pill: ['pill warn', 'Waiting'], reason: ['This computer is on battery. It starts again on mains power.'] })],
      ['held in use, 1 minute', viewOf({ status: statusOf({ paused: true }), held: 'in_use', rules: rulesOf({ idle_minutes: 1 }) }),
        shown({ pill: ['pill warn', 'Waiting'],
          reason: ['This computer is in use. It starts again when it has not been touched for 1 minute.'] })],
      ['held outside hours', viewOf({ status: statusOf({ paused: true }), held: 'outside_hours' }),
        shown({ pill: ['pill warn', 'Waiting'], reason: ['It is outside the hours you set. It starts again at 22:00.'] })],
      ['in no quorl', viewOf({ quorl: null }),
        shown({ pill: ['pill ok', 'Connected'], lit: true, dl: ['Name', 'box', 'Quorl', 'Not chosen yet', 'Agent', '0.2.0'],
          buttons: [['Put this computer in my quorl', false], ...working] })],
      ['service text as text', viewOf({ trouble: '<b>stopped</b>', status: statusOf({ name: '<i>x</i>' }) }),
        shown({ pill: ['pill ok', 'Connected'], lit: true, alerts: ['<b>stopped</b>'],
          dl: ['Name', '<i>x</i>', 'Quorl', 'Home', 'Agent', '0.2.0'] })],
    ];
    await withStandin({ computer: { hold: true } }, async (page, bridge) => {
      await bridge.release('computer', { error: { code: 'agent_silent', status: 0, retry_ms: null } });
      assert.deepEqual(
        await first(page).evaluate((c) => [...c.children].map((e) => e.textContent)),
        ['This computer', 'Looking…'], 'a failed poll shows nothing of its own');
      for (const [name, view, want] of cases) {
        await bridge.answer('computer', { value: view });
        await page.clock.fastForward(5000);
        await page.waitForFunction(
          (p) => document.querySelector('section.card .pill')?.textContent === p, want.pill[1]);
        await page.waitForFunction(
          (d) => [...document.querySelectorAll('section.card dt, section.card dd')].map((e) => e.textContent).join('|') === d,
          want.dl.join('|'));
        // The pulse follows in an effect after the render.
        await page.waitForFunction(
          (lit) => document.querySelectorAll('section.card .pulse > .a').length > 0 === lit, want.lit);
        assert.deepEqual(await look(page), want, name);
      }
      assert.equal(await page.locator('b, i').count(), 0);
    }, {}, board);
  });

  test('polls at once and every 5 s, not while leaving, and drops answers after removal', async () => {
    await withStandin({ computer: { value: viewOf() } }, async (page, bridge) => {
      const count = async () => (await bridge.commands()).filter((c) => c === 'computer').length;
      await page.locator('.pill').waitFor();
      await pauseAfter(page, 1000);
      await page.evaluate(() => window.__frame.setLeaving(true));
      await page.clock.runFor(50);
      const before = await count();
      await page.clock.runFor(30_000);
      assert.equal(await count(), before, 'no poll while an update or uninstall runs');
      await page.evaluate(() => window.__frame.setLeaving(false));
      await page.clock.runFor(50);
      assert.equal(await count(), before + 1, 'polling starts again at once');
      await page.clock.runFor(4000);
      assert.equal(await count(), before + 1);
      await page.clock.runFor(1000);
      assert.equal(await count(), before + 2);
      await page.clock.runFor(5000);
      assert.equal(await count(), before + 3);
      await bridge.answer('computer', { hold: true });
      await page.clock.runFor(5000);
      await page.evaluate(() => window.__frame.remove());
      await page.clock.runFor(50);
      await bridge.release('computer', { value: unenrolled });
      await page.clock.runFor(20_000);
      assert.equal(await count(), before + 4, 'no poll after removal');
      assert.equal(await page.locator('section').count(), 0);
    }, {}, board);
  });

  test('a poll that brings what is shown leaves the board as it is', async () => {
    const hours = viewOf({ rules: rulesOf({ only_hours: true }) });
    await withStandin({ computer: { value: hours } }, async (page, bridge) => {
      const from = field(page, 'From');
      await from.waitFor();
      // A time half typed: the field has not told the page yet.
      await from.evaluate((e) => { e.value = '05:00'; });
      await bridge.answer('computer', { hold: true });
      await page.clock.fastForward(5000);
      await bridge.release('computer', { value: hours });
      for (let i = 0; i < 3; i += 1) await page.clock.runFor(50);
      assert.equal(await from.inputValue(), '05:00', 'the same answer again draws nothing');
      await bridge.answer('computer', { value: viewOf({ rules: rulesOf({ only_hours: true }), status: statusOf({ connected: false }) }) });
      await page.clock.fastForward(5000);
      await page.waitForFunction(() => document.querySelector('section.card .pill')?.textContent === 'Connecting…');
      assert.equal(await from.inputValue(), '22:00', 'a new answer is drawn whole');
    }, {}, board);
  });

  test('pairing sends the name as typed; the chooser joins the quorl picked', async () => {
    const a = { id: 'q-1', name: 'Home' };
    const b = { id: 'q-2', name: 'Office' };
    const c = { id: 'q-3', name: 'Lab' };
    const reviews = "Tarnwick reviews new hardware before it is given other members' work: see what this computer reported.";
    const cases = [
      ['private, joined by the backend', 'private', [], 'This computer is private to your own quorl. '],
      ['public, joined by the backend', 'public', [], 'Now pick the public quorl, under Public quorl below. '],
      ['private, two quorls', 'private', [a, b], 'This computer is private to your own quorl. '],
      ['public, three quorls', 'public', [a, b, c], 'Now pick the public quorl, under Public quorl below. '],
    ];
    for (const [name, use, choose, middle] of cases) {
      await withStandin({ computer: { value: unenrolled }, pair: { hold: true } }, async (page, bridge) => {
        const named = field(page, 'Name for this computer');
        await page.waitForFunction(() => document.querySelector('input[type=text]')?.value === 'box');
        assert.equal(await named.getAttribute('maxlength'), '40');
        await named.fill('');
        await page.waitForFunction(() => document.querySelector('input[type=text]').value === 'box');
        await named.fill(' my-pc ');
        if (use === 'public') await page.getByLabel('Public: lend it to a public quorl as well').check();
        await button(page, 'Pair this computer').click();
        await button(page, 'Pairing…').waitFor();
        assert.equal(await button(page, 'Pairing…').isDisabled(), true);
        await bridge.answer('computer', { value: viewOf({ quorl: choose.length ? null : home }) });
        await bridge.release('pair', { value: { choose } });
        await page.locator('.pill.ok').waitFor();
        assert.deepEqual(await args(bridge, 'pair'), [{ name: ' my-pc ' }], name);
        assert.equal(await first(page).locator('p.notice').textContent(), `Paired. ${middle}${reviews}`, name);
        await button(page, 'see what this computer reported').click();
        assert.equal(await page.evaluate(() => window.__frame.hardware), 1);
        if (choose.length === 0) {
          assert.equal(await page.getByText('Which one is this computer for?').count(), 0, name);
          return;
        }
        const chooser = page.locator('section.card p.row').first().locator('button');
        assert.deepEqual(await chooser.allTextContents(), choose.map((q) => q.name), name);
        await bridge.answer('join_quorl', { value: null });
        // Polls wait until the view read after joining, so none shows the
        // quorl before it.
        await bridge.answer('computer', { hold: true });
        await button(page, 'Office').click();
        await page.waitForFunction(() => {
          const sent = window.__standin.calls.map((x) => x.cmd);
          return sent.lastIndexOf('computer') > sent.lastIndexOf('join_quorl') && sent.includes('join_quorl');
        });
        await bridge.releaseAll('computer', { value: viewOf({ quorl: b }) });
        await page.getByText('Office', { exact: true }).and(page.locator('dd')).waitFor();
        assert.deepEqual(await args(bridge, 'join_quorl'), [{ quorl: b }], name);
        assert.equal(await page.getByText('Which one is this computer for?').count(), 0, name);
        const sent = await bridge.commands();
        assert.ok(sent.lastIndexOf('computer') > sent.lastIndexOf('join_quorl'), 'the view is read after joining');
      }, {}, { ...board, clock: false });
    }
  });

  test('actions show their label, disable the card and show their failure until the next', async () => {
    const silent = { code: 'agent_silent', status: 0, retry_ms: null };
    const cases = [
      ['pause', viewOf(), 'Pause', 'set_paused', { paused: true }, 'Pausing…', 'Pausing…',
        viewOf({ status: statusOf({ paused: true }), rules: rulesOf({ paused_by_hand: true }), held: 'by_hand' }), 'Paused'],
      ['resume', viewOf({ status: statusOf({ paused: true }), rules: rulesOf({ paused_by_hand: true }), held: 'by_hand' }),
        'Resume', 'set_paused', { paused: false }, 'Resuming…', 'Resuming…', viewOf(), 'Connected'],
      ['resume while held', viewOf({ status: statusOf({ paused: true }), held: 'on_battery' }),
        'Pause', 'set_paused', { paused: true }, 'Pausing…', 'Pausing…', viewOf(), 'Connected'],
      ['unpair', viewOf(), 'Unpair this computer', 'unpair', {}, 'Unpair this computer', 'Removing…', unenrolled,
        'Not in a quorl yet'],
    ];
    for (const [name, start, press, cmd, sent, pressed, label, after, pill] of cases) {
      await withStandin({ computer: { value: start }, [cmd]: { hold: true } }, async (page, bridge) => {
        await page.locator('.pill').waitFor();
        await button(page, press).click();
        await button(page, pressed).waitFor();
        const buttons = await look(page).then((l) => l.buttons);
        assert.ok(buttons.every(([, disabled]) => disabled), `${name}: all disabled`);
        assert.equal(buttons[1][0], label, `${name}: the pause button shows the action`);
        await bridge.release(cmd, { error: silent });
        await alertOf(page).waitFor();
        assert.equal(await alertOf(page).textContent(), 'The agent on this computer did not answer. Try again in a moment.');
        assert.equal(await page.locator('.pill').textContent(), start.agent.status.paused ? (start.held === 'by_hand' ? 'Paused' : 'Waiting') : 'Connected');
        await bridge.answer(cmd, { value: after });
        // Polls wait while the action runs and then agree with its answer;
        // one that landed before the press would change the button under it.
        await bridge.answer('computer', { hold: true });
        await button(page, press).click();
        await calledTimes(page, cmd, 2);
        await bridge.releaseAll('computer', { value: after });
        await page.locator('.pill').getByText(pill, { exact: true }).waitFor();
        assert.equal(await alertOf(page).count(), 0, `${name}: the next action clears the failure`);
        assert.deepEqual(await args(bridge, cmd), [sent, sent], name);
      }, {}, { ...board, clock: false });
    }
  });

  test('a failure given as plain service text is shown as that text', async () => {
    await withStandin({ computer: { value: unenrolled }, pair: { error: '<b>no</b> such thing' } }, async (page) => {
      await button(page, 'Pair this computer').click();
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), '<b>no</b> such thing');
      assert.equal(await page.locator('b').count(), 0);
      assert.equal(await button(page, 'Pair this computer').isDisabled(), false);
    }, {}, { ...board, clock: false });
  });

  test("another account's computer keeps its pairing; only pausing is offered", async () => {
    const devicesOf = (...ids) => ({ devices: ids.map((id) => ({ id, name: id })), this_device: 'd-1' });
    const byHand = viewOf({ status: statusOf({ paused: true }), rules: rulesOf({ paused_by_hand: true }), held: 'by_hand' });
    const foreign = shown({ pill: ['pill ok', 'Connected'], lit: true, dl: ['Name', 'box', 'Agent', '0.2.0'],
      buttons: [['Pause', false]], jobs: [] });
    const notice = () => page.getByText('This computer is paired with another account', { exact: false });
    let page;
    await withStandin({
      computer: { value: viewOf() }, devices_view: { value: devicesOf('d-7', 'd-9') },
      set_paused: { value: byHand },
    }, async (p, bridge) => {
      page = p;
      await notice().waitFor();
      await page.waitForFunction(() => document.querySelectorAll('section.card .pulse > .a').length > 0);
      assert.deepEqual(await look(page), foreign);
      assert.equal(await page.getByText('Home').count(), 0, "that account's quorl is not shown");
      assert.equal(await page.locator('section.card').count(), 2, 'no public quorl cards');
      await bridge.answer('computer', { value: byHand });
      await button(page, 'Pause').click();
      await button(page, 'Resume').waitFor();
      assert.deepEqual(await args(bridge, 'set_paused'), [{ paused: true }]);
      assert.ok(!(await bridge.commands()).some((c) => c === 'unpair' || c === 'pair'));
    }, {}, { ...board, clock: false });

    // The owner's own device, or a list that cannot be read: the usual card.
    for (const devices of [{ value: devicesOf('d-9', 'd-1') }, { error: { code: 'network', status: 0, retry_ms: null } },
      { value: { this_device: 'd-1' } }]) {
      await withStandin({ computer: { value: viewOf() }, devices_view: devices }, async (p, bridge) => {
        page = p;
        await page.locator('.pill').waitFor();
        await page.waitForFunction(() => window.__standin.calls.some((c) => c.cmd === 'devices_view'));
        await settled(page);
        await page.getByText('Home', { exact: true }).waitFor();
        assert.equal(await notice().count(), 0, JSON.stringify(devices));
        assert.deepEqual((await look(page)).buttons, working);
        assert.equal(await bridge.commands().then((c) => c.filter((x) => x === 'devices_view').length), 1);
      }, {}, { ...board, clock: false });
    }
  });

  test('headings and paragraphs in a card keep their own margins', async () => {
    await withStandin({ computer: { value: viewOf() } }, async (page) => {
      await page.locator('.pill').waitFor();
      const margins = await page.evaluate(() => {
        const card = document.querySelector('section.card');
        const out = {};
        for (const tag of ['h1', 'h2', 'h3', 'p']) {
          const e = card.appendChild(document.createElement(tag));
          e.textContent = tag;
          const st = getComputedStyle(e);
          out[tag] = [st.marginTop, st.marginBottom];
        }
        return out;
      });
      assert.deepEqual(margins, { h1: ['0px', '4px'], h2: ['0px', '6px'], h3: ['4px', '0px'], p: ['6px', '6px'] });
    }, {}, { ...board, clock: false });
  });

  test('with reduced motion the pulse keeps its resting pattern', async () => {
    await withStandin({ computer: { value: viewOf() } }, async (page) => {
      await page.locator('.pill.ok').waitFor();
      const cells = () => page.evaluate(() =>
        [...document.querySelectorAll('.pulse > *')].map((c) => c.className));
      const rest = await cells();
      assert.equal(rest.length, 48);
      assert.deepEqual(rest.slice(0, 16), ['a', 'b', '', 'a', 'b', '', 'a', '', 'a', 'b', '', 'a', 'b', '', 'a', '']);
      assert.equal(await page.locator('.pulse').getAttribute('aria-hidden'), 'true');
      await page.clock.fastForward(3000);
      assert.deepEqual(await cells(), rest);
    }, { reducedMotion: 'reduce' }, board);
  });
});

part('rules')('the rules card', () => {
  const card = (page) => rulesCard(page);
  const settings = { code: 'settings', status: 0, retry_ms: null };

  test('a box sends the whole rules with its new value and shows only the answer', async () => {
    const rules = rulesOf({ only_hours: true });
    const cases = [
      ['Only when I am not using it', 'only_idle'],
      ['Only on mains power', 'only_mains'],
      ['Only between these times', 'only_hours'],
    ];
    for (const [label, key] of cases) {
      await withStandin({ computer: { value: viewOf({ rules }) }, set_rules: { hold: true } }, async (page, bridge) => {
        const box = card(page).getByLabel(label);
        const before = await box.isChecked();
        // Polls wait while the rules are saved and then agree with the
        // answer, so none turns the box either way meanwhile.
        await bridge.answer('computer', { hold: true });
        await box.click();
        await page.waitForFunction(() => window.__standin.held.some((h) => h.cmd === 'set_rules'));
        assert.equal(await box.isChecked(), before, `${label}: not before the answer`);
        assert.deepEqual(await args(bridge, 'set_rules'), [{ rules: { ...rules, [key]: !before } }]);
        await bridge.release('set_rules', { value: viewOf({ rules: { ...rules, [key]: !before } }) });
        await bridge.releaseAll('computer', { value: viewOf({ rules: { ...rules, [key]: !before } }) });
        await page.waitForFunction(([l, want]) => [...document.querySelectorAll('label')]
          .find((e) => e.textContent === l).querySelector('input').checked === want, [label, !before]);
        await bridge.answer('set_rules', { error: settings });
        await box.click();
        await card(page).locator('[role=alert]').waitFor();
        assert.equal(await card(page).locator('[role=alert]').textContent(),
          'The setting could not be saved on this computer.');
        assert.equal(await box.isChecked(), !before, `${label}: a failure leaves the box`);
      }, {}, { ...board, clock: false });
    }
  });

  test('the idle minutes are sent on leaving the field, rounded, only when new and in range', async () => {
    const rules = rulesOf({ only_idle: true });
    // What is typed, what is sent (nothing when null), what the field shows then.
    const cases = [
      ['0', null, '5'], ['241', null, '5'], ['', null, '5'], ['5', null, '5'],
      ['2.6', 3, '3'], ['7.5', 8, '8'], ['240', 240, '240'],
    ];
    await withStandin({ computer: { value: viewOf({ rules }) } }, async (page, bridge) => {
      const minutes = field(page, 'Minutes without keyboard or mouse');
      assert.equal(await minutes.isEnabled(), true);
      assert.equal(await card(page).getByText('"Ask a model" here will not reach them', { exact: false }).count(), 1);
      let stored = rules;
      for (const [i, [typed, want, after]] of cases.entries()) {
        const sent = (await args(bridge, 'set_rules')).length;
        const next = { value: viewOf({ rules: { ...stored, idle_minutes: want ?? stored.idle_minutes } }) };
        // Polls wait until the field is left: one bringing the new minutes
        // before would leave nothing new to send.
        await bridge.answer('computer', { hold: true });
        if (want !== null) await bridge.answer('set_rules', next);
        await minutes.fill(typed);
        if (i % 2) await minutes.press('Enter');
        else await minutes.blur();
        if (want !== null) await calledTimes(page, 'set_rules', sent + 1);
        await bridge.releaseAll('computer', next);
        await page.waitForFunction((v) => document.querySelector('input[type=number]').value === v, after);
        const calls = await args(bridge, 'set_rules');
        if (want === null) {
          assert.equal(calls.length, sent, `${typed}: nothing sent`);
        } else {
          assert.deepEqual(calls.slice(sent), [{ rules: { ...stored, idle_minutes: want } }], typed);
          stored = { ...stored, idle_minutes: want };
        }
      }
      await bridge.answer('computer', { value: viewOf({ rules: rulesOf({ idle_minutes: 12 }) }) });
      await page.clock.fastForward(5000);
      await page.waitForFunction(() => document.querySelector('input[type=number]').value === '12');
      assert.equal(await minutes.isDisabled(), true);
      assert.equal(await card(page).getByText('"Ask a model" here will not reach them', { exact: false }).count(), 0);
      assert.equal(await page.getByLabel('Only when I am not using it').isChecked(), false);
    }, {}, board);
  });

  test('Enter and then leaving the idle minutes sends them once', async () => {
    const rules = rulesOf({ only_idle: true });
    await withStandin({ computer: { value: viewOf({ rules }) }, set_rules: { hold: true } }, async (page, bridge) => {
      const minutes = field(page, 'Minutes without keyboard or mouse');
      await minutes.waitFor();
      await minutes.fill('9');
      await minutes.press('Enter');
      await minutes.blur();
      await calledTimes(page, 'set_rules', 1);
      await settled(page);
      assert.deepEqual(await args(bridge, 'set_rules'), [{ rules: { ...rules, idle_minutes: 9 } }]);
      // A failed send may be tried again with the same value.
      await bridge.release('set_rules', { error: { code: 'settings', status: 0, retry_ms: null } });
      await alertOf(page).waitFor();
      await minutes.focus();
      await minutes.press('Enter');
      await calledTimes(page, 'set_rules', 2);
      await bridge.release('set_rules', { value: viewOf({ rules: { ...rules, idle_minutes: 9 } }) });
      await minutes.blur();
      await settled(page);
      assert.equal((await args(bridge, 'set_rules')).length, 2);
    }, {}, { ...board, clock: false });
  });

  test('the times show as a clock, say when they span the night, and send on change', async () => {
    const cases = [
      [rulesOf({ only_hours: true }), '22:00', '07:00', 'through the night', false],
      [rulesOf({ only_hours: true, from_minute: 480, to_minute: 480 }), '08:00', '08:00', 'the same time twice: the whole day', false],
      [rulesOf({ only_hours: true, from_minute: 0, to_minute: 1439 }), '00:00', '23:59', null, false],
      [rulesOf(), '22:00', '07:00', 'through the night', true],
    ];
    for (const [rules, from, until, remark, disabled] of cases) {
      await withStandin({ computer: { value: viewOf({ rules }) }, set_rules: { value: viewOf({ rules }) } }, async (page, bridge) => {
        const f = field(page, 'From');
        await f.waitFor();
        assert.deepEqual([await f.inputValue(), await field(page, 'Until').inputValue()], [from, until]);
        assert.equal(await f.isDisabled(), disabled);
        const said = card(page).locator('.rule p.row span.muted');
        assert.equal(await said.count(), remark ? 1 : 0);
        if (remark) assert.equal(await said.textContent(), remark);
        if (disabled) return;
        await f.fill('07:05');
        await page.waitForFunction(() => window.__standin.calls.some((c) => c.cmd === 'set_rules'));
        assert.deepEqual(await args(bridge, 'set_rules'), [{ rules: { ...rules, from_minute: 425 } }]);
      }, {}, { ...board, clock: false });
    }
  });

  test('a rule that cannot be checked here is named in the card', async () => {
    const cases = [
      ['idle_unknown', rulesOf({ only_idle: true }),
        'This system does not say whether the computer is in use, so "only when I am not using it" cannot be checked. It stays stopped until you turn that rule off.'],
      ['power_unknown', rulesOf({ only_mains: true }),
        'This system does not say what powers the computer, so "only on mains power" cannot be checked. It stays stopped until you turn that rule off.'],
    ];
    for (const [held, rules, sentence] of cases) {
      const view = viewOf({ status: statusOf({ paused: true }), rules, held });
      await withStandin({ computer: { value: view } }, async (page) => {
        await card(page).locator('[role=alert]').waitFor();
        assert.equal(await card(page).locator('[role=alert]').textContent(), sentence);
        assert.deepEqual((await look(page)).reason, [sentence], 'and as the reason in the first card');
      }, {}, { ...board, clock: false });
    }
  });
});

part('rules')('the board in the frame', () => {
  test('is on the first tab, keeps polling while hidden, and opens Hardware', async () => {
    const signedIn = { signed_in: true, account: { id: 'a', email: 'ada@example.com', display_name: 'Ada', confirmed: true }, server: 'https://api.example.test', offline: true };
    await withStandin({ session_view: { value: signedIn }, about: { value: about }, computer: { value: viewOf() } }, async (page, bridge) => {
      const tab = page.locator('[data-board=computer]');
      await tab.locator('.pill.ok').waitFor();
      assert.equal(await tab.locator('> p.notice').count(), 1, 'the offline notice stays above');
      await button(page, 'Settings').click();
      const before = (await bridge.commands()).filter((c) => c === 'computer').length;
      await page.clock.fastForward(5000);
      await page.waitForFunction((n) => window.__standin.calls.filter((c) => c.cmd === 'computer').length > n, before);
      await button(page, 'This computer').click();
      await button(page, 'Hardware and tests').click();
      assert.equal(await page.locator('[data-board=hardware]').getAttribute('hidden'), null);
      assert.equal(await button(page, 'Hardware').getAttribute('aria-current'), 'page');
      assert.equal(await tab.isVisible(), false);
    }, {}, { clock: true });
  });
});
