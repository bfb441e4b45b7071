// The Wallet board in the browser against the stand-in bridge: the figures of
// a view, the typed amount and its conversion with its key, the movements, and
// the spendable figure counting up on the browser's fake clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { argsOf, boardPage, calledTimes, countOf, failure, textsOf } from './boards.mjs';
import { alertOf, button, field, pauseAfter, settled, withStandin } from './harness.mjs';

const balances = (extra = {}) => ({
  purchased: 1500, promotional: 250, held: 0, pending_earnings: 700, settled_earnings: 5000, ...extra,
});
const walletView = ({ b = balances(), spendable = 1750, per = 1000, history = [] } = {}) => ({
  wallet: { balances: b, spendable, subcredits_per_credit: per, repeat: null }, history,
});
const move = (kind, amount, extra = {}) => ({ at: null, kind, memo: null, balance: null, amount, ...extra });
const walletPage = boardPage('wallet');
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const convertField = (page) => field(page, 'Convert to spendable credits');
const figure = (page) => page.locator('.figure').textContent();
// Waits until no conversion is under way.
const idle = (page) =>
  page.waitForFunction(() => document.querySelector('form button[type=submit]')?.textContent !== 'Converting…');

// The three cards as the owner reads them.
const look = (page) =>
  page.evaluate(() => [...document.querySelectorAll('section.card')].map((c) => ({
    heading: c.querySelector('h1, h2').textContent,
    terms: [...c.querySelectorAll('dt, dd')].map((e) => e.textContent),
    figure: c.querySelector('.big')?.textContent ?? null,
    muted: [...c.querySelectorAll(':scope > p.muted:not(.small)')].map((e) => e.textContent),
  })));

