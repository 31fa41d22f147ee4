// The driver's hand-written protobuf against the schema files: what it writes must read back
// through a generic protobuf reader loaded from pelgo-core/src/protobuf, and what such a
// writer produces must read back through the driver, however the bytes are split.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import protobuf from 'protobufjs';

import {
  NO_ROOM,
  ResponseReader,
  batchRequest,
  clusterScanRequest,
  commandRequest,
  connectionRequest,
  fastCommandRequest,
  fastCommandRequestSize,
  scriptByPointersRequest,
  scriptRequest,
  writeFastCommandRequest,
} from '../../tests/js/wire.mjs';

const protoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../pelgo-core/src/protobuf');
const root = await protobuf.load(['connection_request.proto', 'command_request.proto', 'response.proto']
  .map((f) => path.join(protoDir, f)));
const ConnectionRequest = root.lookupType('pelgo.connection_request.ConnectionRequest');
const CommandRequest = root.lookupType('pelgo.command_request.CommandRequest');
const Response = root.lookupType('pelgo.response.Response');

const asObject = (type, msg) => type.toObject(msg, { longs: String, enums: String, bytes: String, defaults: false });

// Reads one length-delimited message and checks that the frame holds exactly that.
const readFramed = (type, buf) => {
  const reader = protobuf.Reader.create(buf);
  const msg = type.decodeDelimited(reader);
  assert.equal(reader.pos, buf.length, 'bytes left after the framed message');
  return asObject(type, msg);
};

const b64 = (s) => Buffer.from(s).toString('base64');

test('connection requests read back through the schema', () => {
  const cases = [
    [{ addresses: [] }, {}],
    [
      {
        addresses: [{ host: '127.0.0.1', port: 6379 }, { host: '::1', port: 70000 }],
        tls: 'InsecureTls',
        protocol: 'RESP2',
        requestTimeout: 1000,
        connectionTimeout: 300, // field 16: a two-byte key
        databaseId: 3,
        clientName: 'név',
        credentials: { password: 'pw', username: 'u' },
        subscriptions: { exact: ['news', Buffer.from([0xff, 0])], pattern: ['n*'] },
        inflightRequestsLimit: 5,
        lazyConnect: true, // field 17
      },
      {
        addresses: [{ host: '127.0.0.1', port: 6379 }, { host: '::1', port: 70000 }],
        tlsMode: 'InsecureTls',
        protocol: 'RESP2',
        requestTimeout: 1000,
        connectionTimeout: 300,
        databaseId: 3,
        clientName: 'név',
        credentials: { password: 'pw', username: 'u' },
        pubsubSubscriptions: {
          channelsOrPatternsByType: {
            0: { channelsOrPatterns: [b64('news'), Buffer.from([0xff, 0]).toString('base64')] },
            1: { channelsOrPatterns: [b64('n*')] },
          },
        },
        inflightRequestsLimit: 5,
        lazyConnect: true,
      },
    ],
  ];
  for (const [options, expected] of cases) {
    const got = readFramed(ConnectionRequest, connectionRequest(options));
    assert.deepEqual(got, expected);
  }
});

test('cluster connection requests read back through the schema', () => {
  const seeds = [{ host: '127.0.0.1', port: 7000 }, { host: '127.0.0.1', port: 7001 }];
  const cases = [
    [{ addresses: seeds, clusterMode: true, readFrom: 'Primary' }, { addresses: seeds, clusterModeEnabled: true }],
    [
      { addresses: seeds, clusterMode: true, readFrom: 'PreferReplicaInClientZone', clientAz: 'eu-1a', periodicChecks: 30 },
      {
        addresses: seeds,
        clusterModeEnabled: true,
        readFrom: 'PreferReplicaInClientZone',
        clientAz: 'eu-1a',
        periodicChecksManualInterval: { durationInSec: 30 },
      },
    ],
    [
      { addresses: [], readFrom: 'PreferReplicaAndPrimaryInClientZone', periodicChecks: 'disabled' },
      { readFrom: 'PreferReplicaAndPrimaryInClientZone', periodicChecksDisabled: {} },
    ],
    // Numbers the core must refuse or map go out as they are; -1 as a ten-byte varint.
    [{ addresses: [], readFrom: 2 }, { readFrom: 2 }],
    [{ addresses: [], readFrom: -1 }, { readFrom: -1 }],
  ];
  for (const [options, expected] of cases) {
    assert.deepEqual(readFramed(ConnectionRequest, connectionRequest(options)), expected, JSON.stringify(options));
  }
  assert.throws(() => connectionRequest({ addresses: [], readFrom: 'Nearest' }), /unknown read strategy/);
});

