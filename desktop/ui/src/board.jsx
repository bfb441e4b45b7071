// Small pieces the boards share: the failure line, the card shown before a
// board's first answer, the read on each activation, dates in the owner's
// locale, and the conversation of the two chat boards.
import { useEffect, useRef } from 'preact/hooks';
import { errorText } from './errors.js';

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

// The search for a public quorl by name and its results, each with a line
// of its own and the action it offers.
export function QuorlSearch({ label, text, onText, disabled, searching, onSearch, fieldRef, results, line, action }) {
  const submit = (event) => {
    event.preventDefault();
    onSearch();
  };
  return (
    <>
      <form class="row" noValidate onSubmit={submit}>
        <input
          ref={fieldRef}
          type="text"
          aria-label={label}
          placeholder="Quorl name"
          maxLength={80}
          value={text}
          onInput={(e) => onText(e.currentTarget.value)}
        />
        <button type="submit" disabled={disabled}>
          {searching ? 'Searching…' : 'Search'}
        </button>
      </form>
      {results && results.length === 0 && (
        <p class="muted">No public quorl has that in its name.</p>
      )}
      {results &&
        results.map((q, i) => (
          <div class="model" key={q.id ?? i}>
            <h3>{q.name}</h3>
            {filled(q.description) && <p class="small">{q.description}</p>}
            <p class="muted small">{line(q)}</p>
            {action(q)}
          </div>
        ))}
    </>
  );
}

// One change at a time whose answer is the board's fresh view. After a
// failure the view is read again, so what the service no longer has drops
// out. Resolves with whether it succeeded.
// `board` words the failures as errorText does for that screen.
export function useViewChange(live, { setView, setBusy, setError, reread, board }) {
  return (call) => {
    setBusy(true);
    setError(null);
    return call().then(
      (answer) => {
        live(() => {
          setView(answer);
          setBusy(false);
        })();
        return true;
      },
      (e) => {
        live(() => {
          setError(errorText(e, board));
          setBusy(false);
          reread();
        })();
        return false;
      },
    );
  };
}

// A name being changed: the field, focused when it opens, Save and Cancel.
export function RenameForm({ text, onText, busy, onSave, onCancel }) {
  const input = useRef(null);
  useEffect(() => input.current?.focus(), []);
  const save = (event) => {
    event.preventDefault();
    if (!busy && text.trim() !== '') onSave();
  };
  return (
    <form class="row" onSubmit={save}>
      <input
        ref={input}
        type="text"
        aria-label="New name"
        maxLength={80}
        value={text}
        onInput={(e) => onText(e.currentTarget.value)}
      />
      <button type="submit" disabled={busy || text.trim() === ''}>
        Save
      </button>
      <button type="button" disabled={busy} onClick={onCancel}>
        Cancel
      </button>
    </form>
  );
}

// A question before something that cannot be taken back, and its two answers.
export function Confirm({ children, yes, busy, onYes, onNo }) {
  return (
    <div class="stack">
      <p>{children}</p>
      <p class="row">
        <button type="button" class="danger" disabled={busy} onClick={onYes}>
          {yes}
        </button>
        <button type="button" disabled={busy} onClick={onNo}>
          Keep it
        </button>
      </p>
    </div>
  );
}
