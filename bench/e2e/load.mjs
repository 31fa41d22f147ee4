// A fixed number of GETs or SETs from the addon alone, with nothing else in the process, to run
// under a profiler or a system-call tracer:
//   node bench/e2e/load.mjs [--requests N] [--inflight K] [--cmd GET|SET] [--connections C]
//                           [--port P | --cluster [--primaries 1|3]] [--pause-ms MS]
// Without --port it starts its own redis-server; --cluster starts three primaries without
// replicas instead and sends through a cluster client (--primaries 1: one cluster-mode server
// that owns every slot, the cluster road without a second node). Each of the K loops of requests
// keeps to one socket connection (loop l to connection l mod C), as the cluster benchmark's do.
// With --pause-ms it first runs the same load once (so the JIT has settled), then prints the pid
// and waits that long, so that a profiler can zero its counters (callgrind_control -z PID) and
// count the measured part only. It prints one line: requests,
// time, and the workers' share (process CPU minus the JavaScript thread's) per request. Two runs
// with different --requests, differenced, give a profiler's count per request without the setup.
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { loadAddon, addonPath } from '../../tests/js/load_addon.mjs';
import { Driver } from '../../tests/js/driver.mjs';
import { freePort, startRedisCluster, startRedisServer } from '../../tests/js/server.mjs';

const { values: opts } = parseArgs({
  options: {
    requests: { type: 'string', default: '20000' },
    inflight: { type: 'string', default: '1000' },
    cmd: { type: 'string', default: 'GET' },
    connections: { type: 'string', default: '1' },
    port: { type: 'string' },
    cluster: { type: 'boolean', default: false },
    primaries: { type: 'string', default: '3' },
    'pause-ms': { type: 'string', default: '0' },
  },
});
const REQUESTS = Number(opts.requests);
const IN_FLIGHT = Number(opts.inflight);
const CONNECTIONS = Number(opts.connections);
const KEYS = 1000;
const VALUE = 'v'.repeat(100);

const SLOTS = 16384;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One cluster-mode server that owns every slot.
async function startOneNodeCluster() {
  const busPort = await freePort();
  // Alone, it never learns its address from a peer and would announce an empty one.
  const node = await startRedisServer({
    extraArgs: ['--cluster-enabled', 'yes', '--cluster-port', String(busPort), '--cluster-announce-ip', '127.0.0.1'],
  });
  try {
    const r = await node.command('CLUSTER', 'ADDSLOTSRANGE', '0', String(SLOTS - 1));
    if (r !== '+OK') throw new Error(`ADDSLOTSRANGE: ${r}`);
    for (let i = 0; !(await node.command('CLUSTER', 'INFO')).includes('cluster_state:ok'); i += 1) {
      if (i > 300) throw new Error('the cluster did not become ready');
      await sleep(100);
    }
  } catch (e) {
    node.stop();
    throw e;
  }
  return { addresses: [{ host: node.host, port: node.port }], clusterMode: true, stop: node.stop };
}

const threadCpuNs = () => Number(fs.readFileSync('/proc/thread-self/schedstat', 'latin1').split(' ')[0]);

async function startTarget() {
  if (opts.cluster) {
    if (opts.primaries === '1') return startOneNodeCluster();
    if (opts.primaries !== '3') throw new Error('--primaries is 1 or 3');
    const cluster = await startRedisCluster({ primaries: 3, replicasPerPrimary: 0 });
    return { addresses: cluster.addresses, clusterMode: true, stop: cluster.stop };
  }
  if (opts.port) return { addresses: [{ host: '127.0.0.1', port: Number(opts.port) }], clusterMode: false, stop() {} };
  const server = await startRedisServer();
  return { addresses: [{ host: server.host, port: server.port }], clusterMode: false, stop: server.stop };
}

async function main() {
  const target = await startTarget();
  try {
    const addon = loadAddon();
    const limit = Math.max(IN_FLIGHT, KEYS) + 10;
    const drivers = await Promise.all(
      Array.from({ length: CONNECTIONS }, () =>
        Driver.connect(addon, {
          addresses: target.addresses,
          clusterMode: target.clusterMode,
          requestTimeout: 60000,
          connectionTimeout: 10000,
          inflightRequestsLimit: limit,
        }),
      ),
    );
    const key = (i) => `bench:${i % KEYS}`;
    const via = (i) => drivers[i % CONNECTIONS];
    await Promise.all(Array.from({ length: KEYS }, (_, i) => via(i).set(key(i), VALUE)));
    const op =
      opts.cmd.toUpperCase() === 'SET' ? (i, loop) => via(loop).set(key(i), VALUE) : (i, loop) => via(loop).get(key(i));
    const run = (count) => {
      let next = 0;
      return Promise.all(
        Array.from({ length: Math.min(IN_FLIGHT, count) }, async (_, loop) => {
          while (next < count) await op(next++, loop);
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
    await Promise.all(drivers.map((d) => d.close()));
    console.log(
      `${addonPath}: ${REQUESTS} ${opts.cmd} at ${IN_FLIGHT} in flight over ${CONNECTIONS} connection(s) to ` +
        `${opts.cluster ? (opts.primaries === '1' ? 'a one-node cluster' : 'three primaries') : 'one node'} in ${elapsed.toFixed(2)} s, ` +
        `native CPU ${(native / 1000 / REQUESTS).toFixed(2)} µs per request`,
    );
  } finally {
    target.stop();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
