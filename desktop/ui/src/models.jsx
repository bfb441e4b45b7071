import { useEffect, useState } from 'preact/hooks';
import { backend } from './backend.js';
import { errorText } from './errors.js';
import { busyHosting, hostingStateText, modelFacts, servedElsewhere, tooSmall } from './hosting.js';
import { useLive } from './live.js';
import { serviceSite } from './site.js';
import { everyWhileShown } from './motion.js';

const busyPollMs = 3000;
const restPollMs = 30000;

const given = (n) => typeof n === 'number' && n !== 0;
const filled = (text) => typeof text === 'string' && text !== '';
const list = (v) => (Array.isArray(v) ? v : []);

function hereNotice(here) {
  if (!here)
    return 'This computer is not in your quorl, or its agent is not answering. See "This computer".';
  if (here.online !== true)
    return `This computer is not connected to ${serviceSite} right now, so it cannot take an order.`;
  if (here.can_host !== true)
    return 'This computer has no model runtime, so it cannot serve a model yet. Install Tarnwick with its installer, which brings one, to serve models here.';
  return null;
}

function pillClassOf(state) {
  if (state === 'ready') return 'pill ok';
  return state === 'failed' ? 'pill warn' : 'pill';
}

function Model({ model, here, entry, ordering, onOrder }) {
  const canOrder = !!here && here.online === true && here.can_host === true && ordering === null;
  const small = tooSmall(here, model);
  const mine = ordering !== null && ordering === model.name;
  const settled = entry && (entry.state === 'ready' || entry.state === 'failed');
  const downloading = entry && entry.state === 'downloading' && given(entry.total_bytes);
  return (
    <div class="model">
      <h3>{String(model.title)}</h3>
      <p class="muted small">{modelFacts(model)}</p>
      {filled(model.about) && <p class="small">{model.about}</p>}
      {entry && (
        <p>
          <span class={pillClassOf(entry.state)}>{hostingStateText(entry)}</span>
        </p>
      )}
      {downloading && (
        <progress
          max={entry.total_bytes}
          value={typeof entry.done_bytes === 'number' ? entry.done_bytes : 0}
          aria-label={`Downloading ${model.title}`}
        />
      )}
      {!entry && small && (
        <p class="muted small">This computer's graphics card is too small for it.</p>
      )}
      <p class="row">
        {!entry && (
          <button
            type="button"
            disabled={!canOrder || small}
            onClick={() => onOrder(model.name, true)}
          >
            {mine ? 'Ordering…' : 'Install'}
          </button>
        )}
        {entry && entry.state === 'failed' && (
          <button type="button" disabled={!canOrder} onClick={() => onOrder(model.name, true)}>
            {mine ? 'Ordering…' : 'Try again'}
          </button>
        )}
        {entry && (
          <button
            type="button"
            disabled={!here || here.online !== true || ordering !== null}
            onClick={() => onOrder(model.name, false)}
          >
            {mine ? 'Working…' : settled ? 'Remove' : 'Cancel and remove'}
          </button>
        )}
      </p>
    </div>
  );
}

export function ModelsBoard({ active }) {
  const live = useLive();
  const [view, setView] = useState(null);
  const [ordering, setOrdering] = useState(null);
  const [orderError, setOrderError] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const busy = busyHosting(view);

  // Faster while a model is on its way, so its progress shows as it comes.
  useEffect(() => {
    if (!active) return undefined;
    const poll = () =>
      backend.models().then(
        live((answer) => {
          setView(answer);
          setLoadError(null);
        }),
        live((e) => setLoadError(errorText(e))),
      );
    poll();
    return everyWhileShown(poll, busy ? busyPollMs : restPollMs);
  }, [active, busy]);

  const order = (name, install) => {
    setOrdering(name);
    setOrderError(null);
    backend
      .orderModel(name, install)
      .then(live(setView), live((e) => setOrderError(errorText(e))))
      .finally(live(() => setOrdering(null)));
  };

  if (!view) {
    return (
      <section class="card">
        <h2>Models</h2>
        {loadError ? (
          <p class="notice error" role="alert">
            {loadError}
          </p>
        ) : (
          <p class="muted">Looking…</p>
        )}
      </section>
    );
  }
  const here = view.this ?? null;
  const catalogue = list(view.catalogue);
  const hosting = list(here?.hosting);
  const notice = hereNotice(here);
  const others = servedElsewhere(view);
  return (
    <section class="card">
      <h2>Models</h2>
      <p class="muted">
        Open models this computer can serve to your quorl. Free: nothing is metered or charged.
      </p>
      {loadError && <p class="notice">{loadError} What is shown may be out of date.</p>}
      {orderError && (
        <p class="notice error" role="alert">
          {orderError}
        </p>
      )}
      {notice && <p class="notice">{notice}</p>}
      {here && given(here.vram_total_mb) && (
        <p class="muted small">
          Graphics memory here: {(here.vram_total_mb / 1024).toFixed(1)} GB
          {given(here.disk_free_mb) && ` · free disk: ${(here.disk_free_mb / 1024).toFixed(0)} GB`}
        </p>
      )}
      {catalogue.map((model, i) => (
        <Model
          key={`${i}:${model.name}`}
          model={model}
          here={here}
          entry={hosting.find((h) => h.name === model.name)}
          ordering={ordering}
          onOrder={order}
        />
      ))}
      {catalogue.length === 0 && <p class="muted">The server lists no models to pick from.</p>}
      {others !== '' && <p class="muted small">Also served in your quorl: {others}.</p>}
    </section>
  );
}
