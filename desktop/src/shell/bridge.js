// The page's side of the command bridge, put into the application's main frame
// before any of the page's own scripts. It gives the page
// window.__TARNWICK__ = { invoke(command, args), Channel }: a call settles once,
// with the command's JSON answer or with its error value (the Failure object,
// or a plain text); a Channel passed as an argument gets the backend's
// messages in order, each once, and all of them before the call settles.
// In the web view calls go through the "tarnwick" message handler; served by
// the bridge host they go over HTTP to the page's own origin.
(() => {
  'use strict';
  const token = '__TARNWICK_TOKEN__';
  const channelKey = '__TARNWICK_CHANNEL__';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tarnwick;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const fetchOnce = window.fetch.bind(window);
  const channels = new Map();
  let nextChannel = 1;
  let collecting = null;

  class Channel {
    #id = nextChannel++;
    constructor(onmessage) {
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      channels.set(this.#id, { channel: this, next: 0, held: new Map(), waiters: [] });
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      if (collecting) collecting.push(this.#id);
      return { [channelKey]: this.#id };
    }
  }

  function deliver(id, index, text) {
    const state = channels.get(id);
    if (!state || index < state.next || state.held.has(index)) return;
    state.held.set(index, text);
    while (state.held.has(state.next)) {
      const held = state.held.get(state.next);
      state.held.delete(state.next);
      state.next += 1;
      let message;
      try {
        message = JSON.parse(held);
      } catch {
        continue;
      }
      const onmessage = state.channel.onmessage;
      if (typeof onmessage !== 'function') continue;
      try {
        onmessage(message);
      } catch (e) {
        // Shown like any uncaught error, without stopping later messages.
        setTimeout(() => {
          throw e;
        });
      }
    }
    state.waiters = state.waiters.filter((w) => (state.next >= w.count ? (w.done(), false) : true));
  }

  function delivered(id, count) {
    const state = channels.get(id);
    if (!state || state.next >= count) return Promise.resolve();
    return new Promise((done) => state.waiters.push({ count, done }));
  }

  async function overHttp(message) {
    const response = await fetchOnce('/__tarnwick/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarnwick-Token': token },
      body: JSON.stringify(message),
    });
    if (!response.ok || !response.body) throw new Error(`the bridge answered ${response.status}`);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffered = '';
    for (;;) {
      const { value, done } = await reader.read();
      buffered += decoder.decode(value || new Uint8Array(), { stream: !done });
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = JSON.parse(buffered.slice(0, nl));
        buffered = buffered.slice(nl + 1);
        if ('answer' in line) return line.answer;
        deliver(line.c, line.i, line.m);
      }
      if (done) throw new Error('the bridge closed the call without an answer');
    }
  }

  async function invoke(command, args) {
    collecting = [];
    let text;
    let used;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } finally {
      used = collecting;
      collecting = null;
    }
    const release = () => used.forEach((id) => channels.delete(id));
    let reply;
    try {
      const message = { token, cmd: String(command), args: text };
      reply = JSON.parse(post ? await post(message) : await overHttp(message));
    } catch (e) {
      release();
      throw e instanceof Error ? e.message : String(e);
    }
    for (const [id, count] of reply.sent || []) await delivered(id, count);
    release();
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  const shell = Object.freeze({ invoke, Channel });
  Object.defineProperty(window, '__TARNWICK__', { value: shell });
  Object.defineProperty(window, '__TARNWICK_DELIVER__', { value: deliver });
})();
