// scripts/try --window with no display: the page's part. Shows This computer,
// presses "Pair this computer" as a newcomer would, waits for the agent to
// connect, then has the window save its picture (@SHOT@) and tells what the
// board shows and where its card is.
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const until = async (what, f) => {
  for (let i = 0; i < 3000; i++) {
    const v = f();
    if (v) return v;
    await frame();
  }
  // What the page shows instead, to tell why.
  throw new Error('never came: ' + what + '; the page shows: ' +
      document.body.innerText.replace(/\s+/g, ' ').slice(0, 400));
};
const settled = () => Promise.all(document.getAnimations()
    .filter((a) => Number.isFinite(a.effect.getComputedTiming().endTime))
    .map((a) => a.finished.catch(() => {})));
const text = (e) => (e ? e.textContent.trim() : '');

// Signed in by the session put in the keyring; should the window not find
// it there, through its own sign-in form with the account's address and
// password (@EMAIL@, @PASSWORD@).
const gate = await until('the window\'s first page', () =>
    document.querySelector('nav.side') || document.querySelector('form.card input[type=password]'));
if (!gate.matches('nav.side')) {
  const fill = (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const form = gate.closest('form');
  fill(form.querySelector('input[type=email], input[autocomplete=email], input[autocomplete=username]'), '@EMAIL@');
  fill(gate, '@PASSWORD@');
  await until('the form filled', () => !form.querySelector('button.primary').disabled);
  form.requestSubmit();
}
await until('the signed-in frame', () => document.querySelector('nav.side'));
const tab = await until('the tab', () => [...document.querySelectorAll('nav.side button.tab')]
    .find((b) => text(b) === 'This computer'));
tab.click();
const board = await until('the board shown', () => {
  const b = document.querySelector('.board[data-board=computer]');
  return b && !b.hidden ? b : null;
});
const button = await until('the pairing button', () => [...board.querySelectorAll('button')]
    .find((b) => text(b) === 'Pair this computer' && !b.disabled));
button.click();
const card = board.querySelector('.card');
await until('the paired board', () => text(card.querySelector('.notice')).startsWith('Paired.') &&
    text(card.querySelector('.pill')) === 'Connected' && card.querySelector('dl'));
await frame();
await settled();
// The window shows a frame a little after the page drew it.
for (let i = 0; i < 10; i++) await frame();
const r = card.getBoundingClientRect();
const rect = [r.x, r.y, r.width, Math.min(r.height, innerHeight - r.y)];
const [light] = await window.__TARNWICK__.invoke('test_drawn', { rects: [rect], save: '@SHOT@' });
const terms = [...card.querySelectorAll('dt')].map(text);
const values = [...card.querySelectorAll('dd')].map(text);
return {
  board: text(card.querySelector('h2')),
  pill: text(card.querySelector('.pill')),
  name: values[terms.indexOf('Name')] ?? null,
  quorl: values[terms.indexOf('Quorl')] ?? null,
  card: rect.map(Math.round),
  light,
};
