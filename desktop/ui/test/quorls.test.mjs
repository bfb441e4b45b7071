// The Quorls board in the browser against the stand-in bridge: what each view
// shows, what each action sends, and what a failure leaves.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  argsOf, boardPage, buttonsOf, calledTimes, countOf, device, devicesView, failure, textsOf,
} from './boards.mjs';
import { alertOf, button, field, settled, withStandin } from './harness.mjs';

const machine = (extra = {}) => ({
  kind: null, name: 'box', ready: true, not_ready: null, device_id: 'd-1', lease_id: null, ...extra,
});
const quorl = (id, name, machines = [], pub = false) => ({ id, name, public: pub, machines });
const quorlsView = (quorls, thisDevice = 'd-1') => ({ quorls, this_device: thisDevice });

const quorlsPage = boardPage('quorls');
const cards = (page) => page.locator('section.card');
const cardOf = (page, name) => cards(page).filter({ has: page.getByRole('heading', { name, exact: true }) });

// What one quorl card shows, by what the owner reads.
const cardLook = (page, name) =>
  cardOf(page, name).evaluate((c) => ({
    pills: [...c.querySelectorAll('.pill')].map((p) => [p.className, p.textContent]),
    machines: [...c.querySelectorAll('li')].map((li) => li.textContent),
    empty: c.querySelector('p.muted')?.textContent ?? null,
    offered: [...c.querySelectorAll('option')].map((o) => [o.value, o.textContent]),
    buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
  }));

