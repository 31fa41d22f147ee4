// Reply values the way a user gets them: requests through the socket listener (the driver in
// tests/js), values taken from their addresses with valueFromSplitPointer, against a real
// redis-server.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';

import { ClosingError, Driver, RequestFailure, RequestType as T } from '../../tests/js/driver.mjs';
import { startRedisServer } from '../../tests/js/server.mjs';
import { loadAddon } from '../../tests/js/load_addon.mjs';

const addon = loadAddon();
let server;
const drivers = [];

// A generous request timeout: slow (sanitizer) builds must not turn into timeouts here.
const connect = async (options = {}) => {
  const d = await Driver.connect(addon, {
    addresses: [{ host: server.host, port: server.port }],
    requestTimeout: 10000,
    ...options,
  });
  drivers.push(d);
  return d;
};

before(async () => {
  server = await startRedisServer({ extraArgs: ['--enable-debug-command', 'yes'] });
});

after(async () => {
  await Promise.all(drivers.map((d) => d.close()));
  server?.stop();
});

const serverError = (detail) => `An error was signalled by the server: - ResponseError: ${detail}`;

const assertRequestError = (value, message) => {
  assert.ok(value instanceof Error, `not an Error: ${value}`);
  assert.equal(value.name, 'RequestError');
  assert.equal(value.message, message);
};

test('HGETALL becomes a list of {key, value} pairs, as strings or as Buffers', async () => {
  const d = await connect();
  await d.command(T.HSet, ['hash', 'a', '1', 'b', '2', 'bin', Buffer.from([0, 0xff])]);
  const pairs = await d.command(T.HGetAll, ['hash'], { decodeUtf8: false });
  assert.deepEqual(pairs.map(({ key, value }) => [key, value]), [
    [Buffer.from('a'), Buffer.from('1')],
    [Buffer.from('b'), Buffer.from('2')],
    [Buffer.from('bin'), Buffer.from([0, 0xff])],
  ]);
  for (const { key, value } of pairs) assert.ok(Buffer.isBuffer(key) && Buffer.isBuffer(value));

  await d.command(T.Del, ['hash']);
  await d.command(T.HSet, ['hash', 'a', '1', 'b', '2']);
  const expected = [{ key: 'a', value: '1' }, { key: 'b', value: '2' }];
  assert.deepEqual(await d.command(T.HGetAll, ['hash']), expected);
  assert.deepEqual(await d.command(T.HGetAll, ['no such hash']), []);
  // RESP2 sends a flat array; the client gives it the same shape.
  const resp2 = await connect({ protocol: 'RESP2' });
  assert.deepEqual(await resp2.command(T.HGetAll, ['hash']), expected);
});

test('bulk strings: strings, Buffers, nil and OK', async () => {
  const d = await connect();
  const bytes = Buffer.from([0x00, 0x80, 0xff, 0x61]);
  assert.equal(await d.set('bytes', bytes), 'OK');
  assert.equal(await d.set('text', 'héllo', { decodeUtf8: false }), 'OK');
  const got = await d.get('bytes', { decodeUtf8: false });
  assert.ok(Buffer.isBuffer(got));
  assert.deepEqual(got, bytes);
  assert.equal(await d.get('text'), 'héllo');
  assert.deepEqual(await d.get('text', { decodeUtf8: false }), Buffer.from('héllo'));
  assert.equal(await d.get('missing'), null);
  await d.set('empty', '');
  assert.equal(await d.get('empty'), '');
  assert.equal((await d.get('empty', { decodeUtf8: false })).length, 0);
  assert.equal(await d.command(T.Incr, ['n']), 1);
  // Buffers stay valid after many more replies have come and gone.
  const held = await Promise.all(Array.from({ length: 200 }, () => d.get('bytes', { decodeUtf8: false })));
  await Promise.all(Array.from({ length: 200 }, () => d.get('text')));
  for (const b of held) assert.deepEqual(b, bytes);
});

// The driver frames requests into chunks of its output buffer and reads replies through one
// reused buffer: bursts that span both, requests larger than a chunk, and keys of every text form
// must arrive whole and paired with their own replies.
test('bursts past the driver\'s buffers: every request and reply arrives whole and paired', async () => {
  const d = await connect({ inflightRequestsLimit: 20000 });
  const keys = ['k', 'é', 'ключ', '\u{1F600}', 'x'.repeat(32), 'y'.repeat(33), `${'z'.repeat(31)}é`];
  const big = Buffer.alloc(300 * 1024, 0x62);
  const values = (i) => (i % 997 === 0 ? big : i % 3 === 0 ? keys[i % keys.length] : `value ${i} ${'v'.repeat(i % 200)}`);
  const count = 12000;
  const key = (i) => `${keys[i % keys.length]}:${i}`;
  const sets = await Promise.all(Array.from({ length: count }, (_, i) => d.set(key(i), values(i))));
  assert.ok(sets.every((r) => r === 'OK'));
  const got = await Promise.all(Array.from({ length: count }, (_, i) => d.get(key(i), { decodeUtf8: i % 2 === 0 })));
  for (let i = 0; i < count; i += 1) {
    const expected = values(i);
    const asText = i % 2 === 0;
    if (asText) assert.equal(got[i], Buffer.isBuffer(expected) ? expected.toString() : expected, `key ${key(i)}`);
    else assert.deepEqual(got[i], Buffer.from(expected), `key ${key(i)}`);
  }
});

