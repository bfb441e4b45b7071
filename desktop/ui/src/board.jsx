// Small pieces the boards share: the failure line, the card shown before a
// board's first answer, the read on each activation, dates in the owner's
// locale, and the conversation of the two chat boards.
import { useEffect, useRef } from 'preact/hooks';

export function Alert({ text }) {
  if (text === null || text === undefined) return null;
  return (
    <p class="notice error" role="alert">
      {text}
    </p>
  );
}

// The one card a board shows until its first answer: the failure, or Looking….
export function LookingCard({ heading, error }) {
  return (
    <section class="card">
      <h1>{heading}</h1>
      {error ? <Alert text={error} /> : <p class="muted">Looking…</p>}
    </section>
  );
}

// Runs `read` each time `active` turns true, also when mounted active.
export function useActivation(active, read) {
  useEffect(() => {
    if (active) read();
  }, [active]);
}

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const day = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' });

function moment(text) {
  if (typeof text !== 'string' || text === '') return undefined;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

// A time stamp as a medium date and a short time; undefined when unreadable.
export function dateTimeText(text) {
  const d = moment(text);
  return d && dateTime.format(d);
}

// The local time of day, hours and minutes; undefined when unreadable.
export function timeText(text) {
  const d = moment(text);
  return d && clock.format(d);
}

export function dateText(text) {
  const d = moment(text);
  return d && day.format(d);
}

export const filled = (text) => typeof text === 'string' && text !== '';

// Enter without Shift, outside a composition, sends instead of typing a line.
export const sendOnEnter = (send) => (event) => {
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
  event.preventDefault();
  send();
};

// The conversation: one paragraph per message, the end kept in view.
export function Talk({ messages, speaker, emptyLast, tail }) {
  const end = useRef(null);
  const waiting = Boolean(tail);
  useEffect(() => end.current?.scrollIntoView({ block: 'nearest' }), [messages, waiting]);
  return (
    <div class="talk" aria-live="polite">
      {messages.map((m, i) => (
        <p key={i} class={`said ${m.role}`}>
          <span class="said-by">{speaker(m.role)}</span>
          {m.content === '' && i === messages.length - 1 ? emptyLast : m.content}
        </p>
      ))}
      {tail}
      <span ref={end} />
    </div>
  );
}
