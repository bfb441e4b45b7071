import { useEffect, useRef, useState } from 'preact/hooks';
import { backend, onAnswer } from './backend.js';
import { errorText } from './errors.js';
import { useLive } from './live.js';
import { PublicQuorlCard } from './public.jsx';
import { clockToMinutes, heldText, idleMinutesOf, minutesToClock, pulsePattern } from './rules.js';
import { serviceSite } from './site.js';
import { everyWhileShown, isMoving, onMotion } from './motion.js';

const pollMs = 5000;
const pulseMs = 280;
const cellCount = 48;

function randomCell() {
  const r = Math.random();
  if (r < 0.45) return 'a';
  return r < 0.7 ? 'b' : '';
}

export function ActivityPulse({ on }) {
  const [cells, setCells] = useState(() => Array(cellCount).fill(''));
  useEffect(() => {
    if (!on) {
      setCells(Array(cellCount).fill(''));
      return undefined;
    }
    setCells(pulsePattern());
    if (window.matchMedia('(prefers-reduced-motion: reduce)').matches) return undefined;
    // The cells change only while the page moves; otherwise they hold.
    let timer = 0;
    const run = (moving) => {
      clearInterval(timer);
      timer = 0;
      if (!moving) return;
      timer = setInterval(() => {
        setCells((old) => {
          const next = old.slice();
          for (let i = 0; i < 6; i += 1) next[Math.floor(Math.random() * cellCount)] = randomCell();
          return next;
        });
      }, pulseMs);
    };
    run(isMoving());
    const stop = onMotion(run);
    return () => {
      stop();
      clearInterval(timer);
    };
  }, [on]);
  return (
    <div class="pulse" aria-hidden="true">
      {cells.map((c, i) => (
        <span key={i} class={c || undefined} />
      ))}
    </div>
  );
}

const waitingOf = (view) =>
  view.agent.status?.paused === true && view.held !== null && view.held !== 'by_hand';

function pillOf(view) {
  const status = view.agent.status;
  if (!status) return ['pill', 'Starting…'];
  if (waitingOf(view)) return ['pill warn', 'Waiting'];
  if (status.paused === true) return ['pill warn', 'Paused'];
  if (status.connected === true) return ['pill ok', 'Connected'];
  return ['pill warn', 'Connecting…'];
}

// `leaving` is true while an update or uninstall runs: the poll is not sent
// then, because asking for the computer may start the agent again.
export function ComputerBoard({ about, onHardware, leaving = false }) {
  const live = useLive();
  const [view, setShownView] = useState(null);
  // The poll's answer is drawn only when it differs from what is shown: at
  // rest, the same answer every few seconds would redraw the board each time.
  // Answers to the owner's own actions are always drawn, so that fields put
  // back to what the backend holds show it.
  const shown = useRef('');
  const show = (next, always) => {
    const text = JSON.stringify(next);
    if (!always && text === shown.current) return;
    shown.current = text;
    setShownView(next);
  };
  const setView = (next) => show(next, true);
  const setViewIfChanged = (next) => show(next, false);
  const [name, setName] = useState('');
  const [choices, setChoices] = useState([]);
  const [use, setUse] = useState('private');
  const [paired, setPaired] = useState(null);
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);

  useEffect(() => {
    if (leaving) return undefined;
    const poll = () => backend.computer().then(live(setViewIfChanged), () => {});
    poll();
    return everyWhileShown(poll, pollMs);
  }, [leaving]);

  useEffect(() => {
    if (about && name === '') setName(String(about.computer_name ?? ''));
  }, [about, name]);

  // Whether this computer's device is on the signed-in account: another
  // owner may have paired it. Until the account's list says otherwise (or
  // when it cannot be read) it counts as the owner's own.
  // The list also gives the name the account knows this computer by, which
  // the agent does not learn of: it is read again after a rename.
  const deviceId = view?.agent?.status?.device_id;
  const [listed, setListed] = useState(null);
  useEffect(() => {
    if (typeof deviceId !== 'string') return undefined;
    let asked = 0;
    const read = () => {
      const mine = ++asked;
      backend.devices().then(
        live((answer) => {
          if (mine !== asked || !Array.isArray(answer?.devices)) return;
          const found = answer.devices.find((d) => d?.id === deviceId);
          setListed({ device: deviceId, ours: !!found, name: found?.name ?? null });
        }),
        () => {},
      );
    };
    read();
    const stop = onAnswer((command, failure) => command === 'device_rename' && !failure && read());
    return () => {
      asked = -1;
      stop();
    };
  }, [deviceId]);
  const here = listed !== null && listed.device === deviceId ? listed : null;
  const foreign = here !== null && !here.ours;
  const accountName = here !== null && typeof here.name === 'string' && here.name !== '' ? here.name : null;

  const act = (label, run) => {
    setBusy(label);
    setError(null);
    run()
      .catch(live((e) => setError(errorText(e))))
      .finally(live(() => setBusy(null)));
  };
  const refresh = () => backend.computer().then(live(setView));
  const pair = () =>
    act('Pairing…', () =>
      backend.pair(name).then((answer) => {
        live(() => {
          setChoices(Array.isArray(answer?.choose) ? answer.choose : []);
          setPaired(use);
        })();
        return refresh();
      }),
    );
  const join = (quorl) =>
    act('Joining…', () =>
      backend.joinQuorl(quorl).then(() => {
        live(() => setChoices([]))();
        return refresh();
      }),
    );
  const setPaused = (paused) =>
    act(paused ? 'Pausing…' : 'Resuming…', () => backend.setPaused(paused).then(live(setView)));
  const unpair = () => act('Removing…', () => backend.unpair().then(live(setView)));

  if (!view) {
    return (
      <section class="card">
        <h2>This computer</h2>
        <p class="muted">Looking…</p>
      </section>
    );
  }
  const { agent, rules } = view;
  return (
    <>
      <section class="card">
        <h2>This computer</h2>
        {error && (
          <p class="notice error" role="alert">
            {error}
          </p>
        )}
        {agent.trouble !== null && agent.trouble !== undefined && (
          <p class="notice error" role="alert">
            {String(agent.trouble)}
          </p>
        )}
        {agent.enrolled === true ? (
          <Enrolled
            view={view}
            accountName={accountName}
            foreign={foreign}
            choices={choices}
            paired={paired}
            busy={busy}
            onHardware={onHardware}
            onPair={pair}
            onJoin={join}
            onPaused={setPaused}
            onUnpair={unpair}
          />
        ) : (
          <PairingForm
            name={name}
            onName={setName}
            use={use}
            onUse={setUse}
            busy={busy}
            found={agent.found === true}
            onPair={pair}
          />
        )}
      </section>
      {agent.enrolled === true && agent.status && !foreign && (
        <PublicQuorlCard
          key={agent.status.device_id}
          canRunJobs={agent.status.can_run_jobs === true}
          invite={paired === 'public'}
        />
      )}
      {rules && <RulesCard rules={rules} held={view.held} onComputer={live(setView)} />}
    </>
  );
}

