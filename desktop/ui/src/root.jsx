import { useEffect, useRef, useState } from 'preact/hooks';
import { backend, onAnswer } from './backend.js';
import { errorText } from './errors.js';
import { useLive } from './live.js';
import { AppShell } from './shell.jsx';
import { serviceSite } from './site.js';

export function AppRoot() {
  const [view, setView] = useState(null);
  const [about, setAbout] = useState(null);
  const [error, setError] = useState(null);
  const [report, setReport] = useState(null);

  useEffect(() => {
    backend.view().then(setView, (e) => setError(errorText(e)));
    backend.about().then(setAbout, () => {});
  }, []);

  // A command that finds the sign-in gone (the service forgot it) has the
  // session read again: once it says signed out, the gate is shown, not a
  // frame whose every board says so.
  useEffect(() => {
    let reading = false;
    return onAnswer((command, failure) => {
      if (failure?.code !== 'unauthenticated' || command === 'session_view' || reading) return;
      reading = true;
      backend
        .view()
        .then((next) => next?.signed_in === true || setView(next), () => {})
        .finally(() => {
          reading = false;
        });
    });
  }, []);

  if (report) {
    return (
      <main class="gate">
        <UninstalledGate done={report} />
      </main>
    );
  }
  const signedIn = view !== null && view.signed_in === true;
  let body = null;
  if (view === null) {
    if (!error) body = <p class="muted">Starting…</p>;
  } else if (signedIn) {
    body = (
      <AppShell view={view} about={about} onView={setView} onAbout={setAbout} onGone={setReport} />
    );
  } else {
    body = <SignInGate onDone={setView} />;
  }
  return (
    <main class={signedIn ? 'shell' : 'gate'}>
      {error && (
        <p class="notice error" role="alert">
          {error}
        </p>
      )}
      {body}
      {!signedIn && (
        <footer class="muted small">
          {about ? `Tarnwick ${about.version} · ${about.system} ${about.processor}` : ''}
        </footer>
      )}
    </main>
  );
}

const modes = {
  in: {
    heading: 'Sign in to Tarnwick',
    intro: ['Use your ', serviceSite, ' account to put this computer in your quorl.'],
    button: 'Sign in',
    busy: 'Signing in…',
  },
  up: {
    heading: 'Create your account',
    intro: ['Free. One account for this computer, your phone and ', serviceSite, '.'],
    button: 'Create account',
    busy: 'Creating…',
  },
  forgot: {
    heading: 'A new password',
    intro: [
      'Enter your email address. If it has an account, ',
      serviceSite,
      ' sends it a link to set a new password.',
    ],
    button: 'Send me a link',
    busy: 'Asking…',
  },
};

export function SignInGate({ onDone }) {
  const live = useLive();
  const [mode, setMode] = useState('in');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [asked, setAsked] = useState(false);
  const emailField = useRef(null);

  useEffect(() => emailField.current?.focus(), []);

  const m = modes[mode];
  const disabled = busy || (mode === 'up' && password.length < 10);

  const switchTo = (next) => {
    setMode(next);
    setError(null);
    setAsked(false);
    setPassword('');
  };

  const submit = (event) => {
    event.preventDefault();
    if (disabled) return;
    if (email.trim() === '' || (mode !== 'forgot' && password === '')) {
      setError(errorText({ code: 'invalid' }));
      return;
    }
    setBusy(true);
    setError(null);
    let sent;
    if (mode === 'forgot') sent = backend.requestReset(email).then(live(() => setAsked(true)));
    else if (mode === 'up') sent = backend.signUp(email, password, name).then(live(onDone));
    else sent = backend.signIn(email, password).then(live(onDone));
    sent
      .catch(live((e) => setError(errorText(e))))
      .finally(
        live(() => {
          setBusy(false);
          setPassword('');
        }),
      );
  };

  return (
    <form class="card" noValidate onSubmit={submit}>
      <p class="logo">TARNWICK</p>
      <h1>{m.heading}</h1>
      <p class="muted">{m.intro.join('')}</p>
      {error && (
        <p class="notice error" role="alert">
          {error}
        </p>
      )}
      {asked && (
        <p class="notice" role="status">
          Asked. If that address has an account, a link is on its way. Then sign in here with the
          new password.
        </p>
      )}
      <label>
        Email
        <input
          ref={emailField}
          type="email"
          autocomplete="username"
          value={email}
          onInput={(e) => setEmail(e.currentTarget.value)}
        />
      </label>
      {mode === 'up' && (
        <label>
          Name (optional)
          <input
            type="text"
            autocomplete="name"
            maxLength={80}
            value={name}
            onInput={(e) => setName(e.currentTarget.value)}
          />
        </label>
      )}
      {mode !== 'forgot' && (
        <label>
          Password
          <input
            type="password"
            autocomplete={mode === 'in' ? 'current-password' : 'new-password'}
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
      )}
      {mode === 'up' && <p class="muted small">At least 10 characters.</p>}
      <button type="submit" class="primary" disabled={disabled}>
        {busy ? m.busy : m.button}
      </button>
      <p class="row small">
        {mode === 'in' ? (
          <>
            <button type="button" class="link" onClick={() => switchTo('forgot')}>
              Forgot password?
            </button>
            <span class="muted">New to Tarnwick?</span>
            <button type="button" class="link" onClick={() => switchTo('up')}>
              Create account
            </button>
          </>
        ) : (
          <button type="button" class="link" onClick={() => switchTo('in')}>
            Back to sign in
          </button>
        )}
      </p>
      {mode === 'in' && (
        <p class="muted small">Sign in with the email address and password of your account; Google and Apple sign-in are not offered yet.</p>
      )}
    </form>
  );
}

function TextList({ items }) {
  return (
    <ul class="plain small">
      {items.map((text, i) => (
        <li key={i}>{String(text)}</li>
      ))}
    </ul>
  );
}

const entries = (list) => (Array.isArray(list) ? list : []);

export function UninstalledGate({ done }) {
  const failed = entries(done.failed);
  const removed = entries(done.removed);
  const kept = entries(done.kept);
  return (
    <section class="card">
      <h1>{failed.length > 0 ? 'Tarnwick was partly uninstalled' : 'Tarnwick was uninstalled'}</h1>
      {failed.length > 0 && (
        <div class="notice error" role="alert">
          <p>
            <strong>Could not be removed</strong>
          </p>
          <TextList items={failed} />
        </div>
      )}
      {removed.length > 0 && (
        <>
          <h2>Removed</h2>
          <TextList items={removed} />
        </>
      )}
      {kept.length > 0 && (
        <>
          <h2>Kept</h2>
          <TextList items={kept} />
        </>
      )}
      {typeof done.app_note === 'string' && done.app_note !== '' && (
        <p class="notice">{done.app_note}</p>
      )}
      <button type="button" class="primary" onClick={() => backend.quit().catch(() => {})}>
        Quit Tarnwick
      </button>
    </section>
  );
}
