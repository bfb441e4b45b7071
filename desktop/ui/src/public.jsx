// The two cards under This computer about public quorls: what the service
// says this computer runs now, and its membership of a public quorl, with the
// search to lend it to one.
import { useEffect, useRef, useState } from 'preact/hooks';
import { backend } from './backend.js';
import { Alert, QuorlSearch, dateText, filled, timeText } from './board.jsx';
import { errorText } from './errors.js';
import { useLive } from './live.js';
import { serviceSite } from './site.js';
import { everyWhileShown } from './motion.js';

const pollMs = 10_000;

export { timeText };

export const countText = (count, word) => `${count} ${word}${count === 1 ? '' : 's'}`;

const memberSentences = {
  not_approved:
    "This computer was turned down or suspended in Tarnwick's hardware review, so it cannot be attached to a public quorl.",
  too_many: 'That quorl cannot take another computer right now.',
  not_found: 'That quorl is not public any more, or the server does not know this computer.',
  bad_answer: 'That quorl could not be read. Search again.',
};

export function publicMemberErrorText(error) {
  const code = typeof error === 'object' && error !== null ? error.code : undefined;
  if (typeof code === 'string' && Object.hasOwn(memberSentences, code)) {
    return memberSentences[code];
  }
  return errorText(error);
}

export function PublicQuorlCard({ canRunJobs, invite = false }) {
  const live = useLive();
  const [view, setView] = useState(null);
  const [failure, setFailure] = useState(null);

  useEffect(() => {
    const poll = () =>
      backend.publicView().then(
        live((answer) => {
          setView(answer);
          setFailure(null);
        }),
        live((e) => setFailure(errorText(e))),
      );
    poll();
    return everyWhileShown(poll, pollMs);
  }, []);

  const waiting = <p class="muted">{failure ?? 'Looking…'}</p>;
  return (
    <>
      <section class="card">
        <h2>Running now</h2>
        {view ? <RunningNowCard activity={view.activity ?? null} /> : waiting}
        {view && failure && <p class="muted small">Could not be refreshed: {failure}</p>}
      </section>
      <section class="card">
        <h2>Public quorl</h2>
        {view ? (
          <PublicMembershipCard
            member={view.member_of ?? null}
            canRunJobs={canRunJobs}
            invite={invite}
            onMember={(member) => setView((old) => ({ ...old, member_of: member ?? null }))}
          />
        ) : (
          waiting
        )}
      </section>
    </>
  );
}

function inUseLine(use) {
  let line;
  if (use.for === 'you') line = 'In use by you.';
  else if (use.for === 'quorl') {
    line = `In use by the public quorl ${use.quorl ?? 'it is attached to'}, free.`;
  } else line = 'Rented by a customer.';
  const until = timeText(use.until);
  return until ? `${line} Until ${until}.` : line;
}

function jobLine(job) {
  let line = job.entry ?? (job.purpose === 'run' ? 'A run' : 'A job');
  if (filled(job.state)) line += `, ${job.state}`;
  const started = timeText(job.started_at);
  if (started) line += `, started ${started}`;
  return line;
}

export function RunningNowCard({ activity }) {
  if (activity === null) {
    return (
      <p class="muted">
        {serviceSite} does not list this computer, so what it runs cannot be shown.
      </p>
    );
  }
  const jobs = Array.isArray(activity.jobs) ? activity.jobs : [];
  const sessions = typeof activity.sessions === 'number' ? activity.sessions : 0;
  const use = activity.use ?? null;
  const task = activity.task ?? null;
  const idle = use === null && jobs.length === 0 && sessions === 0 && task === null;
  let taskLine = 'A shared task';
  if (task) {
    if (filled(task.workload)) taskLine += `: ${task.workload}`;
    const since = timeText(task.since);
    if (since) taskLine += `, since ${since}`;
    taskLine += '.';
  }
  return (
    <>
      <p>
        {idle ? <span class="pill">Nothing running</span> : <span class="pill ok">Working</span>}
      </p>
      {use && <p>{inUseLine(use)}</p>}
      {jobs.length > 0 && (
        <ul class="plain">
          {jobs.map((job, i) => (
            <li key={i}>{jobLine(job)}</li>
          ))}
        </ul>
      )}
      {sessions > 0 && <p>{countText(sessions, 'open session')} (a notebook or a shell).</p>}
      {task && <p>{taskLine}</p>}
      {idle && <p class="muted small">No job, session or shared task is on this computer now.</p>}
    </>
  );
}

