// The pure functions of the Hardware and Models boards and of the update
// card: sizes, review and flag sentences, test failures, hosting states.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

globalThis.__TARNWICK__ = { invoke: () => Promise.resolve(null), Channel: class {} };
const { gbFromBytes, gbFromMb, mbFromBytes } = await import('../src/sizes.js');
const specs = await import('../src/specs.js');
const hosting = await import('../src/hosting.js');

describe('sizes', () => {
  test('megabytes of 1024 to the gigabyte: one decimal below 10 GB, grouped, none for nothing', () => {
    const cases = [
      [16384, '16 GB'], [8000, '7.8 GB'], [0, '0 GB'], [10239, '10 GB'], [10240, '10 GB'],
      [10700, '10 GB'], [5000, '4.9 GB'], [1024, '1 GB'], [2_000_000, '1,953 GB'],
      [null, undefined], [undefined, undefined], ['512', undefined],
    ];
    for (const [mb, want] of cases) assert.equal(gbFromMb(mb), want, String(mb));
  });

  test('bytes of 1000: gigabytes with one decimal, whole megabytes rounded half up', () => {
    assert.equal(gbFromBytes(4_370_000_000), '4.4 GB');
    assert.equal(gbFromBytes(0), '0.0 GB');
    assert.equal(gbFromBytes(12_000_000_000), '12.0 GB');
    const mb = [[12_500_000, '13 MB'], [12_499_999, '12 MB'], [0, '0 MB'], [999_999, '1 MB']];
    for (const [bytes, want] of mb) assert.equal(mbFromBytes(bytes), want, String(bytes));
  });
});

describe('the hardware texts', () => {
  test('systems and classes the tables know, the rest unchanged', () => {
    assert.deepEqual(['darwin', 'windows', 'linux', 'plan9', 'toString'].map(specs.systemName),
      ['macOS', 'Windows', 'Linux', 'plan9', 'toString']);
    assert.equal(specs.computeClassText('gpu-mid'), 'Mid graphics card (under 23 GB)');
    assert.equal(specs.computeClassText('cpu'), 'Processor only: no graphics card Tarnwick can use');
    assert.equal(specs.computeClassText('tpu'), 'tpu');
  });

  test('review states: pill, classes, sentence; only three allow a new test', () => {
    const cases = [
      ['approved', 'Approved', 'pill ok', true, false],
      ['restricted', 'Approved with limits', 'pill warn', true, true],
      ['pending', 'Waiting for review', 'pill warn', true, false],
      ['rejected', 'Turned down', 'pill warn', true, true],
      ['suspended', 'Suspended', 'pill warn', true, false],
      ['quarantined', 'Held: hardware changed', 'pill warn', true, true],
      [null, 'Unknown', 'pill', false, false],
      ['hasOwnProperty', 'Unknown', 'pill', false, false],
    ];
    for (const [approval, pill, classes, known, retest] of cases) {
      const [text, cls, sentence] = specs.reviewState(approval);
      assert.deepEqual([text, cls], [pill, classes], String(approval));
      if (!known) assert.equal(sentence, "tarnwick.net did not say where this computer's review stands.");
      assert.equal(specs.retestable(approval), retest, String(approval));
    }
  });

  test('flags, new-test refusals and test failures have their sentences', () => {
    assert.equal(specs.flagText('gpu_memory'), 'The graphics card has less memory than was said.');
    assert.equal(specs.flagText('new_flag'), 'new_flag');
    const retest = (code) => specs.retestErrorText({ code, status: 409, retry_ms: null });
    assert.equal(retest('retest_limit'), 'A new test can be asked for three times in seven days. Try again later.');
    assert.equal(retest('no_change'), 'This computer is already waiting for review.');
    assert.equal(retest('agent_silent'), 'The agent on this computer did not answer. Try again in a moment.');
    assert.equal(specs.retestErrorText('a text'), 'a text');
    const failed = [
      [{ why: 'no_torch', detail: null }, "The test could not run: it needs PyTorch, and this computer's Python does not have it."],
      [{ why: 'failed', detail: '' }, 'The test did not finish.'],
      [{ why: 'failed', detail: 'out of memory' }, 'The test did not finish: out of memory'],
      [{ why: null, detail: null }, 'The test did not finish.'],
    ];
    for (const [result, want] of failed) assert.equal(specs.testFailureText(result), want);
  });

  test('a benchmark result lists only the values of the right type, numbers as they are', () => {
    assert.deepEqual(specs.benchmarkRows({
      gpu: 'RTX 4090', fp32_tflops: 82.58, fp16_tflops: 165.16, memory_total_mb: 24564,
      filled_mb: 8000, seconds: 4.5,
    }), [
      ['Card', 'RTX 4090'], ['Single precision', '82.58 TFLOPS'], ['Half precision', '165.16 TFLOPS'],
      ['Card memory', '24 GB'], ['Memory it filled', '7.8 GB'], ['Took', '4.5 seconds'],
    ]);
    assert.deepEqual(specs.benchmarkRows({ gpu: 7, fp32_tflops: '9', seconds: 1234567.125 }),
      [['Took', '1234567.125 seconds']]);
    assert.deepEqual(specs.benchmarkRows([1, 2]), []);
    assert.deepEqual(specs.benchmarkRows(null), []);
  });

  test('a time stamp reads as local date and time; anything else as nothing', () => {
    const at = specs.dateTimeText('2026-03-04T05:06:07Z');
    const d = new Date('2026-03-04T05:06:07Z');
    assert.equal(at, `${d.toLocaleDateString()} ${d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}`);
    assert.match(at, /\d{2}:\d{2}/);
    for (const none of [null, undefined, '', 'yesterday', 42]) assert.equal(specs.dateTimeText(none), undefined);
  });
});

