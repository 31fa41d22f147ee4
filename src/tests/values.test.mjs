// Reply values reach JavaScript through valueFromSplitPointer. The test-hooks build of the
// addon makes the native values from descriptions, so every kind can be converted here.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { loadHooksAddon } from '../../tests/js/load_addon.mjs';

const addon = loadHooksAddon();
const hooks = addon.testHooks;

const live = () => hooks.liveAddresses('ReplyValue');

// Makes the native value and converts it, checking that its record is gone afterwards.
const convert = (description, decodeUtf8) => {
  const before = live();
  const [low, high] = hooks.leakValue(description);
  assert.equal(live(), before + 1);
  try {
    return addon.valueFromSplitPointer(high, low, decodeUtf8);
  } finally {
    assert.equal(live(), before);
  }
};

const both = (description) => [convert(description, true), convert(description, false)];

test('scalars', () => {
  assert.deepEqual(both(null), [null, null]);
  assert.deepEqual(both({ ok: true }), ['OK', 'OK']);
  assert.deepEqual(both(-42n), [-42, -42]);
  assert.equal(convert(2n ** 53n + 1n, true), 2 ** 53);
  assert.deepEqual(both({ double: 1.5 }), [1.5, 1.5]);
  assert.deepEqual(both({ bool: false }), [false, false]);
});

test('byte strings: strings or Buffers', () => {
  assert.equal(convert({ bulk: 'abc' }, true), 'abc');
  const buf = convert({ bulk: 'abc' }, false);
  assert.ok(Buffer.isBuffer(buf));
  assert.deepEqual(buf, Buffer.from('abc'));
  assert.equal(convert({ bulk: '' }, true), '');
  const empty = convert({ bulk: '' }, false);
  assert.ok(Buffer.isBuffer(empty));
  assert.equal(empty.length, 0);
  const binary = Buffer.from([0, 0xff, 0x80, 0x61]);
  assert.deepEqual(convert({ bulk: binary }, false), binary);
  for (const kind of ['simple', 'verbatim']) {
    assert.equal(convert({ [kind]: 'héllo' }, true), 'héllo');
    assert.deepEqual(convert({ [kind]: 'héllo' }, false), Buffer.from('héllo'));
    assert.equal(convert({ [kind]: '' }, false).length, 0);
  }
  // Large bulk strings survive collection of the JavaScript side.
  const big = Buffer.alloc(1 << 20, 7);
  const out = convert({ bulk: big }, false);
  globalThis.gc?.();
  assert.ok(out.equals(big));
});

test('invalid UTF-8 fails the whole reply, nested or not, and still frees it', () => {
  const cases = [
    [[0x61, 0xff], 'invalid utf-8 sequence of 1 bytes from index 1'],
    [[0x61, 0xe2, 0x82], 'incomplete utf-8 byte sequence from index 1'],
    [[0xe0, 0x80, 0x80], 'invalid utf-8 sequence of 1 bytes from index 0'],
    [[0x61, 0x62, 0xe2, 0x82, 0x41], 'invalid utf-8 sequence of 2 bytes from index 2'],
    [[0xf0, 0x9f, 0x98, 0x41], 'invalid utf-8 sequence of 3 bytes from index 0'],
    [[0xf0, 0x9f, 0x98], 'incomplete utf-8 byte sequence from index 0'],
    [[0xed, 0xa0, 0x80], 'invalid utf-8 sequence of 1 bytes from index 0'],
    [[0xc0, 0x80], 'invalid utf-8 sequence of 1 bytes from index 0'],
  ];
  for (const [bytes, message] of cases) {
    const nested = { array: [{ bulk: 'fine' }, { map: [[{ bulk: 'k' }, { bulk: Buffer.from(bytes) }]] }] };
    for (const d of [{ bulk: Buffer.from(bytes) }, nested]) {
      assert.throws(() => convert(d, true), (e) => e.code === 'Unknown' && e.message === message, message);
    }
    assert.deepEqual(convert({ bulk: Buffer.from(bytes) }, false), Buffer.from(bytes));
  }
  assert.equal(convert({ bulk: Buffer.from('€😀') }, true), '€😀');
});

test('aggregates keep their order and shape', () => {
  assert.deepEqual(convert({ array: [1n, { bulk: 'x' }, null, { array: [] }] }, true), [1, 'x', null, []]);
  assert.deepEqual(convert({ set: [{ bulk: 'b' }, { bulk: 'a' }] }, true), ['b', 'a']);
  assert.deepEqual(
    convert({ map: [[{ bulk: 'a' }, 1n], [{ bulk: 'b' }, 2n], [{ bulk: 'a' }, 3n]] }, true),
    [{ key: 'a', value: 1 }, { key: 'b', value: 2 }, { key: 'a', value: 3 }],
  );
  const attr = convert({ attr: { value: { bulk: 'data' }, attributes: [[{ simple: 'ttl' }, 5n]] } }, false);
  assert.deepEqual(Object.keys(attr), ['value', 'attributes']);
  assert.deepEqual(attr.value, Buffer.from('data'));
  assert.deepEqual(attr.attributes.length, 1);
  assert.deepEqual(attr.attributes[0].key, Buffer.from('ttl'));
  assert.equal(attr.attributes[0].value, 5);
  const keys = convert({ map: [[{ bulk: 'k' }, { bulk: 'v' }]] }, false);
  assert.deepEqual(keys, [{ key: Buffer.from('k'), value: Buffer.from('v') }]);
});

