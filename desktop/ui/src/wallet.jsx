// The wallet: spendable credits with a figure that counts up to a new value,
// the balances, the earnings with their conversion, and the newest movements.
import { useEffect, useRef, useState } from 'preact/hooks';
import { amountText } from './amount.js';
import { backend } from './backend.js';
import { Alert, LookingCard, dateTimeText, filled, useActivation } from './board.jsx';
import { errorText } from './errors.js';
import { useLive } from './live.js';
import { serviceSite } from './site.js';

const movementKinds = {
  earn: 'Earned',
  settle: 'Settled',
  convert: 'Converted',
  grant: 'Granted',
  hold: 'Held',
  release: 'Released',
  purchase: 'Bought',
  spend: 'Spent',
  charge: 'Charged',
  refund: 'Refunded',
  payout: 'Paid out',
};

export const perOf = (wallet) => {
  const per = wallet?.subcredits_per_credit;
  return Number.isSafeInteger(per) && per !== 0 ? per : 1000;
};

const pow10 = (n) => 10n ** BigInt(n);

// A typed amount of credits in whole subcredits, halves rounded upwards, with
// no binary fraction in between; NaN where the text is no number. It accepts
// what the page's standard text-to-number conversion accepts.
export function subcreditsOf(text, per) {
  const t = String(text).trim();
  const n = Number(t);
  if (!Number.isFinite(n)) return NaN;
  const m = /^([+-]?)([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?[0-9]+))?$/.exec(t);
  if (!m) return Number.isInteger(n) ? n * per : NaN; // 0x.., 0o.., 0b..: whole numbers
  const exponent = Number(m[4] ?? 0);
  if (Math.abs(exponent) > 400) return n === 0 ? 0 : NaN;
  const fraction = m[3] ?? '';
  const scale = fraction.length - exponent;
  let v = BigInt(`${m[2]}${fraction}` || '0') * BigInt(per);
  if (scale <= 0) v *= pow10(-scale);
  else {
    const d = pow10(scale);
    const whole = v / d;
    v = (v % d) * 2n >= d ? whole + 1n : whole;
  }
  const negative = m[1] === '-' && v !== 0n;
  return Number(negative ? -v : v);
}

const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;
const countMs = 900;

