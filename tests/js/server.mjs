// Starts Debian's redis-server for the Node tests, the quickstart and the benchmark: on
// 127.0.0.1 (and, if asked, a Unix socket), on a free port, in a temporary directory, nothing
// saved to disk, ready once it answers PING, stopped by its pid.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const freePort = () =>
  new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Encodes one command, sends it on a fresh connection (after AUTH with `password`, if given) and
// resolves with the first reply line, or the text of a bulk reply (null for a nil one).
export const rawCommand = (port, args, password) =>
  new Promise((resolve, reject) => {
    const encode = (a) => `*${a.length}\r\n${a.map((x) => `$${Buffer.byteLength(x)}\r\n${x}\r\n`).join('')}`;
    const socket = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    let skip = password ? 1 : 0;
    socket.on('error', reject);
    socket.on('connect', () => {
      if (password) socket.write(encode(['AUTH', password]));
      socket.write(encode(args));
    });
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      for (;;) {
        const eol = data.indexOf('\r\n');
        if (eol < 0) return;
        const head = data.subarray(0, eol).toString();
        let reply;
        let used = eol + 2;
        if (head[0] === '$') {
          const n = Number(head.slice(1));
          if (n < 0) reply = null;
          else {
            if (data.length < used + n + 2) return;
            reply = data.subarray(used, used + n).toString();
            used += n + 2;
          }
        } else reply = head;
        data = data.subarray(used);
        if (skip > 0) {
          skip -= 1;
          continue;
        }
        socket.destroy();
        resolve(reply);
        return;
      }
    });
  });

// `unixSocket` adds a socket (its path is `socketPath`), `password` sets requirepass,
// `extraArgs` go to redis-server as they are (for example ['--enable-debug-command', 'yes']) and
// `cpu` pins the server to that processor (taskset execs it, so the pid stays the server's).
export async function startRedisServer({ unixSocket = false, password, extraArgs = [], cpu } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelgo-js-redis-'));
  const socketPath = path.join(dir, 'redis.sock');
  for (let attempt = 0; ; attempt += 1) {
    const port = await freePort();
    const args = ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', dir];
    if (unixSocket) args.push('--unixsocket', socketPath, '--unixsocketperm', '700');
    if (password) args.push('--requirepass', password);
    args.push(...extraArgs);
    const child =
      cpu === undefined
        ? spawn('redis-server', args, { stdio: 'ignore' })
        : spawn('taskset', ['-c', String(cpu), 'redis-server', ...args], { stdio: 'ignore' });
    let exited = false;
    child.once('exit', () => {
      exited = true;
    });
    child.once('error', () => {
      exited = true;
    });
    for (let i = 0; i < 500 && !exited; i += 1) {
      let pong = null;
      try {
        pong = await rawCommand(port, ['PING'], password);
      } catch {
        // not listening yet
      }
      if (pong === '+PONG') {
        return {
          host: '127.0.0.1',
          port,
          socketPath,
          pid: child.pid,
          cpu,
          command: (...a) => rawCommand(port, a, password),
          stop: () => {
            if (!exited) process.kill(child.pid, 'SIGKILL');
            exited = true;
            fs.rmSync(dir, { recursive: true, force: true });
          },
        };
      }
      await sleep(10);
    }
    if (!exited) process.kill(child.pid, 'SIGKILL');
    if (attempt >= 3) {
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error('redis-server did not start');
    }
  }
}

// A cluster of `primaries` primaries with `replicasPerPrimary` replicas each, made by
// `redis-cli --cluster create`; ready once every node reports cluster_state:ok. `stop()` stops
// every node by its pid.
export async function startRedisCluster({ primaries = 3, replicasPerPrimary = 1 } = {}) {
  const nodes = [];
  const stop = () => nodes.forEach((n) => n.stop());
  try {
    // Another process may take the bus port between the probe and the start: a fresh one then.
    const startNode = async (attempt = 0) => {
      const busPort = await freePort();
      const extraArgs = ['--cluster-enabled', 'yes', '--cluster-port', String(busPort), '--cluster-node-timeout', '2000'];
      try {
        return await startRedisServer({ extraArgs });
      } catch (e) {
        if (attempt >= 3) throw e;
        return startNode(attempt + 1);
      }
    };
    for (let i = 0; i < primaries * (1 + replicasPerPrimary); i += 1) nodes.push(await startNode());
    const create = spawn(
      'redis-cli',
      ['--cluster', 'create', ...nodes.map((n) => `${n.host}:${n.port}`), '--cluster-replicas', String(replicasPerPrimary), '--cluster-yes'],
      { stdio: 'ignore' },
    );
    const code = await new Promise((resolve) => {
      create.once('exit', resolve);
      create.once('error', () => resolve(-1));
    });
    if (code !== 0) throw new Error(`redis-cli --cluster create exited with ${code}`);
    for (let i = 0; ; i += 1) {
      const infos = await Promise.all(nodes.map((n) => n.command('CLUSTER', 'INFO').catch(() => '')));
      if (infos.every((t) => t.includes('cluster_state:ok'))) break;
      if (i >= 300) throw new Error('the cluster did not become ready');
      await sleep(100);
    }
    return { nodes, addresses: nodes.map(({ host, port }) => ({ host, port })), stop };
  } catch (e) {
    stop();
    throw e;
  }
}