test('big numbers become BigInts', () => {
  const cases = [0n, 1n, -1n, 2n ** 64n, -(2n ** 100n + 12345n), 2n ** 64n - 1n];
  for (const n of cases) assert.equal(convert({ bignum: n }, true), n);
});

test('push messages', () => {
  const push = convert({ push: { kind: 'Message', values: [{ bulk: 'chan' }, { bulk: 'payload' }] } }, true);
  assert.deepEqual(Object.keys(push), ['kind', 'values']);
  assert.deepEqual(push, { kind: 'Message', values: ['chan', 'payload'] });
  assert.equal(convert({ push: { kind: { other: 'xyz' }, values: [] } }, true).kind, 'Other("xyz")');
  assert.equal(convert({ push: { kind: { other: 'a"b\\c' }, values: [] } }, true).kind, 'Other("a\\"b\\\\c")');
  assert.throws(() => convert({ push: { kind: 'PMessage', values: [{ bulk: Buffer.from([0xff]) }] } }, true));
});

test('server errors are returned as RequestError values, never thrown', () => {
  const [err] = convert({ array: [{ error: { code: 'ERR', detail: 'unknown command' } }] }, true);
  assert.ok(err instanceof Error);
  assert.equal(err.name, 'RequestError');
  assert.equal(err.message, 'An error was signalled by the server: - ResponseError: unknown command');
  assert.equal(convert({ error: { code: 'NOSCRIPT' } }, false).message,
    'An error was signalled by the server:- NoScriptError');
  assert.equal(convert({ error: { code: 'WRONGPASS', detail: 'bad' } }, true).message, 'WRONGPASS: bad');
  assert.equal(convert({ error: { code: 'WEIRD' } }, true).message, 'WEIRD: Unknown extension error encountered');
});

test('an address is honoured once; bad arguments leave the record alone', () => {
  const before = live();
  const [low, high] = hooks.leakValue({ bulk: 'once' });
  assert.throws(() => addon.valueFromSplitPointer('x', low, true), (e) => e.code === 'NumberExpected');
  assert.throws(() => addon.valueFromSplitPointer(high, low, 'yes'), (e) => e.code === 'BooleanExpected');
  assert.throws(() => addon.valueFromSplitPointer(high, low + 8, true), (e) => e.code === 'InvalidArg');
  assert.equal(live(), before + 1);
  assert.equal(addon.valueFromSplitPointer(high, low, true), 'once');
  assert.throws(() => addon.valueFromSplitPointer(high, low, true), (e) => e.code === 'InvalidArg');
  assert.equal(live(), before);
});

test('createLeakedStringVec copies every view in order', () => {
  const backing = Buffer.from('xxabcxx');
  const view = backing.subarray(2, 5);
  const [low, high] = addon.createLeakedStringVec([view, new Uint8Array(0), Buffer.from([0, 0xff])]);
  view.fill(0x7a);
  assert.deepEqual(hooks.takeStringList(low, high), [Buffer.from('abc'), Buffer.alloc(0), Buffer.from([0, 0xff])]);
  assert.equal(hooks.takeStringList(low, high), null); // taken once only
  // A list's address is not a reply value.
  const [l2, h2] = addon.createLeakedStringVec([]);
  assert.throws(() => addon.valueFromSplitPointer(h2, l2, true), (e) => e.code === 'InvalidArg');
  assert.deepEqual(hooks.takeStringList(l2, h2), []);
});

test('createLeakedStringVec of 10,000 Buffers', () => {
  const items = Array.from({ length: 10000 }, (_, i) => Buffer.from(`value-${i}`));
  const before = hooks.liveAddresses('StringList');
  const [low, high] = addon.createLeakedStringVec(items);
  assert.equal(hooks.liveAddresses('StringList'), before + 1);
  const back = hooks.takeStringList(low, high);
  assert.equal(back.length, 10000);
  assert.ok(back.every((b, i) => b.equals(items[i])));
  assert.equal(hooks.liveAddresses('StringList'), before);
});

test('spans are counted while JavaScript holds them', () => {
  const before = hooks.liveAddresses('Span');
  const [low, high] = addon.createLeakedOtelSpan('hooked');
  assert.equal(hooks.liveAddresses('Span'), before + 1);
  addon.dropOtelSpan((BigInt(high) << 32n) | BigInt(low));
  assert.equal(hooks.liveAddresses('Span'), before);
});

test('Script references in the container', () => {
  const source = 'return "refs"';
  const hash = createHash('sha1').update(source).digest('hex');
  const a = new addon.Script(source);
  const b = new addon.Script(Buffer.from(source));
  assert.equal(hooks.scriptRefCount(hash), 2);
  a.release();
  a.release();
  assert.equal(hooks.scriptRefCount(hash), 1);
  b.release();
  assert.equal(hooks.scriptRefCount(hash), 0);
  b.release();
  assert.equal(hooks.scriptRefCount(hash), 0);
});
