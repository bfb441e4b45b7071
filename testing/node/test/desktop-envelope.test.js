// The desktop application's error reports, read by Sentry's own envelope
// parser: the desktop reporter posts each report, through its real upload, to
// an endpoint here and to the stand-in service's error-report endpoint, and
// what arrives must parse and frame as Sentry's does.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import path from "node:path";
import { parseEnvelope, serializeEnvelope } from "@sentry/core";

const binDir = process.env.TARNWICK_BIN_DIR;
const posts = [];
let server;
let port;
let standin;
let standinBase;

before(async () => {
  assert.ok(binDir, "TARNWICK_BIN_DIR names the folder of tarnwick-desktop-report-probe");
  server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      posts.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { "content-type": "application/json" });
      res.end("{}");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  port = server.address().port;

  standin = spawn(path.join(binDir, "tarnwick-standin"), ["--port", "0"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: standin.stdout }).once("line", resolve);
    standin.once("exit", (code) => reject(new Error(`tarnwick-standin exited with ${code}`)));
  });
  const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(first);
  assert.ok(m, `unexpected first line: ${first}`);
  standinBase = m[1];
});

after(() => {
  server?.close();
  standin?.kill("SIGTERM");
});

// Runs one capture through the desktop reporter.
async function probe(dsn, level, where, text, privateStrings) {
  const program = path.join(binDir, "tarnwick-desktop-report-probe");
  const child = spawn(program, [dsn, level, where, ...privateStrings], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stdin.end(text);
  const code = await new Promise((resolve) => child.on("exit", resolve));
  assert.equal(code, 0);
  assert.equal(out, "sent 1\n");
}

// Captures one report to the endpoint here; resolves with the post.
async function capture(level, where, text, privateStrings = []) {
  const before = posts.length;
  await probe(`http://node-key@127.0.0.1:${port}/42`, level, where, text, privateStrings);
  assert.equal(posts.length, before + 1);
  return posts[posts.length - 1];
}

function parsed(post) {
  const [header, items] = parseEnvelope(new Uint8Array(post.body));
  assert.equal(items.length, 1);
  const [itemHeader, payload] = items[0];
  assert.ok(payload instanceof Uint8Array, "the item is read by its length");
  const text = new TextDecoder("utf-8", { fatal: true }).decode(payload);
  return { header, itemHeader, text, event: JSON.parse(text) };
}

test("an error report is a Sentry event envelope", async () => {
  const post = await capture("error", "agent", "the agent keeps stopping, or could not be started");
  assert.equal(post.method, "POST");
  assert.equal(post.url, "/api/42/envelope/");
  assert.equal(post.headers["content-type"], "application/x-sentry-envelope");
  assert.equal(
    post.headers["x-sentry-auth"],
    "Sentry sentry_version=7, sentry_client=tarnwick-desktop/0.2.0, sentry_key=node-key",
  );
  assert.equal(post.headers["user-agent"], undefined);

  const { header, itemHeader, text, event } = parsed(post);
  assert.match(header.event_id, /^[0-9a-f]{32}$/);
  assert.deepEqual(header, { event_id: event.event_id });
  assert.deepEqual(itemHeader, { length: Buffer.byteLength(text), type: "event" });
  assert.deepEqual(Object.keys(event), [
    "event_id",
    "level",
    "logger",
    "message",
    "platform",
    "release",
    "server_name",
    "tags",
    "timestamp",
  ]);
  assert.equal(event.level, "error");
  assert.equal(event.logger, "tarnwick-desktop");
  assert.equal(event.platform, "other");
  assert.equal(event.release, "0.2.0");
  assert.equal(event.server_name, "desktop");
  assert.deepEqual(event.message, {
    formatted: "agent: the agent keeps stopping, or could not be started",
  });
  assert.deepEqual(event.tags, { arch: "x86_64", os: "linux", where: "agent" });
  assert.ok(Number.isInteger(event.timestamp) && event.timestamp > 1_600_000_000);

  // Framed exactly as Sentry's own serializer frames the same pieces.
  const again = serializeEnvelope([header, [[itemHeader, text]]]);
  assert.equal(Buffer.from(again).toString("utf8"), post.body.toString("utf8"));
});

test("non-ASCII and invalid UTF-8 texts keep the length in bytes", async () => {
  const text = Buffer.concat([
    Buffer.from("grüße "),
    Buffer.from([0xff, 0xc3]),
    Buffer.from(" € 😀\nend"),
  ]);
  const post = await capture("fatal", "report/x.cpp:3", text);
  const { itemHeader, text: payload, event } = parsed(post);
  assert.equal(itemHeader.length, Buffer.byteLength(payload));
  assert.notEqual(itemHeader.length, payload.length);
  assert.equal(event.level, "fatal");
  assert.equal(event.message.formatted, "report/x.cpp:3: grüße \uFFFD\uFFFD € 😀\nend");
});

test("secrets and personal data are scrubbed before they leave", async () => {
  const text = "Bearer abc mail ana@example.com at /home/ana/x with TWD_secret";
  const { event } = parsed(await capture("error", "lib/home.cpp:9", text, ["/home/ana"]));
  assert.equal(
    event.message.formatted,
    "lib/home.cpp:9: [token] [token] mail [email] at [private] with [token]",
  );
  assert.ok(!JSON.stringify(event).includes("secret"));
});

test("the stand-in's error-report endpoint takes our envelopes", async () => {
  const dsn = standinBase.replace("http://", "http://standin-key@") + "/org/7";
  await probe(dsn, "fatal", "report/panic.cpp:12", "a crash with no message", []);
  const res = await fetch(`${standinBase}/standin/reports`);
  assert.equal(res.status, 200);
  const reports = await res.json();
  assert.equal(reports.length, 1);
  const [report] = reports;
  assert.equal(report.valid, true);
  assert.equal(report.project, "org/7");
  assert.equal(report.content_type, "application/x-sentry-envelope");
  assert.match(report.auth, /, sentry_key=standin-key$/);
  const { header, event } = parsed({ body: Buffer.from(report.body, "utf8") });
  assert.equal(header.event_id, event.event_id);
  assert.equal(event.level, "fatal");
  assert.equal(event.message.formatted, "report/panic.cpp:12: a crash with no message");
});
