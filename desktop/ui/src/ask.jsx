// Asking a model of the owner's own quorl, or of a public quorl opened for
// chat, with the answer streaming in piece by piece and a working stop.
import { useEffect, useRef, useState } from 'preact/hooks';
import { exactThousandths } from './amount.js';
import { backend } from './backend.js';
import { Alert, QuorlSearch, Talk, sendOnEnter } from './board.jsx';
import { errorText } from './errors.js';
import { useLive } from './live.js';
import { everyWhileShown } from './motion.js';
import { serviceSite } from './site.js';

const pollMs = 15_000;
const enUS = new Intl.NumberFormat('en-US', { maximumFractionDigits: 3 });

// A price in subcredits as credits of 1000 subcredits, written the same way
// on every system.
export function creditsText(subcredits) {
  const v = Number(subcredits);
  const text = Number.isSafeInteger(v) ? enUS.format(exactThousandths(v, 1000)) : enUS.format(0);
  return `${text} credit${v === 1000 ? '' : 's'}`;
}

const chatSentences = {
  price_not_accepted:
    'The price of a message changed, so this one was not sent and nothing was charged. Check the new price and agree to it to go on.',
  no_credits: `You do not have enough purchased credits for this message. Nothing was charged. Add credits in the Wallet on ${serviceSite}.`,
  daily_limit:
    "You have used today's messages for this quorl. The count starts again at midnight UTC.",
  not_found: 'That quorl is not open for chat.',
};

export function publicChatErrorText(error) {
  const code = typeof error === 'object' && error !== null ? error.code : undefined;
  if (typeof code === 'string' && Object.hasOwn(chatSentences, code)) return chatSentences[code];
  return errorText(error, 'ask');
}

export function priceLine(q) {
  if (q.open_chat === false) return 'Not open for chat';
  if (typeof q.chat_price === 'number' && q.chat_price !== 0) {
    return `${creditsText(q.chat_price)} a message`;
  }
  if (q.chat_price === 0) return 'Free to chat';
  return 'Price shown when you open it';
}

const last = (list) => list[list.length - 1];
const emptyAnswer = (m) => m !== undefined && m.role === 'assistant' && m.content === '';

