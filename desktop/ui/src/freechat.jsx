// The service's free chat within the daily allowance. The conversation lives
// only here and is sent whole with each turn; the answer comes in one piece.
import { useState } from 'preact/hooks';
import { backend } from './backend.js';
import { Alert, Talk, filled, sendOnEnter, useActivation } from './board.jsx';
import { errorText } from './errors.js';
import { useLive } from './live.js';
import { serviceSite } from './site.js';

const count = (n) => (typeof n === 'number' && Number.isFinite(n) ? n : 0);

export function FreeChatBoard({ active }) {
  const live = useLive();
  const [status, setStatus] = useState(null);
  const [conversation, setConversation] = useState([]);
  const [typed, setTyped] = useState('');
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState(null);

  useActivation(active, () => {
    backend.chatStatus().then(
      live((answer) => {
        setStatus(answer);
        setError(null);
      }),
      live((e) => setError(errorText(e, 'chat'))),
    );
  });

  const limit = count(status?.daily_limit);
  const left = Math.max(0, limit - count(status?.used_today));
  const speaker = filled(status?.model) ? status.model : 'Tarnwick';

  const send = () => {
    const text = typed.trim();
    if (text === '' || waiting || left === 0) return;
    const before = conversation;
    const messages = [...before, { role: 'user', content: text }];
    setConversation(messages);
    setTyped('');
    setWaiting(true);
    setError(null);
    backend
      .chatAsk(messages)
      .then(
        live((answer) => {
          setConversation([...messages, answer.message]);
          setStatus((old) => ({
            ...old,
            used_today: answer.used_today,
            daily_limit: answer.daily_limit === 0 ? old?.daily_limit : answer.daily_limit,
          }));
        }),
        live((e) => {
          setConversation(before);
          setTyped(text);
          setError(errorText(e, 'chat'));
        }),
      )
      .finally(live(() => setWaiting(false)));
  };
  const submit = (event) => {
    event.preventDefault();
    send();
  };

  let body;
  if (status === null) {
    body = error ? <Alert text={error} /> : <p class="muted">Looking…</p>;
  } else if (status.enabled !== true) {
    body = <p class="notice">The free chat is not switched on at {serviceSite} right now.</p>;
  } else {
    body = (
      <>
        <p class="muted">
          Free for members{filled(status.model) ? `, answered by ${status.model}` : ''}. {left} of{' '}
          {limit} messages left today.
        </p>
        <Alert text={error} />
        {(conversation.length > 0 || waiting) && (
          <Talk
            messages={conversation}
            speaker={(role) => (role === 'user' ? 'You' : speaker)}
            tail={
              waiting && (
                <p class="said assistant">
                  <span class="said-by">{speaker}</span>
                  Writing… this can take a few minutes.
                </p>
              )
            }
          />
        )}
        <form class="stack" onSubmit={submit}>
          <textarea
            aria-label="Your message"
            rows={3}
            placeholder="Ask anything"
            value={typed}
            disabled={waiting || left === 0}
            onInput={(e) => setTyped(e.currentTarget.value)}
            onKeyDown={sendOnEnter(send)}
          />
          <p class="row">
            <button
              type="submit"
              class="primary"
              disabled={waiting || typed.trim() === '' || left === 0}
            >
              {waiting ? 'Waiting…' : 'Send'}
            </button>
            {conversation.length > 0 && (
              <button
                type="button"
                disabled={waiting}
                onClick={() => {
                  setConversation([]);
                  setError(null);
                }}
              >
                New conversation
              </button>
            )}
          </p>
        </form>
        <p class="muted small">
          The answer comes in one piece. This conversation is kept in this window only and is gone
          when you close the app or start a new one. While an answer is being made, {serviceSite}{' '}
          and its model server see the text; it is not stored or logged. It takes text only and
          keeps no history: copy anything you want to keep before you close it.
        </p>
      </>
    );
  }
  return (
    <section class="card">
      <h1>Free chat</h1>
      {body}
    </section>
  );
}
