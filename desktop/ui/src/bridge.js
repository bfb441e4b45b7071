// The page's one way to the backend: the shell's command call. The shell puts
// it at window.__TARNWICK__ before any of the page's scripts run.
const shell = window.__TARNWICK__;

export function invoke(command, args = {}) {
  if (!shell) return Promise.reject('the application shell is not there');
  return shell.invoke(command, args);
}

export const Channel = shell ? shell.Channel : class {};