test('a server error inside a reply is an Error named RequestError, not a failure', async () => {
  const d = await connect();
  await d.set('word', 'abc');
  const incrError = serverError('value is not an integer or out of range');
  for (const atomic of [true, false]) {
    const replies = await d.batch([[T.Set, ['tx', '1']], [T.Incr, ['word']], [T.Incr, ['tx']]], { atomic });
    assert.equal(replies.length, 3);
    assert.equal(replies[0], 'OK');
    assertRequestError(replies[1], incrError);
    assert.equal(replies[2], 2);
    await d.command(T.Del, ['tx']);
  }
  // On its own the same error fails the request.
  await assert.rejects(d.command(T.Incr, ['word']), (e) => e instanceof RequestFailure && e.message === incrError);
  // A single command fails with an error found anywhere in its reply, a script's table too;
  // only batches keep errors in place.
  const script = new addon.Script("return {1, redis.error_reply('ERR inner'), 'x'}");
  try {
    await assert.rejects(d.invokeScript(script.getHash(), [], []),
      (e) => e instanceof RequestFailure && e.message === serverError('inner'));
    const [reply] = await d.batch([[T.CustomCommand, ['EVALSHA', script.getHash(), '0']]]);
    assert.equal(reply[0], 1);
    assertRequestError(reply[1], serverError('inner'));
    assert.equal(reply[2], 'x');
  } finally {
    script.release();
  }
});

test('invalid UTF-8 rejects with the text that names it, and the bytes are still readable', async () => {
  const d = await connect();
  const cases = [
    [Buffer.from([0x61, 0xff]), 'invalid utf-8 sequence of 1 bytes from index 1'],
    [Buffer.from([0x61, 0x62, 0xe2, 0x82]), 'incomplete utf-8 byte sequence from index 2'],
    [Buffer.from([0xe2, 0x28, 0xa1]), 'invalid utf-8 sequence of 1 bytes from index 0'],
  ];
  for (const [bytes, message] of cases) {
    await d.set('bad', bytes);
    await assert.rejects(d.get('bad'), (e) => {
      assert.equal(e.message, message);
      assert.equal(e.code, 'Unknown');
      return true;
    });
    // Nested, the one bad element fails the whole reply.
    await d.set('good', 'fine');
    await assert.rejects(d.custom(['MGET', 'good', 'bad']), { message });
    assert.deepEqual(await d.get('bad', { decodeUtf8: false }), bytes);
  }
  // The connection goes on.
  assert.equal(await d.get('good'), 'fine');
});

test('RESP3 kinds from DEBUG PROTOCOL: big numbers, attributes, verbatim strings', async () => {
  const d = await connect();
  assert.equal(await d.custom(['DEBUG', 'PROTOCOL', 'bignum']), 1234567999999999999999999999999999999n);
  assert.deepEqual(await d.custom(['DEBUG', 'PROTOCOL', 'attrib']), {
    value: 'Some real reply following the attribute',
    attributes: [{ key: 'key-popularity', value: ['key:123', 90] }],
  });
  assert.equal(await d.custom(['DEBUG', 'PROTOCOL', 'verbatim']), 'This is a verbatim\nstring');
  assert.deepEqual(await d.custom(['DEBUG', 'PROTOCOL', 'verbatim'], { decodeUtf8: false }),
    Buffer.from('This is a verbatim\nstring'));
  assert.deepEqual(await d.custom(['DEBUG', 'PROTOCOL', 'map']),
    [{ key: 0, value: false }, { key: 1, value: true }, { key: 2, value: false }]);
  assert.equal(await d.custom(['DEBUG', 'PROTOCOL', 'double']), 3.141);
});

