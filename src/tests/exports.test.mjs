import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { threadsNamed, throwsWith } from '../../tests/js/checks.mjs';
import { loadAddon } from '../../tests/js/load_addon.mjs';

// The logger reads its directory when it is set up, so this comes before any call into it.
const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelgo-node-test-'));
process.env.PELGO_LOG_DIR = logDir;

const runtimeThreads = () => threadsNamed('pelgo-runtime-thread');

const threadsBeforeLoad = runtimeThreads();
const addon = loadAddon();
const threadsAfterLoad = runtimeThreads();

const logText = () =>
  fs
    .readdirSync(logDir)
    .map((f) => fs.readFileSync(path.join(logDir, f), 'utf8'))
    .join('');

// Everything logged from now on goes to a file the tests can read back.
const inForce = addon.InitInternalLogger(addon.Level.Trace, 'node-test.log');

test('exports come in their registration order with their kinds', () => {
  assert.deepEqual(Object.keys(addon), [
    'Level',
    'MAX_REQUEST_ARGS_LEN',
    'DEFAULT_REQUEST_TIMEOUT_IN_MILLISECONDS',
    'DEFAULT_CONNECTION_TIMEOUT_IN_MILLISECONDS',
    'DEFAULT_INFLIGHT_REQUESTS_LIMIT',
    'AsyncClient',
    'StartSocketConnection',
    'InitOpenTelemetry',
    'log',
    'InitInternalLogger',
    'valueFromSplitPointer',
    'createLeakedStringVec',
    'createLeakedOtelSpan',
    'dropOtelSpan',
    'Script',
    'ClusterScanCursor',
    'getStatistics',
  ]);
  assert.equal(addon.MAX_REQUEST_ARGS_LEN, 4096);
  assert.equal(addon.DEFAULT_REQUEST_TIMEOUT_IN_MILLISECONDS, 250);
  assert.equal(addon.DEFAULT_CONNECTION_TIMEOUT_IN_MILLISECONDS, 250);
  assert.equal(addon.DEFAULT_INFLIGHT_REQUESTS_LIMIT, 1000);
  for (const f of ['StartSocketConnection', 'InitOpenTelemetry', 'log', 'InitInternalLogger', 'valueFromSplitPointer',
    'createLeakedStringVec', 'createLeakedOtelSpan', 'dropOtelSpan', 'getStatistics', 'AsyncClient', 'Script',
    'ClusterScanCursor']) {
    assert.equal(typeof addon[f], 'function', f);
  }
  assert.equal(addon.valueFromSplitPointer.name, 'valueFromSplitPointer');
  assert.equal(typeof addon.AsyncClient.CreateConnection, 'function');
  assert.deepEqual(Object.keys(addon.AsyncClient.prototype), ['get', 'set']);
  assert.deepEqual(Object.keys(addon.Script.prototype), ['getHash', 'release']);
  assert.deepEqual(Object.keys(addon.ClusterScanCursor.prototype), ['getCursor', 'isFinished']);
});

test('Level keys and values', () => {
  assert.deepEqual(Object.entries(addon.Level), [
    ['Debug', 3],
    ['Error', 0],
    ['Info', 2],
    ['Trace', 4],
    ['Warn', 1],
    ['Off', 5],
  ]);
});

test('loading starts no runtime thread', () => {
  assert.equal(threadsBeforeLoad, 0);
  assert.equal(threadsAfterLoad, 0);
});

test('levels from JavaScript', () => {
  assert.equal(inForce, addon.Level.Trace);
  for (const n of [6, -1, 9]) {
    throwsWith(() => addon.log(n, 'id', 'msg'), 'InvalidArg', `value \`${n}\` does not match any variant of enum \`Level\``);
  }
  throwsWith(() => addon.InitInternalLogger(9), 'InvalidArg', 'value `9` does not match any variant of enum `Level`');
  throwsWith(
    () => addon.log('warn', 'id', 'msg'),
    'NumberExpected',
    /^Failed to convert napi value into enum `Level`\. NumberExpected, .*string/,
  );
  throwsWith(() => addon.log(addon.Level.Warn, 5, 'msg'), 'StringExpected', /number/);
  throwsWith(() => addon.log(addon.Level.Warn, 'id'), 'StringExpected', /undefined/);
});

test('log writes one event per call, filtered by the level in force', () => {
  addon.log(addon.Level.Off, 'node-test', 'never written');
  assert.throws(() => addon.log(7, 'node-test', 'not written either'));
  addon.log(addon.Level.Info, 'node-test', 'first line');
  assert.match(logText(), /node-test - first line/);
  assert.doesNotMatch(logText(), /written/);

  // No arguments: no level and no file, so the console at Warn.
  assert.equal(addon.InitInternalLogger(), addon.Level.Warn);
  assert.equal(addon.InitInternalLogger(undefined, null), addon.Level.Warn);
  assert.equal(addon.InitInternalLogger(addon.Level.Trace, 'node-test.log'), addon.Level.Trace);
});

