// Throughput scaling from one node to a cluster of three primaries (no replicas), one run:
// GET and SET through the addon (several socket connections, since one connection's client
// runs on one worker thread; the same number against both), next to node-redis's and ioredis's
// cluster clients on the same cluster. Every server runs pinned to a processor of its own and
// this process to the processors left.
//   node bench/e2e/cluster.mjs [--seconds S] [--inflight N] [--connections C] [--clients a,b]
//                              [--targets single,cluster]
// --clients and --targets keep some rows only (for a profiler: PELGO_BENCH_PINNED=1 skips the
// pinning of this process, so that the profiler sees the process that measures).
// PELGO_ADDON chooses the addon build (a release build gives the meaningful numbers).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { Cluster as IORedisCluster, Redis as IORedis } from 'ioredis';
import { createClient, createCluster } from 'redis';

import { loadAddon, addonPath } from '../../tests/js/load_addon.mjs';
import { Driver } from '../../tests/js/driver.mjs';
import { freePort, startRedisServer } from '../../tests/js/server.mjs';
import { measure, printTable } from './measure.mjs';

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '3' },
    warmup: { type: 'string', default: '0.5' },
    inflight: { type: 'string', default: '1000' },
    connections: { type: 'string', default: '4' },
    clients: { type: 'string', default: 'pelgo,ioredis,node-redis' },
    targets: { type: 'string', default: 'single,cluster' },
  },
});
const SECONDS = Number(opts.seconds);
const WARMUP = Number(opts.warmup);
const IN_FLIGHT = Number(opts.inflight);
const CONNECTIONS = Number(opts.connections);
const CLIENTS = opts.clients.split(',');
const TARGETS = opts.targets.split(',');
const KEYS = 1000;
const VALUE = 'v'.repeat(100);
const SLOTS = 16384;
const GOAL = 2.5;

// The processors this process may use, from its affinity list ("0-3,8,10-11").
function allowedCpus() {
  const line = fs.readFileSync('/proc/self/status', 'latin1').match(/^Cpus_allowed_list:\s*(.*)$/m)[1];
  return line.split(',').flatMap((part) => {
    const [a, b] = part.split('-').map(Number);
    return Array.from({ length: (b ?? a) - a + 1 }, (_, i) => a + i);
  });
}

