// The Hardware board in the browser against the stand-in bridge: the report,
// the review and the graphics card test as each answer shows them, reading
// only while shown, the actions and their failures, and answers that arrive
// after the board is gone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { button, settled, withStandin } from './harness.mjs';

const failure = (code, status = 0) => ({ code, status, retry_ms: null });
const hardwareOf = (extra = {}) => ({
  os: 'linux', os_version: '12', cpu: { model: 'Ryzen 7', cores: 8 }, memory_mb: 16384,
  disk_free_mb: 200000, disk_total_mb: 500000, network_mbps: 1000,
  gpus: [{ name: 'RTX 3060', memory_mb: 12288, driver: '535.1' }],
  reported_at: '2026-03-04T05:06:07Z', benchmark: null, benchmarked_at: null, ...extra,
});
const specsOf = (extra = {}, hw = {}) => ({
  id: 'd-1', name: 'box', approval: 'approved', online: true, compute_class: 'gpu-mid',
  hardware: hardwareOf(hw), verification: { flags: [] }, ...extra,
});
const board = (value = {}) => ({ entry: 'test/fixtures/board.jsx', value: { board: 'hardware', ...value } });

const cardOf = (page, n) => page.locator('section.card').nth(n);
const calls = async (bridge, cmd) => (await bridge.calls()).filter((c) => c.cmd === cmd).length;
// The definition list of a card: [label, value, shown as missing].
const listOf = (card) =>
  card.locator('dl').first().evaluate((dl) =>
    [...dl.querySelectorAll(':scope > dt')].map((dt) => {
      const dd = dt.nextElementSibling;
      const lines = dd.children.length ? [...dd.children].map((e) => e.textContent).join(' / ') : dd.textContent;
      return [dt.textContent, lines, dd.classList.contains('muted')];
    }));
const buttonsOf = (page) =>
  page.locator('section.card button').evaluateAll((l) => l.map((b) => [b.textContent, b.disabled]));
const localTime = (stamp) => {
  const d = new Date(stamp);
  return `${d.toLocaleDateString('en-US')} ${d.toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit' })}`;
};
// Presses "Read again" with the next answer and waits until it is shown.
async function readAgain(page, bridge, answer, shows) {
  const before = await calls(bridge, 'specs');
  await bridge.answer('specs', answer);
  await button(page, 'Read again').click();
  await page.waitForFunction(
    (n) => window.__standin.calls.filter((c) => c.cmd === 'specs').length > n &&
      !document.querySelector('section.card button')?.disabled, before);
  if (shows) await page.getByText(shows, { exact: true }).first().waitFor();
}