function Enrolled({ view, accountName, foreign, choices, paired, busy, onHardware, onPair, onJoin, onPaused, onUnpair }) {
  const status = view.agent.status;
  const [pillClass, pillText] = pillOf(view);
  const byHand = view.rules?.paused_by_hand === true;
  const running = busy !== null;
  // Another account's computer: its pairing, quorl and hardware are that
  // owner's; only pausing is this machine's own choice.
  const own = !(foreign && status);
  return (
    <>
      <ActivityPulse on={!!status && status.connected === true && status.paused !== true} />
      <p>
        <span class={pillClass}>{pillText}</span>
      </p>
      {waitingOf(view) && <p class="small">{heldText(view.held, view.rules)}</p>}
      {paired !== null && (
        <p class="notice">
          {'Paired. '}
          {paired === 'public'
            ? 'Now pick the public quorl, under Public quorl below. '
            : 'This computer is private to your own quorl. '}
          {"Tarnwick reviews new hardware before it is given other members' work: "}
          <button type="button" class="link" onClick={onHardware}>
            see what this computer reported
          </button>
          .
        </p>
      )}
      {!own && (
        <p class="notice">
          This computer is paired with another account, not the one signed in here. Its pairing
          stays as it is: to unpair it or change its quorl, sign in here with that account.
        </p>
      )}
      {status && (
        <dl>
          <dt>Name</dt>
          <dd>{accountName ?? String(status.name)}</dd>
          {own && <dt>Quorl</dt>}
          {own && <dd>{view.quorl ? String(view.quorl.name) : 'Not chosen yet'}</dd>}
          <dt>Agent</dt>
          <dd>{String(status.version)}</dd>
        </dl>
      )}
      {!own ? null : choices.length > 0 ? (
        <>
          <p>You have several quorls. Which one is this computer for?</p>
          <p class="row">
            {choices.map((q, i) => (
              <button key={i} type="button" disabled={running} onClick={() => onJoin(q)}>
                {String(q?.name)}
              </button>
            ))}
          </p>
        </>
      ) : (
        !view.quorl &&
        status && (
          <p>
            <button type="button" class="primary" disabled={running} onClick={onPair}>
              {busy ?? 'Put this computer in my quorl'}
            </button>
          </p>
        )
      )}
      {status && own && (
        <p class="muted small">
          {status.can_run_jobs === true
            ? "This computer can run other members' jobs."
            : "This computer serves models to your own quorl only. It does not run other members' jobs and earns nothing."}
        </p>
      )}
      <p class="row">
        {status && own && (
          <button type="button" disabled={running} onClick={onHardware}>
            Hardware and tests
          </button>
        )}
        {status && (
          <button type="button" disabled={running} onClick={() => onPaused(!byHand)}>
            {busy ?? (byHand ? 'Resume' : 'Pause')}
          </button>
        )}
        {own && (
          <button type="button" disabled={running} onClick={onUnpair}>
            Unpair this computer
          </button>
        )}
      </p>
      {own && (
        <p class="muted small">
          Unpairing stops the agent here and removes this computer's identity. The computer stays
          listed on your account until you remove it on {serviceSite}.
        </p>
      )}
    </>
  );
}

