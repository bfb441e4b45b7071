// What the board tests share: the one-board page, failures as the backend
// gives them, and reading what was sent and what is shown.
export const boardPage = (board, props = {}, clock = false) => ({
  entry: 'test/fixtures/boards.jsx',
  value: { board, props },
  clock,
});

export const failure = (code, extra = {}) => ({ code, status: 0, retry_ms: null, ...extra });

// The arguments of every call of `cmd`, oldest first.
export const argsOf = async (bridge, cmd) =>
  (await bridge.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

export const countOf = async (bridge, cmd) => (await argsOf(bridge, cmd)).length;

// The text of every element matching `sel` inside `within` (the page when null).
export const textsOf = (page, sel, within = null) =>
  page.evaluate(
    ([s, w]) => [...(w ? document.querySelector(w) : document).querySelectorAll(s)].map((e) => e.textContent),
    [sel, within],
  );

// Every button inside `within`, with whether it is disabled.
export const buttonsOf = (page, within) =>
  page.evaluate(
    (w) => [...document.querySelector(w).querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
    within,
  );

// Waits until the page has made `n` calls of `cmd`.
export const calledTimes = (page, cmd, n) =>
  page.waitForFunction(
    ([c, k]) => window.__standin.calls.filter((x) => x.cmd === c).length >= k,
    [cmd, n],
  );

// A device of the account and the devices view, as the backend writes them.
export const device = (id, name, extra = {}) => ({
  id, kind: 'computer', name, platform: null, approval: null, online: false, state: null,
  last_seen_at: null, ...extra,
});
export const devicesView = (devices, thisDevice = 'd-1') => ({ devices, this_device: thisDevice });
