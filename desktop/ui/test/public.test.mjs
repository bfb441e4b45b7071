// The public-quorl cards in the browser against the stand-in bridge: the poll,
// what Running now says of an activity, the membership with its search,
// attach and take-out, and the cards' place on the This computer board.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { argsOf, boardPage, calledTimes, countOf, failure, textsOf } from './boards.mjs';
import { alertOf, button, field, pauseAfter, settled, withStandin } from './harness.mjs';

const at = '2026-12-01T10:05:00Z';
const later = '2026-12-01T18:30:00Z';
const clock = (t) => new Intl.DateTimeFormat('en-US', { hour: '2-digit', minute: '2-digit' }).format(new Date(t));
const day = (t) => new Intl.DateTimeFormat('en-US', { dateStyle: 'medium' }).format(new Date(t));
const idle = { use: null, jobs: [], sessions: 0, task: null };
const pq = (id, name, extra = {}) => ({
  id, name, description: null, paid: false, computers: null, phones: null, open_chat: null, chat_price: null, ...extra,
});
const membership = (extra = {}) => ({
  device_id: 'd-1', quorl: pq('pq-1', 'Folding', { description: 'Proteins' }), joined_at: at, state: 'active', ...extra,
});
const publicView = (member = null, activity = idle) => ({ member_of: member, activity });
const cardsPage = (props = { canRunJobs: true }) => boardPage('public', props);
const running = (page) => page.locator('section.card').first();
const member = (page) => page.locator('section.card').nth(1);
const inside = (card) => card.evaluate((c) => [...c.children].slice(1).map((e) => e.textContent));

describe('Running now', () => {
  test('says what the activity holds', async () => {
    const nothing = ['Nothing running', 'No job, session or shared task is on this computer now.'];
    const cases = [
      ['not listed', null, ['tarnwick.net does not list this computer, so what it runs cannot be shown.']],
      ['idle', idle, nothing],
      ['in use by you until', { ...idle, use: { for: 'you', quorl: null, since: at, until: later } },
        ['Working', `In use by you. Until ${clock(later)}.`]],
      ['a public quorl with no name', { ...idle, use: { for: 'quorl', quorl: null, since: null, until: null } },
        ['Working', 'In use by the public quorl it is attached to, free.']],
      ['a named public quorl, bad until', { ...idle, use: { for: 'quorl', quorl: 'Folding', since: null, until: 'soon' } },
        ['Working', 'In use by the public quorl Folding, free.']],
      ['rented', { ...idle, use: { for: 'lease', quorl: null, since: null, until: null } }, ['Working', 'Rented by a customer.']],
      ['jobs', { ...idle, jobs: [
        { purpose: null, state: 'running', started_at: 'whenever', entry: null },
        { purpose: 'run', state: '', started_at: at, entry: null },
        { purpose: 'run', state: 'queued', started_at: null, entry: 'train.py' },
      ] }, ['Working', `A job, runningA run, started ${clock(at)}train.py, queued`]],
      ['one session', { ...idle, sessions: 1 }, ['Working', '1 open session (a notebook or a shell).']],
      ['two sessions', { ...idle, sessions: 2 }, ['Working', '2 open sessions (a notebook or a shell).']],
      ['a task', { ...idle, task: { workload: 'render', since: at } }, ['Working', `A shared task: render, since ${clock(at)}.`]],
      ['a bare task', { ...idle, task: { workload: '', since: null } }, ['Working', 'A shared task.']],
    ];
    await withStandin({ public_view: { value: publicView(null, null) } }, async (page, bridge) => {
      for (const [name, activity, want] of cases) {
        await bridge.answer('public_view', { value: publicView(null, activity) });
        await page.clock.fastForward(10_000);
        await page.waitForFunction((w) => [...document.querySelector('section.card').children].slice(1)
          .map((e) => e.textContent).join('|') === w, want.join('|')).catch(() => {});
        assert.deepEqual(await inside(running(page)), want, name);
      }
      assert.equal(await running(page).locator('.pill.ok').count(), 1);
    }, { locale: 'en-US' }, { ...cardsPage(), clock: true });
  });
});

describe('the poll', () => {
  test('at once and every 10 s, overlapping; failures before and after a view; none after removal', async () => {
    const silent = 'The agent on this computer did not answer. Try again in a moment.';
    await withStandin({ public_view: { error: failure('agent_silent') } }, async (page, bridge) => {
      await running(page).locator('p').getByText(silent).waitFor();
      assert.deepEqual(await inside(running(page)), [silent]);
      assert.deepEqual(await inside(member(page)), [silent]);
      await pauseAfter(page, 1000);
      const before = await countOf(bridge, 'public_view');
      await bridge.answer('public_view', { hold: true });
      await page.clock.runFor(10_000);
      await page.clock.runFor(10_000);
      assert.equal(await countOf(bridge, 'public_view'), before + 2, 'a poll starts on time even when one is out');
      assert.deepEqual(await bridge.held(), ['public_view', 'public_view']);
      await bridge.release('public_view', { value: publicView() });
      await running(page).locator('.pill').waitFor();
      await bridge.release('public_view', { error: failure('network') });
      await running(page).locator('p.muted.small').nth(1).waitFor();
      assert.equal(await running(page).locator('p.muted.small').nth(1).textContent(),
        'Could not be refreshed: tarnwick.net could not be reached. Check the connection and try again.');
      assert.equal(await running(page).locator('.pill').textContent(), 'Nothing running', 'the last view stays');
      await bridge.answer('public_view', { hold: true });
      await page.clock.runFor(10_000);
      await page.evaluate(() => window.__frame.remove());
      await bridge.release('public_view', { value: publicView(membership()) });
      await page.clock.runFor(30_000);
      assert.equal(await countOf(bridge, 'public_view'), before + 3, 'no poll after removal');
    }, {}, { ...cardsPage(), clock: true });
  });
});

