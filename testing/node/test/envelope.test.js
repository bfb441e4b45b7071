// Our error reports, read by the Sentry SDK's own envelope parser: the
// reporter's envelopes (sent by tarnwick-report-probe to the stand-in
// service's error-report endpoint) must parse into one event item whose
// length counts bytes, with the device token removed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { parseEnvelope } from '@sentry/core';

const binDir = process.env.TARNWICK_BIN_DIR ?? path.resolve('../../build/bin');
const token = 'twd_c2VjcmV0LWRldmljZS10b2tlbi1mb3ItdGVzdHM';

let standin;
let baseUrl;

before(async () => {
  standin = spawn(path.join(binDir, 'tarnwick-standin'), ['--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: standin.stdout });
  const [first] = await once(lines, 'line');
  const match = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(first);
  assert.ok(match, `unexpected first line: ${first}`);
  baseUrl = match[1];
});

after(async () => {
  standin.kill('SIGTERM');
  await once(standin, 'exit');
});

function probe(...args) {
  const dsn = baseUrl.replace('http://', 'http://publickey@') + '/42';
  return spawnSync(path.join(binDir, 'tarnwick-report-probe'), [dsn, token, ...args], {
    encoding: 'utf8',
  });
}

async function reports() {
  const res = await fetch(`${baseUrl}/standin/reports`);
  assert.equal(res.status, 200);
  return res.json();
}

function check(envelope, { level, where, formatted, stack }) {
  const body = envelope.body;
  assert.ok(!body.includes(token), 'the device token never leaves the agent');
  assert.equal(envelope.content_type, 'application/x-sentry-envelope');
  assert.match(envelope.auth, /^Sentry sentry_version=7, sentry_client=tarnwick-agent\/0\.7\.0, sentry_key=publickey$/);

  const [header, items] = parseEnvelope(body);
  assert.match(header.event_id, /^[0-9a-f]{32}$/);
  assert.match(header.sent_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(items.length, 1);
  const [itemHeader, payload] = items[0];
  assert.equal(itemHeader.type, 'event');
  // The length is in bytes: the event text as sent, after the second line feed.
  const eventText = body.split('\n').slice(2).join('\n');
  assert.equal(itemHeader.length, Buffer.byteLength(eventText, 'utf8'));
  assert.equal(payload.length, itemHeader.length);
  const event = JSON.parse(new TextDecoder().decode(payload));

  assert.equal(event.event_id, header.event_id);
  assert.equal(event.timestamp, header.sent_at);
  assert.equal(event.platform, 'native');
  assert.equal(event.level, level);
  assert.equal(event.logger, 'tarnwick-agent');
  assert.equal(event.release, '0.7.0');
  assert.equal(event.server_name, 'agent');
  assert.deepEqual(event.message, { formatted });
  assert.deepEqual(event.tags, { arch: 'amd64', device_id: 'dev-probe', os: 'linux', where });
  if (stack) {
    assert.match(event.extra.stack, /^#0 /);
  } else {
    assert.equal(event.extra, undefined);
  }
}

test('an error event parses, with its length in bytes', async () => {
  const ran = probe('error', 'connect', `dial failed for ${token}: café ☕`);
  assert.equal(ran.status, 0, ran.stderr);
  const list = await reports();
  assert.equal(list.length, 1);
  assert.equal(list[0].valid, true);
  check(list[0], {
    level: 'error',
    where: 'connect',
    formatted: 'connect: dial failed for [removed]: café ☕',
  });
});

test('a crash in a wrapped task parses as a fatal event with a stack', async () => {
  const ran = probe('crash', 'model call', `exploded near ${token}`);
  assert.notEqual(ran.status, 0, 'the crash still ends the program');
  const list = await reports();
  assert.equal(list.length, 2, 'one report for the crash, not one per wrapper');
  check(list[1], {
    level: 'fatal',
    where: 'model call',
    formatted: 'model call: exploded near [removed]',
    stack: true,
  });
});
