import { useEffect, useState } from 'preact/hooks';
import { backend } from './backend.js';
import { errorText } from './errors.js';
import { useLive } from './live.js';
import { serviceSite } from './site.js';
import { gbFromMb } from './sizes.js';
import {
  benchmarkRows,
  computeClassText,
  dateTimeText,
  filled,
  flagText,
  retestable,
  retestErrorText,
  reviewState,
  systemName,
  testFailureText,
} from './specs.js';

const notLoaded = undefined;
const asked =
  'Asked. This computer is waiting for review again, and is sent the test when it is connected.';

const Missing = ({ children = 'Not reported' }) => <dd class="muted">{children}</dd>;

// One row of the report: the value, or "Not reported" when there is none.
function Row({ label, value }) {
  return (
    <>
      <dt>{label}</dt>
      {value === undefined ? <Missing /> : <dd>{value}</dd>}
    </>
  );
}

export function BenchmarkResultList({ result }) {
  return (
    <dl>
      {benchmarkRows(result).map(([label, value]) => (
        <Row key={label} label={label} value={value} />
      ))}
    </dl>
  );
}

function systemOf(hw) {
  if (!filled(hw.os)) return undefined;
  return filled(hw.os_version) ? `${systemName(hw.os)} ${hw.os_version}` : systemName(hw.os);
}

function processorOf(cpu) {
  if (!cpu || !filled(cpu.model)) return undefined;
  return typeof cpu.cores === 'number' && cpu.cores !== 0
    ? `${cpu.model} × ${cpu.cores}`
    : cpu.model;
}

function diskOf(hw) {
  const free = gbFromMb(hw.disk_free_mb);
  if (free === undefined) return undefined;
  const total = gbFromMb(hw.disk_total_mb);
  return total === undefined ? `${free} free` : `${free} free of ${total}`;
}

function gpuLine(gpu) {
  const memory = gbFromMb(gpu?.memory_mb);
  let line = filled(gpu?.name) ? gpu.name : 'Unnamed card';
  if (memory !== undefined) line += `, ${memory}`;
  if (filled(gpu?.driver)) line += `, driver ${gpu.driver}`;
  return line;
}