test('explicit routes read back through the schema', () => {
  const cases = [
    [0, { simpleRoute: 'AllNodes' }], // the zero value still marks the route as given
    ['AllPrimaries', { simpleRoute: 'AllPrimaries' }],
    ['Random', { simpleRoute: 'Random' }],
    [3, { simpleRoute: 3 }],
    [{ key: 'user:{42}' }, { keySlot: { key: 'user:{42}' } }],
    [{ key: 'user:{42}', replica: true }, { keySlot: { slotType: 'Replica', key: 'user:{42}' } }],
    [{ slot: 16383, replica: true }, { slotId: { slotType: 'Replica', slotId: 16383 } }],
    [{ slot: 0 }, { slotId: {} }], // slot 0 is proto3's default
    [{ slot: -1 }, { slotId: { slotId: -1 } }],
    [{ host: '10.0.0.1', port: 7005 }, { address: { host: '10.0.0.1', port: 7005 } }],
    [{ host: '::1', port: -1 }, { address: { host: '::1', port: -1 } }],
  ];
  for (const [route, expected] of cases) {
    const label = JSON.stringify(route);
    assert.deepEqual(readFramed(CommandRequest, commandRequest(1, 1504, ['k'], { route })).route, expected, label);
    assert.deepEqual(readFramed(CommandRequest, batchRequest(2, [[1504, ['k']]], { route })).route, expected, label);
    assert.deepEqual(readFramed(CommandRequest, scriptRequest(3, 'abc', [], [], { route })).route, expected, label);
  }
  assert.throws(() => commandRequest(1, 1504, ['k'], { route: 'Everywhere' }), /unknown route/);
  assert.throws(() => commandRequest(1, 1504, ['k'], { route: {} }), /unknown route/);

  assert.deepEqual(
    readFramed(CommandRequest, batchRequest(4, [[1504, ['k']]], { retryTransientErrors: true, retryAfterReconnect: false })).batch,
    {
      commands: [{ requestType: 1504, argumentList: { arguments: [b64('k')] } }],
      firstRetryFlag: true,
      secondRetryFlag: false,
    },
  );
});

test('cluster scan requests read back through the schema', () => {
  const cases = [
    [{}, {}],
    [{ cursorId: '' }, {}],
    [
      { cursorId: '_-0123456789abcdefghi', matchPattern: 'user:*', count: 100, objectType: 'hash', allowNonCoveredSlots: true },
      { cursorId: '_-0123456789abcdefghi', matchPattern: b64('user:*'), count: '100', objectType: 'hash', allowNonCoveredSlots: true },
    ],
    // Given but empty or zero stays given.
    [{ matchPattern: '', count: 0, objectType: '' }, { matchPattern: '', count: '0', objectType: '' }],
    [{ matchPattern: Buffer.from([0, 0xff, 0x2a]) }, { matchPattern: Buffer.from([0, 0xff, 0x2a]).toString('base64') }],
    // Counts the core refuses, as JavaScript might send them.
    [{ count: -1 }, { count: '-1' }],
    [{ count: 2n ** 32n }, { count: '4294967296' }],
    [{ count: -(2n ** 63n) }, { count: '-9223372036854775808' }],
  ];
  for (const [scan, expected] of cases) {
    const got = readFramed(CommandRequest, clusterScanRequest(6, scan));
    assert.deepEqual(got, { callbackIndex: 6, clusterScan: expected }, JSON.stringify(scan, (k, v) => (typeof v === 'bigint' ? String(v) : v)));
  }
  assert.deepEqual(readFramed(CommandRequest, clusterScanRequest(7, {}, { spanAddress: [9, 0] })), {
    callbackIndex: 7,
    clusterScan: {},
    spanAddress: '9',
  });
});

