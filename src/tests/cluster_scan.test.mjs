// A cluster scan driven from JavaScript against a real cluster: the ids of unfinished steps live
// as long as the ClusterScanCursor holding them, and the finished end stores nothing.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { collectUntil } from '../../tests/js/checks.mjs';
import { Driver, RequestFailure } from '../../tests/js/driver.mjs';
import { loadHooksAddon } from '../../tests/js/load_addon.mjs';
import { startRedisCluster } from '../../tests/js/server.mjs';

const addon = loadHooksAddon();
const hooks = addon.testHooks;

let cluster;
let d;

before(async () => {
  cluster = await startRedisCluster();
  d = await Driver.connect(addon, { addresses: cluster.addresses, clusterMode: true, requestTimeout: 5000 });
  for (let i = 0; i < 200; i += 1) await d.custom(['SET', `js-scan:${i}`, 'v']);
});

after(async () => {
  if (d) await d.close();
  if (cluster) cluster.stop();
});

test('a scan goes step by step to "finished", every key once at least, and stores nothing at the end', async () => {
  const keys = new Set();
  let cursor = new addon.ClusterScanCursor();
  const held = [];
  for (let steps = 0; !cursor.isFinished(); steps += 1) {
    assert.ok(steps < 1000, 'the scan did not end');
    const stored = hooks.scanCursorCount();
    const [next, batch] = await d.clusterScan({ cursorId: cursor.getCursor(), count: 20 });
    batch.forEach((k) => keys.add(k));
    if (next === 'finished') assert.equal(hooks.scanCursorCount(), stored, 'the finished step stored a state');
    else assert.equal(hooks.scanCursorCount(), stored + 1);
    cursor = new addon.ClusterScanCursor(next);
    held.push(cursor);
  }
  assert.ok(held.length > 1, '20 keys a step take several steps');
  for (let i = 0; i < 200; i += 1) assert.ok(keys.has(`js-scan:${i}`), `js-scan:${i} was not returned`);
  await assert.rejects(
    d.clusterScan({ cursorId: 'finished' }),
    (e) => e instanceof RequestFailure && /Invalid scan_state_cursor id/.test(e.message),
  );
});

test('a collected cursor takes its state along: a later step with its id fails', async () => {
  const [id] = await d.clusterScan({ count: 5 });
  assert.notEqual(id, 'finished');
  let holder = { cursor: new addon.ClusterScanCursor(id) };
  // While the cursor lives, its id continues the scan as often as asked.
  for (let i = 0; i < 2; i += 1) {
    const [next] = await d.clusterScan({ cursorId: holder.cursor.getCursor(), count: 5 });
    new addon.ClusterScanCursor(next);
  }
  holder = null;
  assert.ok(await collectUntil(() => !hooks.hasScanCursor(id)), 'the collected cursor left its state behind');
  await assert.rejects(
    d.clusterScan({ cursorId: id }),
    (e) =>
      e instanceof RequestFailure &&
      e.message.includes('Invalid scan_state_cursor id') &&
      e.message.includes(`The scan_state_cursor sent with id: \`${id}\` does not exist`),
  );
});