export function AskBoard({ active, onModels }) {
  const live = useLive();
  const [tab, setTab] = useState('own');
  const [served, setServed] = useState(null);
  const [picked, setPicked] = useState(null);
  const [offer, setOffer] = useState(null);
  const [agreedPrice, setAgreedPrice] = useState(null);
  const [model, setModel] = useState('');
  const [conversation, setConversation] = useState([]);
  const [question, setQuestion] = useState('');
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState(null);
  // The sentence of the last failed models poll, until one succeeds.
  const pollSaid = useRef(null);
  // The agreement as it stands when a late answer arrives.
  const agreedNow = useRef(agreedPrice);
  agreedNow.current = agreedPrice;
  // Which choice of tab and quorl is current: an offer read for an earlier
  // one is dropped when it arrives.
  const choice = useRef(0);
  const nextChoice = () => {
    choice.current += 1;
    return choice.current;
  };

  useEffect(() => {
    if (!active || tab !== 'own') return undefined;
    let on = true;
    const poll = () =>
      backend.models().then(
        live((answer) => {
          if (!on) return;
          setServed(Array.isArray(answer?.served) ? answer.served : []);
          // What a failed poll said no longer holds (this computer was
          // paired since, say); the failure of an ask stays.
          const said = pollSaid.current;
          pollSaid.current = null;
          if (said !== null) setError((old) => (old === said ? null : old));
        }),
        live((e) => {
          if (!on) return;
          const text = errorText(e);
          pollSaid.current = text;
          setServed((old) => old ?? []);
          setError((old) => old ?? text);
        }),
      );
    poll();
    const stop = everyWhileShown(poll, pollMs);
    return () => {
      on = false;
      stop();
    };
  }, [active, tab]);

  let entries = [];
  if (tab === 'own') {
    entries = (served ?? []).map((s) => [
      s.name,
      `${s.name} · ${(Array.isArray(s.machines) ? s.machines : []).join(', ')}`,
    ]);
  } else if (offer && Array.isArray(offer.models)) {
    entries = offer.models.map((m) => [m.name, m.name]);
  }
  const names = entries.map(([name]) => name);
  const namesKey = JSON.stringify(names);
  useEffect(() => {
    if (!names.includes(model)) setModel(names[0] ?? '');
  }, [namesKey]);

  const allowance = offer?.allowance ?? null;
  const price = tab === 'public' && typeof allowance?.price === 'number' ? allowance.price : 0;
  const agreed = price === 0 || agreedPrice === price;
  const limited = tab === 'public' && allowance !== null && typeof allowance.daily_limit === 'number';
  const left = limited ? Math.max(0, allowance.daily_limit - (allowance.used_today ?? 0)) : null;

  const clearTalk = () => {
    setConversation([]);
    setError(null);
  };
  const choose = (next) => {
    if (next === tab || asking) return;
    nextChoice();
    setTab(next);
    setPicked(null);
    setOffer(null);
    setAgreedPrice(null);
    clearTalk();
  };
  const pick = (quorl) => {
    clearTalk();
    const mine = nextChoice();
    backend.publicChat(quorl.id).then(
      live((answer) => {
        if (choice.current !== mine) return;
        setOffer(answer);
        setPicked(quorl);
        setAgreedPrice(null);
      }),
      live((e) => choice.current === mine && setError(publicChatErrorText(e))),
    );
  };
  const unpick = () => {
    nextChoice();
    setPicked(null);
    setOffer(null);
  };
  // After a public ask the offer is read again, so the count and the price
  // are current; a new price takes the agreement back.
  const rereadOffer = (quorl, mine) =>
    backend.publicChat(quorl.id).then(
      live((answer) => {
        if (choice.current !== mine) return;
        setOffer(answer);
        const now = typeof answer?.allowance?.price === 'number' ? answer.allowance.price : 0;
        if (agreedNow.current !== null && agreedNow.current !== now) {
          setAgreedPrice(null);
          setError(
            (old) =>
              old ??
              `The price of a message here is now ${creditsText(now)}. Nothing more is sent until you agree to it.`,
          );
        }
      }),
      () => {},
    );

  const send = () => {
    const text = question.trim();
    if (text === '' || model === '' || asking || !agreed) return;
    const messages = [...conversation, { role: 'user', content: text }];
    const onPublic = tab === 'public';
    const quorl = picked;
    // A public question goes only to the quorl it was chosen for.
    if (onPublic && !quorl) return;
    const mine = choice.current;
    setConversation([...messages, { role: 'assistant', content: '' }]);
    setQuestion('');
    setError(null);
    setAsking(true);
    let answered = false;
    const onPiece = live((piece) => {
      answered = true;
      setConversation((c) => {
        const end = last(c);
        if (end?.role !== 'assistant') return c;
        return [...c.slice(0, -1), { ...end, content: end.content + String(piece) }];
      });
    });
    const guest = onPublic && quorl ? { quorl_id: quorl.id, accept_price: price } : null;
    backend
      .ask(model, messages, onPiece, guest)
      .catch(
        live((e) => {
          setError(onPublic ? publicChatErrorText(e) : errorText(e, 'ask'));
          // Without a piece of the answer the question goes back to the field.
          if (answered) return;
          setConversation((c) => (c.length >= 2 && last(c).content === '' ? c.slice(0, -2) : c));
          setQuestion((typed) => (typed === '' ? text : typed));
        }),
      )
      .finally(
        live(() => {
          setAsking(false);
          setConversation((c) => (emptyAnswer(last(c)) ? c.slice(0, -1) : c));
          if (onPublic && quorl) rereadOffer(quorl, mine);
        }),
      );
  };
  const submit = (event) => {
    event.preventDefault();
    send();
  };

  let body;
  if (tab === 'own' && served === null) {
    body = <p class="muted">Looking…</p>;
  } else if (entries.length === 0 && tab === 'own') {
    body = (
      <>
        <Alert text={error} />
        <p class="notice">No computer in your quorl serves a model right now.</p>
        <button type="button" onClick={onModels}>
          Pick a model
        </button>
      </>
    );
  } else if (entries.length === 0 && picked) {
    body = (
      <>
        <p class="notice">{picked.name} serves no chat model right now.</p>
        <button type="button" onClick={unpick}>
          Choose another quorl
        </button>
      </>
    );
  } else if (entries.length === 0) {
    body = (
      <>
        <Alert text={error} />
        <p class="muted">
          Chat with the models of a public quorl its creator opened for chat. The creator's
          computer sees what you write.
        </p>
        <PublicQuorlSearch onPick={pick} />
      </>
    );
  } else {
    body = (
      <>
        {tab === 'public' && picked && (
          <p class="row">
            <span>
              Public quorl <strong>{picked.name}</strong>
            </span>
            <button
              type="button"
              disabled={asking}
              onClick={() => {
                unpick();
                setAgreedPrice(null);
                clearTalk();
              }}
            >
              Change
            </button>
          </p>
        )}
        <div class="stack">
          <label for="ask-model">Model</label>
          <select
            id="ask-model"
            value={model}
            disabled={asking}
            onChange={(e) => setModel(e.currentTarget.value)}
          >
            {entries.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </div>
        {tab === 'own' ? (
          <p class="muted small">
            Answered by your own computers. Free, and nothing here is kept after you quit.
          </p>
        ) : (
          <PublicTerms left={left} limit={allowance?.daily_limit} />
        )}
        {tab === 'public' && price > 0 && (
          <div class="notice stack">
            <p>
              <strong>{creditsText(price)} a message</strong>, taken from your purchased credits
              when you send and returned if no computer answers. An answer that breaks off is still
              charged.
            </p>
            <label class="row">
              <input
                type="checkbox"
                checked={agreedPrice === price}
                disabled={asking}
                onChange={(e) => setAgreedPrice(e.currentTarget.checked ? price : null)}
              />
              I agree to pay {creditsText(price)} for each message I send here
            </label>
          </div>
        )}
        {tab === 'public' && price === 0 && (
          <p class="muted small">Free: this quorl charges nothing for a message.</p>
        )}
        {conversation.length > 0 && (
          <Talk
            messages={conversation}
            speaker={(role) => (role === 'user' ? 'You' : model)}
            emptyLast={asking ? '…' : ''}
          />
        )}
        <Alert text={error} />
        <form class="stack" onSubmit={submit}>
          <label>
            Your question
            <textarea
              rows={3}
              placeholder="Enter sends; Shift+Enter makes a new line"
              value={question}
              onInput={(e) => setQuestion(e.currentTarget.value)}
              onKeyDown={sendOnEnter(send)}
            />
          </label>
          <p class="row">
            {asking ? (
              <button type="button" onClick={() => backend.stopAsking().catch(() => {})}>
                Stop
              </button>
            ) : (
              <button
                type="submit"
                class="primary"
                disabled={question.trim() === '' || !agreed}
              >
                {price > 0 ? `Ask · ${creditsText(price)}` : 'Ask'}
              </button>
            )}
            {conversation.length > 0 && !asking && (
              <button type="button" onClick={clearTalk}>
                New conversation
              </button>
            )}
          </p>
          {price > 0 && !agreed && (
            <p class="muted small">Tick the box above to agree to the price before sending.</p>
          )}
        </form>
      </>
    );
  }

  return (
    <section class="card">
      <h1>Ask a model</h1>
      <div class="tabs" role="group" aria-label="Whose models">
        {[
          ['own', 'My quorl'],
          ['public', 'A public quorl'],
        ].map(([key, label]) => (
          <button
            key={key}
            type="button"
            class={tab === key ? 'tab on' : 'tab'}
            aria-pressed={tab === key ? 'true' : 'false'}
            disabled={asking}
            onClick={() => choose(key)}
          >
            {label}
          </button>
        ))}
      </div>
      {body}
    </section>
  );
}

// What the public quorl gives: who answers, and how many messages are left.
function PublicTerms({ left, limit }) {
  return (
    <p class="muted small">
      Answered by the quorl creator's computers, which see what you write. {serviceSite} keeps
      none of it.
      {left !== null ? ` ${left} of ${limit} messages left today.` : ' Your own quorl: not counted.'}
    </p>
  );
}

export function PublicQuorlSearch({ onPick }) {
  const live = useLive();
  const [text, setText] = useState('');
  const [results, setResults] = useState(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState(null);
  const search = () => {
    if (searching) return;
    setSearching(true);
    setError(null);
    backend
      .publicQuorls(text)
      .then(
        live((list) => setResults(Array.isArray(list) ? list : [])),
        live((e) => setError(errorText(e))),
      )
      .finally(live(() => setSearching(false)));
  };
  return (
    <>
      <Alert text={error} />
      <QuorlSearch
        label="Public quorl to chat with"
        text={text}
        onText={setText}
        disabled={searching}
        searching={searching}
        onSearch={search}
        results={results}
        line={priceLine}
        action={(q) => (
          <button type="button" disabled={q.open_chat === false} onClick={() => onPick(q)}>
            Chat with this quorl
          </button>
        )}
      />
    </>
  );
}