test('Script hashes its source and releases one reference per object', () => {
  const source = `return 'node-test ${process.pid}'`;
  const sha1 = createHash('sha1').update(source).digest('hex');
  const a = new addon.Script(source);
  const b = new addon.Script(Buffer.from(source));
  assert.equal(a.getHash(), sha1);
  assert.equal(b.getHash(), sha1);
  assert.equal(new addon.Script(new Uint8Array(Buffer.from(source))).getHash(), sha1);

  a.release();
  a.release(); // the same object again: nothing more is dropped
  b.release();
  const lines = logText().split('\n').filter((l) => l.includes(sha1));
  assert.deepEqual(
    lines.filter((l) => l.includes('script_lifetime')).map((l) => l.replace(/^.*script_lifetime - /, '')),
    [
      `Added script with hash: \`${sha1}\`, ref_count = 1`,
      `Added script with hash: \`${sha1}\`, ref_count = 2`,
      `Added script with hash: \`${sha1}\`, ref_count = 3`,
      `Decremented ref_count for script \`${sha1}\`: new ref_count = 2.`,
      `Decremented ref_count for script \`${sha1}\`: new ref_count = 1.`,
    ],
  );
  assert.ok(lines.some((l) => l.includes(`script lifetime - Added script with hash: \`${sha1}\``)));
});

test('two releases of two Scripts remove the script', () => {
  const source = 'return redis.call("PING")';
  const [a, b] = [new addon.Script(source), new addon.Script(source)];
  a.release();
  b.release();
  const hash = a.getHash();
  assert.match(logText(), new RegExp(`Removed script with hash \`${hash}\` \\(ref_count reached 0\\)\\.`));
});

test('Script refuses other sources and foreign receivers', () => {
  throwsWith(() => new addon.Script(42), 'InvalidArg');
  throwsWith(() => new addon.Script(new Uint16Array(2)), 'InvalidArg');
  throwsWith(() => new addon.Script(), 'InvalidArg');
  // The host refuses a foreign receiver before the method runs; either way nothing is read.
  assert.throws(() => addon.Script.prototype.getHash.call({}));
  assert.throws(() => addon.Script.prototype.release.call(Object.create(addon.Script.prototype)));
});

test('getStatistics gives decimal strings', () => {
  const stats = addon.getStatistics();
  assert.deepEqual(Object.keys(stats), ['total_connections', 'total_clients']);
  assert.deepEqual(stats, { total_connections: '0', total_clients: '0' });
});

test('createLeakedStringVec gives [low, high] and refuses what is not a list of Uint8Array', () => {
  for (const arg of [[], [Buffer.from('abc'), new Uint8Array(0)]]) {
    const pair = addon.createLeakedStringVec(arg);
    assert.equal(pair.length, 2);
    for (const half of pair) assert.ok(Number.isInteger(half) && half >= 0 && half < 2 ** 32);
    assert.ok(pair[0] !== 0 || pair[1] !== 0);
  }
  assert.throws(() => addon.createLeakedStringVec('abc'));
  throwsWith(() => addon.createLeakedStringVec({ length: 1, 0: Buffer.from('a') }), 'InvalidArg');
  assert.throws(() => addon.createLeakedStringVec([1]));
  throwsWith(() => addon.createLeakedStringVec([Buffer.from('a'), new Uint16Array(1)]), 'InvalidArg', /Uint16Array/);
  throwsWith(() => addon.createLeakedStringVec([new Uint8ClampedArray(1)]), 'InvalidArg', /Uint8ClampedArray/);
});

test('valueFromSplitPointer refuses forged and foreign addresses without touching them', () => {
  const [low, high] = addon.createLeakedStringVec([Buffer.from('x')]);
  throwsWith(() => addon.valueFromSplitPointer(high, low, true), 'InvalidArg');
  throwsWith(() => addon.valueFromSplitPointer(0, 0x1234, false), 'InvalidArg');
  throwsWith(() => addon.valueFromSplitPointer(0xffffffff, 0xfffffff0, false), 'InvalidArg');
  throwsWith(() => addon.valueFromSplitPointer('0', 0, true), 'NumberExpected', /string/);
  throwsWith(() => addon.valueFromSplitPointer(0, 0), 'BooleanExpected');
});

test('spans: created, dropped once, bad addresses only logged', () => {
  const [low, high] = addon.createLeakedOtelSpan('node-test-span');
  const address = (BigInt(high) << 32n) | BigInt(low);
  assert.equal(addon.dropOtelSpan(address), undefined);
  const cases = [
    [address, 'Failed to drop span. The span address is unknown or was already dropped.'],
    [0n, 'Failed to drop span. Received a zero pointer value.'],
    [-5n, 'Failed to drop span. Received a negative pointer value.'],
    [2n ** 64n + 1n, 'Failed to drop span. Some data was lost in the conversion to u64.'],
    [0x1234n, 'Failed to drop span. The span address is unknown or was already dropped.'],
  ];
  for (const [value, message] of cases) {
    const before = logText().split(`OpenTelemetry - ${message}`).length;
    assert.equal(addon.dropOtelSpan(value), undefined);
    assert.equal(logText().split(`OpenTelemetry - ${message}`).length, before + 1, message);
  }
  throwsWith(() => addon.dropOtelSpan(5), 'BigintExpected');
  assert.throws(() => addon.createLeakedOtelSpan(5));
});

