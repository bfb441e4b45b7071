// The Ask board in the browser against the stand-in bridge: the answer
// streaming in over the ask's channel, stopping, failures before and after the
// first piece, and the public quorl's price and agreement.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { argsOf, boardPage, calledTimes, countOf, failure, textsOf } from './boards.mjs';
import { alertOf, button, field, pauseAfter, settled, withStandin } from './harness.mjs';

const served = (...list) => ({ catalogue: [], this: null, served: list });
const model = (name, ...machines) => ({ name, machines });
const pq = (id, name, extra = {}) => ({
  id, name, description: null, paid: false, computers: null, phones: null, open_chat: true, chat_price: null, ...extra,
});
const offer = (names, allowance = {}) => ({
  models: names.map((name) => ({ name })), allowance: { daily_limit: null, used_today: 0, price: 0, ...allowance },
});
const askPage = boardPage('ask');
const said = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.talk .said')].map((p) => [p.className, p.textContent]));
const question = (page) => field(page, 'Your question');
const ask = async (page, text) => {
  await question(page).fill(text);
  await question(page).press('Enter');
};
const tabs = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.tabs button')].map((b) =>
    [b.textContent, b.className, b.getAttribute('aria-pressed'), b.disabled]));

describe('the Ask board, own quorl', () => {
  test('Looking… until the models, then the list, or the notice with its failure', async () => {
    await withStandin({ models: { hold: true } }, async (page, bridge) => {
      await page.waitForFunction(() => window.__standin.held.length === 1);
      assert.deepEqual(await textsOf(page, 'section.card > *'), ['Ask a model', 'My quorlA public quorl', 'Looking…']);
      assert.deepEqual(await tabs(page), [['My quorl', 'tab on', 'true', false], ['A public quorl', 'tab', 'false', false]]);
      await bridge.release('models', { error: failure('no_quorl') });
      await alertOf(page).waitFor();
      assert.deepEqual((await textsOf(page, 'section.card > *')).slice(2), [
        'This computer is not in a quorl yet. Pair it first.',
        'No computer in your quorl serves a model right now.', 'Pick a model',
      ]);
      await button(page, 'Pick a model').click();
      assert.equal(await page.evaluate(() => window.__frame.models), 1);
    }, {}, askPage);
  });

  test('polls every 15 s while shown on its tab and the window is shown; keeps a model selected as the list changes', async () => {
    await withStandin({
      models: { value: served(model('llama', 'box', 'gpu'), model('qwen', 'box')) },
      public_quorls: { value: [] },
    }, async (page, bridge) => {
      const pick = page.getByLabel('Model', { exact: true });
      await pick.waitFor();
      assert.deepEqual(await pick.locator('option').allTextContents(), ['llama · box, gpu', 'qwen · box']);
      assert.equal(await pick.inputValue(), 'llama');
      assert.equal(await page.locator('p.muted.small').first().textContent(),
        'Answered by your own computers. Free, and nothing here is kept after you quit.');
      await pick.selectOption('qwen');
      await pauseAfter(page, 1000);
      const at = await countOf(bridge, 'models');
      await bridge.answer('models', { value: served(model('llama', 'box')) });
      await page.clock.runFor(15_000);
      await page.waitForFunction(() => document.querySelectorAll('option').length === 1);
      assert.equal(await countOf(bridge, 'models'), at + 1);
      assert.equal(await pick.inputValue(), 'llama', 'the lost model gives way to the first');
      await bridge.answer('models', { error: failure('network') });
      await page.clock.runFor(15_000);
      await alertOf(page).waitFor();
      assert.equal(await pick.locator('option').count(), 1, 'a failed poll keeps the list');
      const windowShown = (shown) => page.evaluate((on) => {
        Object.defineProperty(document, 'visibilityState', { value: on ? 'visible' : 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }, shown);
      await windowShown(false);
      await page.clock.runFor(60_000);
      assert.equal(await countOf(bridge, 'models'), at + 2, 'no poll while the window is hidden');
      await windowShown(true);
      await page.clock.runFor(100);
      assert.equal(await countOf(bridge, 'models'), at + 3, 'at once when the window is shown again');
      await page.evaluate(() => window.__frame.setActive(false));
      await page.clock.runFor(60_000);
      assert.equal(await countOf(bridge, 'models'), at + 3, 'no poll while hidden');
      await page.evaluate(() => window.__frame.setActive(true));
      await page.clock.runFor(100);
      assert.equal(await countOf(bridge, 'models'), at + 4, 'at once when shown again');
      await button(page, 'A public quorl').click();
      await page.clock.runFor(60_000);
      assert.equal(await countOf(bridge, 'models'), at + 4, 'no poll on the public tab');
    }, {}, { ...askPage, clock: true });
  });

  test('the answer streams in piece by piece; Stop stops it and the board is ready again', async () => {
    await withStandin({ models: { value: served(model('llama', 'box')) }, ask: { hold: true }, stop_asking: { value: null } },
      async (page, bridge) => {
        await ask(page, '  Why is the sky blue?  ');
        await button(page, 'Stop').waitFor();
        assert.deepEqual(await said(page), [['said user', 'YouWhy is the sky blue?'], ['said assistant', 'llama…']]);
        assert.equal(await question(page).inputValue(), '');
        assert.ok((await tabs(page)).every((t) => t[3]), 'the tabs wait');
        assert.equal(await page.getByLabel('Model', { exact: true }).isDisabled(), true);
        assert.equal(await button(page, 'New conversation').count(), 0);
        for (const piece of ['Ray', 'leigh', ' scattering', ',\nmostly.']) await bridge.send(piece);
        assert.deepEqual((await said(page))[1], ['said assistant', 'llamaRayleigh scattering,\nmostly.']);
        await ask(page, 'refused while asking');
        assert.equal(await countOf(bridge, 'ask'), 1, 'one ask at a time');
        await button(page, 'Stop').click();
        await calledTimes(page, 'stop_asking', 1);
        await bridge.release('ask', { value: 'stopped' });
        await button(page, 'Ask').waitFor();
        assert.equal(await alertOf(page).count(), 0);
        assert.deepEqual((await said(page)).length, 2, 'what arrived stays');
        await bridge.answer('ask', { value: 'done' });
        await question(page).fill('');
        await ask(page, 'And at sunset?');
        await page.waitForFunction(() => document.querySelectorAll('.said').length === 3);
        const [first, second] = await argsOf(bridge, 'ask');
        assert.deepEqual(first, { model: 'llama', messages: [{ role: 'user', content: 'Why is the sky blue?' }], pieces: '(channel)', guest: null });
        assert.deepEqual(second.messages, [
          { role: 'user', content: 'Why is the sky blue?' },
          { role: 'assistant', content: 'Rayleigh scattering,\nmostly.' },
          { role: 'user', content: 'And at sunset?' },
        ]);
        await button(page, 'New conversation').click();
        assert.equal(await page.locator('.talk').count(), 0);
      }, {}, askPage);
  });

  test('a failure or a stop before the first piece, and a failure after some', async () => {
    // the failure (null: stopped), pieces before it, what the talk keeps,
    // the field afterwards, the sentence
    const q = 'What is a quorl?';
    const cases = [
      ['fails before a piece', failure('offline'), [], [], q,
        'The computer that would do this is not connected right now.'],
      ['invalid before a piece', failure('invalid', { kind: 'question' }), [], [], q,
        'That question cannot be sent: pick a model and write a question. Nothing was sent.'],
      ['breaks off after pieces', failure('broken_off'), ['A group', ' of'], [['said user', `You${q}`], ['said assistant', 'llamaA group of']], '',
        'The answer broke off before it was finished.'],
      ['stopped before a piece', null, [], [['said user', `You${q}`]], '', null],
    ];
    for (const [name, error, pieces, kept, typed, sentence] of cases) {
      await withStandin({ models: { value: served(model('llama', 'box')) }, ask: { hold: true } }, async (page, bridge) => {
        await ask(page, q);
        await button(page, 'Stop').waitFor();
        for (const p of pieces) await bridge.send(p);
        await bridge.release('ask', error ? { error } : { value: 'stopped' });
        await button(page, 'Ask').waitFor();
        assert.deepEqual(await said(page), kept, name);
        assert.equal(await question(page).inputValue(), typed, name);
        assert.deepEqual(await textsOf(page, '.notice.error'), sentence ? [sentence] : [], name);
        if (error === null) {
          await bridge.answer('ask', { value: 'done' });
          await ask(page, 'Again?');
          await calledTimes(page, 'ask', 2);
          assert.deepEqual((await argsOf(bridge, 'ask'))[1].messages,
            [{ role: 'user', content: q }, { role: 'user', content: 'Again?' }], 'the unanswered question goes again');
        }
      }, {}, askPage);
    }
    // Typed meanwhile: kept, not overwritten by the failed question.
    await withStandin({ models: { value: served(model('llama', 'box')) }, ask: { hold: true } }, async (page, bridge) => {
      await ask(page, q);
      await button(page, 'Stop').waitFor();
      await question(page).fill('something new');
      await bridge.release('ask', { error: failure('timeout') });
      await alertOf(page).waitFor();
      assert.equal(await question(page).inputValue(), 'something new');
      assert.deepEqual(await said(page), []);
    }, {}, askPage);
  });

  test('Enter sends, Shift+Enter makes a line; an empty question sends nothing', async () => {
    await withStandin({ models: { value: served(model('llama', 'box')) }, ask: { hold: true } }, async (page) => {
      await question(page).fill('   ');
      assert.equal(await button(page, 'Ask').isDisabled(), true);
      await question(page).press('Enter');
      await question(page).fill('one');
      await question(page).press('Shift+Enter');
      await question(page).pressSequentially('two');
      assert.equal(await question(page).inputValue(), 'one\ntwo');
      await question(page).press('Enter');
      await button(page, 'Stop').waitFor();
      assert.deepEqual(await said(page), [['said user', 'Youone\ntwo'], ['said assistant', 'llama…']]);
    }, {}, askPage);
  });
});

describe('the Ask board, a public quorl', () => {
  test('search results: the price line and whether the quorl can be opened', async () => {
    const found = [
      pq('pq-1', 'One', { chat_price: 1000, description: 'Free models' }), pq('pq-2', 'Tiny', { chat_price: 1 }),
      pq('pq-3', 'Grand', { chat_price: 1234567 }), pq('pq-4', 'Half', { chat_price: 2500 }),
      pq('pq-5', 'Cheap', { chat_price: 50 }), pq('pq-6', 'Free', { chat_price: 0 }),
      pq('pq-7', 'Later', { chat_price: null }), pq('pq-8', 'Closed', { open_chat: false, chat_price: 100 }),
    ];
    await withStandin({ models: { value: served() }, public_quorls: [{ error: failure('network') }, { value: [] }, { value: found }] },
      async (page, bridge) => {
        await button(page, 'A public quorl').click();
        const text = field(page, 'Public quorl to chat with');
        assert.equal(await text.getAttribute('maxlength'), '80');
        await text.fill(' o ');
        await text.press('Enter');
        await alertOf(page).waitFor();
        await button(page, 'Search').click();
        await page.getByText('No public quorl has that in its name.').waitFor();
        assert.equal(await alertOf(page).count(), 0);
        await button(page, 'Search').click();
        await page.locator('.model').nth(7).waitFor();
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.model')].map((m) =>
          [[...m.children].map((e) => e.textContent).join('|'), m.querySelector('button').disabled])), [
          ['One|Free models|1 credit a message|Chat with this quorl', false],
          ['Tiny|0.001 credits a message|Chat with this quorl', false],
          ['Grand|1,234.567 credits a message|Chat with this quorl', false],
          ['Half|2.5 credits a message|Chat with this quorl', false],
          ['Cheap|0.05 credits a message|Chat with this quorl', false],
          ['Free|Free to chat|Chat with this quorl', false],
          ['Later|Price shown when you open it|Chat with this quorl', false],
          ['Closed|Not open for chat|Chat with this quorl', true],
        ]);
        assert.deepEqual(await argsOf(bridge, 'public_quorls'), [{ q: ' o ' }, { q: ' o ' }, { q: ' o ' }]);
      }, {}, askPage);
  });

  test('a priced quorl: agreement before sending, the guest sent, and a new price unticks', async () => {
    const shop = pq('pq-1', 'Shop', { chat_price: 250 });
    await withStandin({
      models: { value: served(model('llama', 'box')) }, public_quorls: { value: [shop] },
      public_chat: [{ error: failure('not_found') }, { value: offer(['mistral', 'phi'], { price: 250, daily_limit: 20, used_today: 25 }) },
        { value: offer(['mistral', 'phi'], { price: 300, daily_limit: 20, used_today: 26 }) }],
      ask: { hold: true },
    }, async (page, bridge) => {
      await button(page, 'A public quorl').click();
      await button(page, 'Search').click();
      await button(page, 'Chat with this quorl').click();
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'That quorl is not open for chat.');
      await button(page, 'Chat with this quorl').click();
      await button(page, 'Change').waitFor();
      assert.equal(await page.locator('p.row span').first().textContent(), 'Public quorl Shop');
      assert.deepEqual(await page.getByLabel('Model', { exact: true }).locator('option').allTextContents(), ['mistral', 'phi']);
      assert.equal(await page.locator('section.card > p.muted.small').first().textContent(),
        "Answered by the quorl creator's computers, which see what you write. tarnwick.net keeps none of it. 0 of 20 messages left today.");
      assert.equal(await page.locator('.notice.stack p').textContent(),
        '0.25 credits a message, taken from your purchased credits when you send and returned if no computer answers. An answer that breaks off is still charged.');
      const box = page.getByLabel('I agree to pay 0.25 credits for each message I send here');
      const main = button(page, 'Ask · 0.25 credits');
      await question(page).fill('Hello');
      assert.equal(await main.isDisabled(), true);
      assert.equal(await page.getByText('Tick the box above to agree to the price before sending.').count(), 1);
      await question(page).press('Enter');
      assert.equal(await countOf(bridge, 'ask'), 0, 'nothing priced goes before agreeing');
      await box.check();
      assert.equal(await page.getByText('Tick the box above', { exact: false }).count(), 0);
      await main.click();
      await button(page, 'Stop').waitFor();
      assert.equal(await box.isDisabled(), true);
      assert.equal(await button(page, 'Change').isDisabled(), true);
      await bridge.send('Hi');
      await bridge.release('ask', { value: 'done' });
      await calledTimes(page, 'public_chat', 3);
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(),
        'The price of a message here is now 0.3 credits. Nothing more is sent until you agree to it.');
      assert.equal(await page.getByLabel('I agree to pay 0.3 credits for each message I send here').isChecked(), false);
      assert.equal(await button(page, 'Ask · 0.3 credits').isDisabled(), true);
      const [sent] = await argsOf(bridge, 'ask');
      assert.deepEqual(sent, { model: 'mistral', messages: [{ role: 'user', content: 'Hello' }], pieces: '(channel)',
        guest: { quorl_id: 'pq-1', accept_price: 250 } });
      assert.deepEqual(await argsOf(bridge, 'public_chat'), [{ quorlId: 'pq-1' }, { quorlId: 'pq-1' }, { quorlId: 'pq-1' }]);
      await button(page, 'Change').click();
      await field(page, 'Public quorl to chat with').waitFor();
      assert.equal(await page.locator('.talk').count(), 0, 'Change clears the conversation');
    }, {}, askPage);
  });

  test('an offer read for an earlier choice of quorl is dropped when it comes', async () => {
    const found = [pq('pq-1', 'Shop'), pq('pq-2', 'Lab')];
    const options = (page) => page.getByLabel('Model', { exact: true }).locator('option').allTextContents();
    const chatWith = (page, i) => page.locator('.model').nth(i).getByRole('button', { name: 'Chat with this quorl' });
    // Change pressed while the offer is read again after an answer.
    await withStandin({
      models: { value: served() }, public_quorls: { value: found }, ask: { value: 'done' },
      public_chat: [{ value: offer(['mistral']) }, { hold: true }, { value: offer(['phi']) }],
    }, async (page, bridge) => {
      await button(page, 'A public quorl').click();
      await button(page, 'Search').click();
      await chatWith(page, 0).click();
      await button(page, 'Change').waitFor();
      await ask(page, 'Hi');
      await page.waitForFunction(() => window.__standin.held.some((h) => h.cmd === 'public_chat'));
      await button(page, 'Change').click();
      await field(page, 'Public quorl to chat with').waitFor();
      await bridge.release('public_chat', { value: offer(['mistral']) });
      await settled(page);
      assert.equal(await page.getByLabel('Model', { exact: true }).count(), 0, 'no models without a quorl');
      assert.equal(await field(page, 'Public quorl to chat with').count(), 1);
      await button(page, 'Search').click();
      await chatWith(page, 1).click();
      await page.locator('p.row span').getByText('Lab', { exact: true }).waitFor();
      assert.deepEqual(await options(page), ['phi']);
      await ask(page, 'Again');
      await calledTimes(page, 'ask', 2);
      assert.deepEqual((await argsOf(bridge, 'ask')).map((a) => [a.model, a.guest]),
        [['mistral', { quorl_id: 'pq-1', accept_price: 0 }], ['phi', { quorl_id: 'pq-2', accept_price: 0 }]]);
    }, {}, askPage);

    // Another quorl chosen while the first one's offer is still out.
    await withStandin({
      models: { value: served() }, public_quorls: { value: found },
      public_chat: [{ hold: true }, { value: offer(['phi']) }],
    }, async (page, bridge) => {
      await button(page, 'A public quorl').click();
      await button(page, 'Search').click();
      await chatWith(page, 0).click();
      await page.waitForFunction(() => window.__standin.held.some((h) => h.cmd === 'public_chat'));
      await chatWith(page, 1).click();
      await page.locator('p.row span').getByText('Lab', { exact: true }).waitFor();
      await bridge.release('public_chat', { value: offer(['mistral']) });
      await settled(page);
      assert.equal(await page.locator('p.row span').first().textContent(), 'Public quorl Lab');
      assert.deepEqual(await options(page), ['phi'], "the first quorl's models are not shown under the second");
    }, {}, askPage);
  });

  test('a public ask fails with the public sentences; a free quorl and one without models', async () => {
    const cases = [
      ['price_not_accepted', 'The price of a message changed, so this one was not sent and nothing was charged. Check the new price and agree to it to go on.'],
      ['no_credits', 'You do not have enough purchased credits for this message. Nothing was charged. Add credits in the Wallet on tarnwick.net.'],
      ['daily_limit', "You have used today's messages for this quorl. The count starts again at midnight UTC."],
      ['network', 'tarnwick.net could not be reached. Check the connection and try again.'],
    ];
    await withStandin({
      models: { value: served() }, public_quorls: { value: [pq('pq-1', 'Free'), pq('pq-2', 'Empty')] },
      public_chat: { value: offer(['phi']) },
    }, async (page, bridge) => {
      await button(page, 'A public quorl').click();
      await button(page, 'Search').click();
      await page.locator('.model').first().getByRole('button', { name: 'Chat with this quorl' }).click();
      await page.getByText('Free: this quorl charges nothing for a message.').waitFor();
      assert.equal(await page.locator('section.card > p.muted.small').first().textContent(),
        "Answered by the quorl creator's computers, which see what you write. tarnwick.net keeps none of it. Your own quorl: not counted.");
      for (const [code, sentence] of cases) {
        await bridge.answer('ask', { error: failure(code) });
        await ask(page, `about ${code}`);
        await page.waitForFunction((s) => document.querySelector('.notice.error')?.textContent === s, sentence);
        assert.equal(await question(page).inputValue(), `about ${code}`);
      }
      assert.deepEqual((await argsOf(bridge, 'ask')).map((a) => a.guest), cases.map(() => ({ quorl_id: 'pq-1', accept_price: 0 })));
      await bridge.answer('public_chat', { value: offer([]) });
      await button(page, 'Change').click();
      await button(page, 'Search').click();
      await page.locator('.model').nth(1).getByRole('button', { name: 'Chat with this quorl' }).click();
      await page.getByText('Empty serves no chat model right now.').waitFor();
      await button(page, 'Choose another quorl').click();
      await field(page, 'Public quorl to chat with').waitFor();
      await button(page, 'My quorl').click();
      await page.getByText('No computer in your quorl serves a model right now.').waitFor();
    }, {}, askPage);
  });
});
