// Starts Debian's redis-server for the driver's tests, the quickstart and the benchmark: on
// 127.0.0.1, on a free port, nothing saved to disk, ready once it answers PING, stopped by pid.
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

// Sends PING on a fresh connection; resolves with whether +PONG came back.
export const ping = (host, port) =>
  new Promise((resolve) => {
    const socket = net.connect(port, host);
    let data = '';
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.once('error', () => done(false));
    socket.once('connect', () => socket.write('*1\r\n$4\r\nPING\r\n'));
    socket.on('data', (chunk) => {
      data += chunk.toString('latin1');
      if (data.includes('\r\n')) done(data.startsWith('+PONG'));
    });
  });

// `extraArgs` go to redis-server as they are (for example ['--enable-debug-command', 'yes']).
export async function startRedisServer({ extraArgs = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelgo-js-redis-'));
  for (let attempt = 0; ; attempt += 1) {
    const port = await freePort();
    const args = ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
      '--dir', dir, ...extraArgs];
    const child = spawn('redis-server', args, { stdio: 'ignore' });
    let exited = false;
    child.once('exit', () => {
      exited = true;
    });
    child.once('error', () => {
      exited = true;
    });
    for (let i = 0; i < 500 && !exited; i += 1) {
      if (await ping('127.0.0.1', port)) {
        return {
          host: '127.0.0.1',
          port,
          pid: child.pid,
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