test('createLeakedStringVec carries 10,000 arguments; a used or forged address is refused', async () => {
  const d = await connect();
  const values = Array.from({ length: 10000 }, (_, i) => Buffer.from(`v${i}`));
  const list = addon.createLeakedStringVec([Buffer.from('big list'), ...values]);
  assert.equal(await d.command(T.RPush, { address: list }), 10000);
  assert.equal(await d.command(T.LLen, ['big list']), 10000);
  assert.deepEqual(await d.custom(['LRANGE', 'big list', '9998', '-1']), ['v9998', 'v9999']);

  const refused = (e) => e instanceof RequestFailure && /unknown or already used/.test(e.message);
  await assert.rejects(d.command(T.RPush, { address: list }), refused);
  await assert.rejects(d.command(T.RPush, { address: [list[0] + 8, list[1]] }), refused);
  await assert.rejects(d.command(T.RPush, { address: [0, 0] }), refused);
  assert.equal(await d.command(T.LLen, ['big list']), 10000);

  // Scripts take their key and argument lists the same way.
  const script = new addon.Script('return {KEYS[1], ARGV[1], #ARGV}');
  try {
    const keys = addon.createLeakedStringVec([Buffer.from('k')]);
    const args = addon.createLeakedStringVec([Buffer.from('a'), new Uint8Array(0)]);
    assert.deepEqual(await d.invokeScriptByPointers(script.getHash(), keys, args), ['k', 'a', 2]);
  } finally {
    script.release();
  }
});

test('scripts run by hash; the core loads them when the server does not know them', async () => {
  const d = await connect();
  const source = 'return {KEYS[1], ARGV[1]}';
  const script = new addon.Script(source);
  const hash = createHash('sha1').update(source).digest('hex');
  assert.equal(script.getHash(), hash);
  assert.deepEqual(await d.custom(['SCRIPT', 'EXISTS', hash]), [false]);
  assert.deepEqual(await d.invokeScript(hash, ['k'], ['v']), ['k', 'v']);
  assert.deepEqual(await d.custom(['SCRIPT', 'EXISTS', hash]), [true]);
  await d.custom(['SCRIPT', 'FLUSH']);
  assert.deepEqual(await d.invokeScript(hash, ['k2'], ['v2'], { decodeUtf8: false }),
    [Buffer.from('k2'), Buffer.from('v2')]);
  // Once released and flushed, the server's NOSCRIPT error comes through.
  script.release();
  await d.custom(['SCRIPT', 'FLUSH']);
  await assert.rejects(d.invokeScript(hash, ['k'], ['v']), (e) => e instanceof RequestFailure && /NoScriptError/.test(e.message));
});

test('push messages arrive without a request, while requests are answered', async () => {
  const subscriber = await connect({ subscriptions: { exact: ['news'], pattern: ['n*'] } });
  const pushes = [];
  subscriber.onPush((p) => pushes.push(p));
  const publisher = await connect();
  const messages = () => pushes.filter((p) => p.kind === 'Message' || p.kind === 'PMessage');
  // Subscriptions are made when the client connects; publish until both have taken effect.
  for (let i = 0; i < 500 && (await publisher.command(T.Publish, ['news', 'hello'])) < 2; i += 1) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.equal(await subscriber.get('missing'), null);
  for (let i = 0; i < 1000 && messages().length < 2; i += 1) await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(messages().find((p) => p.kind === 'Message'), { kind: 'Message', values: ['news', 'hello'] });
  assert.deepEqual(messages().find((p) => p.kind === 'PMessage'), { kind: 'PMessage', values: ['n*', 'news', 'hello'] });
});

test('request failures: server errors, an empty request', async () => {
  const d = await connect();
  await assert.rejects(d.custom(['NO-SUCH-COMMAND']), (e) => {
    assert.ok(e instanceof RequestFailure);
    assert.equal(e.kind, 'Unspecified');
    assert.match(e.message, /^An error was signalled by the server: - ResponseError: unknown command/);
    return true;
  });
  await assert.rejects(d.emptyRequest(), (e) => e instanceof ClosingError && e.message === 'Received empty request');
  assert.equal(await d.custom(['PING']), 'PONG');
});

test('getStatistics follows the clients and connections', async () => {
  const stats = () => addon.getStatistics();
  const counts = () => {
    const s = stats();
    assert.equal(typeof s.total_clients, 'string');
    assert.equal(typeof s.total_connections, 'string');
    return [Number(s.total_clients), Number(s.total_connections)];
  };
  // Close what the other tests opened, so the counts start from a known point.
  await Promise.all(drivers.splice(0).map((d) => d.close()));
  const settle = async (want) => {
    for (let i = 0; i < 1000 && counts().join() !== want.join(); i += 1) await new Promise((r) => setTimeout(r, 5));
    assert.deepEqual(counts(), want);
  };
  await settle([0, 0]);
  const a = await connect();
  assert.deepEqual(counts(), [1, 1]);
  const b = await connect();
  assert.deepEqual(counts(), [2, 2]);
  // A lazy client counts once it exists, and its connection once it has connected.
  const lazy = await connect({ lazyConnect: true });
  assert.deepEqual(counts(), [2, 2]);
  await lazy.custom(['PING']);
  assert.deepEqual(counts(), [3, 3]);
  await a.close();
  await settle([2, 2]);
  await Promise.all([b.close(), lazy.close()]);
  await settle([0, 0]);
});
