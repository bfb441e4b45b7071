// The page's pure modules: the command wrapper, the failure sentences and the
// amount format. Run with LC_ALL=en_US.UTF-8 (the amounts are written in the
// process's locale).
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const calls = [];
class Channel {
  constructor(onmessage) {
    this.onmessage = onmessage;
  }
}
globalThis.__TARNWICK__ = {
  Channel,
  invoke(command, args) {
    const answer = { answered: command };
    calls.push({ command, args });
    return Promise.resolve(answer);
  },
};

const { backend } = await import('../src/backend.js');
const { errorText } = await import('../src/errors.js');
const { amountText } = await import('../src/amount.js');
const { serviceSite } = await import('../src/site.js');

describe('backend', () => {
  const rules = { paused_by_hand: true, only_idle: false };
  const quorl = { id: 'q-1', name: '  Home  ' };
  const choices = { delete_models: true, remove_from_account: false };
  const messages = [{ role: 'user', content: ' hi ' }];
  const guest = { quorl_id: 'q', accept_price: 3 };
  // method, arguments given, command, arguments sent
  const table = [
    ['view', [], 'session_view', {}],
    ['signIn', [' a@b.c ', 'pw'], 'sign_in', { email: ' a@b.c ', password: 'pw' }],
    ['signOut', [], 'sign_out', {}],
    ['about', [], 'about', {}],
    ['setStartAtLogin', [true], 'set_start_at_login', { on: true }],
    ['computer', [], 'computer', {}],
    ['pair', [' box '], 'pair', { name: ' box ' }],
    ['joinQuorl', [quorl], 'join_quorl', { quorl }],
    ['setPaused', [false], 'set_paused', { paused: false }],
    ['setRules', [rules], 'set_rules', { rules }],
    ['unpair', [], 'unpair', {}],
    ['setCrashReports', [false], 'set_crash_reports', { on: false }],
    ['uninstall', [choices], 'uninstall', { choices }],
    ['quit', [], 'quit', {}],
    ['updateCheck', [], 'update_check', {}],
    ['updateInstall', [() => {}], 'update_install', { progress: Channel }],
    ['models', [], 'models', {}],
    ['orderModel', ['llama:8b', true], 'order_model', { model: 'llama:8b', install: true }],
    ['ask', ['m', messages, () => {}, guest], 'ask', { model: 'm', messages, pieces: Channel, guest }],
    ['publicChat', ['q-2'], 'public_chat', { quorlId: 'q-2' }],
    ['publicView', [], 'public_view', {}],
    ['publicQuorls', [' gpu '], 'public_quorls', { q: ' gpu ' }],
    ['publicMember', ['q-3', true], 'public_member', { quorlId: 'q-3', attach: true }],
    ['signUp', ['e', 'p', ''], 'sign_up', { email: 'e', password: 'p', displayName: '' }],
    ['requestReset', ['e'], 'request_reset', { email: 'e' }],
    ['wallet', [], 'wallet_view', {}],
    ['walletConvert', [1500, 'k-1'], 'wallet_convert', { amount: 1500, key: 'k-1' }],
    ['chatStatus', [], 'chat_status', {}],
    ['chatAsk', [messages], 'chat_ask', { messages }],
    ['identity', [], 'identity_view', {}],
    ['identityCancel', ['c-1'], 'identity_cancel', { checkId: 'c-1' }],
    ['deletion', [], 'deletion_view', {}],
    ['deleteAccount', ['whatever was typed'], 'delete_account', { confirm: 'delete' }],
    ['quorls', [], 'quorls_view', {}],
    ['quorlCreate', ['n'], 'quorl_create', { name: 'n' }],
    ['quorlRename', ['q-4', 'n'], 'quorl_rename', { quorlId: 'q-4', name: 'n' }],
    ['quorlDelete', ['q-5'], 'quorl_delete', { quorlId: 'q-5' }],
    ['quorlMember', ['q-6', 'd-1', false], 'quorl_member',
      { quorlId: 'q-6', deviceId: 'd-1', add: false }],
    ['devices', [], 'devices_view', {}],
    ['deviceRename', ['d-2', 'n'], 'device_rename', { deviceId: 'd-2', name: 'n' }],
    ['deviceRemove', ['d-3'], 'device_remove', { deviceId: 'd-3' }],
    ['enrollmentCodes', [3], 'enrollment_codes', { count: 3 }],
    ['specs', [], 'specs', {}],
    ['retest', [], 'retest', {}],
    ['testComputer', [], 'test_computer', {}],
    ['stopAsking', [], 'stop_asking', {}],
  ];

  test('has the 46 methods in order and nothing else', () => {
    assert.deepEqual(Object.keys(backend), table.map(([m]) => m));
    assert.equal(table.length, 46);
  });

  test('each method calls its command with its argument keys, values untouched', async () => {
    for (const [method, given, command, sent] of table) {
      calls.length = 0;
      const answer = await backend[method](...given);
      assert.deepEqual(answer, { answered: command }, method);
      assert.equal(calls.length, 1, method);
      assert.equal(calls[0].command, command, method);
      const args = calls[0].args;
      assert.deepEqual(Object.keys(args), Object.keys(sent), method);
      for (const [key, value] of Object.entries(sent)) {
        if (value === Channel) assert.ok(args[key] instanceof Channel, `${method} ${key}`);
        else assert.deepEqual(args[key], value, `${method} ${key}`);
        if (typeof value === 'object' && value !== null && value !== Channel) {
          assert.equal(args[key], value, `${method} passes ${key} as given`);
        }
      }
    }
  });

  test('a rejection reaches the caller unchanged', async () => {
    const failure = { code: 'network', status: 0, retry_ms: null };
    const saved = globalThis.__TARNWICK__.invoke;
    globalThis.__TARNWICK__.invoke = () => Promise.reject(failure);
    try {
      await assert.rejects(backend.signOut(), (e) => e === failure);
      globalThis.__TARNWICK__.invoke = () => Promise.reject('invalid args `on`');
      await assert.rejects(backend.setStartAtLogin(true), (e) => e === 'invalid args `on`');
    } finally {
      globalThis.__TARNWICK__.invoke = saved;
    }
  });

  test('ask sends a missing guest as null and hands pieces to the callback', async () => {
    const pieces = [];
    calls.length = 0;
    await backend.ask('m', [], (p) => pieces.push(p));
    assert.ok(Object.hasOwn(calls[0].args, 'guest'));
    assert.equal(calls[0].args.guest, null);
    calls[0].args.pieces.onmessage('Hel');
    calls[0].args.pieces.onmessage('lo');
    assert.deepEqual(pieces, ['Hel', 'lo']);
  });

  test('update progress arrives as two values', async () => {
    const seen = [];
    calls.length = 0;
    await backend.updateInstall((done, total) => seen.push([done, total]));
    calls[0].args.progress.onmessage([10, 100]);
    calls[0].args.progress.onmessage([20, null]);
    assert.deepEqual(seen, [[10, 100], [20, null]]);
  });

  test('no other module of the page reaches the shell', () => {
    const src = join(dirname(fileURLToPath(import.meta.url)), '../src');
    for (const file of readdirSync(src)) {
      if (file === 'bridge.js') continue;
      const text = readFileSync(join(src, file), 'utf8');
      assert.ok(!text.includes('__TARNWICK__'), file);
      if (file !== 'backend.js') assert.ok(!/from '\.\/bridge\.js'/.test(text), file);
    }
  });

  test('no text of the page tells the owner about "this build" instead of what to do', () => {
    const src = join(dirname(fileURLToPath(import.meta.url)), '../src');
    for (const file of readdirSync(src)) {
      const text = readFileSync(join(src, file), 'utf8').replace(/\s+/g, ' ');
      assert.ok(!/this (test )?build/i.test(text), file);
    }
  });
});

