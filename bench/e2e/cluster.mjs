// Throughput scaling from one node to a cluster of three primaries (no replicas), one run:
// GET and SET through the addon (several socket connections, since one connection's client
// runs on one worker thread; the same number against both), next to node-redis's and ioredis's
// cluster clients on the same cluster. Every server runs pinned to a processor of its own and
// the clients of a row to the processors that row's servers leave (the idle servers of the other
// targets need none).
//   node bench/e2e/cluster.mjs [--seconds S] [--inflight N] [--connections C] [--clients a,b]
//                              [--targets single,one-cluster,cluster,batches] [--processes 1,2,4]
//                              [--rounds R]
// Two one-node baselines: a standalone server through the standalone clients, and a server in
// cluster mode owning every slot through the cluster clients. A cluster-mode server spends more
// CPU per command than a standalone one, so the second is the like-for-like baseline of the
// three primaries (the same server mode, the same client road); both ratios are printed.
// --processes: the load comes from that many Node processes at once (1: this one), each with its
// own clients, --inflight requests in flight and, for the addon, --connections socket
// connections; a row sums their operations, so the servers rather than one JavaScript thread
// can be the limit. "server CPU" is each server's share of one processor over the measured time,
// "client CPUs" the processors the client processes kept busy (every thread).
// "3 primaries, batches as 1 node" rows run the cluster with three times the requests in flight,
// so that each primary's connection carries as many as the one node's and its reads and writes
// carry batches as long: beside the plain cluster rows, they tell a server
// that spends more per command on short batches from a client that cannot send more. "server
// CPU µs/op" adds up the servers' CPU per operation, "client CPU µs/op" the client processes',
// "server cmds/read" the commands the servers took in per socket read (their batch length).
// The closing lines add what the servers' CPU per operation would allow with the clients no
// limit (the primaries against the one node, each at its own cost), which tells a ratio the
// clients held down from one the servers' batches did (near the servers' saturation only: a
// server with little to do spends more CPU per operation).
// --rounds: every row is measured R times, the targets in turn (round 1 in order, round 2
// backwards, ...), since a shared host's processors can change speed twofold within seconds; a row
// shows its median round, and a ratio is the median of the rounds' ratios, each taken between
// rows measured next to each other, with the lowest and highest beside it.
// --clients and --targets keep some rows only (for a profiler: PELGO_BENCH_PINNED=1 skips the
// pinning of this process, so that the profiler sees the process that measures).
// PELGO_ADDON chooses the addon build (a release build gives the meaningful numbers).
import { fork, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { Cluster as IORedisCluster, Redis as IORedis } from 'ioredis';
import { createClient, createCluster } from 'redis';

import { loadAddon, addonPath } from '../../tests/js/load_addon.mjs';
import { Driver } from '../../tests/js/driver.mjs';
import { freePort, startRedisServer } from '../../tests/js/server.mjs';
import { measure, printTable, processCpuNs } from './measure.mjs';

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '3' },
    warmup: { type: 'string', default: '0.5' },
    inflight: { type: 'string', default: '1000' },
    connections: { type: 'string', default: '4' },
    clients: { type: 'string', default: 'pelgo,ioredis,node-redis' },
    targets: { type: 'string', default: 'single,one-cluster,cluster,batches' },
    processes: { type: 'string', default: '1' },
    rounds: { type: 'string', default: '3' },
  },
});
const SECONDS = Number(opts.seconds);
const WARMUP = Number(opts.warmup);
const IN_FLIGHT = Number(opts.inflight);
const CONNECTIONS = Number(opts.connections);
const CLIENTS = opts.clients.split(',');
const TARGETS = opts.targets.split(',');
const PROCESSES = opts.processes.split(',').map(Number);
const ROUNDS = Number(opts.rounds);
const KEYS = 1000;
const VALUE = 'v'.repeat(100);
const SLOTS = 16384;
const GOAL = 2.5;
const EQUAL_BATCHES = '3 primaries, batches as 1 node';
const ONE_NODE = '1 node';
const ONE_NODE_CLUSTER = '1 node (cluster mode)';
// One processor each: the standalone node, the one-node cluster, the three primaries.
const SERVER_CPUS = 5;

// The processors this process may use, from its affinity list ("0-3,8,10-11").
function allowedCpus() {
  const line = fs.readFileSync('/proc/self/status', 'latin1').match(/^Cpus_allowed_list:\s*(.*)$/m)[1];
  return line.split(',').flatMap((part) => {
    const [a, b] = part.split('-').map(Number);
    return Array.from({ length: (b ?? a) - a + 1 }, (_, i) => a + i);
  });
}