test('command requests read back through the schema', () => {
  const big = Buffer.alloc(300, 0x61); // lengths past one varint byte
  const args = ['k', big, '', 'ü'];
  const inline = {
    callbackIndex: 300,
    singleCommand: { requestType: 1517, argumentList: { arguments: args.map((a) => Buffer.from(a).toString('base64')) } },
  };
  assert.deepEqual(readFramed(CommandRequest, commandRequest(300, 1517, args)), inline);
  assert.deepEqual(readFramed(CommandRequest, fastCommandRequest(300, 1517, args)), inline);
  assert.deepEqual(readFramed(CommandRequest, fastCommandRequest(2 ** 32 - 2, 1504, ['x'])).callbackIndex, 2 ** 32 - 2);

  // Addresses: [low, high] halves joined into one uint64, the top bit included.
  const address = [0x80000000, 0xfffffffe];
  assert.deepEqual(readFramed(CommandRequest, commandRequest(1, 821, { address }, { route: 2, spanAddress: [5, 1] })), {
    callbackIndex: 1,
    singleCommand: { requestType: 821, argumentListAddress: String((0xfffffffen << 32n) | 0x80000000n) },
    route: { simpleRoute: 'Random' },
    spanAddress: String(2 ** 32 + 5),
  });

  assert.deepEqual(readFramed(CommandRequest, batchRequest(7, [[1517, ['a', '1']], [1509, ['a']]],
    { atomic: true, raiseOnError: false, timeoutMs: 0 })), {
    callbackIndex: 7,
    batch: {
      atomic: true,
      commands: [
        { requestType: 1517, argumentList: { arguments: [b64('a'), b64('1')] } },
        { requestType: 1509, argumentList: { arguments: [b64('a')] } },
      ],
      raiseOnError: false,
      timeoutMs: 0,
    },
  });
  assert.deepEqual(readFramed(CommandRequest, scriptRequest(8, 'abc', ['k1', 'k2'], ['v'])), {
    callbackIndex: 8,
    scriptCall: { hash: 'abc', keys: [b64('k1'), b64('k2')], arguments: [b64('v')] },
  });
  assert.deepEqual(readFramed(CommandRequest, scriptByPointersRequest(9, 'abc', undefined, [1, 0])), {
    callbackIndex: 9,
    scriptCallByPointers: { hash: 'abc', argumentsAddress: '1' },
  });
});

test('requests framed in place match the general framing byte for byte, and never write past the end', () => {
  const text = (n, c = 'a') => c.repeat(n);
  const argLists = [
    [],
    ['bench:1'],
    [text(32), text(33)], // the longest text copied char by char, and one past it
    ['é', 'k'], // short but not ASCII: two bytes for one char
    [text(31) + 'é'],
    [text(40, 'é'), '\u{1f600}'],
    [Buffer.from([0, 0xff]), new Uint8Array(0), ''],
    [Buffer.alloc(200, 0x62), text(127), text(128)], // lengths on both sides of one varint byte
  ];
  const indices = [0, 127, 128, 2 ** 28, 2 ** 32 - 2];
  // Request types of one and of two varint bytes.
  for (const [args, type] of argLists.flatMap((a) => [[a, 1], [a, 1517]])) {
    for (const index of indices) {
      const what = `${JSON.stringify(args)} as ${type} under ${index}`;
      const expected = commandRequest(index, type, args);
      assert.deepEqual(fastCommandRequest(index, type, args), expected, what);
      assert.equal(fastCommandRequestSize(index, type, args), expected.length, what);
      // At an offset inside a larger buffer: exactly the request's bytes, then room to spare or none.
      for (const spare of [0, 5]) {
        const buf = Buffer.alloc(3 + expected.length + spare, 0xee);
        assert.equal(writeFastCommandRequest(buf, 3, index, type, args), 3 + expected.length, what);
        assert.deepEqual(buf.subarray(3, 3 + expected.length), expected, what);
        assert.ok(buf.subarray(3 + expected.length).every((b) => b === 0xee), what);
      }
      const short = Buffer.alloc(3 + expected.length - 1, 0xee);
      assert.equal(writeFastCommandRequest(short, 3, index, type, args), NO_ROOM, what);
    }
  }
  assert.throws(() => fastCommandRequest(1, 1517, [5]), TypeError);
});