describe('errorText', () => {
  const generic = 'Something went wrong. Nothing was changed.';
  const table = [
    ['wrong_credentials', 'That email and password do not match an account.'],
    ['network', `${serviceSite} could not be reached. Check the connection and try again.`],
    ['credential_store', "This computer's credential store refused to keep the sign-in. Nothing was saved."],
    ['invalid', 'Enter an email address and a password.'],
    ['unauthenticated', 'You are signed out. Sign in and try again.'],
    ['bad_name', 'A name is letters, digits, dots, dashes or underscores, up to 40, starting with a letter or digit.'],
    ['chat_unavailable', 'The free chat could not answer just now. The message was not counted; try again in a moment.'],
    ['chat_too_long', 'This conversation is too long to send. Start a new one.'],
    ['daily_limit', "You have used today's free messages. The count starts again at midnight UTC."],
    ['email_taken', 'That email address already has an account. Sign in instead, or ask for a new password.'],
    ['bad_email', 'Enter an email address.'],
    ['short_password', 'A password is at least 10 characters.'],
    ['insufficient_funds', 'That is more than your settled earnings.'],
    ['key_reused', 'That conversion was already sent with another amount. Nothing moved; try again.'],
    ['invalid_amount', 'Enter an amount above zero.'],
    ['account_busy', 'The account cannot be deleted while something is live or owed. Nothing was changed.'],
    ['bad_label', 'A name is 1 to 80 characters.'],
    ['quorl_limit', 'An account can have 20 quorls. Delete one first.'],
    ['not_a_host', 'Only a computer can go in a quorl, not a phone.'],
    ['this_computer', 'This computer is removed with Unpair, on This computer.'],
    ['not_found', `${serviceSite} no longer has that. The list was read again.`],
    ['no_agent', 'The agent program is missing from this installation. Install Tarnwick again.'],
    ['enroll_failed', 'The server did not accept this computer. Nothing was changed; try again.'],
    ['agent_silent', 'The agent on this computer did not answer. Try again in a moment.'],
    ['no_update_key', 'This copy cannot update itself, as it has no update key built in. Get the new version from tarnwick.net and install it over this one.'],
    ['update_network', 'The update could not be fetched. Check the connection and try again.'],
    ['update_list', 'The list of releases could not be read, or has no package for this computer.'],
    ['update_signature', "The update's signature did not match, so it was thrown away. Nothing was installed."],
    ['update_failed', 'The update could not be installed. Nothing was changed.'],
    ['no_update', 'There is no update to install. Check again.'],
    ['settings', 'The setting could not be saved on this computer.'],
    ['forget_failed', "This computer's identity could not be removed."],
    ['no_quorl', 'This computer is not in a quorl yet. Pair it first.'],
    ['no_model', 'No computer in your quorl serves that model now.'],
    ['offline', 'The computer that would do this is not connected right now.'],
    ['timeout', 'The computer did not answer in time. Try again.'],
    ['no_runtime', 'This computer has no model runtime, so it cannot serve a model.'],
    ['no_room', 'The graphics card is too small for that model, or too full right now.'],
    ['no_disk', 'There is not enough free disk space for that model.'],
    ['taken', 'This computer already serves a model of that name.'],
    ['too_many', 'A computer serves four models at most. Remove one first.'],
    ['refused', 'This computer refused the order.'],
    ['too_large', 'That conversation is too long to send. Start a new one.'],
    ['broken_off', 'The answer broke off before it was finished.'],
  ];

  test('every code of the table gives its sentence, other fields or not', () => {
    assert.equal(table.length + 1, 45, 'the table and rate_limited');
    for (const [code, sentence] of table) {
      assert.equal(errorText({ code, status: 0, retry_ms: null }), sentence, code);
      assert.equal(errorText({ code, status: 503, retry_ms: 5, extra: 'x' }), sentence, code);
    }
  });

  test('rate_limited counts whole minutes, rounded up', () => {
    const cases = [
      [60000, 'Too many tries. Try again in 1 minute.'],
      [1, 'Too many tries. Try again in 1 minute.'],
      [60001, 'Too many tries. Try again in 2 minutes.'],
      [90000, 'Too many tries. Try again in 2 minutes.'],
      [600000, 'Too many tries. Try again in 10 minutes.'],
      [null, 'Too many tries. Try again later.'],
      [undefined, 'Too many tries. Try again later.'],
      [0, 'Too many tries. Try again later.'],
      [-5, 'Too many tries. Try again later.'],
      ['60000', 'Too many tries. Try again later.'],
    ];
    for (const [retry, sentence] of cases) {
      assert.equal(errorText({ code: 'rate_limited', status: 429, retry_ms: retry }), sentence, String(retry));
    }
    assert.equal(errorText({ code: 'rate_limited' }), 'Too many tries. Try again later.');
  });

  test('unknown codes, no code and values of other kinds', () => {
    const cases = [
      [{ code: 'bad_answer', status: 0, retry_ms: null }, generic],
      [{ code: 'not_built', status: 0, retry_ms: null }, generic],
      [{ code: 'Network' }, generic],
      [{ code: 'toString' }, generic],
      [{ code: '__proto__' }, generic],
      [{}, generic],
      [null, generic],
      [undefined, generic],
      [42, generic],
      [true, generic],
      [['network'], generic],
      ['invalid args `on` for command `set_start_at_login`: missing', 'invalid args `on` for command `set_start_at_login`: missing'],
      ['Failed to enable autostart: <b>no</b>', 'Failed to enable autostart: <b>no</b>'],
      ['', ''],
      ['network', 'network'],
    ];
    for (const [value, sentence] of cases) assert.equal(errorText(value), sentence, JSON.stringify(value));
  });

  test('"invalid" on the ask and free-chat boards is about the question, elsewhere the table', () => {
    const invalid = { code: 'invalid', status: 0, retry_ms: null };
    const signIn = 'Enter an email address and a password.';
    const ask = errorText(invalid, 'ask');
    const chat = errorText(invalid, 'chat');
    for (const s of [ask, chat]) {
      assert.notEqual(s, signIn);
      assert.notEqual(s, generic);
    }
    assert.notEqual(ask, chat);
    for (const board of [undefined, 'settings', 'devices', 'constructor', '__proto__']) {
      assert.equal(errorText(invalid, board), signIn, String(board));
    }
    // Other codes on those boards still take the common table.
    assert.equal(errorText({ code: 'no_model' }, 'ask'), 'No computer in your quorl serves that model now.');
    assert.equal(errorText({ code: 'daily_limit' }, 'chat'), "You have used today's free messages. The count starts again at midnight UTC.");
    assert.equal(errorText({ code: 'rate_limited', retry_ms: 1 }, 'chat'), 'Too many tries. Try again in 1 minute.');
  });

  test('an update refused because this copy was not installed by the installer says so', () => {
    const notInstalled = errorText({ code: 'update_failed', status: 0, retry_ms: null, kind: 'not_installed' });
    assert.match(notInstalled, /not installed by Tarnwick's installer/);
    assert.match(notInstalled, /Nothing was downloaded or changed/);
    assert.equal(errorText({ code: 'update_failed', status: 0, retry_ms: null }), 'The update could not be installed. Nothing was changed.');
  });

  test('an update refused for what is in its way says what and what to do', () => {
    const cases = [
      ['system_wide', /^A system-wide installation is not updated by the desktop \(its folder is root's\): install the new package as root\.$/],
      ['staging_foreign', /a folder of the name it unpacks into .*"\.staging".*the updater did not make it\. Move that folder away and try again\. Nothing was changed\.$/],
    ];
    for (const [kind, says] of cases) {
      assert.match(errorText({ code: 'update_failed', status: 0, retry_ms: null, kind }), says, kind);
    }
  });

  test('"settings" on the quorls board says the service made the change', () => {
    const settings = { code: 'settings', status: 0, retry_ms: null };
    assert.equal(errorText(settings, 'quorls'),
      "The change was made on tarnwick.net. Only this computer's own note of its quorl could not be saved; This computer may show the old quorl until it is changed again.");
    for (const board of [undefined, 'ask', 'devices', '__proto__']) {
      assert.equal(errorText(settings, board), 'The setting could not be saved on this computer.', String(board));
    }
  });
});

describe('amountText', () => {
  test('divides, rounds half away from zero and writes the locale', () => {
    const cases = [
      [[1500], '1.5'],
      [[1500, null], '1.5'],
      [[1500, 0], '1.5'],
      [[1234567, 1000], '1,234.567'],
      [[1, 3], '0.333'],
      [[2, 3], '0.667'],
      [[5, 10000], '0.001'],
      [[-5, 10000], '-0.001'],
      [[4, 10000], '0'],
      [[-4, 10000], '0'],
      [[0], '0'],
      [[1000], '1'],
      [[-1500], '-1.5'],
      [[1500, 100], '15'],
      [[1500, -1000], '-1.5'],
      [[9007199254740991, 1000], '9,007,199,254,740.991'],
      [[1005, 1000], '1.005'],
      [[10005, 10000], '1.001'],
      [[1234567890123, 1000000], '1,234,567.89'],
    ];
    for (const [args, text] of cases) assert.equal(amountText(...args), text, JSON.stringify(args));
  });
});

const { clockToMinutes, heldText, idleMinutesOf, minutesToClock, pulsePattern } = await import(
  '../src/rules.js'
);

describe('the working rules', () => {
  test('minutes after midnight as a clock and back', () => {
    for (const [minutes, clock] of [[0, '00:00'], [425, '07:05'], [1320, '22:00'], [1439, '23:59']]) {
      assert.equal(minutesToClock(minutes), clock);
      assert.equal(clockToMinutes(clock), minutes);
    }
    const read = [
      ['7:05', 425], ['07:05:30', 425], ['23:59 pm', 1439], ['24:00', undefined], ['12:60', undefined],
      ['', undefined], ['7:5', undefined], ['123:00', undefined], [' 7:05', undefined], ['٧:05', undefined],
    ];
    for (const [text, minutes] of read) assert.equal(clockToMinutes(text), minutes, text);
  });

  test('idle minutes round halves upwards and keep only 1 to 240', () => {
    const cases = [
      ['2.6', 3], ['2.5', 3], ['1', 1], ['0.5', 1], ['240', 240], ['240.4', 240],
      ['0', undefined], ['0.4', undefined], ['241', undefined], ['240.5', undefined], ['', undefined],
      ['-3', undefined], ['1e9', undefined], ['x', undefined], ['Infinity', undefined],
    ];
    for (const [text, n] of cases) assert.equal(idleMinutesOf(text), n, text);
  });

  test('each reason for holding has its sentence', () => {
    const rules = { idle_minutes: 5, from_minute: 1320 };
    assert.equal(heldText('in_use', rules),
      'This computer is in use. It starts again when it has not been touched for 5 minutes.');
    assert.equal(heldText('in_use', { ...rules, idle_minutes: 1 }),
      'This computer is in use. It starts again when it has not been touched for 1 minute.');
    assert.equal(heldText('outside_hours', { ...rules, from_minute: 425 }),
      'It is outside the hours you set. It starts again at 07:05.');
    assert.equal(heldText('by_hand', rules), 'Paused by you. It stays paused until you press Resume.');
    for (const other of [null, undefined, 'asleep', '']) assert.equal(heldText(other, rules), '');
  });

  test('the resting pulse lights 19 cells, half lights 11 and leaves 18 dark', () => {
    const cells = pulsePattern();
    const count = (c) => cells.filter((x) => x === c).length;
    assert.deepEqual([cells.length, count('a'), count('b'), count('')], [48, 19, 11, 18]);
  });
});

const { everyWhileShown, isMoving, onMotion, watchMotion } = await import('../src/motion.js');

// A window and a document as the motion module sees them, with a clock and
// timers of the test's own.
function fakePage({ reduced = false, visible = true, focused = true } = {}) {
  const win = new EventTarget();
  const doc = new EventTarget();
  const media = new EventTarget();
  media.matches = reduced;
  const clock = { now: 0, timers: [] };
  win.matchMedia = () => media;
  win.setTimeout = (fn, ms) => {
    clock.timers.push({ at: clock.now + ms, fn });
    return clock.timers.length;
  };
  const classes = new Set();
  doc.documentElement = { classList: { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)) } };
  doc.visibilityState = visible ? 'visible' : 'hidden';
  let hasFocus = focused;
  doc.hasFocus = () => hasFocus;
  const advance = (ms) => {
    clock.now += ms;
    for (const t of clock.timers.splice(0).sort((a, b) => a.at - b.at)) {
      if (t.at <= clock.now) t.fn();
      else clock.timers.push(t);
    }
  };
  return {
    win, doc, media, clock, advance,
    moving: () => classes.has('moving'),
    touch: (kind = 'pointermove') => win.dispatchEvent(new Event(kind)),
    focus: (on) => {
      hasFocus = on;
      win.dispatchEvent(new Event(on ? 'focus' : 'blur'));
    },
    show: (on) => {
      doc.visibilityState = on ? 'visible' : 'hidden';
      doc.dispatchEvent(new Event('visibilitychange'));
    },
    watch: () => watchMotion({ win, doc, now: () => clock.now, restMs: 30_000 }),
  };
}

describe('motion and rest', () => {
  test('the page moves only while shown, focused and touched within 30 s', () => {
    const p = fakePage();
    const seen = [];
    const stop = onMotion((on) => seen.push(on));
    p.watch();
    assert.equal(p.moving(), false, 'nothing moves before the first touch');
    p.touch('keydown');
    assert.equal(p.moving(), true);
    assert.equal(isMoving(), true);
    p.advance(20_000);
    p.touch();
    p.advance(20_000);
    assert.equal(p.moving(), true, 'a touch starts the 30 s again');
    p.advance(10_000);
    assert.equal(p.moving(), false, '30 s after the last touch it rests');
    assert.ok(p.clock.timers.length === 0, 'and no timer is left running');
    p.touch('pointerdown');
    p.focus(false);
    assert.equal(p.moving(), false, 'an unfocused window rests');
    p.touch();
    assert.equal(p.moving(), false, 'also when the pointer passes over it');
    p.focus(true);
    assert.equal(p.moving(), true);
    p.show(false);
    assert.equal(p.moving(), false, 'a hidden window rests');
    p.show(true);
    assert.equal(p.moving(), true);
    stop();
    assert.deepEqual(seen, [true, false, true, false, true, false, true]);
  });

  test('with reduced motion asked for the page never moves', () => {
    const p = fakePage({ reduced: true });
    p.watch();
    p.touch();
    assert.equal(p.moving(), false);
    p.media.matches = false;
    p.media.dispatchEvent(new Event('change'));
    assert.equal(p.moving(), true, 'the wish is followed as it changes');
    p.media.matches = true;
    p.media.dispatchEvent(new Event('change'));
    assert.equal(p.moving(), false);
  });

  test('a poll runs only while the page is shown, and at once when it is shown again', () => {
    const p = fakePage();
    const running = new Map();
    const timers = {
      setInterval: (fn, ms) => (running.set(running.size + 1, { fn, ms }), running.size),
      clearInterval: (id) => running.delete(id),
    };
    const tick = () => [...running.values()].forEach((t) => t.fn());
    let calls = 0;
    const stop = everyWhileShown(() => (calls += 1), 5000, p.doc, timers);
    assert.deepEqual([...running.values()].map((t) => t.ms), [5000]);
    tick();
    tick();
    assert.equal(calls, 2);
    p.show(false);
    assert.equal(running.size, 0, 'no timer while hidden');
    p.show(true);
    assert.equal(calls, 3, 'shown again: one poll at once');
    assert.equal(running.size, 1, 'and the timer again');
    p.show(true);
    assert.equal(running.size, 1, 'never two');
    stop();
    assert.equal(running.size, 0, 'stopped');
    p.show(false);
    p.show(true);
    assert.equal(calls, 3, 'a stopped poll stays stopped');
  });
});
