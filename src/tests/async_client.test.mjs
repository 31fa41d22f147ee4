import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import v8 from 'node:v8';
import vm from 'node:vm';

import { rejectsWith, threadsNamed, throwsWith } from '../../tests/js/checks.mjs';
import { loadAddon } from '../../tests/js/load_addon.mjs';
import { startRedisServer } from '../../tests/js/server.mjs';

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const { AsyncClient } = loadAddon();
const PASSWORD = 'p@ss w:rd';
const ENCODED_PASSWORD = encodeURIComponent(PASSWORD);

let plain;
let secured;
before(async () => {
  plain = await startRedisServer();
  secured = await startRedisServer({ unixSocket: true, password: PASSWORD });
});
after(() => {
  plain?.stop();
  secured?.stop();
});

const nodeThreads = () => threadsNamed('PELGO node thread');

// The newest connection whose last command was `cmd`, as the server sees it in CLIENT LIST.
const serverView = async (server, cmd) => {
  const list = await server.command('CLIENT', 'LIST');
  const entries = list
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => Object.fromEntries(l.trim().split(' ').map((f) => f.split(/=(.*)/s).slice(0, 2))))
    .filter((e) => e.cmd === cmd)
    .sort((a, b) => Number(b.id) - Number(a.id));
  assert.ok(entries.length, `no connection whose last command was ${cmd} in ${list}`);
  return entries[0];
};

test('the class is made only by CreateConnection', () => {
  throwsWith(() => new AsyncClient(), 'GenericFailure', 'Class contains no `constructor`, can not new it!');
  const staticProp = Object.getOwnPropertyDescriptor(AsyncClient, 'CreateConnection');
  assert.deepEqual([staticProp.writable, staticProp.enumerable, staticProp.configurable], [false, false, false]);
  for (const m of ['get', 'set']) {
    const d = Object.getOwnPropertyDescriptor(AsyncClient.prototype, m);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
  }
  throwsWith(() => AsyncClient.CreateConnection(6379), 'StringExpected');
  throwsWith(() => AsyncClient.CreateConnection(), 'StringExpected');
});

test('set gives "OK" and get the value or null, each request answered by its own reply', async () => {
  const client = AsyncClient.CreateConnection(`redis://127.0.0.1:${plain.port}`);
  assert.ok(client instanceof AsyncClient);
  assert.equal(await client.set('greeting', 'grüß dich ✓'), 'OK');
  assert.equal(await client.get('greeting'), 'grüß dich ✓');
  assert.equal(await client.get('no-such-key'), null);
  assert.equal(await client.set('empty', ''), 'OK');
  assert.equal(await client.get('empty'), '');

  // Many requests in flight share the one connection; each promise gets its own key's value.
  const keys = Array.from({ length: 500 }, (_, i) => `k${i}`);
  assert.deepEqual(await Promise.all(keys.map((k) => client.set(k, `v-${k}`))), keys.map(() => 'OK'));
  assert.deepEqual(await Promise.all(keys.map((k) => client.get(k))), keys.map((k) => `v-${k}`));

  // Every promise settles on a later turn, also when the reply is at hand.
  const order = [];
  const p = client.get('greeting').then(() => order.push('settled'));
  order.push('returned');
  await p;
  assert.deepEqual(order, ['returned', 'settled']);

  throwsWith(() => client.get(1), 'StringExpected');
  throwsWith(() => client.set('k'), 'StringExpected');
  assert.throws(() => AsyncClient.prototype.get.call({}, 'k'), TypeError);
});

test('server errors reject with the server text and code "Unknown"', async () => {
  const client = AsyncClient.CreateConnection(`redis://127.0.0.1:${plain.port}`);
  await plain.command('RPUSH', 'a-list', 'x');
  await rejectsWith(client.get('a-list'), 'Unknown', /WRONGTYPE: Operation against a key holding the wrong kind of value/);
  // The connection is still good afterwards.
  assert.equal(await client.set('after-error', '1'), 'OK');
});

test('address errors name the first part that does not fit', () => {
  const cases = [
    ['not a url', 'Redis URL did not parse'],
    ['', 'Redis URL did not parse'],
    ['http://127.0.0.1:6379', 'Redis URL did not parse'],
    ['127.0.0.1:6379', 'Redis URL did not parse'],
    ['redis://127.0.0.1:99999', 'Redis URL did not parse'],
    ['redis://', 'Missing hostname'],
    ['redis:/just/a/path', 'Missing hostname'],
    // Host comes before the fragment, the fragment before the database, the database before the user.
    ['rediss://#nope', 'Missing hostname'],
    ['rediss://h/x#nope', 'only #insecure is supported as URL fragment'],
    ['rediss://h#', 'only #insecure is supported as URL fragment'],
    ['rediss://h#INSECURE', 'only #insecure is supported as URL fragment'],
    ['redis://h/x', 'Invalid database number'],
    ['redis://h/1.5', 'Invalid database number'],
    ['redis://h/+-1', 'Invalid database number'],
    ['redis://h/99999999999999999999', 'Invalid database number'],
    ['redis://%FF@h/x', 'Invalid database number'],
    ['redis://%FF@h/1', 'Username is not valid UTF-8 string'],
    ['redis://u:%C3@h', 'Password is not valid UTF-8 string'],
    ['unix://otherhost/tmp/redis.sock', 'Missing path'],
    ['unix:relative.sock', 'Missing path'],
    ['redis+unix:///tmp/redis.sock?db=two', 'Invalid database number'],
  ];
  for (const [url, text] of cases) {
    throwsWith(() => AsyncClient.CreateConnection(url), 'Unknown', `${text}- InvalidClientConfig`);
  }
});

