// The shell's command call and channels. The shell puts them at
// window.__TARNWICK__ before any of the page's scripts run; they are looked up
// at each call so that nothing is read before the shell is there.
const shell = () => globalThis.__TARNWICK__;

export function invoke(command, args) {
  const s = shell();
  if (!s) return Promise.reject('The application shell is not there.');
  return s.invoke(command, args);
}

// A new channel whose messages go to `handler`, one at a time, in order.
export function channel(handler) {
  const s = shell();
  const made = s ? new s.Channel(handler) : {};
  made.onmessage = handler;
  return made;
}