describe('the Quorls board', () => {
  test('before the first view: Looking…, or the failure in its place', async () => {
    await withStandin({ quorls_view: { hold: true }, devices_view: { hold: true } }, async (page, bridge) => {
      await page.waitForFunction(() => window.__standin.held.length === 2);
      assert.deepEqual(await textsOf(page, 'section.card > *'), ['Quorls', 'Looking…']);
      await bridge.release('devices_view', { error: failure('network') });
      await bridge.release('quorls_view', { error: failure('network') });
      await alertOf(page).waitFor();
      assert.deepEqual(await textsOf(page, 'section.card > *'),
        ['Quorls', 'tarnwick.net could not be reached. Check the connection and try again.']);
      assert.equal(await cards(page).count(), 1);
    }, {}, quorlsPage);
  });

  test('the creation card by the number of quorls and whether this computer is paired', async () => {
    const unpaired = 'This computer is not paired yet. Pair it on This computer, then put it in a quorl here.';
    const cases = [
      ['no quorls, paired', quorlsView([]), 'Create my free quorl', [], 1],
      ['no quorls, unpaired', quorlsView([], null), 'Create my free quorl', [unpaired], 1],
      ['one quorl, unpaired', quorlsView([quorl('q-1', 'Home')], ''), 'Create another quorl', [unpaired], 2],
      ['two quorls', quorlsView([quorl('q-1', 'Home'), quorl('q-2', 'Lab')]), 'Create another quorl', [], 3],
    ];
    for (const [name, view, label, notices, count] of cases) {
      await withStandin({ quorls_view: { value: view }, devices_view: { value: devicesView([]) } }, async (page) => {
        await field(page, label).waitFor();
        assert.equal(await cards(page).count(), count, name);
        assert.deepEqual(await textsOf(page, 'section.card p.notice'), notices, name);
        assert.equal(await field(page, label).getAttribute('maxlength'), '80');
        assert.equal(await field(page, label).getAttribute('placeholder'), 'Render farm');
        assert.deepEqual(await textsOf(page, '.board > section.card h2'), view.quorls.map((q) => q.name), name);
      }, {}, quorlsPage);
    }
  });

  test('a card shows its pills, machines, candidates and buttons', async () => {
    const here = machine({ name: 'this-pc', device_id: 'd-1' });
    const view = quorlsView([
      quorl('q-1', 'Home', [
        here,
        machine({ name: null, device_id: 'd-2', ready: false, not_ready: 'no runtime' }),
        machine({ name: 'slow', device_id: 'd-3', ready: false, not_ready: '' }),
        machine({ name: 'odd', device_id: 'd-4', ready: null }),
        machine({ name: 'rented-1', kind: 'rented', device_id: null, lease_id: 'l-1' }),
      ], null),
      quorl('q-2', 'Lab', [], true),
      quorl('q-3', 'Farm', [machine({ name: 'gpu', device_id: 'd-5' })]),
    ]);
    const devices = devicesView([
      device('d-1', 'this-pc'), device('d-2', null), device('d-3', 'slow'),
      device('p-1', 'phone', { kind: 'phone' }), device('d-5', 'gpu'), device('d-6', 'spare'),
    ]);
    const lead = ['Take out', 'Take out', 'Take out', 'Take out'];
    const tail = ['Add', 'Rename', 'Delete…'];
    const cases = [
      ['Home', {
        pills: [['pill', 'Private'], ['pill ok', 'This computer is here']],
        machines: [
          'this-pc · this computer · yours · readyTake out',
          'Unnamed · yours · not ready: no runtimeTake out',
          'slow · yours · not readyTake out',
          'odd · yours · not readyTake out',
          'rented-1 · rented · ready',
        ],
        empty: null,
        offered: [['', 'Add another computer…'], ['d-5', 'gpu'], ['d-6', 'spare']],
        buttons: [...lead, ...tail],
      }],
      ['Lab', {
        pills: [['pill', 'Public']], machines: [], empty: 'No machine is in this quorl yet.',
        offered: [['', 'Add another computer…'], ['d-2', 'Unnamed'], ['d-3', 'slow'], ['d-5', 'gpu'], ['d-6', 'spare']],
        buttons: ['Put this computer here', ...tail],
      }],
      ['Farm', {
        pills: [['pill', 'Private']], machines: ['gpu · yours · readyTake out'], empty: null,
        offered: [['', 'Add another computer…'], ['d-2', 'Unnamed'], ['d-3', 'slow'], ['d-6', 'spare']],
        buttons: ['Take out', 'Put this computer here', ...tail],
      }],
    ];
    await withStandin({ quorls_view: { value: view }, devices_view: { value: devices } }, async (page) => {
      await page.getByLabel('A computer to add to Home').waitFor();
      for (const [name, want] of cases) assert.deepEqual(await cardLook(page, name), want, name);
    }, {}, quorlsPage);

    // Unpaired: no marker, no button for this computer, and this computer is a candidate.
    const unpaired = quorlsView([quorl('q-2', 'Lab')], null);
    await withStandin({ quorls_view: { value: unpaired }, devices_view: { value: devices } }, async (page) => {
      await page.getByLabel('A computer to add to Lab').waitFor();
      const look = await cardLook(page, 'Lab');
      assert.deepEqual(look.offered.map(([v]) => v), ['', 'd-1', 'd-2', 'd-3', 'd-5', 'd-6']);
      assert.deepEqual(look.buttons, tail);
    }, {}, quorlsPage);
  });

  test('creating sends the name as typed; a failure keeps it and reads the view again', async () => {
    const home = quorlsView([quorl('q-1', 'Home')]);
    await withStandin({
      quorls_view: { value: quorlsView([]) }, devices_view: { value: devicesView([]) },
      quorl_create: { hold: true },
    }, async (page, bridge) => {
      const name = field(page, 'Create my free quorl');
      await name.fill('   ');
      assert.equal(await button(page, 'Create quorl').isDisabled(), true, 'spaces only');
      await name.press('Enter');
      await name.fill('x'.repeat(90));
      assert.equal((await name.inputValue()).length, 80, 'no more than 80 code units');
      await name.fill('  Render farm ');
      await name.press('Enter');
      await calledTimes(page, 'quorl_create', 1);
      assert.equal(await button(page, 'Create quorl').isDisabled(), true, 'busy');
      assert.equal(await name.isEditable(), true, 'fields stay usable');
      await bridge.release('quorl_create', { error: failure('quorl_limit') });
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'An account can have 20 quorls. Delete one first.');
      assert.equal(await name.inputValue(), '  Render farm ');
      await calledTimes(page, 'quorls_view', 2);
      await bridge.answer('quorl_create', { value: home });
      await button(page, 'Create quorl').click();
      await field(page, 'Create another quorl').waitFor();
      assert.equal(await field(page, 'Create another quorl').inputValue(), '');
      assert.equal(await alertOf(page).count(), 0);
      assert.deepEqual(await argsOf(bridge, 'quorl_create'), [{ name: '  Render farm ' }, { name: '  Render farm ' }]);
      assert.equal(await countOf(bridge, 'quorls_view'), 2, 'a success reads nothing more');
    }, {}, quorlsPage);
  });

  test('each action sends its command and shows its answer, its notice or its failure', async () => {
    const home = quorl('q-1', 'Home', [machine({ name: 'gpu', device_id: 'd-5' })]);
    const start = quorlsView([home]);
    const devices = devicesView([device('d-5', 'gpu'), device('d-6', 'spare')]);
    const withThis = quorlsView([quorl('q-1', 'Home', [...home.machines, machine({ name: 'pc', device_id: 'd-1' })])]);
    const withSpare = quorlsView([quorl('q-1', 'Home', [...home.machines, machine({ name: 'spare', device_id: 'd-6' })])]);
    const renamed = quorlsView([quorl('q-1', 'House', home.machines)]);
    const gone = quorlsView([quorl('q-1', 'Home')]);
    // name, steps before the press, the button, the command and its arguments,
    // the answer, then what the board shows after success and after failure.
    const cases = [
      ['put this computer here', [], 'Put this computer here', 'quorl_member',
        { quorlId: 'q-1', deviceId: 'd-1', add: true }, withThis, 'This computer is now in Home.'],
      ['add the chosen computer', [['choose', 'd-6']], 'Add', 'quorl_member',
        { quorlId: 'q-1', deviceId: 'd-6', add: true }, withSpare, null],
      ['take out', [], 'Take out', 'quorl_member', { quorlId: 'q-1', deviceId: 'd-5', add: false }, gone, null],
      ['rename', [['press', 'Rename'], ['fill', ' House ']], 'Save', 'quorl_rename',
        { quorlId: 'q-1', name: ' House ' }, renamed, null],
      ['delete', [['press', 'Delete…']], 'Delete quorl', 'quorl_delete', { quorlId: 'q-1' }, quorlsView([]), null],
    ];
    for (const [name, steps, press, cmd, sent, answer, notice] of cases) {
      await withStandin({
        quorls_view: { value: start }, devices_view: { value: devices }, [cmd]: { hold: true },
      }, async (page, bridge) => {
        const card = cardOf(page, 'Home');
        await card.waitFor();
        const run = async () => {
          for (const [what, x] of steps) {
            if (what === 'choose') await page.getByLabel('A computer to add to Home').selectOption(x);
            if (what === 'press') await button(page, x).click();
            if (what === 'fill') await field(page, 'New name').fill(x);
          }
          await button(page, press).click();
          await calledTimes(page, cmd, 1);
        };
        await run();
        const all = await buttonsOf(page, '.board');
        assert.ok(all.every(([, disabled]) => disabled), `${name}: every action waits`);
        await bridge.release(cmd, { error: failure('not_found') });
        await alertOf(page).waitFor();
        assert.equal(await alertOf(page).textContent(), 'tarnwick.net no longer has that. The list was read again.');
        assert.equal(await page.locator('p.notice[role=status]').count(), 0, name);
        await calledTimes(page, 'quorls_view', 2);
        // What stays after the failure: the form, the confirmation, the choice.
        if (press === 'Save') assert.equal(await field(page, 'New name').inputValue(), ' House ');
        if (press === 'Delete quorl') assert.equal(await button(page, 'Keep it').count(), 1);
        if (press === 'Add') assert.equal(await page.getByLabel('A computer to add to Home').inputValue(), 'd-6');
        await bridge.answer(cmd, { value: answer });
        await button(page, press).click();
        await page.waitForFunction(() => !document.querySelector('.notice.error'));
        await calledTimes(page, cmd, 2);
        assert.deepEqual(await argsOf(bridge, cmd), [sent, sent], name);
        if (notice) assert.equal(await page.locator('p.notice[role=status]').textContent(), notice);
        const shown = answer.quorls.map((q) => q.name);
        await page.waitForFunction((n) => [...document.querySelectorAll('.board > section.card h2')].map((h) => h.textContent).join('|') === n, shown.join('|'));
        if (shown.length > 0) {
          const look = await cardLook(page, shown[0]);
          assert.deepEqual(look.machines.length, answer.quorls[0].machines.length, name);
          assert.equal(look.buttons.includes('Save'), false, `${name}: renaming ends`);
          if (press === 'Add') assert.deepEqual(look.offered, [], 'the added computer left the selector');
        }
      }, {}, quorlsPage);
    }
  });

  test('a change the service made but this computer could not note says so', async () => {
    const home = quorl('q-1', 'Home', [machine({ name: 'pc', device_id: 'd-1' })]);
    const steps = [
      ['quorl_delete', async (page) => { await button(page, 'Delete…').click(); await button(page, 'Delete quorl').click(); }],
      ['quorl_rename', async (page) => { await button(page, 'Rename').click(); await field(page, 'New name').fill('House'); await button(page, 'Save').click(); }],
      ['quorl_member', async (page) => button(page, 'Take out').click()],
    ];
    for (const [cmd, act] of steps) {
      await withStandin({
        quorls_view: { value: quorlsView([home]) }, devices_view: { value: devicesView([device('d-1', 'pc')]) },
        [cmd]: { error: failure('settings') },
      }, async (page) => {
        await cardOf(page, 'Home').waitFor();
        await act(page);
        await alertOf(page).waitFor();
        assert.equal(await alertOf(page).textContent(),
          "The change was made on tarnwick.net. Only this computer's own note of its quorl could not be saved; This computer may show the old quorl until it is changed again.", cmd);
      }, {}, quorlsPage);
    }
  });

  test('Cancel and Keep it send nothing; the rename field opens with the name, focused', async () => {
    await withStandin({
      quorls_view: { value: quorlsView([quorl('q-1', 'Home')]) }, devices_view: { value: devicesView([]) },
    }, async (page, bridge) => {
      await button(page, 'Rename').click();
      assert.equal(await field(page, 'New name').inputValue(), 'Home');
      // The focus is given in an effect after the render.
      await settled(page);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'New name');
      await field(page, 'New name').fill('  ');
      assert.equal(await button(page, 'Save').isDisabled(), true);
      await button(page, 'Cancel').click();
      await button(page, 'Delete…').click();
      assert.equal(await cardOf(page, 'Home').locator('.stack p').first().textContent(),
        'Delete “Home”? Its machines stay on your account and keep running what they run.');
      await button(page, 'Keep it').click();
      await button(page, 'Rename').waitFor();
      assert.deepEqual(await bridge.commands(), ['quorls_view', 'devices_view']);
    }, {}, quorlsPage);
  });

  test('reads on each activation only; a failed devices read is not shown', async () => {
    await withStandin({
      quorls_view: { value: quorlsView([quorl('q-1', 'Home')]) },
      devices_view: [{ value: devicesView([device('d-6', 'spare')]) }, { error: failure('network') }],
    }, async (page, bridge) => {
      await page.getByLabel('A computer to add to Home').waitFor();
      await page.evaluate(() => window.__frame.setActive(false));
      await bridge.answer('quorls_view', { error: failure('network') });
      await settled(page);
      assert.deepEqual(await bridge.commands(), ['quorls_view', 'devices_view']);
      await page.evaluate(() => window.__frame.setActive(true));
      await alertOf(page).waitFor();
      await calledTimes(page, 'devices_view', 2);
      await settled(page);
      assert.equal(await cards(page).count(), 2, 'the old view stays under the failure');
      assert.equal(await page.getByLabel('A computer to add to Home').count(), 1, 'the devices stay');
      await bridge.answer('quorls_view', { value: quorlsView([quorl('q-1', 'Home')]) });
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      await page.waitForFunction(() => !document.querySelector('.notice.error'));
      assert.equal(await countOf(bridge, 'quorls_view'), 3);
    }, {}, quorlsPage);
  });
});