test('value and constant responses of every varint width read back exactly', () => {
  const indices = [0, 1, 127, 128, 2 ** 21 - 1, 2 ** 21, 2 ** 28 - 1, 2 ** 28, 2 ** 32 - 2];
  const addresses = [1n, 2n ** 31n, 2n ** 32n + 3n, 2n ** 35n - 1n, 2n ** 35n, 0x7f12_3456_789an,
    2n ** 56n, 2n ** 63n - 1n, 2n ** 63n, 2n ** 64n - 1n];
  const frames = [];
  const expected = [];
  for (const callbackIndex of indices) {
    for (const address of addresses) {
      frames.push(Buffer.from(Response.encodeDelimited(Response.fromObject({ callbackIndex, valueAddress: String(address) })).finish()));
      expected.push({ callbackIndex, kind: 'value', high: Number(address >> 32n), low: Number(address & 0xffffffffn),
        isPush: false, spanHigh: -1, spanLow: -1 });
    }
    frames.push(Buffer.from(Response.encodeDelimited(Response.fromObject({ callbackIndex, constantResponse: 0 })).finish()));
    expected.push({ callbackIndex, kind: 'constant', constant: 0, isPush: false, spanHigh: -1, spanLow: -1 });
  }
  // A constant of more than one byte, and one followed by another field.
  frames.push(Buffer.from([0x05, 0x08, 0x05, 0x18, 0x81, 0x01]), Buffer.from([0x06, 0x08, 0x06, 0x18, 0x00, 0x30, 0x01]));
  expected.push({ callbackIndex: 5, kind: 'constant', constant: 129, isPush: false },
    { callbackIndex: 6, kind: 'constant', constant: 0, isPush: true });
  // After a response with every field, so nothing of it may stay behind.
  frames.unshift(Buffer.from(Response.encodeDelimited(Response.fromObject({ callbackIndex: 3, valueAddress: '9', isPush: true,
    spanAddress: '4' })).finish()));
  const got = [];
  const reader = new ResponseReader((r) => got.push({ ...r }));
  reader.push(Buffer.concat(frames));
  const pick = (r, e) => Object.fromEntries(Object.keys(e).map((k) => [k, r[k]]));
  assert.deepEqual(pick(got[0], { isPush: true, spanLow: 4 }), { isPush: true, spanLow: 4 });
  assert.equal(got.length, expected.length + 1);
  expected.forEach((e, i) => assert.deepEqual(pick(got[i + 1], e), e, `response ${i}`));
});

test('responses are read whatever the field order and however the bytes arrive', () => {
  const responses = [
    { callbackIndex: 0, constantResponse: 0 },
    { callbackIndex: 5 },
    { callbackIndex: 6, valueAddress: '18446744073709551615', spanAddress: '0' },
    { callbackIndex: 7, valueAddress: String(2 ** 32 + 3) },
    { callbackIndex: 0, isPush: true, valueAddress: '1' },
    { callbackIndex: 8, requestError: { kind: 2, message: 'timed out' } },
    { callbackIndex: 9, requestError: {} },
    { callbackIndex: 4294967295, closingError: 'Received empty request' },
    { callbackIndex: 10, closingError: '' },
  ];
  const expected = [
    { callbackIndex: 0, kind: 'constant', constant: 0 },
    { callbackIndex: 5, kind: 'none' },
    { callbackIndex: 6, kind: 'value', high: 0xffffffff, low: 0xffffffff, spanHigh: 0, spanLow: 0 },
    { callbackIndex: 7, kind: 'value', high: 1, low: 3 },
    { callbackIndex: 0, kind: 'value', high: 0, low: 1, isPush: true },
    { callbackIndex: 8, kind: 'error', errorKind: 2, message: 'timed out' },
    { callbackIndex: 9, kind: 'error', errorKind: 0, message: '' },
    { callbackIndex: 4294967295, kind: 'closing', message: 'Received empty request' },
    { callbackIndex: 10, kind: 'closing', message: '' },
  ];
  const frames = responses.map((r) => Buffer.from(Response.encodeDelimited(Response.fromObject(r)).finish()));
  // The core writes the push flag and the span before the value; a reader must not care.
  const reordered = Buffer.from([0x04, 0x30, 0x01, 0x10, 0x01]);
  frames.push(reordered);
  expected.push({ callbackIndex: 0, kind: 'value', high: 0, low: 1, isPush: true });
  const wire = Buffer.concat(frames);

  const pick = (r, e) => Object.fromEntries(Object.keys(e).map((k) => [k, r[k]]));
  // Each piece as its own view of the bytes, or copied into one read buffer that is overwritten
  // after every push (as the driver reads): what the reader keeps of a piece must be its own.
  const scratch = Buffer.alloc(wire.length);
  for (const reused of [false, true]) {
    for (const chunkSize of [1, 2, 3, 7, wire.length]) {
      const got = [];
      const reader = new ResponseReader((r) => got.push({ ...r }));
      for (let i = 0; i < wire.length; i += chunkSize) {
        const piece = wire.subarray(i, i + chunkSize);
        if (!reused) reader.push(piece);
        else {
          piece.copy(scratch);
          reader.push(scratch, piece.length);
          scratch.fill(0xff);
        }
      }
      const what = `chunks of ${chunkSize}${reused ? ' through one reused buffer' : ''}`;
      assert.equal(got.length, expected.length, what);
      got.forEach((r, i) => assert.deepEqual(pick(r, expected[i]), expected[i], `response ${i}, ${what}`));
      assert.equal(got[0].isPush, false);
    }
  }
});