describe('the membership card', () => {
  const creator = "The quorl's creator can send this computer work. Your time is given free: nothing is charged or earned. It stays in your own quorl too, and your pause and rules still hold.";
  const noJobs = "This computer is not set up to run other people's jobs, so a public quorl will get no work from it as it is.";

  test('a membership by its state, with its rows and the jobs notice', async () => {
    const since = `${day(at)} ${clock(at)}`;
    const cases = [
      ['active', membership(), true, ['pill ok', 'Attached'], ['Quorl', 'Folding', 'About', 'Proteins', 'Since', since], [creator]],
      ['no state, no description, bad time', membership({ state: null, joined_at: 'then', quorl: pq('pq-1', 'Folding') }), true,
        ['pill ok', 'Attached'], ['Quorl', 'Folding'], [creator]],
      ['pending', membership({ state: 'pending' }), true, ['pill warn', "Waiting for the owner's approval"],
        ['Quorl', 'Folding', 'About', 'Proteins', 'Since', since],
        ["The quorl's owner has not let this computer in yet. It does no work for the quorl until they do."]],
      ['refused, cannot run jobs', membership({ state: 'refused' }), false, ['pill warn', 'Turned down by the owner'],
        ['Quorl', 'Folding', 'About', 'Proteins', 'Since', since],
        ["The quorl's owner did not let this computer in. Take it out to attach it somewhere else.", noJobs]],
    ];
    for (const [name, m, canRunJobs, pill, rows, after] of cases) {
      await withStandin({ public_view: { value: publicView(m) } }, async (page) => {
        await member(page).locator('dl').waitFor();
        const look = await member(page).evaluate((c) => ({
          pill: [c.querySelector('.pill').className, c.querySelector('.pill').textContent],
          rows: [...c.querySelectorAll('dt, dd')].map((e) => e.textContent),
          after: [...c.querySelectorAll('dl ~ p')].map((e) => e.textContent),
          last: c.lastElementChild.textContent,
        }));
        assert.deepEqual(look, { pill, rows, after, last: 'Take this computer out' }, name);
      }, { locale: 'en-US' }, cardsPage({ canRunJobs }));
    }
  });

  test('search, pick, cancel, attach and take out, with their failures', async () => {
    const found = [
      pq('pq-1', 'Folding', { description: 'Proteins', computers: 0, phones: null }),
      pq('pq-2', 'Renders', { computers: null, phones: 0 }),
      pq('pq-3', 'Big', { computers: 1, phones: 2 }),
    ];
    await withStandin({
      // Later polls are never answered: what the card shows after an action
      // is the action's own answer.
      public_view: [{ value: publicView() }, { hold: true }],
      public_quorls: [{ error: failure('not_found') }, { value: [] }, { value: found }],
      public_member: [{ error: failure('too_many') }, { hold: true }, { error: failure('not_approved') }, { value: null }],
    }, async (page, bridge) => {
      const name = field(page, 'Public quorl name');
      await name.waitFor();
      // The focus is given in an effect after the render.
      await settled(page);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Public quorl name', 'focused on invite');
      assert.deepEqual((await inside(member(page))).slice(0, 2), [
        'You chose to lend this computer to a public quorl. Search for it by name and attach.',
        'Lend this computer to a public quorl. Its creator can then send it work, free, until you take it out.',
      ]);
      assert.equal(await name.getAttribute('maxlength'), '80');
      await name.fill(' Fold ');
      await name.press('Enter');
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'That quorl is not public any more, or the server does not know this computer.');
      await button(page, 'Search').click();
      await member(page).getByText('No public quorl has that in its name.').waitFor();
      await button(page, 'Search').click();
      await member(page).locator('.model').nth(2).waitFor();
      assert.deepEqual(await member(page).evaluate((c) => [...c.querySelectorAll('.model')].map((m) =>
        [...m.children].map((e) => e.textContent))), [
        ['Folding', 'Proteins', '0 computers', 'Attach this computer'],
        ['Renders', 'No members yet', 'Attach this computer'],
        ['Big', '1 computer · 2 phones', 'Attach this computer'],
      ]);
      assert.deepEqual(await argsOf(bridge, 'public_quorls'), [{ q: ' Fold ' }, { q: ' Fold ' }, { q: ' Fold ' }]);

      await member(page).locator('.model').nth(1).getByRole('button', { name: 'Attach this computer' }).click();
      assert.equal(await member(page).locator('.stack .notice').textContent(),
        'Attach this computer to Renders? Its creator will be able to run work on this computer, free. You can take it out at any time.');
      await button(page, 'Cancel').click();
      assert.equal(await button(page, 'Yes, attach').count(), 0);
      await member(page).locator('.model').first().getByRole('button', { name: 'Attach this computer' }).click();
      await button(page, 'Yes, attach').click();
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'That quorl cannot take another computer right now.');
      assert.equal(await button(page, 'Yes, attach').count(), 1, 'the confirmation stays open');

      await button(page, 'Yes, attach').click();
      await button(page, 'Attaching…').waitFor();
      assert.equal(await button(page, 'Search').isDisabled(), true, 'every button waits');
      assert.equal(await alertOf(page).count(), 0);
      await bridge.release('public_member', { value: membership({ state: 'pending' }) });
      await member(page).locator('.pill.warn').waitFor();
      assert.equal(await member(page).locator('.pill').textContent(), "Waiting for the owner's approval");
      await button(page, 'Take this computer out').click();
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(),
        "This computer was turned down or suspended in Tarnwick's hardware review, so it cannot be attached to a public quorl.");
      await button(page, 'Take this computer out').click();
      await field(page, 'Public quorl name').waitFor();
      assert.equal(await field(page, 'Public quorl name').inputValue(), '', 'the search starts afresh');
      assert.equal(await member(page).locator('.model').count(), 0);
      assert.deepEqual(await argsOf(bridge, 'public_member'), [
        { quorlId: 'pq-1', attach: true }, { quorlId: 'pq-1', attach: true },
        { quorlId: 'pq-1', attach: false }, { quorlId: 'pq-1', attach: false },
      ]);
    }, { locale: 'en-US' }, cardsPage({ canRunJobs: false, invite: true }));
  });

  test('without a membership and unable to run jobs, the notice stands above the search', async () => {
    await withStandin({ public_view: { value: publicView() } }, async (page) => {
      await field(page, 'Public quorl name').waitFor();
      assert.deepEqual((await inside(member(page))).slice(0, 2), [
        'Lend this computer to a public quorl. Its creator can then send it work, free, until you take it out.', noJobs,
      ]);
      await settled(page);
      assert.equal(await page.evaluate(() => document.activeElement.tagName), 'BODY', 'no focus without invite');
    }, {}, cardsPage({ canRunJobs: false }));
  });
});