describe('the Hardware board', () => {
  test('the report lists each value, or says it was not reported', async () => {
    const when = localTime('2026-03-04T05:06:07Z');
    const cases = [
      ['all reported', specsOf(), [
        ['Name', 'box', false], ['System', 'Linux 12', false], ['Processor', 'Ryzen 7 × 8', false],
        ['Memory', '16 GB', false], ['Disk', '195 GB free of 488 GB', false],
        ['Graphics', 'RTX 3060, 12 GB, driver 535.1', false], ['Network link', '1000 Mbit/s', false],
        ['Class', 'Mid graphics card (under 23 GB)', false], ['Reported', when, false]]],
      ['nothing reported', specsOf({ name: null, compute_class: null }, {
        os: null, os_version: null, cpu: null, memory_mb: null, disk_free_mb: null, gpus: [],
        network_mbps: null, reported_at: null }), [
        ['Name', 'Not reported', true], ['System', 'Not reported', true], ['Processor', 'Not reported', true],
        ['Memory', 'Not reported', true], ['Disk', 'Not reported', true], ['Graphics', 'None reported', true],
        ['Network link', 'Not reported', true], ['Class', 'Not reported', true], ['Reported', 'No report yet', true]]],
      ['edges', specsOf({ compute_class: 'tpu' }, {
        os: 'haiku', os_version: 'R1', cpu: { model: 'Xeon', cores: 0 }, memory_mb: 8000,
        disk_free_mb: 5000, disk_total_mb: null, network_mbps: 0,
        gpus: [{ name: null, memory_mb: null, driver: '' }, { name: 'B', memory_mb: 4096, driver: null }],
        reported_at: 'not a time' }), [
        ['Name', 'box', false], ['System', 'haiku R1', false], ['Processor', 'Xeon', false],
        ['Memory', '7.8 GB', false], ['Disk', '4.9 GB free', false], ['Graphics', 'Unnamed card / B, 4 GB', false],
        ['Network link', '0 Mbit/s', false], ['Class', 'tpu', false], ['Reported', 'No report yet', true]]],
      ['zero memory, a known system without version, a model without cores', specsOf({}, {
        os: 'darwin', os_version: '', cpu: { model: 'M2', cores: null }, memory_mb: 0, disk_free_mb: 0,
        disk_total_mb: 0, os_version_extra: 1 }), [
        ['Name', 'box', false], ['System', 'macOS', false], ['Processor', 'M2', false], ['Memory', '0 GB', false],
        ['Disk', '0 GB free of 0 GB', false], ['Graphics', 'RTX 3060, 12 GB, driver 535.1', false],
        ['Network link', '1000 Mbit/s', false], ['Class', 'Mid graphics card (under 23 GB)', false], ['Reported', when, false]]],
      ['service text is text', specsOf({ name: '<b>box</b>' }, { gpus: [{ name: '<i>card</i>', memory_mb: null, driver: null }] }), [
        ['Name', '<b>box</b>', false], ['System', 'Linux 12', false], ['Processor', 'Ryzen 7 × 8', false],
        ['Memory', '16 GB', false], ['Disk', '195 GB free of 488 GB', false], ['Graphics', '<i>card</i>', false],
        ['Network link', '1000 Mbit/s', false], ['Class', 'Mid graphics card (under 23 GB)', false], ['Reported', when, false]]],
    ];
    await withStandin({ specs: { value: specsOf() } }, async (page, bridge) => {
      await button(page, 'Read again').waitFor();
      for (const [name, view, want] of cases) {
        await readAgain(page, bridge, { value: view });
        await page.waitForFunction((w) => document.querySelector('dl dd').textContent === w, want[0][1]);
        assert.deepEqual(await listOf(cardOf(page, 0)), want, name);
      }
      assert.equal(await page.locator('b, i').count(), 0);
    }, { locale: 'en-US' }, board());
  });

  test('reads only while shown: Reading…, a first failure, not listed, then the three cards', async () => {
    await withStandin({ specs: { hold: true } }, async (page, bridge) => {
      assert.equal(await calls(bridge, 'specs'), 0, 'nothing while hidden');
      await page.evaluate(() => window.__frame.setActive(true));
      const only = () => page.evaluate(() =>
        [...document.querySelectorAll('section')].map((s) => [...s.children].map((e) => [e.tagName, e.className, e.textContent])));
      await page.locator('section.card p.muted').waitFor();
      assert.deepEqual(await only(), [[['H1', '', 'Hardware'], ['P', 'muted', 'Reading…']]]);
      await bridge.release('specs', { error: failure('agent_silent') });
      await page.locator('[role=alert]').waitFor();
      assert.deepEqual(await only(), [[['H1', '', 'Hardware'],
        ['P', 'notice error', 'The agent on this computer did not answer. Try again in a moment.']]]);
      await bridge.answer('specs', { value: null });
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      await page.getByText('does not list', { exact: false }).waitFor();
      assert.deepEqual(await only(), [[['H1', '', 'Hardware'],
        ['P', 'muted', 'tarnwick.net does not list this computer. Pair it first, on This computer.']]]);
      await bridge.answer('specs', { value: specsOf() });
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      await button(page, 'Read again').waitFor();
      assert.equal(await page.locator('.board > .stack-lg > section.card').count(), 3);
      assert.deepEqual(await page.locator('section.card').evaluateAll((l) => l.map((s) => s.firstElementChild.outerHTML)),
        ['<h1>Hardware</h1>', '<h2>Review</h2>', '<h2>Graphics card test</h2>']);
      assert.equal(await calls(bridge, 'specs'), 3);
      // A failed read with a view on screen keeps the view.
      await bridge.answer('specs', { hold: true });
      await button(page, 'Read again').click();
      assert.deepEqual(await buttonsOf(page), [['Reading…', true], ['Test this computer now', true]]);
      await bridge.release('specs', { error: failure('network') });
      await page.locator('[role=alert]').waitFor();
      assert.equal(await page.locator('[role=alert]').textContent(),
        'Could not be read again: tarnwick.net could not be reached. Check the connection and try again.');
      assert.equal(await cardOf(page, 0).locator('dd').first().textContent(), 'box');
      await readAgain(page, bridge, { value: specsOf({ name: 'box2' }) }, 'box2');
      assert.equal(await page.locator('[role=alert]').count(), 0, 'a good read clears it');
    }, {}, board({ active: false }));
  });

  test('the review: pill, sentence, flags and the new-test button by state', async () => {
    const site = "tarnwick.net did not say where this computer's review stands.";
    const cases = [
      ['approved', 'Approved', 'pill ok', "Tarnwick's reviewers approved this computer. It can be given other members' work.", false],
      ['restricted', 'Approved with limits', 'pill warn', "Tarnwick's reviewers approved this computer for some work only.", true],
      ['pending', 'Waiting for review', 'pill warn', 'A Tarnwick reviewer has not looked at this computer yet. Until they approve it, it is given no work from other members. It can still serve models to your own quorl.', false],
      ['rejected', 'Turned down', 'pill warn', "Tarnwick's reviewers turned this computer down. You can ask for it to be tested again.", true],
      ['suspended', 'Suspended', 'pill warn', "Tarnwick's reviewers suspended this computer. It is given no work.", false],
      ['quarantined', 'Held: hardware changed', 'pill warn', 'This computer was approved and then reported different hardware. It is given no work until it is tested again.', true],
      [null, 'Unknown', 'pill', site, false],
      ['on_hold', 'Unknown', 'pill', site, false],
    ];
    const flags = [{ code: 'gpu_memory', severity: 'high' }, { code: 'brand_new_check', severity: null },
      { code: 'known_to_another_account', severity: null }];
    await withStandin({ specs: { value: specsOf() } }, async (page, bridge) => {
      const review = cardOf(page, 1);
      await button(page, 'Read again').waitFor();
      for (const [i, [approval, pill, cls, sentence, retest]] of cases.entries()) {
        const f = i % 2 ? flags : [];
        await readAgain(page, bridge, { value: specsOf({ approval, verification: { flags: f } }) });
        await page.waitForFunction((p) => document.querySelectorAll('section.card')[1].querySelector('.pill').textContent === p, pill);
        const got = await review.evaluate((c) => ({
          pill: [c.querySelector('.pill').className, c.querySelector('.pill').textContent],
          sentence: c.querySelector('p:nth-of-type(2)').textContent,
          flags: [...c.querySelectorAll('ul.plain li')].map((l) => l.textContent),
          buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
        }));
        assert.deepEqual(got, {
          pill: [cls, pill], sentence,
          flags: f.length ? ['The graphics card has less memory than was said.', 'brand_new_check',
            'Another member has a computer with the same hardware id.'] : [],
          buttons: retest ? ['Ask for a new test'] : [],
        }, String(approval));
        assert.equal(await review.locator('ul').count(), f.length ? 1 : 0);
      }
    }, {}, board());
  });

  test('asking for a new test: Asking…, the answer and its note, or the refusal', async () => {
    const asked = 'Asked. This computer is waiting for review again, and is sent the test when it is connected.';
    const refusals = [
      [failure('retest_limit', 429), 'A new test can be asked for three times in seven days. Try again later.'],
      [failure('no_change', 409), 'This computer is already waiting for review.'],
      [failure('no_retest', 409), 'A new test can be asked for only when a computer was turned down, limited or held.'],
      [failure('agent_silent'), 'The agent on this computer did not answer. Try again in a moment.'],
    ];
    await withStandin({ specs: { value: specsOf({ approval: 'rejected' }) }, retest: { hold: true } }, async (page, bridge) => {
      const review = cardOf(page, 1);
      await button(page, 'Ask for a new test').click();
      assert.deepEqual(await buttonsOf(page),
        [['Read again', true], ['Asking…', true], ['Test this computer now', true]]);
      await bridge.release('retest', { value: specsOf({ approval: 'pending' }) });
      await review.locator('p.notice').waitFor();
      assert.equal(await review.locator('p.notice').textContent(), asked);
      assert.equal(await review.locator('.pill').textContent(), 'Waiting for review');
      assert.equal(await button(page, 'Ask for a new test').count(), 0);
      for (const [error, sentence] of refusals) {
        await readAgain(page, bridge, { value: specsOf({ approval: 'quarantined' }) }, 'Held: hardware changed');
        assert.equal(await review.locator('p.notice').textContent(), asked, 'the note stays until the next request');
        await bridge.answer('retest', { error });
        await button(page, 'Ask for a new test').click();
        await review.locator('p.notice').getByText(sentence, { exact: true }).waitFor();
        assert.equal(await review.locator('p.notice').getAttribute('class'), 'notice');
        assert.equal(await page.locator('[role=alert]').count(), 0, 'the view stays, without a failure line');
        await bridge.answer('retest', { value: specsOf({ approval: 'pending' }) });
        await button(page, 'Ask for a new test').click();
        await review.locator('p.notice').getByText(asked, { exact: true }).waitFor();
      }
      await readAgain(page, bridge, { value: specsOf({ approval: 'restricted' }) }, 'Approved with limits');
      await bridge.answer('retest', { value: null });
      await button(page, 'Ask for a new test').click();
      await page.getByText('tarnwick.net does not list this computer. Pair it first, on This computer.', { exact: true }).waitFor();
    }, {}, board());
  });

  test('the benchmark on file and the test run here', async () => {
    const bench = { gpu: 'RTX 3060', fp32_tflops: 12.74, fp16_tflops: 25.5, memory_total_mb: 12288, filled_mb: 9000, seconds: 4 };
    const rows = [['Card', 'RTX 3060', false], ['Single precision', '12.74 TFLOPS', false], ['Half precision', '25.5 TFLOPS', false],
      ['Card memory', '12 GB', false], ['Memory it filled', '8.8 GB', false], ['Took', '4 seconds', false]];
    const testCard = (page) => cardOf(page, 2);
    const onFile = (page) => testCard(page).evaluate((c) => {
      const parts = [...c.children];
      const at = parts.findIndex((e) => e.textContent === 'Test here now');
      return parts.slice(2, at).map((e) => e.tagName === 'DL' ? `dl:${e.children.length / 2}` : e.textContent);
    });
    await withStandin({ specs: { value: specsOf({}, { benchmark: bench, benchmarked_at: '2026-03-04T05:06:07Z' }) },
      test_computer: { hold: true } }, async (page, bridge) => {
      await button(page, 'Read again').waitFor();
      assert.deepEqual(await onFile(page), ['On file at tarnwick.net', 'dl:6', `Measured ${localTime('2026-03-04T05:06:07Z')}.`]);
      assert.deepEqual(await listOf(testCard(page)), rows);
      const files = [
        [{ benchmark: 'fast', benchmarked_at: null }, ['On file at tarnwick.net', 'No test on file yet.']],
        [{ benchmark: 12, benchmarked_at: '2026-03-04T05:06:07Z' }, ['On file at tarnwick.net', 'No test on file yet.']],
        [{ benchmark: [], benchmarked_at: 'soon' }, ['On file at tarnwick.net', 'dl:0']],
        [{ benchmark: { gpu: 3, seconds: '4' }, benchmarked_at: null }, ['On file at tarnwick.net', 'dl:0']],
      ];
      for (const [hw, want] of files) {
        await readAgain(page, bridge, { value: specsOf({}, hw) });
        await page.waitForFunction((w) => {
          const c = document.querySelectorAll('section.card')[2];
          return c.children[3].tagName === (w[1] === 'No test on file yet.' ? 'P' : 'DL');
        }, want);
        assert.deepEqual(await onFile(page), want, JSON.stringify(hw));
      }
      const here = () => testCard(page).evaluate((c) => {
        const parts = [...c.children];
        const at = parts.findIndex((e) => e.textContent === 'Test here now');
        return parts.slice(at + 1, -2).map((e) => e.tagName === 'DL' ? `dl:${e.children.length / 2}` : [e.className, e.textContent]);
      });
      assert.deepEqual(await here(), []);
      await button(page, 'Test this computer now').click();
      assert.deepEqual(await buttonsOf(page), [['Read again', true], ['Testing… up to a minute', true]]);
      await bridge.release('test_computer', { value: { result: { ...bench, gpu: 7 }, why: null, detail: null } });
      await button(page, 'Test this computer now').waitFor();
      assert.deepEqual(await here(), ['dl:5']);
      assert.equal(await testCard(page).locator('dl').nth(1).locator('dt').first().textContent(), 'Single precision');
      const failures = [
        [{ result: null, why: 'failed', detail: '' }, 'The test did not finish.'],
        [{ result: null, why: 'failed', detail: 'CUDA out of memory' }, 'The test did not finish: CUDA out of memory'],
        [{ result: null, why: 'no_python', detail: null }, 'The test could not run: it needs Python, and none was found on this computer.'],
        [{ result: null, why: 'no_card', detail: null }, 'The test could not run: it measures an NVIDIA graphics card, and PyTorch found none on this computer.'],
        [{ result: null, why: 'no_agent', detail: null }, 'The test could not run: the agent program could not be started.'],
      ];
      for (const [result, sentence] of failures) {
        await bridge.answer('test_computer', { value: result });
        await button(page, 'Test this computer now').click();
        await testCard(page).locator('p.notice').getByText(sentence, { exact: true }).waitFor();
        assert.deepEqual(await here(), [['notice', sentence]]);
        assert.equal(await page.locator('[role=alert]').count(), 0);
      }
      await bridge.answer('test_computer', { error: failure('no_agent') });
      await button(page, 'Test this computer now').click();
      await page.locator('[role=alert]').waitFor();
      assert.equal(await page.locator('[role=alert]').textContent(),
        'Could not be read again: The agent program is missing from this installation. Install Tarnwick again.');
      assert.deepEqual(await here(), [], 'the earlier result was cleared when the test started');
    }, {}, board());
  });

  test('answers that arrive after the board is gone are dropped', async () => {
    await withStandin({ specs: { value: specsOf({ approval: 'rejected' }) }, retest: { hold: true } }, async (page, bridge) => {
      await button(page, 'Ask for a new test').click();
      await bridge.answer('specs', { hold: true });
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      await page.waitForFunction(() => window.__standin.held.length === 2);
      await page.evaluate(() => window.__frame.remove());
      await bridge.release('retest', { value: specsOf() });
      await bridge.release('specs', { error: failure('network') });
      await settled(page);
      assert.equal(await page.locator('section').count(), 0);
    }, {}, board());
  });
});