export function HardwareBoard({ active }) {
  const live = useLive();
  const [view, setView] = useState(notLoaded);
  const [failure, setFailure] = useState(null);
  const [busy, setBusy] = useState(null);
  const [test, setTest] = useState(null);
  const [note, setNote] = useState(null);

  const read = () =>
    backend.specs().then(
      live((answer) => {
        setView(answer ?? null);
        setFailure(null);
      }),
      live((e) => setFailure(errorText(e))),
    );

  useEffect(() => {
    if (active) read();
  }, [active]);

  const act = (label, run) => {
    setBusy(label);
    run().finally(live(() => setBusy(null)));
  };
  const readAgain = () => act('Reading…', read);
  const testHere = () =>
    act('Testing…', () => {
      setTest(null);
      return backend.testComputer().then(
        live(setTest),
        live((e) => setFailure(errorText(e))),
      );
    });
  const askRetest = () =>
    act('Asking…', () => {
      setNote(null);
      return backend.retest().then(
        live((answer) => {
          setView(answer ?? null);
          setNote(asked);
        }),
        live((e) => setNote(retestErrorText(e))),
      );
    });

  if (view === notLoaded || view === null) {
    let body;
    if (view === null)
      body = (
        <>
          {failure && (
            <p class="notice error" role="alert">
              Could not be read again: {failure}
            </p>
          )}
          <p class="muted">
            {serviceSite} does not list this computer. Pair it first, on This computer.
          </p>
        </>
      );
    else if (failure)
      body = (
        <p class="notice error" role="alert">
          {failure}
        </p>
      );
    else body = <p class="muted">Reading…</p>;
    return (
      <section class="card">
        <h1>Hardware</h1>
        {body}
      </section>
    );
  }

  const hw = view.hardware ?? {};
  const gpus = Array.isArray(hw.gpus) ? hw.gpus : [];
  const flags = Array.isArray(view.verification?.flags) ? view.verification.flags : [];
  const [pillText, pillClass, sentence] = reviewState(view.approval);
  const onFile = hw.benchmark !== null && typeof hw.benchmark === 'object';
  const measured = dateTimeText(hw.benchmarked_at);
  const reported = dateTimeText(hw.reported_at);
  const running = busy !== null;
  return (
    <div class="stack-lg">
      <section class="card">
        <h1>Hardware</h1>
        {failure && (
          <p class="notice error" role="alert">
            Could not be read again: {failure}
          </p>
        )}
        <p class="muted">
          What this computer told {serviceSite} about itself. A reviewer sees the same.
        </p>
        <dl>
          <Row label="Name" value={view.name === null || view.name === undefined ? undefined : String(view.name)} />
          <Row label="System" value={systemOf(hw)} />
          <Row label="Processor" value={processorOf(hw.cpu)} />
          <Row label="Memory" value={gbFromMb(hw.memory_mb)} />
          <Row label="Disk" value={diskOf(hw)} />
          <dt>Graphics</dt>
          {gpus.length === 0 ? (
            <Missing>None reported</Missing>
          ) : (
            <dd>
              {gpus.map((g, i) => (
                <div key={i}>{gpuLine(g)}</div>
              ))}
            </dd>
          )}
          <Row
            label="Network link"
            value={
              hw.network_mbps === null || hw.network_mbps === undefined
                ? undefined
                : `${hw.network_mbps} Mbit/s`
            }
          />
          <Row
            label="Class"
            value={filled(view.compute_class) ? computeClassText(view.compute_class) : undefined}
          />
          <dt>Reported</dt>
          {reported === undefined ? <Missing>No report yet</Missing> : <dd>{reported}</dd>}
        </dl>
        <p class="row">
          <button type="button" disabled={running} onClick={readAgain}>
            {busy === 'Reading…' ? 'Reading…' : 'Read again'}
          </button>
        </p>
        <p class="muted small">
          The agent sends a report each time it connects. A reading it cannot take on this system is
          left out, never guessed.
        </p>
      </section>
      <section class="card">
        <h2>Review</h2>
        <p>
          <span class={pillClass}>{pillText}</span>
        </p>
        <p>{sentence}</p>
        {flags.length > 0 && (
          <ul class="plain">
            {flags.map((f, i) => (
              <li key={i}>{flagText(f?.code)}</li>
            ))}
          </ul>
        )}
        {note && <p class="notice">{note}</p>}
        {retestable(view.approval) && (
          <p class="row">
            <button type="button" disabled={running} onClick={askRetest}>
              {busy === 'Asking…' ? 'Asking…' : 'Ask for a new test'}
            </button>
          </p>
        )}
      </section>
      <section class="card">
        <h2>Graphics card test</h2>
        <p class="muted">
          A few seconds of matrix work on the first graphics card, the same test a reviewer's
          decision leans on. It needs an NVIDIA card and a Python with PyTorch.
        </p>
        <h3>On file at {serviceSite}</h3>
        {onFile ? (
          <>
            <BenchmarkResultList result={hw.benchmark} />
            {measured !== undefined && <p class="muted small">Measured {measured}.</p>}
          </>
        ) : (
          <p class="muted">No test on file yet.</p>
        )}
        <h3>Test here now</h3>
        {test &&
          (test.result !== null && test.result !== undefined ? (
            <BenchmarkResultList result={test.result} />
          ) : (
            <p class="notice">{testFailureText(test)}</p>
          ))}
        <p class="row">
          <button type="button" disabled={running} onClick={testHere}>
            {busy === 'Testing…' ? 'Testing… up to a minute' : 'Test this computer now'}
          </button>
        </p>
        <p class="muted small">
          The numbers are shown here only. Nothing is sent to {serviceSite}, and the review does not
          change. The test uses the card while it runs.
        </p>
      </section>
    </div>
  );
}
