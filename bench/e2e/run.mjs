// End-to-end GET/SET from JavaScript: the addon through its local socket (tests/js driver)
// against ioredis and node-redis, one local redis-server, one run.
//   node bench/e2e/run.mjs [--seconds S] [--inflight 1,100,1000] [--clients pelgo,ioredis,node-redis]
// PELGO_ADDON chooses the addon build (a release build gives the meaningful numbers).
// For each client, command and number of requests in flight: throughput, p50/p99 latency,
// CPU of the JavaScript thread per operation (/proc/thread-self/schedstat, the thread's own
// run time), CPU of the whole process per operation (process.cpuUsage, every thread), the native
// CPU per operation (the process minus the JavaScript thread: Node's own helper threads, the JIT
// and the garbage collector included) and the CPU of the core's threads alone (those named
// pelgo-*, from /proc/self/task).
import { parseArgs } from 'node:util';

import { Redis as IORedis } from 'ioredis';
import { createClient } from 'redis';

import { loadAddon, addonPath } from '../../tests/js/load_addon.mjs';
import { Driver } from '../../tests/js/driver.mjs';
import { startRedisServer } from '../../tests/js/server.mjs';
import { measure, printTable } from './measure.mjs';

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '2' },
    warmup: { type: 'string', default: '0.5' },
    inflight: { type: 'string', default: '1,100,1000' },
    clients: { type: 'string', default: 'pelgo,ioredis,node-redis' },
  },
});
const SECONDS = Number(opts.seconds);
const WARMUP = Number(opts.warmup);
const IN_FLIGHT = opts.inflight.split(',').map(Number);
const KEYS = 1000;
const VALUE = 'v'.repeat(100);

const clients = {
  'pelgo (socket)': async ({ host, port }) => {
    const addon = loadAddon();
    const d = await Driver.connect(addon, { addresses: [{ host, port }], requestTimeout: 10000 });
    return {
      set: (k, v) => d.set(k, v),
      get: (k) => d.get(k),
      close: () => d.close(),
    };
  },
  ioredis: async ({ host, port }) => {
    const c = new IORedis({ host, port, lazyConnect: true });
    await c.connect();
    return { set: (k, v) => c.set(k, v), get: (k) => c.get(k), close: () => c.quit() };
  },
  'node-redis': async ({ host, port }) => {
    const c = createClient({ socket: { host, port } });
    await c.connect();
    return { set: (k, v) => c.set(k, v), get: (k) => c.get(k), close: () => c.quit() };
  },
};

const keyOf = (i) => `bench:${i % KEYS}`;

async function main() {
  const server = await startRedisServer();
  process.once('exit', () => server.stop());
  console.log(`addon ${addonPath}; redis-server ${server.host}:${server.port}; ${SECONDS}s per row after ${WARMUP}s warm-up`);
  const rows = [];
  try {
    const chosen = opts.clients.split(',');
    for (const [name, make] of Object.entries(clients)) {
      if (!chosen.some((c) => name.startsWith(c))) continue;
      const c = await make(server);
      await Promise.all(Array.from({ length: KEYS }, (_, i) => c.set(keyOf(i), VALUE)));
      for (const inFlight of IN_FLIGHT) {
        for (const [cmd, op] of [['SET', (i) => c.set(keyOf(i), VALUE)], ['GET', (i) => c.get(keyOf(i))]]) {
          await measure(op, inFlight, WARMUP);
          const r = await measure(op, inFlight, SECONDS);
          rows.push({ client: name, cmd, inFlight, ...r });
          process.stderr.write(`  ${name} ${cmd} x${inFlight}: ${Math.round(r.throughput)} ops/s\n`);
        }
      }
      await c.close();
    }
  } finally {
    server.stop();
  }

  const header = ['client', 'cmd', 'in flight', 'ops/s', 'p50 µs', 'p99 µs', 'JS-thread CPU µs/op', 'process CPU µs/op',
    'native CPU µs/op', 'core threads µs/op'];
  const body = rows.map((r) => [r.client, r.cmd, String(r.inFlight), Math.round(r.throughput).toLocaleString('en-US'),
    r.p50.toFixed(1), r.p99.toFixed(1), r.threadCpuPerOp.toFixed(2), r.processCpuPerOp.toFixed(2),
    r.nativeCpuPerOp.toFixed(2), r.client.startsWith('pelgo') ? r.coreCpuPerOp.toFixed(2) : '-']);
  printTable(header, body, 2);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
