// The owner's quorls with the machines in each: create, rename, delete, and
// move computers in and out. Every change answers the whole view afresh.
import { useState } from 'preact/hooks';
import { backend } from './backend.js';
import { Alert, Confirm, LookingCard, RenameForm, filled, useActivation, useViewChange } from './board.jsx';
import { errorText } from './errors.js';
import { useLive } from './live.js';

const blank = (text) => text.trim() === '';

export function QuorlsBoard({ active }) {
  const live = useLive();
  const [view, setView] = useState(null);
  const [devices, setDevices] = useState([]);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState(null);
  const [busy, setBusy] = useState(false);
  const [newName, setNewName] = useState('');

  const reread = () => backend.quorls().then(live(setView), () => {});

  useActivation(active, () => {
    backend.quorls().then(
      live((answer) => {
        setView(answer);
        setError(null);
      }),
      live((e) => setError(errorText(e))),
    );
    backend.devices().then(
      live((answer) => Array.isArray(answer?.devices) && setDevices(answer.devices)),
      () => {},
    );
  });

  const change = useViewChange(live, { setView, setBusy, setError, reread, board: 'quorls' });
  const act = (call, noticeText) => {
    setNotice(null);
    return change(call).then((ok) => {
      if (ok && noticeText) live(setNotice)(noticeText);
      return ok;
    });
  };

  if (!view) return <LookingCard heading="Quorls" error={error} />;

  const quorls = Array.isArray(view.quorls) ? view.quorls : [];
  const thisDevice = filled(view.this_device) ? view.this_device : null;
  const create = (event) => {
    event.preventDefault();
    if (busy || blank(newName)) return;
    act(() => backend.quorlCreate(newName)).then(live((ok) => ok && setNewName('')));
  };
  return (
    <>
      <Alert text={error} />
      {notice && (
        <p class="notice" role="status">
          {notice}
        </p>
      )}
      <section class="card">
        <h1>Quorls</h1>
        <p class="muted">
          A quorl is your own named group of machines. Nobody else can see or use it. Free.
        </p>
        {!thisDevice && (
          <p class="notice">
            This computer is not paired yet. Pair it on This computer, then put it in a quorl here.
          </p>
        )}
        <form class="stack" onSubmit={create}>
          <label>
            {quorls.length > 0 ? 'Create another quorl' : 'Create my free quorl'}
            <input
              type="text"
              maxLength={80}
              placeholder="Render farm"
              value={newName}
              onInput={(e) => setNewName(e.currentTarget.value)}
            />
          </label>
          <button type="submit" class="primary" disabled={busy || blank(newName)}>
            Create quorl
          </button>
        </form>
      </section>
      {quorls.map((q) => (
        <QuorlCard
          key={q.id}
          quorl={q}
          thisDevice={thisDevice}
          others={candidates(devices, q, thisDevice)}
          busy={busy}
          act={act}
        />
      ))}
    </>
  );
}

// The account's computers that could join the quorl: no phones, none already
// in it, and not this computer, which has its own button.
function candidates(devices, quorl, thisDevice) {
  const machines = Array.isArray(quorl.machines) ? quorl.machines : [];
  return devices.filter(
    (d) =>
      d.kind !== 'phone' && !machines.some((m) => m.device_id === d.id) && d.id !== thisDevice,
  );
}

function MachineItem({ machine, thisDevice, busy, onTakeOut }) {
  const here = thisDevice !== null && machine.device_id === thisDevice;
  let ready = 'ready';
  if (machine.ready !== true) {
    ready = filled(machine.not_ready) ? `not ready: ${machine.not_ready}` : 'not ready';
  }
  return (
    <li>
      <span>
        <strong>{machine.name ?? 'Unnamed'}</strong>
        {here && <span class="muted"> · this computer</span>}
        <span class="muted small">
          {' · '}
          {machine.kind === 'rented' ? 'rented' : 'yours'}
          {' · '}
          {ready}
        </span>
      </span>
      {filled(machine.device_id) && (
        <button type="button" disabled={busy} onClick={onTakeOut}>
          Take out
        </button>
      )}
    </li>
  );
}

export function QuorlCard({ quorl, thisDevice, others, busy, act }) {
  const [renameText, setRenameText] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const [chosen, setChosen] = useState('');
  const renaming = renameText !== null;

  const machines = Array.isArray(quorl.machines) ? quorl.machines : [];
  const hereIn = thisDevice !== null && machines.some((m) => m.device_id === thisDevice);
  const member = (deviceId, add, notice) =>
    act(() => backend.quorlMember(quorl.id, deviceId, add), notice);

  const rename = () =>
    act(() => backend.quorlRename(quorl.id, renameText)).then((ok) => ok && setRenameText(null));

  const add = () => member(chosen, true).then((ok) => ok && setChosen(''));

  return (
    <section class="card">
      <h2>{quorl.name}</h2>
      <p class="row">
        <span class="pill">{quorl.public === true ? 'Public' : 'Private'}</span>
        {hereIn && <span class="pill ok">This computer is here</span>}
      </p>
      {machines.length === 0 ? (
        <p class="muted">No machine is in this quorl yet.</p>
      ) : (
        <ul class="list">
          {machines.map((m, i) => (
            <MachineItem
              key={m.device_id ?? m.lease_id ?? i}
              machine={m}
              thisDevice={thisDevice}
              busy={busy}
              onTakeOut={() => member(m.device_id, false)}
            />
          ))}
        </ul>
      )}
      {thisDevice !== null && !hereIn && (
        <button
          type="button"
          class="primary"
          disabled={busy}
          onClick={() => member(thisDevice, true, `This computer is now in ${quorl.name}.`)}
        >
          Put this computer here
        </button>
      )}
      {others.length > 0 && (
        <p class="row">
          <select
            aria-label={`A computer to add to ${quorl.name}`}
            value={chosen}
            onChange={(e) => setChosen(e.currentTarget.value)}
          >
            <option value="">Add another computer…</option>
            {others.map((d) => (
              <option key={d.id} value={d.id}>
                {d.name ?? 'Unnamed'}
              </option>
            ))}
          </select>
          <button type="button" disabled={busy || chosen === ''} onClick={add}>
            Add
          </button>
        </p>
      )}
      {renaming && (
        <RenameForm
          text={renameText}
          onText={setRenameText}
          busy={busy}
          onSave={rename}
          onCancel={() => setRenameText(null)}
        />
      )}
      {!renaming && confirming && (
        <Confirm
          yes="Delete quorl"
          busy={busy}
          onYes={() => act(() => backend.quorlDelete(quorl.id))}
          onNo={() => setConfirming(false)}
        >
          Delete “{quorl.name}”? Its machines stay on your account and keep running what they run.
        </Confirm>
      )}
      {!renaming && !confirming && (
        <p class="row">
          <button type="button" disabled={busy} onClick={() => setRenameText(String(quorl.name))}>
            Rename
          </button>
          <button type="button" disabled={busy} onClick={() => setConfirming(true)}>
            Delete…
          </button>
        </p>
      )}
    </section>
  );
}
