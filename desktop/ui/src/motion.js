// When the page may move and when it rests. The endless decorative motion
// (the glow discs, the cards' breathing, the primary button's glow, the ok
// dot, the activity pulse) runs only while someone is there to see it: the
// window shown and focused, and touched within the last `restAfterMs`. It
// never runs when reduced motion is asked for. The style sheet holds the
// endless animations still unless the root element has the class "moving".
// Polls of the boards run only while the window is shown.

export const restAfterMs = 30_000;

const inputs = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'touchstart'];
const listeners = new Set();
let moving = false;

// Whether the endless motion runs now.
export const isMoving = () => moving;

// Calls `fn(moving)` at every change; returns the way to stop.
export function onMotion(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Starts watching (once, for the page's own window and document); the
// parameters are for the tests.
export function watchMotion({ win = window, doc = document, now = () => Date.now(), restMs = restAfterMs } = {}) {
  moving = false;
  const reduced = win.matchMedia('(prefers-reduced-motion: reduce)');
  let touched = -Infinity;
  let timer = 0;
  const wanted = () =>
    !reduced.matches && doc.visibilityState === 'visible' && doc.hasFocus() && now() - touched < restMs;
  const update = () => {
    const on = wanted();
    // One timer for the end of the quiet time, not one per input.
    if (on && !timer) timer = win.setTimeout(expire, Math.max(0, restMs - (now() - touched)));
    if (on === moving) return;
    moving = on;
    doc.documentElement.classList.toggle('moving', on);
    for (const fn of listeners) fn(on);
  };
  function expire() {
    timer = 0;
    update();
  }
  const touch = () => {
    touched = now();
    if (!moving) update();
  };
  for (const name of inputs) win.addEventListener(name, touch, { capture: true, passive: true });
  win.addEventListener('focus', update);
  win.addEventListener('blur', update);
  doc.addEventListener('visibilitychange', update);
  reduced.addEventListener('change', update);
  update();
}

// Calls `fn` every `ms` while the page is shown. A page shown again after
// being hidden calls it at once and goes on from there. Returns the stop.
// `doc` and `timers` are for the tests.
export function everyWhileShown(fn, ms, doc = document, timers = globalThis) {
  let timer = 0;
  const arm = () => {
    if (!timer && doc.visibilityState !== 'hidden') timer = timers.setInterval(fn, ms);
  };
  const changed = () => {
    if (doc.visibilityState === 'hidden') {
      timers.clearInterval(timer);
      timer = 0;
    } else if (!timer) {
      fn();
      arm();
    }
  };
  doc.addEventListener('visibilitychange', changed);
  arm();
  return () => {
    doc.removeEventListener('visibilitychange', changed);
    timers.clearInterval(timer);
    timer = 0;
  };
}
