import { useEffect, useState } from 'preact/hooks';
import { amountText } from './amount.js';
import { backend } from './backend.js';
import { errorText, systemWide } from './errors.js';
import { useLive } from './live.js';
import { serviceSite } from './site.js';
import { mbFromBytes } from './sizes.js';

const quietCheckMs = 21_600_000;
const identityPage = `${serviceSite}/gpu/account/identity`;
const removeLabel = 'Remove this computer from my account';

function ErrorNotice({ text }) {
  return (
    text && (
      <p class="notice error" role="alert">
        {text}
      </p>
    )
  );
}

// The four cards at the foot of the settings board. Each leaving action
// (installing an update, uninstalling) holds the frame's leaving state while
// it runs; it is released only when no such action is left.
export function SettingsCards({ about, active, onGone, onView, onLeaving = () => {} }) {
  const [holding, setHolding] = useState({ update: false, uninstall: false });
  const hold = (key) => (on) => setHolding((old) => ({ ...old, [key]: on }));
  const leaving = holding.update || holding.uninstall;
  useEffect(() => onLeaving(leaving), [leaving]);
  return (
    <>
      <UpdatesCard about={about} onLeaving={hold('update')} />
      <UninstallCard onGone={onGone} onLeaving={hold('uninstall')} />
      <IdentityCard active={active} />
      <DeleteAccountCard onView={onView} />
    </>
  );
}

function downloadText(progress) {
  if (!progress) return 'Starting…';
  const [done, total] = progress;
  const of = typeof total === 'number' && total > 0 ? ` of ${mbFromBytes(total)}` : '';
  return `Downloading… ${mbFromBytes(done)}${of}`;
}

export function UpdatesCard({ about, onLeaving = () => {} }) {
  const live = useLive();
  const [offer, setOffer] = useState(null);
  const [phase, setPhase] = useState('idle');
  const [progress, setProgress] = useState(null);
  const [error, setError] = useState(null);
  const canUpdate = !!about && about.can_update === true;
  const take = (answer) => setOffer(answer !== null && typeof answer === 'object' ? answer : null);

  // Quiet checks change only the offer and show no failure. They keep to
  // their interval whether the window is shown or not: one every six hours
  // costs nothing, and showing the window is no reason for another.
  useEffect(() => {
    if (!canUpdate) return undefined;
    const quiet = () => backend.updateCheck().then(live(take), () => {});
    quiet();
    const timer = setInterval(quiet, quietCheckMs);
    return () => clearInterval(timer);
  }, [canUpdate]);

  const check = () => {
    setPhase('checking');
    setError(null);
    backend.updateCheck().then(
      live((answer) => {
        take(answer);
        setPhase(answer !== null && typeof answer === 'object' ? 'idle' : 'newest');
      }),
      live((e) => {
        setError(errorText(e));
        setPhase('idle');
      }),
    );
  };
  const install = () => {
    setPhase('installing');
    setError(null);
    setProgress(null);
    onLeaving(true);
    // On success the new version replaces this app; nothing is left to do.
    backend
      .updateInstall(live((done, total) => setProgress([done, total])))
      .catch(
        live((e) => {
          setError(errorText(e));
          setPhase('idle');
          onLeaving(false);
        }),
      );
  };

  const total = progress && typeof progress[1] === 'number' && progress[1] > 0 ? progress[1] : 0;
  return (
    <section class="card">
      <h2>Updates</h2>
      <p class="muted small">
        This is version {about ? String(about.version) : '…'}.
        {about && about.update_as_root === true
          ? ` ${systemWide}`
          : about && !canUpdate
            ? ` It has no update key built in, so it cannot update itself: get new versions from ${serviceSite} and install them over this one.`
            : ''}
      </p>
      <ErrorNotice text={error} />
      {offer ? (
        <>
          <p>
            <strong>Version {String(offer.version)} is available.</strong>
          </p>
          {typeof offer.notes === 'string' && offer.notes !== '' && (
            <p class="small" style="white-space: pre-wrap">
              {offer.notes}
            </p>
          )}
          <p class="muted small">
            Updating stops this computer's models for a moment, checks the package's signature, and
            restarts the app.
          </p>
          {phase === 'installing' ? (
            <>
              <p class="small" aria-live="polite">
                {downloadText(progress)}
              </p>
              {total > 0 && (
                <progress max={total} value={progress[0]} aria-label="Downloading the update" />
              )}
            </>
          ) : (
            <button type="button" class="primary" style="justify-self: start" onClick={install}>
              Update and restart
            </button>
          )}
        </>
      ) : (
        canUpdate && (
          <p class="row">
            <button type="button" disabled={phase === 'checking'} onClick={check}>
              {phase === 'checking' ? 'Checking…' : 'Check for updates'}
            </button>
            {phase === 'newest' && <span class="muted small">This is the newest version.</span>}
          </p>
        )
      )}
    </section>
  );
}

