// Memory of a burst: 20,000 SETs of 1 KB fired at once, first against a stopped (SIGSTOP)
// server, then against a running one; the addon (default in-flight limit) next to node-redis and
// ioredis, each in a process of its own, one local redis-server.
//   node bench/memory.mjs [--requests N] [--size BYTES]
// For each client: the resident size once connected, its peak during each burst (VmHWM, reset
// before each) and once everything settled, the peak above the start per request, and how much of
// what stays after both bursts is native (the resident size beyond what V8 holds).
// V8's young generation grows to its limit under such a burst and never shrinks; loading a peer
// library already grows it, so every client's process starts with it at its limit
// (--min-semi-space-size) and has used all of it once, with garbage that dies at once, before its
// start size is taken (the young-generation column shows its size at start and at the end).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import v8 from 'node:v8';

import { startRedisServer } from '../tests/js/server.mjs';

const { values: opts } = parseArgs({
  options: {
    requests: { type: 'string', default: '20000' },
    size: { type: 'string', default: '1024' },
    client: { type: 'string' },
    port: { type: 'string' },
    'server-pid': { type: 'string' },
    out: { type: 'string' },
  },
});
const REQUESTS = Number(opts.requests);
const VALUE = 'v'.repeat(Number(opts.size));
// The largest semi-space V8 gives a 64-bit process by default, in MiB.
const YOUNG_LIMIT_MB = 16;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const status = () => fs.readFileSync('/proc/self/status', 'latin1');
const statusKb = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status())[1]);
const rssMb = () => statusKb('VmRSS') / 1024;
const peakMb = () => statusKb('VmHWM') / 1024;
// Writing 5 to clear_refs starts VmHWM again from the current resident size.
// What V8 holds (its heap and the memory outside it that JavaScript objects own): the rest of
// the resident size is native.
const v8Mb = () => {
  const { heapTotal, external } = process.memoryUsage();
  return (heapTotal + external) / 1024 / 1024;
};
const nativeMb = () => rssMb() - v8Mb();
// V8's young generation: it grows to its limit under a burst whose objects survive and stays
// there, so a client whose loading already grew it starts with it in its start size.
const youngMb = () => v8.getHeapSpaceStatistics().find((s) => s.space_name === 'new_space').space_size / 1024 / 1024;
// The largest native size seen every few milliseconds while `work` runs (the JavaScript thread
// samples it between its own tasks), and its result.
async function sampledNativePeak(work) {
  let peak = nativeMb();
  const timer = setInterval(() => {
    peak = Math.max(peak, nativeMb());
  }, 5);
  try {
    const result = await work;
    peak = Math.max(peak, nativeMb());
    return { peak, result };
  } finally {
    clearInterval(timer);
  }
}
// Short-lived garbage of twice the young generation's size, so both its halves are resident.
let sink;
const touchYoungGeneration = () => {
  const objects = (2 * 2 * YOUNG_LIMIT_MB * 1024 * 1024) / 32;
  for (let i = 0; i < objects; i += 1) sink = [i];
  sink = null;
};
const resetPeak = () => fs.writeFileSync('/proc/self/clear_refs', '5');

async function settle() {
  for (let i = 0; i < 3; i += 1) {
    globalThis.gc?.();
    await sleep(200);
  }
}

async function connect(name, port) {
  if (name === 'pelgo') {
    const { loadAddon } = await import('../tests/js/load_addon.mjs');
    const { Driver } = await import('../tests/js/driver.mjs');
    const d = await Driver.connect(loadAddon(), { addresses: [{ host: '127.0.0.1', port }] });
    return { set: (k, v) => d.set(k, v), close: () => d.close() };
  }
  if (name === 'ioredis') {
    const { Redis } = await import('ioredis');
    const c = new Redis({ host: '127.0.0.1', port, lazyConnect: true });
    c.on('error', () => {});
    await c.connect();
    return { set: (k, v) => c.set(k, v), close: () => c.quit() };
  }
  const { createClient } = await import('redis');
  const c = createClient({ socket: { host: '127.0.0.1', port } });
  c.on('error', () => {});
  await c.connect();
  return { set: (k, v) => c.set(k, v), close: () => c.quit() };
}