describe('the Wallet board', () => {
  test('Looking…, then the failure in its place; later failures sit above the old figures', async () => {
    await withStandin({ wallet_view: [{ hold: true }, { error: failure('unauthenticated', { status: 401 }) }] }, async (page, bridge) => {
      await page.waitForFunction(() => window.__standin.held.length === 1);
      assert.deepEqual(await textsOf(page, 'section.card > *'), ['Wallet', 'Looking…']);
      await bridge.release('wallet_view', { error: failure('network') });
      await alertOf(page).waitFor();
      assert.deepEqual(await textsOf(page, 'section.card > *'),
        ['Wallet', 'tarnwick.net could not be reached. Check the connection and try again.']);
      await bridge.answer('wallet_view', [{ value: walletView() }, { error: failure('unauthenticated', { status: 401 }) }]);
      await page.evaluate(() => window.__frame.setActive(false));
      await settled(page);
      assert.equal(await countOf(bridge, 'wallet_view'), 1, 'nothing is read while hidden');
      await page.evaluate(() => window.__frame.setActive(true));
      await page.locator('.figure').waitFor();
      assert.equal(await alertOf(page).count(), 0, 'a good read clears the failure');
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'You are signed out. Sign in and try again.');
      assert.equal(await page.locator('section.card').nth(1).locator('[role=alert]').count(), 1, 'in the earnings card');
      assert.equal(await figure(page), '1.75');
    }, { locale: 'en-US' }, walletPage);
  });

  test('the cards of a view, with its divisor or 1000', async () => {
    const cases = [
      ['per 1000', walletView(), '1.75 credits', ['1.5', '0.25', '0'], ['0.7', '5'], []],
      ['per 0', walletView({ per: 0, spendable: 1234567, b: balances({ purchased: 1234567 }) }),
        '1,234.567 credits', ['1,234.567', '0.25', '0'], ['0.7', '5'], []],
      ['per 100', walletView({ per: 100, spendable: 250 }), '2.5 credits', ['15', '2.5', '0'], ['7', '50'], []],
      ['nothing settled', walletView({ b: balances({ settled_earnings: 0 }) }), '1.75 credits',
        ['1.5', '0.25', '0'], ['0.7', '0'], ['Nothing to convert yet.']],
    ];
    for (const [name, view, big, own, earned, note] of cases) {
      await withStandin({ wallet_view: { value: view } }, async (page) => {
        await page.locator('.figure').waitFor();
        const [credits, earnings, moves] = await look(page);
        assert.deepEqual(credits, {
          heading: 'Wallet', figure: big, muted: ['Credits you can spend now.'],
          terms: ['Bought or converted', own[0], 'Granted by Tarnwick', own[1], 'Held for a booking', own[2]],
        }, name);
        assert.deepEqual(earnings, { heading: 'Earnings', figure: null, muted: note,
          terms: ['Pending', earned[0], 'Settled', earned[1]] }, name);
        assert.equal(await convertField(page).count(), note.length ? 0 : 1, name);
        assert.deepEqual(moves.muted, ['Nothing has moved yet.'], name);
      }, { locale: 'en-US' }, walletPage);
    }
  });

  test('the movements: labels, memo, time and signed amounts', async () => {
    const at = '2026-12-01T10:00:00Z';
    const when = new Intl.DateTimeFormat('en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(at));
    const history = [
      move('payout', -2500, { memo: 'to the bank', at }), move('earn', 1200), move('refund', 0),
      move('tip', 5), move(null, 1), move('', -1), move('convert', 1500, { at: 'not a time' }),
    ];
    const want = [
      [`Paid out · to the bank${when}`, 'amount minus', '-2.5'], ['Earned', 'amount', '+1.2'],
      ['Refunded', 'amount', '0'], ['tip', 'amount', '+0.005'], ['Movement', 'amount', '+0.001'],
      ['Movement', 'amount minus', '-0.001'], ['Converted', 'amount', '+1.5'],
    ];
    await withStandin({ wallet_view: { value: walletView({ history }) } }, async (page) => {
      await page.locator('.list li').first().waitFor();
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.list li')].map((li) =>
        [li.firstChild.textContent, li.lastChild.className, li.lastChild.textContent])), want);
      assert.equal(await page.locator('section.card').nth(2).locator('p.muted.small').textContent(),
        'The 50 newest. The full statement is on tarnwick.net.');
    }, { locale: 'en-US' }, walletPage);
  });

  test('the typed amount: what the button offers, the hint, and what is sent', async () => {
    // typed, the button's text (null: disabled), the hint shown, the subcredits sent
    const cases = [
      ['', 'Convert 5 credits', false, 5000],
      ['1.5', 'Convert 1.5 credits', false, 1500],
      [' 2 ', 'Convert 2 credits', false, 2000],
      ['6', null, true], ['0', null, true], ['-1', null, true], ['0.0004', null, true],
      ['0.0005', 'Convert 0.001 credits', false, 1],
      ['1.0015', 'Convert 1.002 credits', false, 1002],
      ['5e-1', 'Convert 0.5 credits', false, 500],
      ['lots', null, true], ['1,5', null, true],
    ];
    const hint = 'Enter an amount above zero, up to 5.';
    await withStandin({ wallet_view: { value: walletView() }, wallet_convert: { error: failure('network') } }, async (page, bridge) => {
      await convertField(page).waitFor();
      assert.equal(await convertField(page).getAttribute('placeholder'), 'All: 5');
      assert.equal(await convertField(page).getAttribute('inputmode'), 'decimal');
      const submit = page.locator('form button[type=submit]');
      for (const [typed, label, hinted, sent] of cases) {
        await convertField(page).fill(typed);
        assert.equal(await submit.isDisabled(), label === null, typed);
        if (label) assert.equal(await submit.textContent(), label, typed);
        assert.deepEqual(await textsOf(page, 'form p.small.muted:not(:last-child)'), hinted ? [hint] : [], typed);
        if (sent === undefined) {
          await convertField(page).press('Enter');
          continue;
        }
        const before = await countOf(bridge, 'wallet_convert');
        await convertField(page).press('Enter');
        await calledTimes(page, 'wallet_convert', before + 1);
        assert.equal((await argsOf(bridge, 'wallet_convert')).at(-1).amount, sent, typed);
        await idle(page);
      }
      assert.equal(await countOf(bridge, 'wallet_convert'), 6, 'a refused amount sends nothing');
    }, { locale: 'en-US' }, walletPage);
  });

  test('one key per conversion meant: kept across failures of the same amount, new otherwise', async () => {
    const after = walletView({ spendable: 3250, b: balances({ purchased: 3000, settled_earnings: 3500 }) });
    await withStandin({
      wallet_view: { value: walletView() },
      wallet_convert: [{ error: failure('network') }, { error: failure('network') }, { hold: true },
        { value: after }, { error: failure('key_reused') }],
    }, async (page, bridge) => {
      const amount = convertField(page);
      await amount.fill('1.5');
      await amount.press('Enter');
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'tarnwick.net could not be reached. Check the connection and try again.');
      assert.equal(await amount.inputValue(), '1.5');
      await button(page, 'Convert 1.5 credits').click();
      await calledTimes(page, 'wallet_convert', 2);
      await idle(page);
      await amount.fill('1.50');
      await amount.press('Enter');
      await button(page, 'Converting…').waitFor();
      assert.equal(await alertOf(page).count(), 0, 'sending clears the failure');
      assert.equal(await button(page, 'Converting…').isDisabled(), true);
      await bridge.release('wallet_convert', { value: after });
      await page.getByRole('status').waitFor();
      assert.equal(await page.getByRole('status').textContent(), 'Converted 1.5 credits. They can be spent now.');
      assert.equal(await amount.inputValue(), '');
      assert.equal(await amount.getAttribute('placeholder'), 'All: 3.5');
      await amount.fill('1.5');
      await amount.press('Enter');
      await calledTimes(page, 'wallet_convert', 4);
      await idle(page);
      await amount.fill('2');
      await amount.press('Enter');
      await alertOf(page).waitFor();
      assert.equal(await alertOf(page).textContent(), 'That conversion was already sent with another amount. Nothing moved; try again.');
      assert.equal(await page.getByRole('status').count(), 0, 'sending clears the notice');
      const sent = await argsOf(bridge, 'wallet_convert');
      assert.deepEqual(sent.map((s) => s.amount), [1500, 1500, 1500, 1500, 2000]);
      assert.ok(sent.every((s) => uuid.test(s.key)), 'version-4 UUIDs');
      const [a, b, c, d, e] = sent.map((s) => s.key);
      assert.ok(a === b && b === c, 'the same amount keeps its key');
      assert.ok(d !== c, 'a success ends the key');
      assert.ok(e !== d, 'another amount takes another key');
    }, { locale: 'en-US' }, walletPage);
  });
});