// Every failure of an uninstall comes before anything is removed, except
// "settings": the app's folders could not be found after the agent was
// stopped and the sign-in taken out, so that one does not say nothing was.
// (What a finished uninstall did, failures included, comes as its report.)
function uninstallFailure(e, removeFromAccount) {
  const sentence = errorText(e);
  if (typeof e === 'object' && e !== null && e.code === 'settings')
    return `${sentence} Some of it may already be done.`;
  const hint = removeFromAccount
    ? ` You can untick "${removeLabel}" and remove it later on ${serviceSite}.`
    : '';
  return `${sentence} Nothing was removed.${hint}`;
}

export function UninstallCard({ onGone, onLeaving = () => {} }) {
  const live = useLive();
  const [open, setOpen] = useState(false);
  const [removeFromAccount, setRemoveFromAccount] = useState(true);
  const [deleteModels, setDeleteModels] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);

  const uninstall = () => {
    const choices = { delete_models: deleteModels, remove_from_account: removeFromAccount };
    setBusy(true);
    setError(null);
    onLeaving(true);
    // A report is handed on whole, also one that lists what failed.
    backend.uninstall(choices).then(
      live(onGone),
      live((e) => {
        setError(uninstallFailure(e, choices.remove_from_account));
        setBusy(false);
        onLeaving(false);
      }),
    );
  };
  const cancel = () => {
    setOpen(false);
    setError(null);
  };

  return (
    <section class="card">
      <h2>Uninstall</h2>
      {!open ? (
        <>
          <p class="muted small">
            Takes Tarnwick off this computer. You are asked what to keep first.
          </p>
          <button type="button" onClick={() => setOpen(true)}>
            Uninstall Tarnwick…
          </button>
        </>
      ) : (
        <>
          <p class="small">
            This stops the agent and its models, signs you out, turns off start at login, and
            deletes Tarnwick's settings, logs and this computer's identity. It cannot be undone.
            Nothing outside Tarnwick's own folders is touched.
          </p>
          <ErrorNotice text={error} />
          <label class="row">
            <input
              type="checkbox"
              checked={removeFromAccount}
              disabled={busy}
              onChange={(e) => setRemoveFromAccount(e.currentTarget.checked)}
            />
            {removeLabel}
          </label>
          <label class="row">
            <input
              type="checkbox"
              checked={deleteModels}
              disabled={busy}
              onChange={(e) => setDeleteModels(e.currentTarget.checked)}
            />
            Delete the downloaded model files too
          </label>
          <p class="muted small">
            Model files can be tens of gigabytes. Left unticked, they stay on this computer and you
            are told where.
          </p>
          <p class="row">
            <button type="button" class="danger" disabled={busy} onClick={uninstall}>
              {busy ? 'Uninstalling…' : 'Uninstall now'}
            </button>
            <button type="button" disabled={busy} onClick={cancel}>
              Cancel
            </button>
          </p>
        </>
      )}
    </section>
  );
}

function identityPill(identity, pending, status) {
  if (identity.verified === true) return ['pill ok', 'Verified'];
  if (pending) return ['pill warn', 'Waiting for review'];
  if (status === 'rejected' || status === 'revoked') return ['pill warn', 'Not accepted'];
  return ['pill', 'Not checked'];
}

