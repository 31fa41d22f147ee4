// Where one request at a time goes, thread by thread: GETs or SETs from the addon, one awaited
// before the next, with the CPU (user and system) and the context switches each thread of this
// process and of the redis-server spends per request, and the latency percentiles. With
// --inflight N, N such loops run side by side.
//   node bench/e2e/threads.mjs [--requests N] [--cmd GET|SET] [--inflight N] [--pause-ms MS]
// With --pause-ms it prints the pids and waits that long before measuring, so that a tracer
// (strace -c -p TID, perf record -p PID) can attach to the measured part only.
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { loadAddon } from '../../tests/js/load_addon.mjs';
import { Driver } from '../../tests/js/driver.mjs';
import { startRedisServer } from '../../tests/js/server.mjs';

const { values: opts } = parseArgs({
  options: {
    requests: { type: 'string', default: '20000' },
    cmd: { type: 'string', default: 'GET' },
    inflight: { type: 'string', default: '1' },
    'pause-ms': { type: 'string', default: '0' },
  },
});
const IN_FLIGHT = Math.max(1, Number(opts.inflight));
const REQUESTS = Math.ceil(Number(opts.requests) / IN_FLIGHT) * IN_FLIGHT;
const KEYS = 1000;
const VALUE = 'v'.repeat(100);
const US_PER_TICK = 1e6 / 100;

// Per thread: name, user and system ticks, run time (ns), voluntary and forced switches.
function threads(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const dir = `/proc/${pid}/task/${tid}`;
      const stat = fs.readFileSync(`${dir}/stat`, 'latin1');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const status = fs.readFileSync(`${dir}/status`, 'latin1');
      out.set(tid, {
        name: fs.readFileSync(`${dir}/comm`, 'latin1').trim(),
        user: Number(f[11]),
        sys: Number(f[12]),
        runNs: Number(fs.readFileSync(`${dir}/schedstat`, 'latin1').split(' ')[0]),
        voluntary: Number(/\nvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]),
        forced: Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]),
      });
    } catch {
      // A thread that ended meanwhile.
    }
  }
  return out;
}

function printDelta(who, before, after) {
  for (const [tid, b] of after) {
    const a = before.get(tid);
    if (!a) continue;
    const cpu = (b.runNs - a.runNs) / 1000 / REQUESTS;
    if (cpu < 0.5) continue;
    const per = (x) => (x / REQUESTS).toFixed(2);
    console.log(
      `${who} ${tid} ${b.name.padEnd(16)} CPU ${cpu.toFixed(1)} µs/op ` +
        `(user ${(((b.user - a.user) * US_PER_TICK) / REQUESTS).toFixed(1)}, ` +
        `system ${(((b.sys - a.sys) * US_PER_TICK) / REQUESTS).toFixed(1)}), ` +
        `switches/op voluntary ${per(b.voluntary - a.voluntary)} forced ${per(b.forced - a.forced)}`,
    );
  }
}

async function main() {
  const server = await startRedisServer();
  try {
    const d = await Driver.connect(loadAddon(), {
      addresses: [{ host: '127.0.0.1', port: server.port }],
      requestTimeout: 60000,
    });
    const key = (i) => `bench:${i % KEYS}`;
    for (let i = 0; i < KEYS; i++) await d.set(key(i), VALUE);
    const op = opts.cmd.toUpperCase() === 'SET' ? (i) => d.set(key(i), VALUE) : (i) => d.get(key(i));
    for (let i = 0; i < 2000; i++) await op(i);
    const pause = Number(opts['pause-ms']);
    if (pause > 0) {
      console.error(`pid ${process.pid} server ${server.pid}`);
      await new Promise((r) => setTimeout(r, pause));
    }
    const mine0 = threads(process.pid);
    const server0 = threads(server.pid);
    const lat = new Float64Array(REQUESTS);
    const loop = async (first) => {
      for (let i = first; i < REQUESTS; i += IN_FLIGHT) {
        const t = process.hrtime.bigint();
        await op(i);
        lat[i] = Number(process.hrtime.bigint() - t) / 1000;
      }
    };
    await Promise.all(Array.from({ length: IN_FLIGHT }, (_, i) => loop(i)));
    const mine1 = threads(process.pid);
    const server1 = threads(server.pid);
    lat.sort();
    const pct = (p) => lat[Math.min(REQUESTS - 1, Math.floor(REQUESTS * p))].toFixed(1);
    const how = IN_FLIGHT === 1 ? 'one at a time' : `${IN_FLIGHT} in flight`;
    console.log(`${REQUESTS} ${opts.cmd} ${how}: p50 ${pct(0.5)} µs, p90 ${pct(0.9)} µs, p99 ${pct(0.99)} µs`);
    printDelta('client', mine0, mine1);
    printDelta('server', server0, server1);
    await d.close();
  } finally {
    server.stop();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