describe('the Hardware and Models boards in the frame', () => {
  test('each reads when its tab is selected, again each time, and never while hidden', async () => {
    const signedIn = { signed_in: true, account: { id: 'a', email: 'ada@example.com', display_name: 'Ada', confirmed: true }, server: 'https://api.example.test', offline: false };
    const about = { version: '0.2.0', system: 'linux', processor: 'x86_64', start_at_login: false,
      computer_name: 'box', crash_reports: true, report_address: true, can_update: false };
    const computer = { agent: { found: true, enrolled: true, status: { connected: true, paused: false, name: 'box', version: '0.2.0', can_run_jobs: false, device_id: 'd-1' }, trouble: null },
      quorl: { id: 'q-1', name: 'Home' },
      rules: { paused_by_hand: false, only_idle: false, idle_minutes: 5, only_mains: false, only_hours: false, from_minute: 0, to_minute: 0 },
      held: null };
    const models = { catalogue: [], this: null, served: [] };
    await withStandin({ session_view: { value: signedIn }, about: { value: about }, computer: { value: computer },
      specs: { value: specsOf() }, models: { value: models } }, async (page, bridge) => {
      const count = async (cmd) => (await bridge.commands()).filter((c) => c === cmd).length;
      await page.locator('[data-board=computer] .pill.ok').waitFor();
      await page.clock.runFor(60_000);
      assert.deepEqual([await count('specs'), await count('models')], [0, 0]);
      await button(page, 'Hardware and tests').click();
      await page.locator('[data-board=hardware] dd').first().waitFor();
      await button(page, 'Models').click();
      await page.locator('[data-board=models] .notice').waitFor();
      await page.clock.runFor(60_000);
      await button(page, 'Hardware').click();
      await page.clock.runFor(60_000);
      await page.waitForFunction(() => window.__standin.calls.filter((c) => c.cmd === 'specs').length === 2);
      assert.equal(await count('models'), 3, 'at once and every 30 s, only while shown');
      assert.equal(await count('specs'), 2, 'no poll of its own');
    }, {}, { clock: true });
  });
});