describe('the spendable figure', () => {
  const converted = walletView({ spendable: 11750, b: balances({ purchased: 11500, settled_earnings: 0 }) });
  const settle = (page) => page.waitForFunction(() => document.querySelector('.figure')?.textContent !== undefined);

  test('counts up in 900 ms, easing out, from the last target; jumps with reduced motion', async () => {
    await withStandin({ wallet_view: { value: walletView({ b: balances({ settled_earnings: 10000 }) }) }, wallet_convert: { hold: true } },
      async (page, bridge) => {
        await settle(page);
        assert.equal(await figure(page), '1.75', 'the first value at once');
        await button(page, 'Convert 10 credits').click();
        await pauseAfter(page, 60_000);
        await bridge.release('wallet_convert', { value: converted });
        await page.clock.runFor(20);
        const seen = [];
        for (let i = 0; i < 10; i += 1) {
          seen.push(Number((await figure(page)).replace(/,/g, '')));
          await page.clock.runFor(100);
        }
        await page.clock.runFor(100);
        assert.equal(await figure(page), '11.75');
        assert.ok(seen.every((v, i) => i === 0 || v >= seen[i - 1]), `never down: ${seen}`);
        assert.ok(seen[0] < 3 && seen[4] > 8 && seen[4] < 11.75, `eases out: ${seen}`);
        assert.ok(seen.slice(0, -1).some((v) => v !== 1.75 && v !== 11.75), 'values on the way');
      }, { locale: 'en-US' }, { ...walletPage, clock: true });

    await withStandin({ wallet_view: { value: walletView({ b: balances({ settled_earnings: 10000 }) }) }, wallet_convert: { value: converted } },
      async (page) => {
        await settle(page);
        await button(page, 'Convert 10 credits').click();
        await page.getByRole('status').waitFor();
        assert.equal(await figure(page), '11.75', 'at once');
      }, { locale: 'en-US', reducedMotion: 'reduce' }, walletPage);
  });

  test('a new value while counting counts on from the previous target', async () => {
    const third = walletView({ spendable: 21750, b: balances({ settled_earnings: 0 }) });
    await withStandin({ wallet_view: [{ value: walletView({ b: balances({ settled_earnings: 10000 }) }) }, { value: third }],
      wallet_convert: { hold: true } }, async (page, bridge) => {
      await settle(page);
      await button(page, 'Convert 10 credits').click();
      await pauseAfter(page, 60_000);
      await bridge.release('wallet_convert', { value: converted });
      await page.clock.runFor(300);
      const midway = Number(await figure(page));
      assert.ok(midway > 1.75 && midway < 11.75, `counting: ${midway}`);
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      const seen = [midway];
      while (seen.at(-1) !== 21.75 && seen.length < 200) {
        await page.clock.runFor(16);
        seen.push(Number((await figure(page)).replace(/,/g, '')));
      }
      assert.equal(seen.at(-1), 21.75);
      assert.ok(seen.every((v, i) => i === 0 || v >= seen[i - 1]), `never down: ${seen}`);
      // Counting on from the value shown would climb smoothly past 11.75; from
      // the previous target the figure leaps there in one frame.
      const leap = seen.findIndex((v) => v >= 11.75);
      assert.ok(seen[leap - 1] < 11 && seen[leap] < 12.5, `from the previous target: ${seen}`);
    }, { locale: 'en-US' }, { ...walletPage, clock: true });
  });
});
