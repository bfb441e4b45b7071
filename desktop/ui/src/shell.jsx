import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { backend } from './backend.js';
import { keepColumns } from './columns.js';
import { AskBoard } from './ask.jsx';
import { ComputerBoard } from './computer.jsx';
import { DevicesBoard } from './devices.jsx';
import { FreeChatBoard } from './freechat.jsx';
import { QuorlsBoard } from './quorls.jsx';
import { WalletBoard } from './wallet.jsx';
import { errorText } from './errors.js';
import { HardwareBoard } from './hardware.jsx';
import { useLive } from './live.js';
import { ModelsBoard } from './models.jsx';
import { SettingsCards } from './settings.jsx';
import { serviceSite } from './site.js';

const tabs = [
  ['computer', 'This computer'],
  ['quorls', 'Quorls'],
  ['devices', 'Devices'],
  ['wallet', 'Wallet'],
  ['hardware', 'Hardware'],
  ['models', 'Models'],
  ['ask', 'Ask a model'],
  ['chat', 'Free chat'],
  ['settings', 'Settings'],
];

const filled = (text) => typeof text === 'string' && text !== '';

export function ownerName(account) {
  if (account && filled(account.display_name)) return account.display_name;
  if (account && filled(account.email)) return account.email;
  return 'your account';
}

export function AppShell({ view, about, onView, onAbout, onGone }) {
  const [selected, setSelected] = useState('computer');
  // Set while an update or uninstall runs; the This computer board stops
  // polling then. The cards that leave set it through `onLeaving`.
  const [leaving, setLeaving] = useState(false);
  const name = ownerName(view.account);
  const boardOf = (key) => {
    if (key === 'computer') {
      return (
        <>
          {view.offline === true && (
            <p class="notice">
              {serviceSite} cannot be reached right now. What is shown may be out of date.
            </p>
          )}
          <ComputerBoard
            about={about}
            leaving={leaving}
            onHardware={() => setSelected('hardware')}
          />
        </>
      );
    }
    if (key === 'hardware') return <HardwareBoard active={selected === key} />;
    if (key === 'models') return <ModelsBoard active={selected === key} />;
    if (key === 'settings') {
      return (
        <SettingsBoard
          active={selected === key}
          view={view}
          about={about}
          onView={onView}
          onAbout={onAbout}
          onGone={onGone}
          onLeaving={setLeaving}
        />
      );
    }
    const active = key === selected;
    if (key === 'quorls') return <QuorlsBoard active={active} />;
    if (key === 'devices') return <DevicesBoard active={active} />;
    if (key === 'wallet') return <WalletBoard active={active} />;
    if (key === 'ask') return <AskBoard active={active} onModels={() => setSelected('models')} />;
    if (key === 'chat') return <FreeChatBoard active={active} />;
    return null;
  };
  const content = useRef(null);
  // Before the first paint, so that no frame shows the cards unplaced.
  useLayoutEffect(() => keepColumns(content.current), []);
  return (
    <>
      <nav class="side" aria-label="Sections">
        <p class="logo">TARNWICK</p>
        {tabs.map(([key, label]) => (
          <button
            key={key}
            type="button"
            class={key === selected ? 'tab on' : 'tab'}
            aria-current={key === selected ? 'page' : undefined}
            onClick={() => setSelected(key)}
          >
            {label}
          </button>
        ))}
        <p class="side-foot">
          Signed in as {name}
          {about && (
            <>
              <br />
              Version {about.version}
            </>
          )}
        </p>
      </nav>
      <div class="content" ref={content}>
        {tabs.map(([key]) => (
          <div key={key} class="board" data-board={key} hidden={key !== selected}>
            {boardOf(key)}
          </div>
        ))}
      </div>
    </>
  );
}

export function SettingsBoard({ view, about, onView, onAbout, onGone, onLeaving, active }) {
  const live = useLive();
  const [error, setError] = useState(null);
  // Answers change the AboutView as it is when they arrive, not as it was
  // when the box was clicked.
  const latest = useRef(about);
  latest.current = about;
  const name = ownerName(view.account);

  const signOut = () => {
    setError(null);
    backend.signOut().then(live(onView), live((e) => setError(errorText(e))));
  };

  const setting = (send, key) => (event) => {
    const box = event.currentTarget;
    const next = box.checked;
    // The box shows what the backend answers, not the click.
    box.checked = !next;
    setError(null);
    send(next).then(
      live((answer) => {
        if (latest.current) onAbout({ ...latest.current, [key]: answer });
      }),
      live((e) => setError(errorText(e))),
    );
  };

  return (
    <>
      {error && (
        <p class="notice error" role="alert">
          {error}
        </p>
      )}
      <section class="card">
        <h2>Account</h2>
        <p>
          Signed in as <strong>{name}</strong>
        </p>
        <p class="muted small">{view.server}</p>
        <button type="button" onClick={signOut}>
          Sign out
        </button>
        <p class="muted small">
          Signing out does not stop this computer: it stays in your quorl until you pause or unpair
          it.
        </p>
      </section>
      <section class="card">
        <h2>Settings</h2>
        <SettingBox
          about={about}
          field="start_at_login"
          onChange={setting(backend.setStartAtLogin, 'start_at_login')}
        >
          Start Tarnwick when I log in
        </SettingBox>
        <SettingBox
          about={about}
          field="crash_reports"
          onChange={setting(backend.setCrashReports, 'crash_reports')}
        >
          Send crash reports
        </SettingBox>
        <p class="muted small">
          A report says what failed and where in the app's code, the app's version, the system and
          the processor type. Never a token, an email address, this computer's name, a question, an
          answer or a path in your folders.
          {about && about.report_address === false
            ? ` This copy has no address to send reports to, so none are sent: if something goes wrong, tell ${serviceSite} what happened.`
            : ''}
        </p>
      </section>
      <SettingsCards
        about={about}
        active={active}
        onGone={onGone}
        onView={onView}
        onLeaving={onLeaving}
      />
    </>
  );
}

// A box that shows one flag of the AboutView, off and disabled without one.
function SettingBox({ about, field, onChange, children }) {
  return (
    <label class="row">
      <input
        type="checkbox"
        checked={about ? about[field] === true : false}
        disabled={!about}
        onChange={onChange}
      />
      {children}
    </label>
  );
}
