// The Devices board in the browser against the stand-in bridge: each device's
// words and review, rename and removal, and the one-time codes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { argsOf, boardPage, buttonsOf, calledTimes, device, devicesView, failure, textsOf } from './boards.mjs';
import { alertOf, button, field, settled, withStandin } from './harness.mjs';

const devicesPage = boardPage('devices');
const cards = (page) => page.locator('section.card');

describe('the Devices board', () => {
  const seen = '2026-12-01T10:00:00Z';
  test('each device by its kind, platform, status, review and whether it is this computer', async () => {
    const view = devicesView([
      device('d-1', 'this-pc', { online: true, state: 'running a job', approval: 'approved', platform: 'linux' }),
      device('d-2', null, { online: true, approval: 'quarantined' }),
      device('p-1', 'phone', { kind: 'phone', platform: 'ios', last_seen_at: seen, approval: 'odd' }),
      device('d-3', 'old', { last_seen_at: 'yesterday', approval: 'pending' }),
      device('d-4', 'new', { approval: 'rejected' }),
    ]);
    const when = new Intl.DateTimeFormat('en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(seen));
    const want = [
      ['this-pc · this computer', 'Computer · linux · Online · running a job', [['pill ok', 'Approved']], ['Rename'],
        'To take this computer off your account, use Unpair on This computer.'],
      ['Unnamed', 'Computer · Online', [['pill warn', 'Needs a new test']], ['Rename', 'Remove…'], null],
      ['phone', `Phone · ios · Offline · last seen ${when}`, [], ['Rename', 'Remove…'], null],
      ['old', 'Computer · Offline', [['pill warn', 'Waiting for review']], ['Rename', 'Remove…'], null],
      ['new', 'Computer · Never connected', [['pill warn', 'Turned down']], ['Rename', 'Remove…'], null],
    ];
    const look = (page) => page.evaluate(() => [...document.querySelectorAll('.model')].map((m) => [
      m.querySelector('h3').textContent,
      m.querySelector('p.muted.small').textContent,
      [...m.querySelectorAll('.pill')].map((p) => [p.className, p.textContent]),
      [...m.querySelectorAll('button')].map((b) => b.textContent),
      m.querySelectorAll('p.muted.small')[1]?.textContent ?? null,
    ]));
    await withStandin({ devices_view: { value: view }, enrollment_codes: { value: [] } }, async (page) => {
      await page.locator('.model').first().waitFor();
      assert.deepEqual(await look(page), want);
      assert.deepEqual(await textsOf(page, 'section.card > h1, section.card > h2'), ['Devices', 'Add a computer']);
    }, { locale: 'en-US' }, devicesPage);
    // With this computer's agent silent, no device is this computer.
    await withStandin({ devices_view: { value: { ...view, this_device: null } } }, async (page) => {
      await page.locator('.model').first().waitFor();
      assert.deepEqual((await look(page))[0].slice(3), [['Rename', 'Remove…'], null]);
    }, {}, devicesPage);
    await withStandin({ devices_view: [{ hold: true }] }, async (page, bridge) => {
      await page.waitForFunction(() => window.__standin.held.length === 1);
      assert.deepEqual(await textsOf(page, 'section.card > *'), ['Devices', 'Looking…']);
      await bridge.release('devices_view', { value: devicesView([], null) });
      await page.getByText('No device yet. Pair this computer on This computer.').waitFor();
      assert.equal(await cards(page).count(), 2, 'the Add a computer card is there');
    }, {}, devicesPage);
  });

  test('rename and removal: what they send, keep and close', async () => {
    const start = devicesView([device('d-1', 'pc'), device('d-2', 'spare')]);
    const renamed = devicesView([device('d-1', 'pc'), device('d-2', 'Spare one')]);
    const removed = devicesView([device('d-1', 'pc')]);
    await withStandin({
      devices_view: { value: start }, device_rename: { hold: true }, device_remove: { hold: true },
    }, async (page, bridge) => {
      const spare = page.locator('.model').nth(1);
      await spare.waitFor();
      await spare.getByRole('button', { name: 'Rename' }).click();
      const name = field(page, 'New name');
      assert.equal(await name.inputValue(), 'spare');
      assert.equal(await name.getAttribute('maxlength'), '80');
      // The focus is given in an effect after the render.
      await settled(page);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'New name');
      await name.fill('   ');
      assert.equal(await button(page, 'Save').isDisabled(), true);
      await name.fill(' Spare one ');
      await name.press('Enter');
      await calledTimes(page, 'device_rename', 1);
      assert.deepEqual(await buttonsOf(page, 'section.card'),
        [['Rename', true], ['Save', true], ['Cancel', true]], 'this computer has no Remove…');
      await bridge.release('device_rename', { error: failure('bad_label') });
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'A name is 1 to 80 characters.');
      assert.equal(await name.inputValue(), ' Spare one ', 'the form stays with the typed name');
      await calledTimes(page, 'devices_view', 2);
      await bridge.answer('device_rename', { value: renamed });
      await button(page, 'Save').click();
      await page.getByRole('heading', { name: 'Spare one', exact: true }).waitFor();
      assert.equal(await name.count(), 0);
      assert.deepEqual(await argsOf(bridge, 'device_rename'),
        [{ deviceId: 'd-2', name: ' Spare one ' }, { deviceId: 'd-2', name: ' Spare one ' }]);

      await spare.getByRole('button', { name: 'Remove…' }).click();
      assert.equal(await spare.locator('.stack p').first().textContent(),
        'Remove “Spare one” from your account? It stops working for you until it is added again. Its history stays in the books.');
      await button(page, 'Keep it').click();
      await spare.getByRole('button', { name: 'Remove…' }).click();
      await button(page, 'Remove').click();
      await bridge.release('device_remove', { error: failure('this_computer') });
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'This computer is removed with Unpair, on This computer.');
      assert.equal(await button(page, 'Remove').count(), 0, 'a failed removal closes the confirmation');
      await calledTimes(page, 'devices_view', 3);
      await bridge.answer('device_remove', { value: removed });
      await spare.getByRole('button', { name: 'Remove…' }).click();
      await button(page, 'Remove').click();
      await page.waitForFunction(() => document.querySelectorAll('.model').length === 1);
      assert.deepEqual(await argsOf(bridge, 'device_remove'), [{ deviceId: 'd-2' }, { deviceId: 'd-2' }]);
    }, {}, devicesPage);
  });

  test('codes: the count held to 1 to 10, shown once, copied, kept under a later failure', async () => {
    const three = [{ code: 'TW-AAAA-BBBB-CCCC', expires_at: null }, { code: 'TW-DDDD-EEEE-FFFF', expires_at: null },
      { code: 'TW-GGGG-HHHH-IIII', expires_at: null }];
    await withStandin({
      devices_view: { value: devicesView([]) },
      enrollment_codes: [{ value: three.slice(0, 1) }, { hold: true }, { error: failure('rate_limited', { retry_ms: 60000 }) }],
    }, async (page, bridge) => {
      const count = field(page, 'Codes');
      await count.waitFor();
      for (const [typed, held] of [['15', '10'], ['0', '1'], ['', '1'], ['3', '3'], ['2.7', '2']]) {
        await count.fill(typed);
        assert.equal(await count.inputValue(), held, typed);
      }
      await button(page, 'Get codes').click();
      await page.locator('.codes code').waitFor();
      assert.deepEqual(await textsOf(page, '.codes code'), ['TW-AAAA-BBBB-CCCC']);
      assert.equal(await button(page, 'Copy the code').count(), 1);
      await count.fill('3');
      await button(page, 'Get codes').click();
      await button(page, 'Asking…').waitFor();
      assert.equal(await button(page, 'Asking…').isDisabled(), true);
      assert.equal(await button(page, 'Done').isDisabled(), false, 'copy and Done stay usable');
      await bridge.release('enrollment_codes', { value: three });
      await button(page, 'Copy the codes').click();
      await button(page, 'Copied').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), three.map((c) => c.code).join('\n'));
      await button(page, 'Get codes').click();
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'Too many tries. Try again in 1 minute.');
      assert.deepEqual(await textsOf(page, '.codes code'), three.map((c) => c.code), 'the earlier codes stay');
      assert.equal(await button(page, 'Copy the codes').count(), 1, 'a new request clears Copied');
      assert.equal(await page.locator('.stack p.muted.small').textContent(),
        'Each code enrolls one computer, once, and stops working after 24 hours. They are shown only here: copy them now. On the other machine, follow tarnwick.net/install and give it one code.');
      await button(page, 'Done').click();
      assert.equal(await page.locator('.codes').count(), 0);
      assert.deepEqual(await argsOf(bridge, 'enrollment_codes'), [{ count: 2 }, { count: 3 }, { count: 3 }]);
    }, { permissions: ['clipboard-read', 'clipboard-write'] }, devicesPage);
  });

  test('a clipboard that refuses says so', async () => {
    await withStandin({
      devices_view: { value: devicesView([]) }, enrollment_codes: { value: [{ code: 'TW-AAAA-BBBB-CCCC', expires_at: null }] },
    }, async (page) => {
      await page.evaluate(() => {
        navigator.clipboard.writeText = () => Promise.reject(new Error('no'));
      });
      await button(page, 'Get codes').click();
      await button(page, 'Copy the code').click();
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'The codes could not be copied. Select them and copy by hand.');
    }, {}, devicesPage);
  });
});
