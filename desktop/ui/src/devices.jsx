// Every phone and computer of the account: rename, take off the account, and
// one-time codes for enrolling a machine without signing in on it.
import { useState } from 'preact/hooks';
import { backend } from './backend.js';
import { Alert, Confirm, LookingCard, RenameForm, dateTimeText, filled, useActivation, useViewChange } from './board.jsx';
import { errorText } from './errors.js';
import { useLive } from './live.js';
import { serviceSite } from './site.js';

const reviews = {
  pending: ['Waiting for review', 'warn'],
  approved: ['Approved', 'ok'],
  restricted: ['Restricted', 'warn'],
  rejected: ['Turned down', 'warn'],
  suspended: ['Suspended', 'warn'],
  quarantined: ['Needs a new test', 'warn'],
};

export function approvalPills(approval) {
  if (typeof approval !== 'string' || !Object.hasOwn(reviews, approval)) return null;
  const [text, tone] = reviews[approval];
  return (
    <p>
      <span class={`pill ${tone}`}>{text}</span>
    </p>
  );
}

export function deviceStatusText(device) {
  if (device.online === true) return filled(device.state) ? `Online · ${device.state}` : 'Online';
  if (!filled(device.last_seen_at)) return 'Never connected';
  const seen = dateTimeText(device.last_seen_at);
  return seen ? `Offline · last seen ${seen}` : 'Offline';
}

export function DevicesBoard({ active }) {
  const live = useLive();
  const [view, setView] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);

  useActivation(active, () => {
    backend.devices().then(
      live((answer) => {
        setView(answer);
        setError(null);
      }),
      live((e) => setError(errorText(e))),
    );
  });

  const reread = () => backend.devices().then(live(setView), () => {});
  const change = useViewChange(live, { setView, setBusy, setError, reread });

  if (!view) return <LookingCard heading="Devices" error={error} />;
  const devices = Array.isArray(view.devices) ? view.devices : [];
  const thisDevice = filled(view.this_device) ? view.this_device : null;
  return (
    <>
      <section class="card">
        <h1>Devices</h1>
        <p class="muted">Every phone and computer on your account.</p>
        <Alert text={error} />
        {devices.length === 0 ? (
          <p class="muted">No device yet. Pair this computer on This computer.</p>
        ) : (
          devices.map((d) => (
            <DeviceItem
              key={d.id}
              device={d}
              here={thisDevice !== null && d.id === thisDevice}
              busy={busy}
              change={change}
            />
          ))
        )}
      </section>
      <AddComputerCard />
    </>
  );
}

function DeviceItem({ device, here, busy, change }) {
  const [edited, setEdited] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const renaming = edited !== null;

  const save = () =>
    change(() => backend.deviceRename(device.id, edited)).then((ok) => ok && setEdited(null));

  const remove = () =>
    change(() => backend.deviceRemove(device.id)).then((ok) => ok || setConfirming(false));

  let bottom;
  if (renaming) {
    bottom = (
      <RenameForm
        text={edited}
        onText={setEdited}
        busy={busy}
        onSave={save}
        onCancel={() => setEdited(null)}
      />
    );
  } else if (confirming) {
    bottom = (
      <Confirm yes="Remove" busy={busy} onYes={remove} onNo={() => setConfirming(false)}>
        Remove “{device.name ?? 'this device'}” from your account? It stops working for you until it
        is added again. Its history stays in the books.
      </Confirm>
    );
  } else {
    bottom = (
      <p class="row">
        <button type="button" disabled={busy} onClick={() => setEdited(device.name ?? '')}>
          Rename
        </button>
        {!here && (
          <button type="button" disabled={busy} onClick={() => setConfirming(true)}>
            Remove…
          </button>
        )}
      </p>
    );
  }
  return (
    <div class="model">
      <h3>
        {device.name ?? 'Unnamed'}
        {here && <span class="muted"> · this computer</span>}
      </h3>
      <p class="muted small">
        {device.kind === 'phone' ? 'Phone' : 'Computer'}
        {filled(device.platform) && ` · ${device.platform}`}
        {` · ${deviceStatusText(device)}`}
      </p>
      {approvalPills(device.approval)}
      {bottom}
      {here && (
        <p class="muted small">
          To take this computer off your account, use Unpair on This computer.
        </p>
      )}
    </div>
  );
}

// A whole number typed into the count field, held to 1 to 10.
export function codeCount(text) {
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n) || n < 1) return 1;
  return Math.min(n, 10);
}

function AddComputerCard() {
  const live = useLive();
  const [count, setCount] = useState(1);
  const [codes, setCodes] = useState(null);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState(null);
  const [copied, setCopied] = useState(false);

  const ask = (event) => {
    event.preventDefault();
    if (asking) return;
    setAsking(true);
    setError(null);
    setCopied(false);
    backend
      .enrollmentCodes(count)
      .then(
        live((list) => setCodes(Array.isArray(list) ? list : [])),
        live((e) => setError(errorText(e))),
      )
      .finally(live(() => setAsking(false)));
  };
  const copy = () => {
    const text = codes.map((c) => c.code).join('\n');
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        live(() => setCopied(true)),
        live(() => setError('The codes could not be copied. Select them and copy by hand.')),
      );
  };
  let copyLabel = codes && codes.length === 1 ? 'Copy the code' : 'Copy the codes';
  if (copied) copyLabel = 'Copied';
  return (
    <section class="card">
      <h2>Add a computer</h2>
      <p class="muted">
        The simplest way: install Tarnwick on the other computer and sign in there. For a machine
        with no screen, use a one-time code.
      </p>
      <Alert text={error} />
      <form class="row" onSubmit={ask}>
        <label class="row">
          Codes
          <input
            type="number"
            min={1}
            max={10}
            value={count}
            onInput={(e) => {
              const n = codeCount(e.currentTarget.value);
              setCount(n);
              // The field shows the held value, also when it was already held.
              e.currentTarget.value = String(n);
            }}
          />
        </label>
        <button type="submit" disabled={asking}>
          {asking ? 'Asking…' : 'Get codes'}
        </button>
      </form>
      {codes && (
        <div class="stack">
          <ul class="list codes">
            {codes.map((c, i) => (
              <li key={i}>
                <code>{c.code}</code>
              </li>
            ))}
          </ul>
          <p class="row">
            <button type="button" onClick={copy}>
              {copyLabel}
            </button>
            <button
              type="button"
              onClick={() => {
                setCodes(null);
                setCopied(false);
              }}
            >
              Done
            </button>
          </p>
          <p class="muted small">
            Each code enrolls one computer, once, and stops working after 24 hours. They are shown
            only here: copy them now. On the other machine, follow {serviceSite}/install and give
            it one code.
          </p>
        </div>
      )}
    </section>
  );
}