describe('the hosting texts', () => {
  test('each state of a hosted model reads as the owner sees it', () => {
    const cases = [
      [{ state: 'downloading', done_bytes: 1000, total_bytes: 3000 }, 'Downloading… 33%'],
      [{ state: 'downloading', done_bytes: 2999, total_bytes: 3000 }, 'Downloading… 99%'],
      [{ state: 'downloading', done_bytes: null, total_bytes: 3000 }, 'Downloading… 0%'],
      [{ state: 'downloading', done_bytes: 10, total_bytes: null }, 'Downloading…'],
      [{ state: 'downloading', done_bytes: 10, total_bytes: 0 }, 'Downloading…'],
      [{ state: 'verifying' }, 'Checking the file…'],
      [{ state: 'starting' }, 'Starting…'],
      [{ state: 'ready' }, 'Ready'],
      [{ state: 'failed', detail: 'disk full' }, 'Failed: disk full'],
      [{ state: 'failed', detail: '' }, 'Failed'],
      [{ state: 'failed', detail: null }, 'Failed'],
      [{ state: 'paused' }, 'paused'],
    ];
    for (const [entry, want] of cases) assert.equal(hosting.hostingStateText(entry), want, JSON.stringify(entry));
  });

  test('busy hosting, too small, the facts line and what others serve', () => {
    const view = (hosting_, served = []) => ({ this: { hosting: hosting_ }, served });
    assert.equal(hosting.busyHosting(view([{ name: 'a', state: 'ready' }])), false);
    assert.equal(hosting.busyHosting(view([{ name: 'a', state: 'ready' }, { name: 'b', state: 'verifying' }])), true);
    assert.equal(hosting.busyHosting({ this: null }), false);
    assert.equal(hosting.busyHosting(null), false);

    const model = { min_vram_mb: 12288 };
    assert.equal(hosting.tooSmall({ vram_total_mb: 8192 }, model), true);
    assert.equal(hosting.tooSmall({ vram_total_mb: 12288 }, model), false);
    assert.equal(hosting.tooSmall({ vram_total_mb: null }, model), false);
    assert.equal(hosting.tooSmall({ vram_total_mb: 0 }, model), false);
    assert.equal(hosting.tooSmall(null, model), false);

    assert.equal(hosting.modelFacts({ parameters: '8B', size_bytes: 4_370_000_000, min_vram_mb: 6144, licence: 'Apache-2.0' }),
      '8B parameters · 4.4 GB · needs 6.0 GB graphics memory · Apache-2.0');
    assert.equal(hosting.modelFacts({ parameters: '', size_bytes: 1e9, min_vram_mb: 1000, licence: null }),
      '1.0 GB · needs 1.0 GB graphics memory');

    const served = [{ name: 'm1', machines: ['alpha', 'beta'] }, { name: 'm2', machines: ['gamma'] }];
    assert.equal(hosting.servedElsewhere(view([], served)), 'm1 (alpha, beta); m2 (gamma)');
    assert.equal(hosting.servedElsewhere(view([{ name: 'm2', state: 'ready' }], served)), 'm1 (alpha, beta)');
    assert.equal(hosting.servedElsewhere(view([{ name: 'm1', state: 'failed' }], served)), 'm1 (alpha, beta); m2 (gamma)');
    assert.equal(hosting.servedElsewhere({ this: null, served }), 'm1 (alpha, beta); m2 (gamma)');
    assert.equal(hosting.servedElsewhere(view([], [])), '');
  });
});