function PairingForm({ name, onName, use, onUse, busy, found, onPair }) {
  const uses = [
    [
      'private',
      'Private: only my own quorl',
      'It serves open models to you only. If you have several quorls, you pick one after pairing.',
    ],
    [
      'public',
      'Public: lend it to a public quorl as well',
      'After pairing you search for the quorl and attach this computer. Its time is given free, and you can take it out at any time.',
    ],
  ];
  return (
    <>
      <p>
        <span class="pill warn">Not in a quorl yet</span>
      </p>
      <p class="muted">Pairing adds this computer to your account and puts it in your own quorl.</p>
      <label>
        Name for this computer
        <input
          type="text"
          maxLength={40}
          value={name}
          onInput={(e) => onName(e.currentTarget.value)}
        />
      </label>
      <fieldset>
        <legend>How will this computer be used?</legend>
        {uses.map(([key, label, why]) => (
          <div key={key}>
            <label class="row">
              <input
                type="radio"
                name="use"
                value={key}
                checked={use === key}
                onChange={() => onUse(key)}
              />
              {label}
            </label>
            <p class="muted small indent">{why}</p>
          </div>
        ))}
      </fieldset>
      <p>
        <button type="button" class="primary" disabled={busy !== null || !found} onClick={onPair}>
          {busy ?? 'Pair this computer'}
        </button>
      </p>
    </>
  );
}

export function RulesCard({ rules, held, onComputer }) {
  const live = useLive();
  const [error, setError] = useState(null);
  const [idle, setIdle] = useState(String(rules.idle_minutes));
  // The minutes sent and not answered yet: Enter and then leaving the field
  // commit the same value twice.
  const idleSent = useRef(null);
  useEffect(() => {
    idleSent.current = null;
    setIdle(String(rules.idle_minutes));
  }, [rules.idle_minutes]);

  const send = (key, value) => {
    setError(null);
    return backend
      .setRules({ ...rules, [key]: value })
      .then(onComputer, live((e) => setError(errorText(e))));
  };
  const box = (key) => (event) => {
    const input = event.currentTarget;
    const next = input.checked;
    // The box shows what the backend answers, not the click.
    input.checked = !next;
    send(key, next);
  };
  const commitIdle = () => {
    const n = idleMinutesOf(idle);
    if (n === undefined) setIdle(String(rules.idle_minutes));
    else if (n !== rules.idle_minutes && n !== idleSent.current) {
      idleSent.current = n;
      send('idle_minutes', n).finally(() => {
        if (idleSent.current === n) idleSent.current = null;
      });
    }
  };
  const time = (key) => (event) => {
    const m = clockToMinutes(event.currentTarget.value);
    if (m !== undefined && m !== rules[key]) send(key, m);
  };
  let remark = '';
  if (rules.only_hours === true && rules.from_minute === rules.to_minute)
    remark = 'the same time twice: the whole day';
  else if (rules.from_minute > rules.to_minute) remark = 'through the night';

  return (
    <section class="card">
      <h2>When this computer may work</h2>
      <p class="muted small">
        With none ticked it works whenever the app runs. With several, all must hold. Pause stops it
        whatever the rules say.
      </p>
      {error && (
        <p class="notice error" role="alert">
          {error}
        </p>
      )}
      {(held === 'idle_unknown' || held === 'power_unknown') && (
        <p class="notice error" role="alert">
          {heldText(held, rules)}
        </p>
      )}
      <div class="rule">
        <label class="row">
          <input type="checkbox" checked={rules.only_idle === true} onChange={box('only_idle')} />
          Only when I am not using it
        </label>
        <p class="row small">
          after
          <input
            type="number"
            min={1}
            max={240}
            aria-label="Minutes without keyboard or mouse"
            disabled={rules.only_idle !== true}
            value={idle}
            onInput={(e) => setIdle(e.currentTarget.value)}
            onBlur={commitIdle}
            onKeyDown={(e) => e.key === 'Enter' && commitIdle()}
          />
          minutes without keyboard or mouse
        </p>
        {rules.only_idle === true && (
          <p class="muted small">
            While you use this computer its models are stopped, so "Ask a model" here will not reach
            them.
          </p>
        )}
      </div>
      <div class="rule">
        <label class="row">
          <input type="checkbox" checked={rules.only_mains === true} onChange={box('only_mains')} />
          Only on mains power
        </label>
        <p class="muted small">A computer with no battery is always on mains.</p>
      </div>
      <div class="rule">
        <label class="row">
          <input type="checkbox" checked={rules.only_hours === true} onChange={box('only_hours')} />
          Only between these times
        </label>
        <p class="row small">
          <input
            type="time"
            aria-label="From"
            disabled={rules.only_hours !== true}
            value={minutesToClock(rules.from_minute)}
            onInput={time('from_minute')}
          />
          and
          <input
            type="time"
            aria-label="Until"
            disabled={rules.only_hours !== true}
            value={minutesToClock(rules.to_minute)}
            onInput={time('to_minute')}
          />
          {remark && <span class="muted">{remark}</span>}
        </p>
      </div>
    </section>
  );
}
