// The official phoenix client against the stand-in's device WebSocket: if it
// joins, exchanges pushes and replies, and keeps its heartbeat answered, the
// stand-in speaks Phoenix channels v2.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";
import { Socket } from "phoenix";
import WebSocket from "ws";

const binDir = process.env.TARNWICK_BIN_DIR;
let standin;
let base;

before(async () => {
  assert.ok(binDir, "TARNWICK_BIN_DIR names the folder of tarnwick-standin");
  standin = spawn(path.join(binDir, "tarnwick-standin"), ["--port", "0"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: standin.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    standin.once("exit", (code) => reject(new Error(`tarnwick-standin exited with ${code}`)));
  });
  const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(first);
  assert.ok(m, `unexpected first line: ${first}`);
  base = m[1];
});

after(() => {
  standin?.kill("SIGTERM");
});

async function call(method, route, body) {
  const res = await fetch(base + route, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

async function enroll(name) {
  const issued = await call("POST", "/standin/enrollment_codes");
  assert.equal(issued.status, 200);
  const redeemed = await call("POST", "/api/v1/enrollment_codes/redeem", {
    code: issued.body.code,
    name,
    platform: "linux",
  });
  assert.equal(redeemed.status, 200);
  return { id: redeemed.body.device.id, token: redeemed.body.device_token };
}

// Resolves with the first value `check` gives for a message of the socket.
function nextMessage(socket, check) {
  return new Promise((resolve) => {
    const ref = socket.onMessage((msg) => {
      const found = check(msg);
      if (found !== undefined) {
        socket.off([ref]);
        resolve(found);
      }
    });
  });
}

function receive(push) {
  return new Promise((resolve, reject) => {
    push
      .receive("ok", (response) => resolve({ status: "ok", response }))
      .receive("error", (response) => resolve({ status: "error", response }))
      .receive("timeout", () => reject(new Error("no reply in time")));
  });
}

function connect(token, opts = {}) {
  const socket = new Socket(`${base.replace(/^http/, "ws")}/device`, {
    transport: WebSocket,
    params: { token },
    heartbeatIntervalMs: 100,
    reconnectAfterMs: () => 60000,
    ...opts,
  });
  socket.connect();
  return socket;
}

test("the phoenix client joins the device topic, pushes and is pushed to", async () => {
  const device = await enroll("node-client");
  const socket = connect(device.token);
  try {
    const heartbeat = nextMessage(socket, (msg) =>
      msg.topic === "phoenix" && msg.event === "phx_reply" ? msg : undefined,
    );
    const channel = socket.channel(`device:${device.id}`, {});
    const joined = await receive(channel.join());
    assert.equal(joined.status, "ok");
    const r = joined.response;
    assert.equal(r.heartbeat_sec, 30);
    assert.equal(r.approval, "pending");
    assert.deepEqual(r.tasks, []);
    assert.equal(r.reconcile, false);
    assert.deepEqual(r.drop, []);
    assert.equal(r.job, null);
    assert.match(r.manifest_key, /^[0-9a-f]{64}$/);
    assert.equal(r.reason, "");
    assert.equal(r.retry_ms, 0);

    // The transport heartbeat is answered, with no join reference.
    const beat = await heartbeat;
    assert.equal(beat.join_ref, null);
    assert.deepEqual(beat.payload, { status: "ok", response: {} });

    const listed = await call("GET", "/standin/devices");
    assert.equal(listed.body.find((d) => d.id === device.id).connected, true);

    // A push of the client gets its reply.
    const readings = await receive(
      channel.push("heartbeat", { state: "idle", workloads: [], can_run_jobs: false }),
    );
    assert.deepEqual(readings, { status: "ok", response: {} });

    // A scripted reply reaches the client as such.
    const scripted = await call("POST", "/standin/replies", {
      event: "heartbeat",
      payload: { status: "error", response: { reason: "rate_limited", retry_ms: 500 } },
      times: 1,
    });
    assert.equal(scripted.status, 200);
    assert.deepEqual(await receive(channel.push("heartbeat", { state: "idle" })), {
      status: "error",
      response: { reason: "rate_limited", retry_ms: 500 },
    });

    // A push of the stand-in reaches the channel: its join reference matches.
    const task = new Promise((resolve) => channel.on("task", resolve));
    const pushed = await call("POST", `/standin/devices/${device.id}/push`, {
      event: "task",
      payload: { id: "t1", workload: "echo", input: { n: 1 } },
    });
    assert.equal(pushed.status, 200);
    assert.deepEqual(await task, { id: "t1", workload: "echo", input: { n: 1 } });

    // The frame log holds what the client sent, in order, as sent.
    const log = await call("GET", `/standin/devices/${device.id}/channel`);
    const events = log.body.frames.filter((f) => f.topic !== "phoenix").map((f) => f.event);
    assert.deepEqual(events, ["phx_join", "heartbeat", "heartbeat"]);
    const join = log.body.frames.find((f) => f.event === "phx_join");
    assert.deepEqual(JSON.parse(join.text), [join.ref, join.ref, `device:${device.id}`, "phx_join", {}]);

    // Leaving is answered and the device shows as not connected.
    assert.equal((await receive(channel.leave())).status, "ok");
    const left = await call("POST", "/standin/wait", { device_id: device.id, until: "left" });
    assert.equal(left.status, 200);
  } finally {
    socket.disconnect();
  }
});

test("an unknown token is refused at the upgrade with 403", async () => {
  const status = await new Promise((resolve) => {
    const ws = new WebSocket(
      `${base.replace(/^http/, "ws")}/device/websocket?token=twd_nobody&vsn=2.0.0`,
    );
    ws.on("unexpected-response", (_req, res) => resolve(res.statusCode));
    ws.on("open", () => resolve("opened"));
    ws.on("error", () => {});
  });
  assert.equal(status, 403);
});

test("a join refused by script is an error reply to the client", async () => {
  const device = await enroll("refused");
  await call("POST", "/standin/replies", {
    event: "phx_join",
    device_id: device.id,
    payload: { status: "error", response: { reason: "rate_limited", retry_ms: 1500 } },
    times: 1,
  });
  const socket = connect(device.token, { rejoinAfterMs: () => 60000 });
  const channel = socket.channel(`device:${device.id}`, {});
  try {
    const joined = await receive(channel.join());
    assert.deepEqual(joined, {
      status: "error",
      response: { reason: "rate_limited", retry_ms: 1500 },
    });
    const state = await call("GET", `/standin/devices/${device.id}/channel`);
    assert.equal(state.body.joined, false);
    assert.equal(state.body.joins, 0);
  } finally {
    // Leaving clears the channel's rejoin timer, which would otherwise keep
    // this file's process alive for its whole minute.
    channel.leave();
    socket.disconnect();
  }
});
