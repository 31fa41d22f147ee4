import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { loadAddon } from '../../tests/js/load_addon.mjs';

const addon = loadAddon();

const threadNames = () =>
  fs.readdirSync('/proc/self/task').flatMap((t) => {
    try {
      return [fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim()];
    } catch {
      return [];
    }
  });
const count = (names, name) => names.filter((n) => n === name).length;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const SOCKET_PATH = new RegExp(
  `^/tmp/pelgo-socket-${process.pid}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.sock$`,
);

test('StartSocketConnection resolves to the listener path, the same on every call', async () => {
  const order = [];
  const first = addon.StartSocketConnection().then((p) => {
    order.push('first');
    return p;
  });
  order.push('returned');
  const socketPath = await first;
  assert.match(socketPath, SOCKET_PATH);
  const st = fs.statSync(socketPath);
  assert.ok(st.isSocket());
  assert.equal(st.mode & 0o777, 0o600);
  assert.equal(st.uid, process.getuid());

  // Later calls take the fast path, and still settle on a later turn; extra arguments are ignored.
  const second = addon.StartSocketConnection('ignored', 42).then((p) => {
    order.push('second');
    return p;
  });
  order.push('returned again');
  assert.equal(await second, socketPath);
  assert.deepEqual(order, ['returned', 'first', 'returned again', 'second']);
  assert.deepEqual(await Promise.all(Array.from({ length: 20 }, () => addon.StartSocketConnection())),
    Array(20).fill(socketPath));
  assert.equal(fs.statSync(socketPath).ino, st.ino, 'the socket was bound again');

  // The listener accepts the owner's connections.
  await new Promise((resolve, reject) => {
    const c = net.connect(socketPath);
    c.once('connect', () => {
      c.destroy();
      resolve();
    });
    c.once('error', reject);
  });
});

test('telemetry exporters run on the shared runtime, without a thread of their own', async () => {
  await addon.StartSocketConnection();  // the shared runtime exists from here on
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelgo-otel-'));
  // The addon's other threads are named; a new unnamed one would carry the JavaScript thread's name.
  const mainName = fs.readFileSync('/proc/thread-self/comm', 'utf8').trim();
  const before = count(threadNames(), mainName);
  addon.InitOpenTelemetry({ traces: { endpoint: `file://${dir}`, samplePercentage: 100 }, flushIntervalMs: 50 });
  const [low, high] = addon.createLeakedOtelSpan('exported-through-the-runtime');
  addon.dropOtelSpan((BigInt(high) << 32n) | BigInt(low));

  const spans = () =>
    fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
  for (let i = 0; i < 500 && !spans().includes('exported-through-the-runtime'); i += 1) await sleep(10);
  assert.match(spans(), /exported-through-the-runtime/);
  assert.equal(count(threadNames(), mainName), before);
});
