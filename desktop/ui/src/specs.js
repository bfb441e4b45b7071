// What the Hardware board writes for the service's report of this computer,
// its review and the graphics card test.
import { errorText } from './errors.js';
import { serviceSite } from './site.js';
import { gbFromMb } from './sizes.js';

const lookUp = (table, key) =>
  typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : key;

export const filled = (text) => typeof text === 'string' && text !== '';

// A local date and time, or nothing for a text that is no time stamp.
export function dateTimeText(stamp) {
  if (!filled(stamp)) return undefined;
  const at = new Date(stamp);
  if (Number.isNaN(at.getTime())) return undefined;
  const time = at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  return `${at.toLocaleDateString()} ${time}`;
}

const systems = { darwin: 'macOS', windows: 'Windows', linux: 'Linux' };
export const systemName = (os) => lookUp(systems, os);

const classes = {
  cpu: 'Processor only: no graphics card Tarnwick can use',
  'gpu-small': 'Small graphics card (under 11.5 GB)',
  'gpu-mid': 'Mid graphics card (under 23 GB)',
  'gpu-large': 'Large graphics card (under 46 GB)',
  'gpu-xl': 'Very large graphics card',
  'gpu-unknown': 'A graphics card of unknown size',
};
export const computeClassText = (c) => lookUp(classes, c);

const reviews = {
  approved: [
    'Approved',
    'pill ok',
    "Tarnwick's reviewers approved this computer. It can be given other members' work.",
  ],
  restricted: [
    'Approved with limits',
    'pill warn',
    "Tarnwick's reviewers approved this computer for some work only.",
  ],
  pending: [
    'Waiting for review',
    'pill warn',
    'A Tarnwick reviewer has not looked at this computer yet. Until they approve it, it is given no work from other members. It can still serve models to your own quorl.',
  ],
  rejected: [
    'Turned down',
    'pill warn',
    "Tarnwick's reviewers turned this computer down. You can ask for it to be tested again.",
  ],
  suspended: [
    'Suspended',
    'pill warn',
    "Tarnwick's reviewers suspended this computer. It is given no work.",
  ],
  quarantined: [
    'Held: hardware changed',
    'pill warn',
    'This computer was approved and then reported different hardware. It is given no work until it is tested again.',
  ],
};

// [pill text, pill classes, sentence] for a review state.
export function reviewState(approval) {
  if (typeof approval === 'string' && Object.hasOwn(reviews, approval)) return reviews[approval];
  return ['Unknown', 'pill', `${serviceSite} did not say where this computer's review stands.`];
}

// The review states from which a new test can be asked for.
export const retestable = (approval) =>
  approval === 'rejected' || approval === 'restricted' || approval === 'quarantined';

const flags = {
  gpu_count: 'The number of graphics cards is not what was said about this computer.',
  gpu_model: "The graphics card's name is not what was said about this computer.",
  gpu_memory: 'The graphics card has less memory than was said.',
  benchmark_memory: 'The test counted less graphics memory than was said.',
  serial: 'No serial number reported matches the one on the label.',
  serial_unreadable: 'A label serial is on file and this computer reported none.',
  memory: 'Less memory than was said.',
  cpu_cores: 'Fewer processor cores than was said.',
  duplicate_hardware_id: 'Another of your computers reports the same hardware id.',
  known_to_another_account: 'Another member has a computer with the same hardware id.',
  hardware_id_changed: 'This computer now reports a different machine id.',
};
export const flagText = (code) => String(lookUp(flags, code));

const retests = {
  no_change: 'This computer is already waiting for review.',
  no_retest: 'A new test can be asked for only when a computer was turned down, limited or held.',
  retest_limit: 'A new test can be asked for three times in seven days. Try again later.',
};
export function retestErrorText(error) {
  const code = typeof error === 'object' && error !== null ? error.code : undefined;
  if (typeof code === 'string' && Object.hasOwn(retests, code)) return retests[code];
  return errorText(error);
}

const testFailures = {
  no_python: 'The test could not run: it needs Python, and none was found on this computer.',
  no_torch:
    "The test could not run: it needs PyTorch, and this computer's Python does not have it.",
  no_card:
    'The test could not run: it measures an NVIDIA graphics card, and PyTorch found none on this computer.',
  no_agent: 'The test could not run: the agent program could not be started.',
};
export function testFailureText(result) {
  const why = result?.why;
  if (typeof why === 'string' && Object.hasOwn(testFailures, why)) return testFailures[why];
  return filled(result?.detail) ? `The test did not finish: ${result.detail}` : 'The test did not finish.';
}

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// The rows of a benchmark result, each only when its value has the right type.
export function benchmarkRows(result) {
  const r = result !== null && typeof result === 'object' ? result : {};
  const rows = [];
  if (typeof r.gpu === 'string') rows.push(['Card', r.gpu]);
  if (isNumber(r.fp32_tflops)) rows.push(['Single precision', `${r.fp32_tflops} TFLOPS`]);
  if (isNumber(r.fp16_tflops)) rows.push(['Half precision', `${r.fp16_tflops} TFLOPS`]);
  if (isNumber(r.memory_total_mb)) rows.push(['Card memory', gbFromMb(r.memory_total_mb)]);
  if (isNumber(r.filled_mb)) rows.push(['Memory it filled', gbFromMb(r.filled_mb)]);
  if (isNumber(r.seconds)) rows.push(['Took', `${r.seconds} seconds`]);
  return rows;
}
