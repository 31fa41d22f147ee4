// A ClusterScanCursor owns its scan's stored state: when the object is collected the state goes,
// and a later step with its id would find nothing. The test-hooks build stores states as a scan
// step would and looks into the container.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { collectUntil } from '../../tests/js/checks.mjs';
import { loadHooksAddon } from '../../tests/js/load_addon.mjs';

const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelgo-scan-cursor-test-'));
process.env.PELGO_LOG_DIR = logDir;

const addon = loadHooksAddon();
const hooks = addon.testHooks;
addon.InitInternalLogger(addon.Level.Debug, 'scan-cursor.log');

// Cursors the tests keep alive until the end, so that only the ones they drop are collected.
const kept = [];

const logText = () =>
  fs
    .readdirSync(logDir)
    .map((f) => fs.readFileSync(path.join(logDir, f), 'utf8'))
    .join('');

test('a collected cursor removes its state, another one keeps its own', async () => {
  const start = hooks.scanCursorCount();
  const [dropped, stays] = [hooks.insertScanCursor(), hooks.insertScanCursor()];
  assert.equal(hooks.scanCursorCount(), start + 2);
  let holder = { cursor: new addon.ClusterScanCursor(dropped) };
  const keeper = new addon.ClusterScanCursor(stays);
  kept.push(keeper);
  assert.equal(holder.cursor.getCursor(), dropped);
  assert.ok(hooks.hasScanCursor(dropped));

  holder = null;
  assert.ok(await collectUntil(() => !hooks.hasScanCursor(dropped)), 'the collected cursor left its state behind');
  assert.ok(hooks.hasScanCursor(stays));
  assert.equal(hooks.scanCursorCount(), start + 1);
  assert.match(logText(), new RegExp(`scan_state_cursor remove - Removed from container scan_state_cursor with id: \`${dropped}\``));
  assert.equal(keeper.getCursor(), stays);
});

test('collecting finished and empty cursors touches no stored state', async () => {
  const stored = hooks.insertScanCursor();
  const start = hooks.scanCursorCount();
  const removals = () => logText().split('Removed from container scan_state_cursor with id: `').length;
  const before = removals();
  for (const text of ['finished', '', undefined]) new addon.ClusterScanCursor(text);
  assert.ok(await collectUntil(() => removals() >= before + 3), 'the cursors were not finalised');
  assert.equal(hooks.scanCursorCount(), start);
  assert.ok(hooks.hasScanCursor(stored));
});
