// The Free chat board in the browser against the stand-in bridge: what a
// status shows, a turn answered whole within the allowance, and failed turns.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { argsOf, boardPage, calledTimes, countOf, failure, textsOf } from './boards.mjs';
import { alertOf, button, field, settled, withStandin } from './harness.mjs';

const said = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.talk .said')].map((p) => [p.className, p.textContent]));

describe('the Free chat board', () => {
  const status = (extra = {}) => ({ enabled: true, model: 'gemma', daily_limit: 20, used_today: 3, ...extra });
  const chatPage = boardPage('chat');
  const message = field;
  const line = (page) => page.locator('section.card > p.muted').first().textContent();

  test('what a status shows, and the failures before and after one', async () => {
    const cases = [
      ['enabled', status(), 'Free for members, answered by gemma. 17 of 20 messages left today.', false],
      ['no model', status({ model: null }), 'Free for members. 17 of 20 messages left today.', false],
      ['all used', status({ used_today: 20 }), 'Free for members, answered by gemma. 0 of 20 messages left today.', true],
      ['more than all', status({ used_today: 25 }), 'Free for members, answered by gemma. 0 of 20 messages left today.', true],
    ];
    for (const [name, s, want, closed] of cases) {
      await withStandin({ chat_status: { value: s } }, async (page) => {
        await message(page, 'Your message').waitFor();
        assert.equal(await line(page), want, name);
        assert.equal(await message(page, 'Your message').isDisabled(), closed, name);
        assert.equal(await button(page, 'Send').isDisabled(), true, name);
        assert.equal(await message(page, 'Your message').getAttribute('placeholder'), 'Ask anything');
        assert.equal(await button(page, 'New conversation').count(), 0);
      }, {}, chatPage);
    }
    await withStandin({ chat_status: [{ error: failure('network') }, { value: status({ enabled: false }) }, { error: failure('network') }, { value: status() }, { error: failure('unauthenticated', { status: 401 }) }] },
      async (page) => {
        const reopen = () => page.evaluate(() => {
          window.__frame.setActive(false);
          setTimeout(() => window.__frame.setActive(true), 10);
        });
        await alertOf(page).waitFor();
        assert.deepEqual(await textsOf(page, 'section.card > *'),
          ['Free chat', 'tarnwick.net could not be reached. Check the connection and try again.']);
        await reopen();
        await page.getByText('The free chat is not switched on at tarnwick.net right now.').waitFor();
        await reopen();
        await calledTimes(page, 'chat_status', 3);
        await settled(page);
        assert.deepEqual(await textsOf(page, 'section.card > *'),
          ['Free chat', 'The free chat is not switched on at tarnwick.net right now.'], 'a disabled view shows no error');
        await reopen();
        await message(page, 'Your message').waitFor();
        await reopen();
        await alertOf(page).waitFor();
        assert.equal(await alertOf(page).textContent(), 'You are signed out. Sign in and try again.');
        assert.equal(await line(page), 'Free for members, answered by gemma. 17 of 20 messages left today.');
      }, {}, chatPage);
  });

  test('a turn: shown at once, answered whole, the allowance taken from the answer', async () => {
    await withStandin({ chat_status: { value: status() }, chat_ask: { hold: true } }, async (page, bridge) => {
      const box = message(page, 'Your message');
      await box.fill(' \n  ');
      assert.equal(await button(page, 'Send').isDisabled(), true);
      await box.press('Enter');
      await box.fill('Hi');
      await box.press('Shift+Enter');
      await box.pressSequentially('there');
      await box.press('Enter');
      await button(page, 'Waiting…').waitFor();
      assert.deepEqual(await said(page), [['said user', 'YouHi\nthere'], ['said assistant', 'gemmaWriting… this can take a few minutes.']]);
      assert.equal(await box.isDisabled(), true);
      assert.equal(await box.inputValue(), '');
      await bridge.release('chat_ask', { value: { message: { role: 'assistant', content: 'Hello!' }, used_today: 4, daily_limit: 0 } });
      await button(page, 'Send').waitFor();
      assert.deepEqual(await said(page), [['said user', 'YouHi\nthere'], ['said assistant', 'gemmaHello!']]);
      assert.equal(await line(page), 'Free for members, answered by gemma. 16 of 20 messages left today.', 'a limit of 0 keeps the old');
      await bridge.answer('chat_ask', { hold: true });
      await box.fill('More?');
      await box.press('Enter');
      await button(page, 'Waiting…').waitFor();
      assert.equal(await button(page, 'New conversation').isDisabled(), true);
      await bridge.release('chat_ask', { value: { message: { role: 'assistant', content: 'Yes.' }, used_today: 9, daily_limit: 10 } });
      await page.waitForFunction(() => document.querySelectorAll('.said').length === 4);
      assert.equal(await line(page), 'Free for members, answered by gemma. 1 of 10 messages left today.');
      assert.deepEqual(await argsOf(bridge, 'chat_ask'), [
        { messages: [{ role: 'user', content: 'Hi\nthere' }] },
        { messages: [{ role: 'user', content: 'Hi\nthere' }, { role: 'assistant', content: 'Hello!' }, { role: 'user', content: 'More?' }] },
      ]);
      await box.fill('kept');
      await page.evaluate(() => window.__frame.setActive(false));
      await page.evaluate(() => window.__frame.setActive(true));
      await calledTimes(page, 'chat_status', 2);
      assert.equal((await said(page)).length, 4, 'the conversation survives');
      await button(page, 'New conversation').click();
      assert.equal(await page.locator('.talk').count(), 0);
      assert.equal(await box.inputValue(), 'kept');
      assert.equal(await countOf(bridge, 'chat_status'), 2, 'a new conversation reads nothing');
    }, {}, chatPage);
  });

  test('a failed turn leaves the conversation as it was and the question in the field', async () => {
    const cases = [
      ['daily_limit', "You have used today's free messages. The count starts again at midnight UTC."],
      ['chat_too_long', 'This conversation is too long to send. Start a new one.'],
      ['chat_unavailable', 'The free chat could not answer just now. The message was not counted; try again in a moment.'],
      ['invalid', 'Write a message before sending. Nothing was sent.'],
    ];
    await withStandin({ chat_status: { value: status({ model: null }) }, chat_ask: { value: { message: { role: 'assistant', content: 'First.' }, used_today: 4, daily_limit: 20 } } },
      async (page, bridge) => {
        const box = message(page, 'Your message');
        await box.fill('one');
        await box.press('Enter');
        // The turn has ended once the button is back.
        await button(page, 'Send').waitFor();
        await page.waitForFunction(() => document.querySelectorAll('.said').length === 2);
        assert.deepEqual((await said(page))[1], ['said assistant', 'TarnwickFirst.']);
        for (const [code, sentence] of cases) {
          await bridge.answer('chat_ask', { error: failure(code, code === 'invalid' ? { kind: 'question' } : {}) });
          await box.fill(`  ${code} `);
          await box.press('Enter');
          await alertOf(page).waitFor();
          assert.equal(await alertOf(page).textContent(), sentence, code);
          assert.equal(await box.inputValue(), code, code);
          assert.equal((await said(page)).length, 2, code);
        }
      }, {}, chatPage);
  });
});