test('URL forms: database, credentials, protocol and the Unix socket reach the server', async (t) => {
  const tcp = `127.0.0.1:${secured.port}`;
  const forms = [
    // [url, db, user, resp]
    [`redis://:${ENCODED_PASSWORD}@${tcp}`, '0', 'default', '2'],
    [`REDIS://default:${ENCODED_PASSWORD}@${tcp}/3?resp3=true`, '3', 'default', '3'],
    [`redis://default:${ENCODED_PASSWORD}@${tcp}/3?resp3=TRUE`, '3', 'default', '2'],
    [`redis://:${ENCODED_PASSWORD}@${tcp}//5//#ignored`, '5', 'default', '2'],
    [`redis://:${ENCODED_PASSWORD}@${tcp}/-0`, '0', 'default', '2'],
    [`unix://${secured.socketPath}?db=2&user=default&pass=${ENCODED_PASSWORD}`, '2', 'default', '2'],
    [`redis+unix://localhost${secured.socketPath}?pass=${ENCODED_PASSWORD}&db=4&resp3=true`, '4', 'default', '3'],
  ];
  for (const [url, db, user, resp] of forms) {
    await t.test(url, async () => {
      const client = AsyncClient.CreateConnection(url);
      const key = `form-${url}`;
      assert.equal(await client.set(key, db), 'OK');
      assert.equal(await client.get(key), db);
      const seen = await serverView(secured, 'get');
      assert.deepEqual([seen.db, seen.user, seen.resp, seen.name], [db, user, resp, '']);
    });
  }
  // Data written through one database is not seen through another.
  const db5 = AsyncClient.CreateConnection(`redis://:${ENCODED_PASSWORD}@${tcp}/5`);
  const db0 = AsyncClient.CreateConnection(`redis://:${ENCODED_PASSWORD}@${tcp}`);
  assert.equal(await db5.set('only-in-5', 'x'), 'OK');
  assert.equal(await db0.get('only-in-5'), null);
  assert.equal(await db5.get('only-in-5'), 'x');
});

test('connect and handshake failures are thrown', async () => {
  // Without credentials nothing of the handshake needs them; the first request is refused.
  const anonymous = AsyncClient.CreateConnection(`redis://127.0.0.1:${secured.port}`);
  await rejectsWith(anonymous.get('k'), 'Unknown', /NOAUTH/);
  throwsWith(() => AsyncClient.CreateConnection(`redis://:wrong@127.0.0.1:${secured.port}`), 'Unknown',
    /WRONGPASS|AuthenticationFailed/);
  throwsWith(() => AsyncClient.CreateConnection(`unix://${secured.socketPath}.missing`), 'Unknown', /No such file/);
});

test('a lost connection fails later requests instead of hanging', async () => {
  const server = await startRedisServer();
  const client = AsyncClient.CreateConnection(`redis://127.0.0.1:${server.port}`);
  assert.equal(await client.set('k', 'v'), 'OK');
  server.stop();
  await assert.rejects(client.get('k'), (e) => e instanceof Error && e.code === 'Unknown');
  await assert.rejects(client.set('k', 'v'), (e) => e instanceof Error && e.code === 'Unknown');
});

test('a server that never answers the handshake ends CreateConnection with the creation timeout', async () => {
  const server = await startRedisServer();
  process.kill(server.pid, 'SIGSTOP');
  try {
    throwsWith(() => AsyncClient.CreateConnection(`redis://127.0.0.1:${server.port}`), 'Unknown',
      `Failed to connect to 127.0.0.1:${server.port} within 10 seconds: the connection and handshake timed out`);
  } finally {
    server.stop();
  }
});

// Runs last: every client of the file is garbage by now, and a creation that failed earlier must
// not have left its thread running either.
test('a collected client takes its thread with it and rejects what was still in flight', async () => {
  const server = await startRedisServer();
  let pending;
  await (async () => {
    const clients = Array.from({ length: 4 }, () => AsyncClient.CreateConnection(`redis://127.0.0.1:${server.port}`));
    assert.ok(nodeThreads() >= 4);
    assert.equal(await clients[0].set('k', 'v'), 'OK');
    process.kill(server.pid, 'SIGSTOP');
    pending = clients[0].get('k').then(
      () => assert.fail('resolved'),
      (e) => e,
    );
  })();
  try {
    for (let i = 0; i < 200 && nodeThreads() > 0; i += 1) {
      gc();
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.equal(nodeThreads(), 0);
    const e = await pending;
    assert.ok(e instanceof Error);
    assert.deepEqual([e.code, e.message], ['Unknown', 'The request was dropped before it completed']);
  } finally {
    server.stop();
  }
});