// One client's run, in its own process; writes its numbers as JSON to --out.
async function child(name, port, serverPid) {
  const client = await connect(name, port);
  for (let i = 0; i < 100; i += 1) await client.set(`mem:${i}`, VALUE);
  touchYoungGeneration();
  await settle();
  const start = rssMb();
  const v8Start = v8Mb();
  const youngStart = youngMb();
  const nativeStart = start - v8Start;
  const burst = () => Promise.allSettled(Array.from({ length: REQUESTS }, (_, i) => client.set(`mem:${i}`, VALUE)));

  resetPeak();
  process.kill(serverPid, 'SIGSTOP');
  let stopped = burst();
  // The addon refuses past its in-flight limit and times the rest out; node-redis and ioredis
  // queue them all until the server runs again.
  const { peak: stoppedNative, result: early } = await sampledNativePeak(
    Promise.race([stopped.then(() => true), sleep(3000).then(() => false)]),
  );
  const stoppedPeak = peakMb();
  process.kill(serverPid, 'SIGCONT');
  const refused = (await stopped).filter((r) => r.status === 'rejected').length;
  // The burst's outcomes (for the addon, thousands of errors with their stacks) are the
  // benchmark's own garbage, not the client's: let them go before measuring what stays.
  stopped = null;
  await settle();
  const afterStopped = rssMb();

  resetPeak();
  const { peak: runningNative } = await sampledNativePeak(burst());
  const runningPeak = peakMb();
  await settle();
  const final = rssMb();
  const v8Final = v8Mb();
  const youngFinal = youngMb();
  await client.close();
  // Its own file: the core logs every refusal on standard output.
  fs.writeFileSync(opts.out, JSON.stringify({ name, start, stoppedPeak, early, refused, afterStopped, runningPeak, final, v8Start, v8Final, youngStart, youngFinal, nativeStart, stoppedNative, runningNative }));
}

async function main() {
  const server = await startRedisServer();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelgo-memory-'));
  const rows = [];
  try {
    for (const name of ['pelgo', 'node-redis', 'ioredis']) {
      const out = path.join(dir, `${name}.json`);
      execFileSync(
        process.execPath,
        ['--expose-gc', `--min-semi-space-size=${YOUNG_LIMIT_MB}`, fileURLToPath(import.meta.url), '--client', name, '--port', String(server.port),
          '--server-pid', String(server.pid), '--requests', String(REQUESTS), '--size', opts.size, '--out', out],
        { stdio: ['ignore', 'ignore', 'inherit'] },
      );
      rows.push(JSON.parse(fs.readFileSync(out, 'utf8')));
    }
  } finally {
    try {
      process.kill(server.pid, 'SIGCONT');
    } catch {
      // already gone
    }
    server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const mb = (x) => x.toFixed(1);
  const perRequest = (peak, start) => (((peak - start) * 1024) / REQUESTS).toFixed(2);
  const table = [
    ['client', 'start', 'stopped: peak', 'KiB/req', 'native KiB/req', 'refused', 'after', 'running: peak',
      'KiB/req', 'native KiB/req', 'final', 'final - start', 'native final - start', 'young gen start -> final'],
    ...rows.map((r) => [r.name, mb(r.start), mb(r.stoppedPeak), perRequest(r.stoppedPeak, r.start),
      perRequest(r.stoppedNative, r.nativeStart), String(r.refused), mb(r.afterStopped), mb(r.runningPeak),
      perRequest(r.runningPeak, r.start), perRequest(r.runningNative, r.nativeStart), mb(r.final),
      mb(r.final - r.start), mb(r.final - r.v8Final - r.nativeStart), `${mb(r.youngStart)} -> ${mb(r.youngFinal)}`]),
  ];
  const widths = table[0].map((_, i) => Math.max(...table.map((row) => row[i].length)));
  console.log(`${REQUESTS} SETs of ${opts.size} bytes in one burst; resident sizes in MiB, per request in KiB`);
  console.log(`(native: the resident size beyond V8's heap and external memory, sampled every 5 ms)`);
  for (const [i, row] of table.entries()) {
    console.log(`| ${row.map((c, j) => (j === 0 ? c.padEnd(widths[j]) : c.padStart(widths[j]))).join(' | ')} |`);
    if (i === 0) console.log(`|${widths.map((w, j) => (j === 0 ? `:${'-'.repeat(w + 1)}` : `${'-'.repeat(w + 1)}:`)).join('|')}|`);
  }
}

if (opts.client) {
  child(opts.client, Number(opts.port), Number(opts['server-pid'])).then(
    () => process.exit(0),
    (e) => {
      console.error(e);
      process.exit(1);
    },
  );
} else {
  main().then(
    () => process.exit(0),
    (e) => {
      console.error(e);
      process.exit(1);
    },
  );
}