// The spendable figure: counts from the last target to a new value, easing out.
export function WalletFigure({ value, per }) {
  const [shown, setShown] = useState(value);
  const target = useRef(value);
  useEffect(() => {
    const from = target.current;
    target.current = value;
    if (reducedMotion() || value === from) {
      setShown(value);
      return undefined;
    }
    let frame = 0;
    let started = null;
    const step = (now) => {
      if (started === null) started = now;
      const t = Math.min((now - started) / countMs, 1);
      const progress = 1 - (1 - t) ** 3;
      setShown(t === 1 ? value : Math.round(from + (value - from) * progress));
      if (t < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value]);
  return <span class="figure">{amountText(shown, per)}</span>;
}

function Movement({ m, per }) {
  let label = 'Movement';
  if (filled(m.kind)) label = Object.hasOwn(movementKinds, m.kind) ? movementKinds[m.kind] : m.kind;
  const amount = typeof m.amount === 'number' ? m.amount : 0;
  const time = filled(m.at) ? dateTimeText(m.at) : undefined;
  return (
    <li>
      <span>
        <strong>{label}</strong>
        {filled(m.memo) && <span class="muted"> · {m.memo}</span>}
        {time && (
          <>
            <br />
            <span class="muted small">{time}</span>
          </>
        )}
      </span>
      <span class={amount < 0 ? 'amount minus' : 'amount'}>
        {amount > 0 ? `+${amountText(amount, per)}` : amountText(amount, per)}
      </span>
    </li>
  );
}

function Terms({ rows, per }) {
  return (
    <dl>
      {rows.map(([term, value]) => [
        <dt key={`t${term}`}>{term}</dt>,
        <dd key={`d${term}`}>{amountText(value ?? 0, per)}</dd>,
      ])}
    </dl>
  );
}

export function WalletBoard({ active }) {
  const live = useLive();
  const [view, setView] = useState(null);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState(null);
  const [busy, setBusy] = useState(false);
  const [amountTyped, setAmountTyped] = useState('');
  // The conversion sent last and not yet answered with success; its key is
  // sent again while the amount stays the same.
  const pending = useRef(null);

  useActivation(active, () => {
    backend.wallet().then(
      live((answer) => {
        setView(answer);
        setError(null);
      }),
      live((e) => setError(errorText(e))),
    );
  });

  if (!view) return <LookingCard heading="Wallet" error={error} />;

  const wallet = view.wallet ?? {};
  const b = wallet.balances ?? {};
  const per = perOf(wallet);
  const settled = typeof b.settled_earnings === 'number' ? b.settled_earnings : 0;
  const typed = amountTyped.trim() !== '';
  const amount = typed ? subcreditsOf(amountTyped, per) : settled;
  const valid = Number.isFinite(amount) && amount > 0 && amount <= settled;
  const history = Array.isArray(view.history) ? view.history : [];

  const convert = (event) => {
    event.preventDefault();
    if (!valid || busy) return;
    if (pending.current === null || pending.current.amount !== amount) {
      pending.current = { amount, key: crypto.randomUUID() };
    }
    const sent = pending.current;
    setBusy(true);
    setError(null);
    setNotice(null);
    backend
      .walletConvert(sent.amount, sent.key)
      .then(
        live((answer) => {
          setView(answer);
          if (pending.current === sent) pending.current = null;
          setAmountTyped('');
          setNotice(`Converted ${amountText(sent.amount, per)} credits. They can be spent now.`);
        }),
        live((e) => setError(errorText(e))),
      )
      .finally(live(() => setBusy(false)));
  };

  return (
    <>
      <section class="card">
        <h1>Wallet</h1>
        <p class="muted">Credits you can spend now.</p>
        <p class="big">
          <WalletFigure value={typeof wallet.spendable === 'number' ? wallet.spendable : 0} per={per} />{' '}
          <span class="muted">credits</span>
        </p>
        <Terms
          per={per}
          rows={[
            ['Bought or converted', b.purchased],
            ['Granted by Tarnwick', b.promotional],
            ['Held for a booking', b.held],
          ]}
        />
        <p class="muted small">
          One credit is one US cent. Buying credits is done on {serviceSite}.
        </p>
      </section>
      <section class="card">
        <h2>Earnings</h2>
        <Alert text={error} />
        {notice && (
          <p class="notice" role="status">
            {notice}
          </p>
        )}
        <Terms
          per={per}
          rows={[
            ['Pending', b.pending_earnings],
            ['Settled', b.settled_earnings],
          ]}
        />
        <p class="muted small">
          Earnings settle 7 days after they are earned. Settled earnings can be turned into credits
          to spend; pending ones cannot yet.
        </p>
        {settled > 0 ? (
          <form class="stack" onSubmit={convert}>
            <label>
              Convert to spendable credits
              <input
                type="text"
                inputMode="decimal"
                placeholder={`All: ${amountText(settled, per)}`}
                value={amountTyped}
                onInput={(e) => setAmountTyped(e.currentTarget.value)}
              />
            </label>
            {typed && !valid && (
              <p class="small muted">
                Enter an amount above zero, up to {amountText(settled, per)}.
              </p>
            )}
            <button type="submit" class="primary" disabled={busy || !valid}>
              {busy ? 'Converting…' : `Convert ${valid ? amountText(amount, per) : ''} credits`}
            </button>
            <p class="muted small">A conversion cannot be undone.</p>
          </form>
        ) : (
          <p class="muted">Nothing to convert yet.</p>
        )}
      </section>
      <section class="card">
        <h2>Recent movements</h2>
        {history.length === 0 ? (
          <p class="muted">Nothing has moved yet.</p>
        ) : (
          <ul class="list">
            {history.map((m, i) => (
              <Movement key={i} m={m} per={per} />
            ))}
          </ul>
        )}
        <p class="muted small">The 50 newest. The full statement is on {serviceSite}.</p>
      </section>
    </>
  );
}