test('InitOpenTelemetry validates before it starts anything', () => {
  const cases = [
    [{}, 'InvalidArg', 'At least one of traces or metrics must be provided for OpenTelemetry configuration.'],
    [{ traces: {} }, 'InvalidArg', 'Missing field `endpoint` on OpenTelemetryConfig.traces'],
    [{ metrics: {} }, 'InvalidArg', 'Missing field `endpoint` on OpenTelemetryConfig.metrics'],
    [{ traces: { endpoint: 5 } }, 'StringExpected',
      /number into a string on OpenTelemetryTracesConfig\.endpoint on OpenTelemetryConfig\.traces$/],
    [{ traces: { endpoint: 'file:///tmp/x.json', samplePercentage: 'all' } }, 'NumberExpected',
      / on OpenTelemetryTracesConfig\.samplePercentage on OpenTelemetryConfig\.traces$/],
    [{ traces: null }, 'ObjectExpected', / on OpenTelemetryConfig\.traces$/],
    [{ metrics: { endpoint: 'file:///tmp/x.json' }, flushIntervalMs: 'soon' }, 'NumberExpected',
      / on OpenTelemetryConfig\.flushIntervalMs$/],
    [{ metrics: { endpoint: 'file:///tmp/x.json' }, flushIntervalMs: 0 }, 'Unknown',
      'InvalidInput: flushIntervalMs must be a positive integer (got: 0)'],
    [{ metrics: { endpoint: 'file:///tmp/x.json' }, flushIntervalMs: -3 }, 'Unknown',
      'InvalidInput: flushIntervalMs must be a positive integer (got: -3)'],
  ];
  for (const [config, code, message] of cases) throwsWith(() => addon.InitOpenTelemetry(config), code, message);
  throwsWith(() => addon.InitOpenTelemetry(), 'ObjectExpected');
  assert.equal(runtimeThreads(), 0);
});

test('InitOpenTelemetry with a file endpoint starts the shared runtime once', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelgo-otel-'));
  const config = { traces: { endpoint: `file://${dir}` }, flushIntervalMs: 100 };
  assert.equal(addon.InitOpenTelemetry(config), undefined);
  assert.equal(addon.InitOpenTelemetry(config), undefined);
  assert.equal(runtimeThreads(), 1);
  // Validation still runs after a success.
  throwsWith(() => addon.InitOpenTelemetry({}), 'InvalidArg');
});

test('AsyncClient is made only by CreateConnection', () => {
  throwsWith(() => new addon.AsyncClient(), 'GenericFailure', 'Class contains no `constructor`, can not new it!');
});

test('ClusterScanCursor keeps its cursor text and knows the finished one', () => {
  const cases = [
    [[], '', false],
    [[undefined], '', false],
    [[null], '', false],
    [['finished'], 'finished', true],
    [['Finished'], 'Finished', false],
    [['finished '], 'finished ', false],
    [['_-0123456789abcdefghi'], '_-0123456789abcdefghi', false],
    [['ünïcode'], 'ünïcode', false],
  ];
  for (const [args, cursor, finished] of cases) {
    const c = new addon.ClusterScanCursor(...args);
    assert.equal(c.getCursor(), cursor, JSON.stringify(args));
    assert.equal(c.isFinished(), finished, JSON.stringify(args));
  }
  throwsWith(() => new addon.ClusterScanCursor(42), 'StringExpected', /number/);
  throwsWith(() => new addon.ClusterScanCursor({}), 'StringExpected');
  throwsWith(() => addon.ClusterScanCursor('finished'), 'InvalidArg', /without 'new'/);
});

test('the classes refuse each other\'s objects', () => {
  const cursor = new addon.ClusterScanCursor('finished');
  const script = new addon.Script('return "foreign"');
  // The host refuses a receiver of another class before the method runs; either way nothing is read.
  assert.throws(() => addon.Script.prototype.getHash.call(cursor));
  assert.throws(() => addon.Script.prototype.release.call(cursor));
  assert.throws(() => addon.ClusterScanCursor.prototype.getCursor.call(script));
  assert.throws(() => addon.ClusterScanCursor.prototype.isFinished.call({}));
  assert.throws(() => addon.ClusterScanCursor.prototype.getCursor.call(Object.create(addon.ClusterScanCursor.prototype)));
  assert.equal(cursor.isFinished(), true);
  script.release();
});