const notForJobs = (
  <p class="notice">
    This computer is not set up to run other people's jobs, so a public quorl will get no work
    from it as it is.
  </p>
);

export function PublicMembershipCard({ member, canRunJobs, invite, onMember }) {
  const live = useLive();
  const [search, setSearch] = useState('');
  const [results, setResults] = useState(null);
  const [picked, setPicked] = useState(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState(null);
  const searchField = useRef(null);
  const searching = member === null || member === undefined;
  useEffect(() => {
    if (invite && searching) searchField.current?.focus();
  }, [invite, searching]);

  const run = (call) => {
    setBusy(true);
    setFailure(null);
    call()
      .catch(live((e) => setFailure(publicMemberErrorText(e))))
      .finally(live(() => setBusy(false)));
  };
  const find = () => {
    if (busy) return;
    setPicked(null);
    run(() => backend.publicQuorls(search).then(live((list) => setResults(Array.isArray(list) ? list : []))));
  };
  const attach = (quorl) =>
    run(() =>
      backend.publicMember(quorl.id, true).then(
        live((answer) => {
          onMember(answer);
          setPicked(null);
          setResults(null);
          setSearch('');
        }),
      ),
    );
  const takeOut = () =>
    run(() => backend.publicMember(member.quorl?.id, false).then(live(onMember)));

  if (!searching) {
    const quorl = member.quorl ?? {};
    const joined = timeText(member.joined_at);
    let pill = <span class="pill ok">Attached</span>;
    let why =
      "The quorl's creator can send this computer work. Your time is given free: nothing is charged or earned. It stays in your own quorl too, and your pause and rules still hold.";
    if (member.state === 'pending') {
      pill = <span class="pill warn">Waiting for the owner's approval</span>;
      why =
        "The quorl's owner has not let this computer in yet. It does no work for the quorl until they do.";
    } else if (member.state === 'refused') {
      pill = <span class="pill warn">Turned down by the owner</span>;
      why =
        "The quorl's owner did not let this computer in. Take it out to attach it somewhere else.";
    }
    return (
      <>
        <Alert text={failure} />
        <p>{pill}</p>
        <dl>
          <dt>Quorl</dt>
          <dd>{quorl.name}</dd>
          {filled(quorl.description) && (
            <>
              <dt>About</dt>
              <dd>{quorl.description}</dd>
            </>
          )}
          {joined && (
            <>
              <dt>Since</dt>
              <dd>
                {dateText(member.joined_at)} {joined}
              </dd>
            </>
          )}
        </dl>
        <p class="muted small">{why}</p>
        {canRunJobs === false && notForJobs}
        <button type="button" disabled={busy} onClick={takeOut}>
          {busy ? 'Taking out…' : 'Take this computer out'}
        </button>
      </>
    );
  }

  return (
    <>
      <Alert text={failure} />
      {invite && (
        <p class="notice">
          You chose to lend this computer to a public quorl. Search for it by name and attach.
        </p>
      )}
      <p class="muted">
        Lend this computer to a public quorl. Its creator can then send it work, free, until you
        take it out.
      </p>
      {canRunJobs === false && notForJobs}
      <QuorlSearch
        label="Public quorl name"
        text={search}
        onText={setSearch}
        disabled={busy}
        searching={busy && picked === null}
        onSearch={find}
        fieldRef={searchField}
        results={results}
        line={membersLine}
        action={(q) =>
          picked === q ? (
            <div class="stack">
              <p class="notice">
                Attach this computer to <strong>{q.name}</strong>? Its creator will be able to run
                work on this computer, free. You can take it out at any time.
              </p>
              <p class="row">
                <button type="button" class="primary" disabled={busy} onClick={() => attach(q)}>
                  {busy ? 'Attaching…' : 'Yes, attach'}
                </button>
                <button type="button" disabled={busy} onClick={() => setPicked(null)}>
                  Cancel
                </button>
              </p>
            </div>
          ) : (
            <button type="button" disabled={busy} onClick={() => setPicked(q)}>
              Attach this computer
            </button>
          )
        }
      />
    </>
  );
}

function membersLine(q) {
  const parts = [];
  if (typeof q.computers === 'number') parts.push(countText(q.computers, 'computer'));
  if (typeof q.phones === 'number' && q.phones > 0) parts.push(countText(q.phones, 'phone'));
  return parts.length > 0 ? parts.join(' · ') : 'No members yet';
}
