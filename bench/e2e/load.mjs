// A fixed number of GETs or SETs from the addon alone, with nothing else in the process, to run
// under a profiler or a system-call tracer:
//   node bench/e2e/load.mjs [--requests N] [--inflight K] [--cmd GET|SET] [--port P] [--pause-ms MS]
// Without --port it starts its own redis-server. With --pause-ms it first runs the same load once
// (so the JIT has settled), then prints the pid and waits that long, so that a profiler can zero
// its counters (callgrind_control -z PID) and count the measured part only. It prints one line: requests, time, and the
// worker's share (process CPU minus the JavaScript thread's) per request.
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { loadAddon, addonPath } from '../../tests/js/load_addon.mjs';
import { Driver } from '../../tests/js/driver.mjs';
import { startRedisServer } from '../../tests/js/server.mjs';

const { values: opts } = parseArgs({
  options: {
    requests: { type: 'string', default: '20000' },
    inflight: { type: 'string', default: '1000' },
    cmd: { type: 'string', default: 'GET' },
    port: { type: 'string' },
    'pause-ms': { type: 'string', default: '0' },
  },
});
const REQUESTS = Number(opts.requests);
const IN_FLIGHT = Number(opts.inflight);
const KEYS = 1000;
const VALUE = 'v'.repeat(100);

const threadCpuNs = () => Number(fs.readFileSync('/proc/thread-self/schedstat', 'latin1').split(' ')[0]);

async function main() {
  const server = opts.port ? null : await startRedisServer();
  const port = opts.port ? Number(opts.port) : server.port;
  try {
    const d = await Driver.connect(loadAddon(), { addresses: [{ host: '127.0.0.1', port }], requestTimeout: 60000 });
    const key = (i) => `bench:${i % KEYS}`;
    await Promise.all(Array.from({ length: KEYS }, (_, i) => d.set(key(i), VALUE)));
    const op = opts.cmd.toUpperCase() === 'SET' ? (i) => d.set(key(i), VALUE) : (i) => d.get(key(i));
    const run = (count) => {
      let next = 0;
      return Promise.all(
        Array.from({ length: Math.min(IN_FLIGHT, count) }, async () => {
          while (next < count) await op(next++);
        }),
      );
    };
    const pause = Number(opts['pause-ms']);
    if (pause > 0) {
      await run(REQUESTS);
      console.error(`pid ${process.pid}`);
      await new Promise((r) => setTimeout(r, pause));
    }
    const cpu0 = process.cpuUsage();
    const thread0 = threadCpuNs();
    const start = process.hrtime.bigint();
    await run(REQUESTS);
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    const cpu = process.cpuUsage(cpu0);
    const native = (cpu.user + cpu.system) * 1000 - (threadCpuNs() - thread0);
    await d.close();
    console.log(
      `${addonPath}: ${REQUESTS} ${opts.cmd} at ${IN_FLIGHT} in flight in ${elapsed.toFixed(2)} s, ` +
        `native CPU ${(native / 1000 / REQUESTS).toFixed(2)} µs per request`,
    );
  } finally {
    server?.stop();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