// Four processors for the servers, the rest for this process: it runs itself again pinned
// there, once.
const cpus = allowedCpus();
if (cpus.length < 6) throw new Error(`needs at least 6 processors, has ${cpus.length}`);
const serverCpus = cpus.slice(-4);
if (!process.env.PELGO_BENCH_PINNED) {
  const own = cpus.slice(0, -4).join(',');
  const r = spawnSync('taskset', ['-c', own, process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, PELGO_BENCH_PINNED: '1' },
  });
  process.exit(r.status ?? 1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Three primaries on the given processors, the slots split evenly, every node agreeing.
async function startCluster(onCpus) {
  const nodes = [];
  const stopAll = () => nodes.forEach((n) => n.stop());
  try {
    for (const cpu of onCpus) {
      const busPort = await freePort();
      const node = await startRedisServer({ cpu, extraArgs: ['--cluster-enabled', 'yes', '--cluster-port', String(busPort)] });
      nodes.push({ ...node, busPort });
    }
    const per = Math.ceil(SLOTS / nodes.length);
    for (const [i, n] of nodes.entries()) {
      const first = i * per;
      const last = Math.min(SLOTS, first + per) - 1;
      const r = await n.command('CLUSTER', 'ADDSLOTSRANGE', String(first), String(last));
      if (r !== '+OK') throw new Error(`ADDSLOTSRANGE: ${r}`);
    }
    for (const n of nodes.slice(1)) await n.command('CLUSTER', 'MEET', '127.0.0.1', String(nodes[0].port), String(nodes[0].busPort));
    for (let i = 0; ; i += 1) {
      const states = await Promise.all(nodes.map((n) => n.command('CLUSTER', 'INFO')));
      if (states.every((s) => s.includes('cluster_state:ok') && s.includes(`cluster_known_nodes:${nodes.length}`))) break;
      if (i > 300) throw new Error('the cluster did not become ready');
      await sleep(100);
    }
    return { nodes, stop: stopAll };
  } catch (e) {
    stopAll();
    throw e;
  }
}

const keyOf = (i) => `bench:${i % KEYS}`;

// Each client kind against one node (`single`) and against the cluster (`seeds`).
const clients = {
  'pelgo (socket)': {
    single: (server) => addonClient([{ host: server.host, port: server.port }], false),
    cluster: (nodes) => addonClient(nodes.map(({ host, port }) => ({ host, port })), true),
  },
  ioredis: {
    single: async ({ host, port }) => {
      const c = new IORedis({ host, port, lazyConnect: true });
      await c.connect();
      return { set: (k, v) => c.set(k, v), get: (k) => c.get(k), close: () => c.quit() };
    },
    cluster: async (nodes) => {
      const c = new IORedisCluster(nodes.map(({ host, port }) => ({ host, port })), { lazyConnect: true });
      await c.connect();
      return { set: (k, v) => c.set(k, v), get: (k) => c.get(k), close: () => c.quit() };
    },
  },
  'node-redis': {
    single: async ({ host, port }) => {
      const c = createClient({ socket: { host, port } });
      await c.connect();
      return { set: (k, v) => c.set(k, v), get: (k) => c.get(k), close: () => c.quit() };
    },
    cluster: async (nodes) => {
      const c = createCluster({ rootNodes: nodes.map(({ host, port }) => ({ url: `redis://${host}:${port}` })) });
      await c.connect();
      return { set: (k, v) => c.set(k, v), get: (k) => c.get(k), close: () => c.quit() };
    },
  },
};

// CONNECTIONS socket connections; request i goes over connection i mod CONNECTIONS.
async function addonClient(addresses, clusterMode) {
  const addon = loadAddon();
  const limit = Math.max(IN_FLIGHT, KEYS) + 10;  // the keys are written all at once first
  const drivers = await Promise.all(
    Array.from({ length: CONNECTIONS }, () =>
      Driver.connect(addon, { addresses, clusterMode, requestTimeout: 10000, inflightRequestsLimit: limit }),
    ),
  );
  return {
    set: (k, v, i) => drivers[i % CONNECTIONS].set(k, v),
    get: (k, i) => drivers[i % CONNECTIONS].get(k),
    close: () => Promise.all(drivers.map((d) => d.close())),
  };
}

async function main() {
  const single = await startRedisServer({ cpu: serverCpus[0] });
  const cluster = await startCluster(serverCpus.slice(1));
  process.once('exit', () => {
    single.stop();
    cluster.stop();
  });
  console.log(
    `addon ${addonPath}; one node on CPU ${serverCpus[0]}, three primaries on CPUs ${serverCpus.slice(1).join(',')}, ` +
      `this process on ${cpus.slice(0, -4).join(',')}; ${IN_FLIGHT} requests in flight, ` +
      `${CONNECTIONS} socket connections for the addon; ${SECONDS}s per row after ${WARMUP}s warm-up`,
  );
  const rows = [];
  try {
    for (const [name, make] of Object.entries(clients)) {
      if (!CLIENTS.some((c) => name.startsWith(c))) continue;
      const targets = [
        ['1 node', 'single', () => make.single(single)],
        ['3 primaries', 'cluster', () => make.cluster(cluster.nodes)],
      ].filter(([, key]) => TARGETS.includes(key));
      for (const [target, , connect] of targets) {
        const c = await connect();
        await Promise.all(Array.from({ length: KEYS }, (_, i) => c.set(keyOf(i), VALUE, i)));
        for (const [cmd, op] of [['SET', (i) => c.set(keyOf(i), VALUE, i)], ['GET', (i) => c.get(keyOf(i), i)]]) {
          await measure(op, IN_FLIGHT, WARMUP);
          const r = await measure(op, IN_FLIGHT, SECONDS);
          rows.push({ client: name, target, cmd, ...r });
          process.stderr.write(`  ${name} ${target} ${cmd}: ${Math.round(r.throughput)} ops/s\n`);
        }
        await c.close();
      }
    }
  } finally {
    single.stop();
    cluster.stop();
  }

  const base = (r) => rows.find((b) => b.client === r.client && b.cmd === r.cmd && b.target === '1 node');
  const header = ['client', 'target', 'cmd', 'ops/s', 'p50 µs', 'p99 µs', 'JS-thread CPU µs/op', 'core threads µs/op',
    'scaling'];
  const body = rows.map((r) => [
    r.client,
    r.target,
    r.cmd,
    Math.round(r.throughput).toLocaleString('en-US'),
    r.p50.toFixed(1),
    r.p99.toFixed(1),
    r.threadCpuPerOp.toFixed(2),
    r.client.startsWith('pelgo') ? r.coreCpuPerOp.toFixed(2) : '-',
    r.target === '1 node' || !base(r) ? '' : `${(r.throughput / base(r).throughput).toFixed(2)}x`,
  ]);
  printTable(header, body, 3);
  for (const r of rows.filter((x) => x.client.startsWith('pelgo') && x.target !== '1 node' && base(x))) {
    const ratio = r.throughput / base(r).throughput;
    console.log(`pelgo ${r.cmd} scaling ${ratio.toFixed(2)} (goal at least ${GOAL})${ratio < GOAL ? ': below the goal' : ''}`);
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