// SERVER_CPUS processors for the servers, the rest for this process: it runs itself again pinned
// there, once, and tells the pinned run every processor (its own affinity no longer shows them).
const cpus = process.env.PELGO_BENCH_CPUS ? process.env.PELGO_BENCH_CPUS.split(',').map(Number) : allowedCpus();
if (cpus.length < SERVER_CPUS + 2) throw new Error(`needs at least ${SERVER_CPUS + 2} processors, has ${cpus.length}`);
const serverCpus = cpus.slice(-SERVER_CPUS);
const clientCpus = cpus.slice(0, -SERVER_CPUS);
if (!process.env.PELGO_BENCH_PINNED) {
  const own = clientCpus.join(',');
  const r = spawnSync('taskset', ['-c', own, process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, PELGO_BENCH_PINNED: '1', PELGO_BENCH_CPUS: cpus.join(',') },
  });
  process.exit(r.status ?? 1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A primary on each of the given processors, the slots split evenly, every node agreeing.
async function startCluster(onCpus) {
  const nodes = [];
  const stopAll = () => nodes.forEach((n) => n.stop());
  try {
    for (const cpu of onCpus) {
      const busPort = await freePort();
      // A lone node never learns its address from a peer and would announce an empty one.
      const announce = onCpus.length === 1 ? ['--cluster-announce-ip', '127.0.0.1'] : [];
      const node = await startRedisServer({
        cpu,
        extraArgs: ['--cluster-enabled', 'yes', '--cluster-port', String(busPort), ...announce],
      });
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
    single: (server, inFlight) => addonClient([{ host: server.host, port: server.port }], false, inFlight),
    cluster: (nodes, inFlight) => addonClient(nodes.map(({ host, port }) => ({ host, port })), true, inFlight),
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

// CONNECTIONS socket connections. Request i comes from loop i mod inFlight (measure's), and each
// loop keeps to one connection, so a connection carries its own share of the requests in flight
// and the batches it reads stay whole; spreading one loop's requests over every connection
// would cut each batch into CONNECTIONS pieces at every round trip.
async function addonClient(addresses, clusterMode, inFlight) {
  const addon = loadAddon();
  const limit = Math.max(inFlight, KEYS) + 10;  // the keys are written all at once first
  const drivers = await Promise.all(
    Array.from({ length: CONNECTIONS }, () =>
      Driver.connect(addon, { addresses, clusterMode, requestTimeout: 10000, inflightRequestsLimit: limit }),
    ),
  );
  return {
    set: (k, v, i) => drivers[(i % inFlight) % CONNECTIONS].set(k, v),
    get: (k, i) => drivers[(i % inFlight) % CONNECTIONS].get(k),
    close: () => Promise.all(drivers.map((d) => d.close())),
  };
}

// Starts counting the servers' CPU; the returned function gives each one's share of a processor
// since then, in percent.
function serverCpuMeter(pids) {
  const start = process.hrtime.bigint();
  const cpu0 = pids.map(processCpuNs);
  return () => {
    const elapsed = Number(process.hrtime.bigint() - start);
    return pids.map((pid, i) => (100 * (processCpuNs(pid) - cpu0[i])) / elapsed);
  };
}

// The servers' commands and socket reads so far, summed (INFO stats).
async function serverReads(nodes) {
  const field = (info, name) => Number(info.match(new RegExp(`^${name}:(\\d+)`, 'm'))?.[1] ?? NaN);
  const infos = await Promise.all(nodes.map((n) => n.command('INFO', 'stats')));
  return {
    commands: infos.reduce((a, i) => a + field(i, 'total_commands_processed'), 0),
    reads: infos.reduce((a, i) => a + field(i, 'total_reads_processed'), 0),
  };
}

// Starts counting the servers' reads; the returned function gives the commands per read since.
async function batchMeter(nodes) {
  const start = await serverReads(nodes);
  return async () => {
    const end = await serverReads(nodes);
    return (end.commands - start.commands) / (end.reads - start.reads);
  };
}

const COMMANDS = {
  SET: (c) => (i) => c.set(keyOf(i), VALUE, i),
  GET: (c) => (i) => c.get(keyOf(i), i),
};

// Connects one client kind to a target and writes the keys it reads.
async function connectTarget(name, key, nodes, inFlight) {
  const make = clients[name][key];
  const c = await (key === 'single' ? make(nodes[0], inFlight) : make(nodes, inFlight));
  await Promise.all(Array.from({ length: KEYS }, (_, i) => c.set(keyOf(i), VALUE, i)));
  return c;
}

// A driver process: connects as the parent says, then measures each command it is sent.
async function driverMain() {
  const inbox = [];
  let waiting = null;
  process.on('message', (m) => {
    if (waiting) {
      waiting(m);
      waiting = null;
    } else inbox.push(m);
  });
  const next = () => (inbox.length ? Promise.resolve(inbox.shift()) : new Promise((r) => (waiting = r)));
  const job = await next();
  const c = await connectTarget(job.client, job.target, job.nodes, job.inFlight);
  process.send({ ready: true });
  for (let m = await next(); m.cmd; m = await next()) {
    const op = COMMANDS[m.cmd](c);
    await measure(op, job.inFlight, WARMUP);
    process.send({ result: await measure(op, job.inFlight, SECONDS) });
  }
  await c.close();
}

// The processors a row's clients run on: all but those of the servers it measures.
const cpusBeside = (nodes) => cpus.filter((c) => !nodes.some((n) => n.cpu === c));

// Forked driver processes, pinned to `onCpus`, and their replies in order.
function startDrivers(count, onCpus) {
  return Array.from({ length: count }, () => {
    const child = fork(fileURLToPath(import.meta.url), process.argv.slice(2), {
      env: { ...process.env, PELGO_BENCH_DRIVER: '1' },
      execPath: 'taskset',
      execArgv: ['-c', onCpus.join(','), process.execPath],
    });
    const inbox = [];
    const waiters = [];
    const failed = new Promise((_, reject) =>
      child.once('exit', (code) => reject(new Error(`a driver process ended (${code}) before it answered`))),
    );
    failed.catch(() => {});
    child.on('message', (m) => (waiters.length ? waiters.shift()(m) : inbox.push(m)));
    const reply = () => Promise.race([inbox.length ? inbox.shift() : new Promise((r) => waiters.push(r)), failed]);
    const ended = new Promise((r) => child.once('exit', r));
    return { child, reply, ended };
  });
}

// The processors a measurement kept busy in its process.
const busyCpus = (r) => (r.processCpuPerOp * r.throughput) / 1e6;

// The drivers' figures summed: operations and throughput add up, CPU per operation is weighted
// by operations, latency is the worst driver's.
function sumResults(results) {
  const ops = results.reduce((a, r) => a + r.ops, 0);
  const weighted = (field) => results.reduce((a, r) => a + r[field] * r.ops, 0) / ops;
  return {
    ops,
    throughput: results.reduce((a, r) => a + r.throughput, 0),
    p50: Math.max(...results.map((r) => r.p50)),
    p99: Math.max(...results.map((r) => r.p99)),
    threadCpuPerOp: weighted('threadCpuPerOp'),
    coreCpuPerOp: weighted('coreCpuPerOp'),
    clientCpus: results.reduce((a, r) => a + busyCpus(r), 0),
  };
}

// Each command's figures and the servers' CPU over the measured time, from this process.
async function measureHere(name, key, nodes, inFlight) {
  const pids = nodes.map((n) => n.pid);
  const out = [];
  const c = await connectTarget(name, key, nodes, inFlight);
  for (const cmd of Object.keys(COMMANDS)) {
    const op = COMMANDS[cmd](c);
    await measure(op, inFlight, WARMUP);
    const batches = await batchMeter(nodes);
    const meter = serverCpuMeter(pids);
    const r = await measure(op, inFlight, SECONDS);
    const serverCpu = meter();
    out.push({ cmd, ...r, clientCpus: busyCpus(r), serverCpu, perRead: await batches() });
  }
  await c.close();
  return out;
}

// Each command's figures and the servers' CPU over the measured time, from `processes` drivers
// with `inFlight` requests in flight each.
async function measureTarget(name, key, nodes, processes, inFlight) {
  const onCpus = cpusBeside(nodes);
  if (processes === 1) {
    // Every thread of this process, the addon's workers too; those started later inherit it.
    const pin = (list) => spawnSync('taskset', ['-a', '-p', '-c', list.join(','), String(process.pid)], { stdio: 'ignore' });
    pin(onCpus);
    try {
      return await measureHere(name, key, nodes, inFlight);
    } finally {
      pin(clientCpus);
    }
  }
  const pids = nodes.map((n) => n.pid);
  const out = [];
  const drivers = startDrivers(processes, onCpus);
  try {
    const addresses = nodes.map(({ host, port }) => ({ host, port }));
    drivers.forEach((d) => d.child.send({ client: name, target: key, nodes: addresses, inFlight }));
    await Promise.all(drivers.map((d) => d.reply()));
    for (const cmd of Object.keys(COMMANDS)) {
      drivers.forEach((d) => d.child.send({ cmd }));
      const replies = Promise.all(drivers.map((d) => d.reply()));
      // The drivers measure after their warm-up; the servers are metered over the same span.
      await sleep(WARMUP * 1000);
      const batches = await batchMeter(nodes);
      const meter = serverCpuMeter(pids);
      await sleep(SECONDS * 1000);
      const serverCpu = meter();
      const perRead = await batches();
      const results = (await replies).map((m) => m.result);
      out.push({ cmd, ...sumResults(results), serverCpu, perRead });
    }
    drivers.forEach((d) => d.child.send({}));
    await Promise.all(drivers.map((d) => d.ended));
    return out;
  } finally {
    drivers.forEach((d) => d.child.exitCode === null && d.child.kill('SIGKILL'));
  }
}

const loadAverage = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

async function main() {
  const single = await startRedisServer({ cpu: serverCpus[0] });
  const oneCluster = await startCluster(serverCpus.slice(1, 2));
  const cluster = await startCluster(serverCpus.slice(2));
  const stopServers = () => {
    single.stop();
    oneCluster.stop();
    cluster.stop();
  };
  process.once('exit', stopServers);
  console.log(
    `addon ${addonPath}; one node on CPU ${serverCpus[0]}, one node in cluster mode on CPU ${serverCpus[1]}, ` +
      `three primaries on CPUs ${serverCpus.slice(2).join(',')}, ` +
      `each row's clients on every processor but its servers'; per process ${IN_FLIGHT} requests in flight ` +
      `(${IN_FLIGHT * cluster.nodes.length} in the "batches as 1 node" rows) and ` +
      `${CONNECTIONS} socket connections for the addon; ${SECONDS}s per row after ${WARMUP}s warm-up, ` +
      `${ROUNDS} round(s); ` +
      `load average ${loadAverage()}`,
  );
  const measured = [];
  try {
    for (const processes of PROCESSES) {
      for (const name of Object.keys(clients)) {
        if (!CLIENTS.some((c) => name.startsWith(c))) continue;
        // [label, --targets name, client kind, servers, requests in flight per process]
        const targets = [
          [ONE_NODE, 'single', 'single', [single], IN_FLIGHT],
          [ONE_NODE_CLUSTER, 'one-cluster', 'cluster', oneCluster.nodes, IN_FLIGHT],
          ['3 primaries', 'cluster', 'cluster', cluster.nodes, IN_FLIGHT],
          [EQUAL_BATCHES, 'batches', 'cluster', cluster.nodes, IN_FLIGHT * cluster.nodes.length],
        ].filter(([, option]) => TARGETS.includes(option));
        for (let round = 0; round < ROUNDS; round += 1) {
          for (const [target, , key, nodes, inFlight] of round % 2 ? [...targets].reverse() : targets) {
            for (const r of await measureTarget(name, key, nodes, processes, inFlight)) {
              measured.push({ client: name, target, processes, round, ...r });
              const cpu = r.serverCpu.map((x) => x.toFixed(0)).join('/');
              process.stderr.write(
                `  round ${round + 1}: ${processes}x ${name} ${target} ${r.cmd}: ${Math.round(r.throughput)} ops/s, ` +
                  `server CPU ${cpu} %, ${r.perRead.toFixed(1)} commands per server read\n`,
              );
            }
          }
        }
      }
    }
  } finally {
    stopServers();
  }

  const same = (a, b) => a.client === b.client && a.cmd === b.cmd && a.processes === b.processes;
  const median = (xs) => [...xs].sort((a, b) => a - b)[(xs.length - 1) >> 1];
  // Each row is its median round by throughput.
  const rows = [];
  for (const m of measured) {
    if (rows.some((r) => same(r, m) && r.target === m.target)) continue;
    const rounds = measured.filter((x) => same(x, m) && x.target === m.target);
    const mid = median(rounds.map((x) => x.throughput));
    rows.push({ ...rounds.find((x) => x.throughput === mid), rounds });
  }
  const rowOf = (r, target) => rows.find((b) => same(b, r) && b.target === target);
  // `f(round of r, the baseline's same round)` for each round, with their median and range;
  // null without a baseline.
  const byRound = (r, target, f) => {
    const b = rowOf(r, target);
    if (!b || b === r) return null;
    const each = r.rounds.map((x) => f(x, b.rounds.find((y) => y.round === x.round)));
    return { median: median(each), low: Math.min(...each), high: Math.max(...each) };
  };
  const range = (q) => `${q.low.toFixed(2)}-${q.high.toFixed(2)}`;
  const ratios = (r, target) => byRound(r, target, (x, y) => x.throughput / y.throughput);
  // What the servers alone would allow: as many primaries as there are, each taking operations
  // at the CPU per operation they spent, against the baseline node at its own.
  const serverCost = (x) => x.serverCpu.reduce((a, c) => a + c, 0) / 100 / x.throughput;
  const ceiling = (r, target) =>
    byRound(r, target, (x, y) => (x.serverCpu.length * serverCost(y)) / serverCost(x)).median;
  // The ratio against a baseline compares the rows with the same requests in flight; the
  // "batches as 1 node" rows' ratio stands in brackets.
  const scaling = (r, target) => {
    const q = r.target === ONE_NODE ? null : ratios(r, target);
    if (!q) return '';
    const ratio = `${q.median.toFixed(2)}x${ROUNDS > 1 ? ` ${range(q)}` : ''}`;
    return r.target === EQUAL_BATCHES ? `(${ratio})` : ratio;
  };
  const perOp = (cpus, r) => ((cpus * 1e6) / r.throughput).toFixed(2);
  const header = ['client', 'target', 'cmd', 'processes', 'ops/s', 'p50 µs', 'p99 µs', 'JS-thread CPU µs/op',
    'core threads µs/op', 'client CPUs', 'client CPU µs/op', 'server CPU %', 'server CPU µs/op',
    'server cmds/read', 'vs 1 node', 'vs 1-node cluster'];
  const body = rows.map((r) => [
    r.client,
    r.target,
    r.cmd,
    String(r.processes),
    Math.round(r.throughput).toLocaleString('en-US'),
    r.p50.toFixed(1),
    r.p99.toFixed(1),
    r.threadCpuPerOp.toFixed(2),
    r.client.startsWith('pelgo') ? r.coreCpuPerOp.toFixed(2) : '-',
    r.clientCpus.toFixed(1),
    perOp(r.clientCpus, r),
    r.serverCpu.map((x) => x.toFixed(0)).join('/'),
    (serverCost(r) * 1e6).toFixed(2),
    r.perRead.toFixed(1),
    scaling(r, ONE_NODE),
    r.target === ONE_NODE_CLUSTER ? '' : scaling(r, ONE_NODE_CLUSTER),
  ]);
  printTable(header, body, 3);
  console.log(`load average at the end ${loadAverage()}`);
  for (const r of rows.filter((x) => x.client.startsWith('pelgo') && x.target === '3 primaries')) {
    const equal = rowOf(r, EQUAL_BATCHES);
    // Each baseline present gives its ratio, the one node's CPU and, with the "batches" rows, theirs.
    const against = [
      ['the standalone node', ONE_NODE],
      ['the one-node cluster', ONE_NODE_CLUSTER],
    ].filter(([, target]) => rowOf(r, target));
    const notes = against.map(([label, target]) => {
      const q = ratios(r, target);
      const equalNote = equal ? `, with batches as the one node's ${ratios(equal, target).median.toFixed(2)}` : '';
      const spread = ROUNDS > 1 ? ` (rounds ${range(q)})` : '';
      return (
        `against ${label} ${q.median.toFixed(2)}${spread}${q.median < GOAL ? ' (below the goal)' : ''} ` +
        `at ${rowOf(r, target).serverCpu[0].toFixed(0)} % CPU${equalNote}, ` +
        `the servers' CPU per operation allowing ${ceiling(r, target).toFixed(2)}`
      );
    });
    if (!notes.length) continue;
    const equalCpu = equal ? `; the primaries at ${equal.serverCpu.map((x) => x.toFixed(0)).join('/')} % CPU with batches` : '';
    console.log(
      `pelgo ${r.cmd} from ${r.processes} process(es), scaling (goal at least ${GOAL}): ${notes.join('; ')}${equalCpu}`,
    );
  }
}

const entry = process.env.PELGO_BENCH_DRIVER ? driverMain : main;
entry().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