export function IdentityCard({ active }) {
  const live = useLive();
  const [identity, setIdentity] = useState(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState(null);

  useEffect(() => {
    if (!active) return;
    backend.identity().then(
      live((answer) => {
        setIdentity(answer);
        setError(null);
      }),
      live((e) => setError(errorText(e))),
    );
  }, [active]);

  const copy = () => {
    let writing;
    try {
      writing = navigator.clipboard.writeText(`https://${identityPage}`);
    } catch {
      writing = Promise.reject();
    }
    writing.then(
      live(() => setCopied(true)),
      live(() => setCopied(false)),
    );
  };
  const takeBack = (checkId) => {
    setBusy(true);
    setError(null);
    backend
      .identityCancel(checkId)
      .then(live(setIdentity), live((e) => setError(errorText(e))))
      .finally(live(() => setBusy(false)));
  };

  let body = null;
  if (identity) {
    const check = identity.check ?? null;
    const status = check ? check.status : undefined;
    const verified = identity.verified === true;
    const pending = !verified && status === 'pending';
    const [pillClass, pillText] = identityPill(identity, pending, status);
    const refused = status === 'rejected' || status === 'revoked';
    body = (
      <>
        <p>
          <span class={pillClass}>{pillText}</span>
        </p>
        {!verified && refused && typeof check.reason === 'string' && check.reason !== '' && (
          <p>Reason given: {check.reason}</p>
        )}
        <p class="muted small">
          {identity.required === true
            ? "Tarnwick checks who you are before you rent someone else's machine or ask for a payout. Using your own machines, earning and buying credits need no check."
            : 'No identity check is asked for right now.'}
        </p>
        {!verified && (
          <>
            <p class="small">
              The check is done on the website: <code>{identityPage}</code>
            </p>
            <p class="row">
              <button type="button" onClick={copy}>
                {copied ? 'Copied' : 'Copy the address'}
              </button>
              {pending && check && (
                <button type="button" disabled={busy} onClick={() => takeBack(check.id)}>
                  {busy ? 'Taking back…' : 'Take back my request'}
                </button>
              )}
            </p>
          </>
        )}
      </>
    );
  } else if (!error) {
    body = <p class="muted">Looking…</p>;
  }
  return (
    <section class="card">
      <h2>Identity check</h2>
      <ErrorNotice text={error} />
      {body}
    </section>
  );
}

const whole = (n) => (typeof n === 'number' && Number.isFinite(n) ? n : 0);

export function DeleteAccountCard({ onView }) {
  const live = useLive();
  const [deletion, setDeletion] = useState(null);
  const [word, setWord] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);

  const look = () => {
    setBusy(true);
    setError(null);
    backend
      .deletion()
      .then(live(setDeletion), live((e) => setError(errorText(e))))
      .finally(live(() => setBusy(false)));
  };
  const back = () => {
    setDeletion(null);
    setWord('');
    setError(null);
  };
  const remove = () => {
    setBusy(true);
    setError(null);
    backend
      .deleteAccount()
      .then(
        live(onView),
        live((e) => {
          setError(errorText(e));
          // What stands in the way may have changed; show it as it is now.
          backend.deletion().then(live(setDeletion), () => {});
        }),
      )
      .finally(live(() => setBusy(false)));
  };

  let body;
  if (!deletion) {
    body = (
      <>
        <p class="muted">
          Closes your {serviceSite} account for good. You are shown what that means before
          anything is done.
        </p>
        <button type="button" disabled={busy} onClick={look}>
          {busy ? 'Looking…' : 'Delete my account…'}
        </button>
      </>
    );
  } else if (deletion.can_delete === true) {
    const forfeit = whole(deletion.forfeits?.purchased) + whole(deletion.forfeits?.promotional);
    const confirmed = word.trim().toLowerCase() === 'delete';
    body = (
      <>
        <p>This cannot be undone. Deleting your account:</p>
        <ul class="plain">
          <li>signs you out everywhere and erases your email address, name and password;</li>
          <li>removes every phone and computer on the account, this one included;</li>
          <li>
            {forfeit > 0
              ? `gives up ${amountText(forfeit, 1000)} credits that are left.`
              : 'gives up no credits: none are left.'}
          </li>
        </ul>
        <label>
          Type the word delete to go on
          <input
            type="text"
            autocomplete="off"
            value={word}
            onInput={(e) => setWord(e.currentTarget.value)}
          />
        </label>
        <p class="row">
          <button type="button" class="danger" disabled={busy || !confirmed} onClick={remove}>
            {busy ? 'Deleting…' : 'Delete my account'}
          </button>
          <button type="button" disabled={busy} onClick={back}>
            Keep my account
          </button>
        </p>
      </>
    );
  } else {
    body = (
      <>
        <p class="notice">Your account cannot be deleted right now.</p>
        <p>
          {typeof deletion.detail === 'string'
            ? deletion.detail
            : 'Something on the account is still live or owed.'}
        </p>
        <button type="button" onClick={back}>
          Close
        </button>
      </>
    );
  }
  return (
    <section class="card">
      <h2>Delete my account</h2>
      <ErrorNotice text={error} />
      {body}
    </section>
  );
}