describe('the cards on the This computer board', () => {
  const about = {
    version: '0.2.0', system: 'linux', processor: 'x86_64', start_at_login: false,
    computer_name: 'box', crash_reports: true, report_address: true, can_update: false,
  };
  const status = (id) => ({ connected: true, paused: false, name: 'box', version: '0.2.0', can_run_jobs: true, device_id: id });
  const rules = { paused_by_hand: false, only_idle: false, idle_minutes: 5, only_mains: false, only_hours: false, from_minute: 0, to_minute: 0 };
  const view = (enrolled, st) => ({ agent: { found: true, enrolled, status: st, trouble: null }, quorl: null, rules, held: null });

  test('shown while enrolled with a status, between the first card and the rules, made afresh for a new device', async () => {
    await withStandin({
      computer: { value: view(false, null) }, pair: { value: { choose: [] } }, public_view: { value: publicView() },
    }, async (page, bridge) => {
      const headings = () => textsOf(page, 'section.card > h2');
      await page.getByText('Pair this computer').waitFor();
      assert.deepEqual(await headings(), ['This computer', 'When this computer may work']);
      assert.equal(await countOf(bridge, 'public_view'), 0);
      await page.getByLabel('Public: lend it to a public quorl as well').check();
      // Polls wait until the pairing is answered: one bringing the paired
      // view before the press would take the button away.
      await bridge.answer('computer', { hold: true });
      await button(page, 'Pair this computer').click();
      await calledTimes(page, 'pair', 1);
      await bridge.releaseAll('computer', { value: view(true, status('d-1')) });
      await field(page, 'Public quorl name').waitFor();
      assert.deepEqual(await headings(), ['This computer', 'Running now', 'Public quorl', 'When this computer may work']);
      assert.equal(await page.getByText('You chose to lend this computer to a public quorl.', { exact: false }).count(), 1);
      await field(page, 'Public quorl name').fill('typed');
      await bridge.answer('computer', { value: view(true, status('d-2')) });
      await page.clock.fastForward(5000);
      await page.waitForFunction(() => document.querySelector('input[aria-label="Public quorl name"]')?.value === '');
      await calledTimes(page, 'public_view', 2);
      await bridge.answer('computer', { value: view(true, null) });
      await page.clock.fastForward(5000);
      await page.waitForFunction(() => document.querySelectorAll('section.card').length === 2);
    }, {}, { entry: 'test/fixtures/computer.jsx', value: about, clock: true });
  });
});
