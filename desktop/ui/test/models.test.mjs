// The Models board in the browser against the stand-in bridge: what each
// models view shows, the poll's pace on the fake clock, orders and their
// failures, and answers that arrive after the board is gone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { button, pauseAfter, settled, withStandin } from './harness.mjs';

const failure = (code, status = 0) => ({ code, status, retry_ms: null });
const llama = {
  name: 'llama3:8b', title: 'Llama 3 8B', about: 'A general model.', licence: 'Llama 3',
  parameters: '8B', min_vram_mb: 6144, size_bytes: 4_370_000_000,
};
const qwen = {
  name: 'qwen:32b', title: 'Qwen 32B', about: '', licence: null, parameters: '',
  min_vram_mb: 12288, size_bytes: 19_000_000_000,
};
const hereOf = (extra = {}) => ({
  device_id: 'd-1', name: 'box', online: true, can_host: true, vram_total_mb: 8192,
  disk_free_mb: 204800, hosting: [], ...extra,
});
const modelsOf = ({ here = hereOf(), served = [], catalogue = [llama, qwen] } = {}) => ({
  catalogue, this: here, served,
});
const board = (value = {}, clock = false) => ({
  entry: 'test/fixtures/board.jsx', value: { board: 'models', ...value }, clock,
});

const llamaFacts = '8B parameters · 4.4 GB · needs 6.0 GB graphics memory · Llama 3';
const qwenFacts = '19.0 GB · needs 12.0 GB graphics memory';
const intro = 'Open models this computer can serve to your quorl. Free: nothing is metered or charged.';
const count = async (bridge, cmd) => (await bridge.commands()).filter((c) => c === cmd).length;
const argsOf = async (bridge, cmd) => (await bridge.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

// The card as the owner reads it: the lines around the models, and per model
// its title, facts, about, pill, progress, the too-small line and buttons.
const look = (page) =>
  page.locator('section.card').evaluate((card) => {
    const lines = [...card.children].filter((e) => !e.classList.contains('model'))
      .map((e) => `${e.className ? `${e.className}: ` : ''}${e.textContent}`);
    const models = [...card.querySelectorAll('.model')].map((m) => {
      const pill = m.querySelector('.pill');
      const bar = m.querySelector('progress');
      return {
        title: m.querySelector('h3').textContent,
        facts: m.querySelector('p.muted.small').textContent,
        about: [...m.querySelectorAll('p.small:not(.muted)')].map((p) => p.textContent).join(''),
        pill: pill ? [pill.className, pill.textContent] : null,
        bar: bar ? [bar.value, bar.max, bar.getAttribute('aria-label')] : null,
        small: [...m.querySelectorAll('p.muted.small')].slice(1).map((p) => p.textContent).join(''),
        buttons: [...m.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
      };
    });
    return { lines, models };
  });
const model = (base, extra = {}) => ({
  title: base.title, facts: base === llama ? llamaFacts : qwenFacts,
  about: base.about ?? '', pill: null, bar: null, small: '', buttons: [['Install', false]], ...extra,
});
const tooSmall = "This computer's graphics card is too small for it.";
const memory = 'muted small: Graphics memory here: 8.0 GB · free disk: 200 GB';

describe('the Models board', () => {
  test('each models view shows its notice, models, states and buttons', async () => {
    const off = [['Install', true]];
    const cases = [
      ['not in the quorl', modelsOf({ here: null }),
        ['Models', `muted: ${intro}`, 'notice: This computer is not in your quorl, or its agent is not answering. See "This computer".'],
        [model(llama, { buttons: off }), model(qwen, { buttons: off })]],
      ['offline', modelsOf({ here: hereOf({ online: false }) }),
        ['Models', `muted: ${intro}`, 'notice: This computer is not connected to tarnwick.net right now, so it cannot take an order.', memory],
        [model(llama, { buttons: off }), model(qwen, { buttons: off, small: tooSmall })]],
      ['no runtime', modelsOf({ here: hereOf({ can_host: false, vram_total_mb: null }) }),
        ['Models', `muted: ${intro}`, 'notice: This computer has no model runtime, so it cannot serve a model yet. Install Tarnwick with its installer, which brings one, to serve models here.'],
        [model(llama, { buttons: off }), model(qwen, { buttons: off })]],
      ['ready to order, one too big', modelsOf(),
        ['Models', `muted: ${intro}`, memory], [model(llama), model(qwen, { buttons: off, small: tooSmall })]],
      ['graphics memory unknown, no free disk given', modelsOf({ here: hereOf({ vram_total_mb: 0, disk_free_mb: null }) }),
        ['Models', `muted: ${intro}`], [model(llama), model(qwen)]],
      ['free disk unknown', modelsOf({ here: hereOf({ disk_free_mb: 0 }) }),
        ['Models', `muted: ${intro}`, 'muted small: Graphics memory here: 8.0 GB'], [model(llama), model(qwen, { buttons: off, small: tooSmall })]],
      ['downloading and failed', modelsOf({ here: hereOf({ hosting: [
        { name: 'llama3:8b', state: 'downloading', detail: null, done_bytes: 1000, total_bytes: 3000 },
        { name: 'qwen:32b', state: 'failed', detail: 'disk full', done_bytes: null, total_bytes: null }] }) }),
        ['Models', `muted: ${intro}`, memory],
        [model(llama, { pill: ['pill', 'Downloading… 33%'], bar: [1000, 3000, 'Downloading Llama 3 8B'], buttons: [['Cancel and remove', false]] }),
          model(qwen, { pill: ['pill warn', 'Failed: disk full'], buttons: [['Try again', false], ['Remove', false]] })]],
      ['size unknown, ready', modelsOf({ here: hereOf({ hosting: [
        { name: 'llama3:8b', state: 'downloading', detail: null, done_bytes: 1000, total_bytes: null },
        { name: 'qwen:32b', state: 'ready', detail: null, done_bytes: null, total_bytes: null }] }) }),
        ['Models', `muted: ${intro}`, memory],
        [model(llama, { pill: ['pill', 'Downloading…'], buttons: [['Cancel and remove', false]] }),
          model(qwen, { pill: ['pill ok', 'Ready'], buttons: [['Remove', false]] })]],
      ['checking, starting, offline with a failed one', modelsOf({ here: hereOf({ online: false, hosting: [
        { name: 'llama3:8b', state: 'verifying', detail: null, done_bytes: null, total_bytes: null },
        { name: 'qwen:32b', state: 'failed', detail: '', done_bytes: null, total_bytes: null }] }) }),
        ['Models', `muted: ${intro}`, 'notice: This computer is not connected to tarnwick.net right now, so it cannot take an order.', memory],
        [model(llama, { pill: ['pill', 'Checking the file…'], buttons: [['Cancel and remove', true]] }),
          model(qwen, { pill: ['pill warn', 'Failed'], buttons: [['Try again', true], ['Remove', true]] })]],
      ['a state the board does not know', modelsOf({ here: hereOf({ vram_total_mb: null, hosting: [
        { name: 'qwen:32b', state: 'paused', detail: null, done_bytes: null, total_bytes: null }] }) }),
        ['Models', `muted: ${intro}`], [model(llama), model(qwen, { pill: ['pill', 'paused'], buttons: [['Cancel and remove', false]] })]],
      ['served elsewhere', modelsOf({ here: hereOf({ vram_total_mb: null, hosting: [
        { name: 'llama3:8b', state: 'ready', detail: null, done_bytes: null, total_bytes: null }] }),
      served: [{ name: 'llama3:8b', machines: ['alpha'] }, { name: 'qwen:32b', machines: ['alpha', 'beta'] }, { name: 'phi', machines: ['gamma'] }] }),
        ['Models', `muted: ${intro}`, 'muted small: Also served in your quorl: qwen:32b (alpha, beta); phi (gamma).'],
        [model(llama, { pill: ['pill ok', 'Ready'], buttons: [['Remove', false]] }), model(qwen)]],
      ['an empty catalogue', modelsOf({ catalogue: [], here: hereOf({ vram_total_mb: null }) }),
        ['Models', `muted: ${intro}`, 'muted: The server lists no models to pick from.'], []],
      ['service text as text', modelsOf({ catalogue: [{ ...qwen, title: '<b>Q</b>', about: '<i>x</i>' }], here: hereOf({ vram_total_mb: null }) }),
        ['Models', `muted: ${intro}`], [model(qwen, { title: '<b>Q</b>', about: '<i>x</i>' })]],
    ];
    await withStandin({ models: { hold: true } }, async (page, bridge) => {
      assert.deepEqual((await look(page)).lines, ['Models', 'muted: Looking…']);
      await bridge.release('models', { value: modelsOf() });
      for (const [name, view, lines, models] of cases) {
        await bridge.answer('models', { value: view });
        await page.clock.fastForward(30_000);
        await page.waitForFunction((t) => [...document.querySelectorAll('.model h3')].map((h) => h.textContent).join('|') === t &&
          document.querySelector('section.card').textContent.length > 0, models.map((m) => m.title).join('|'));
        await page.waitForFunction((n) => document.querySelector('section.card').children.length === n,
          lines.length + models.length);
        await page.waitForFunction((j) => JSON.stringify([...document.querySelectorAll('.model')].map((m) => m.querySelector('.pill')?.textContent ?? null)) === j,
          JSON.stringify(models.map((m) => m.pill?.[1] ?? null)));
        assert.deepEqual(await look(page), { lines, models }, name);
      }
      assert.equal(await page.locator('section.card b, section.card i').count(), 0);
    }, {}, board({}, true));
  });

  test('polls at once when shown, every 30 s, every 3 s while a model is busy, never while hidden', async () => {
    const busy = modelsOf({ here: hereOf({ hosting: [{ name: 'llama3:8b', state: 'verifying', detail: null, done_bytes: null, total_bytes: null }] }) });
    await withStandin({ models: { value: modelsOf() } }, async (page, bridge) => {
      await pauseAfter(page, 1000);
      assert.equal(await count(bridge, 'models'), 0, 'nothing before the board is shown');
      await page.evaluate(() => window.__frame.setActive(true));
      await page.clock.runFor(50);
      assert.equal(await count(bridge, 'models'), 1);
      await page.clock.runFor(29_000);
      assert.equal(await count(bridge, 'models'), 1);
      await bridge.answer('models', { value: busy });
      await page.clock.runFor(1000);
      await page.clock.runFor(50);
      assert.equal(await count(bridge, 'models'), 3, 'the 30 s poll, then one at once as hosting turns busy');
      await page.clock.runFor(3000);
      assert.equal(await count(bridge, 'models'), 4);
      await page.clock.runFor(3000);
      assert.equal(await count(bridge, 'models'), 5);
      await bridge.answer('models', { value: modelsOf() });
      await page.clock.runFor(3000);
      await page.clock.runFor(50);
      assert.equal(await count(bridge, 'models'), 7, 'and again at once when none is busy');
      await page.clock.runFor(29_000);
      assert.equal(await count(bridge, 'models'), 7);
      await page.clock.runFor(1000);
      assert.equal(await count(bridge, 'models'), 8);
      await page.evaluate(() => window.__frame.setActive(false));
      await page.clock.runFor(120_000);
      assert.equal(await count(bridge, 'models'), 8, 'no poll while hidden');
      await page.evaluate(() => window.__frame.setActive(true));
      await page.clock.runFor(50);
      assert.equal(await count(bridge, 'models'), 9, 'at once when shown again');
    }, {}, board({ active: false }, true));
  });

  test('orders: the model and what is asked, one at a time, their labels and failures', async () => {
    const failed = modelsOf({ here: hereOf({ vram_total_mb: null, hosting: [
      { name: 'qwen:32b', state: 'failed', detail: 'disk full', done_bytes: null, total_bytes: null }] }) });
    const ordered = modelsOf({ here: hereOf({ vram_total_mb: null, hosting: [
      { name: 'llama3:8b', state: 'downloading', detail: null, done_bytes: 0, total_bytes: 3000 },
      { name: 'qwen:32b', state: 'failed', detail: 'disk full', done_bytes: null, total_bytes: null }] }) });
    const orders = [
      // what to press on which model, what is sent, the labels while it runs
      ['Install', 0, { model: 'llama3:8b', install: true }, [[['Ordering…', true]], [['Try again', true], ['Remove', true]]]],
      ['Try again', 1, { model: 'qwen:32b', install: true }, [[['Install', true]], [['Ordering…', true], ['Working…', true]]]],
      ['Remove', 1, { model: 'qwen:32b', install: false }, [[['Install', true]], [['Ordering…', true], ['Working…', true]]]],
    ];
    for (const [press, at, sent, during] of orders) {
      await withStandin({ models: { value: failed }, order_model: { hold: true } }, async (page, bridge) => {
        const buttons = () => page.locator('.model').evaluateAll((l) =>
          l.map((m) => [...m.querySelectorAll('button')].map((b) => [b.textContent, b.disabled])));
        await page.locator('.model').first().waitFor();
        await page.locator('.model').nth(at).getByRole('button', { name: press, exact: true }).click();
        await page.waitForFunction(() => window.__standin.held.length === 1);
        assert.deepEqual(await argsOf(bridge, 'order_model'), [sent], press);
        assert.deepEqual(await buttons(), during, `${press}: every order button waits`);
        await bridge.release('order_model', { error: failure('no_room', 409) });
        await page.locator('[role=alert]').waitFor();
        assert.equal(await page.locator('[role=alert]').textContent(),
          'The graphics card is too small for that model, or too full right now.');
        assert.deepEqual(await buttons(), [[['Install', false]], [['Try again', false], ['Remove', false]]],
          `${press}: the view stays as it was`);
        await bridge.answer('order_model', { value: ordered });
        // Busy hosting makes the board poll at once; the service agrees by then.
        await bridge.answer('models', { value: ordered });
        await page.locator('.model').nth(at).getByRole('button', { name: press, exact: true }).click();
        await page.locator('progress').waitFor();
        assert.equal(await page.locator('[role=alert]').count(), 0, `${press}: the next order clears the failure`);
        assert.deepEqual(await buttons(), [[['Cancel and remove', false]], [['Try again', false], ['Remove', false]]]);
      }, {}, board());
    }
  });

  test('a failed poll keeps the last view, says it may be out of date, and the next good one clears it', async () => {
    await withStandin({ models: { error: failure('no_quorl') } }, async (page, bridge) => {
      const notQuorl = 'This computer is not in a quorl yet. Pair it first.';
      await page.locator('[role=alert]').waitFor();
      assert.deepEqual((await look(page)).lines, ['Models', `notice error: ${notQuorl}`], 'alone before the first view');
      await bridge.answer('models', { value: modelsOf() });
      await page.clock.fastForward(30_000);
      await page.locator('.model').first().waitFor();
      assert.equal(await page.locator('[role=alert]').count(), 0);
      await bridge.answer('models', { error: failure('network') });
      await page.clock.fastForward(30_000);
      await page.getByText('What is shown may be out of date.', { exact: false }).waitFor();
      assert.deepEqual((await look(page)).lines, ['Models', `muted: ${intro}`,
        'notice: tarnwick.net could not be reached. Check the connection and try again. What is shown may be out of date.', memory]);
      assert.equal(await page.locator('.model').count(), 2);
      await bridge.answer('models', { value: modelsOf() });
      await page.clock.fastForward(30_000);
      await page.waitForFunction(() => !document.querySelector('section.card').textContent.includes('out of date'));
    }, {}, board({}, true));
  });

  test('answers that arrive after the board is gone are dropped', async () => {
    await withStandin({ models: { value: modelsOf() }, order_model: { hold: true } }, async (page, bridge) => {
      await button(page, 'Install').first().click();
      await bridge.answer('models', { hold: true });
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      await page.waitForFunction(() => window.__standin.held.length === 2);
      await page.evaluate(() => window.__frame.remove());
      await bridge.release('order_model', { error: failure('offline') });
      await bridge.release('models', { value: modelsOf({ here: null }) });
      await settled(page);
      assert.equal(await page.locator('section').count(), 0);
    }, {}, board());
  });
});
