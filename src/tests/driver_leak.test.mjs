// Memory stays flat under steady traffic through the socket: every reply value, Buffer and
// argument list that crosses the boundary is released again.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import v8 from 'node:v8';
import vm from 'node:vm';

import { growYoungGeneration } from '../../tests/js/checks.mjs';
import { Driver, RequestType as T } from '../../tests/js/driver.mjs';
import { startRedisServer } from '../../tests/js/server.mjs';
import { loadAddon } from '../../tests/js/load_addon.mjs';

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const addon = loadAddon();
let server;
let driver;

before(async () => {
  server = await startRedisServer();
  driver = await Driver.connect(addon, { addresses: [{ host: server.host, port: server.port }], requestTimeout: 10000 });
});

after(async () => {
  await driver?.close();
  server?.stop();
});

const value = Buffer.alloc(100, 0x78);

// 100 requests in flight at a time, mixing the kinds of values that cross the boundary:
// Buffers, strings, arrays, OK and nil, and argument lists by address.
async function traffic(requests) {
  const inFlight = 100;
  for (let done = 0; done < requests; done += inFlight) {
    const batch = [];
    for (let i = 0; i < inFlight; i += 1) {
      switch (i % 5) {
        case 0:
          batch.push(driver.set(`key${i}`, value));
          break;
        case 1:
          batch.push(driver.get(`key${i - 1}`, { decodeUtf8: false }));
          break;
        case 2:
          batch.push(driver.get(`key${i - 2}`));
          break;
        case 3:
          batch.push(driver.command(T.RPush, { address: addon.createLeakedStringVec([Buffer.from('list'), value]) }));
          break;
        default:
          batch.push(driver.custom(['LPOP', 'list', '2']));
      }
    }
    await Promise.all(batch);
  }
}

const rss = async () => {
  for (let i = 0; i < 3; i += 1) {
    gc();
    await new Promise((r) => setImmediate(r));
  }
  return process.memoryUsage().rss;
};

test('100,000 requests leave resident memory flat', async (t) => {
  growYoungGeneration();
  await traffic(150000);
  const warm = await rss();
  await traffic(100000);
  const later = await rss();
  const growth = (later - warm) / warm;
  t.diagnostic(`resident memory after warm-up ${warm} bytes, after 100,000 more requests ${later} bytes`);
  assert.ok(growth < 0.1, `resident memory grew by ${(growth * 100).toFixed(1)}%: ${warm} -> ${later} bytes`);
  assert.deepEqual(addon.getStatistics(), { total_connections: '1', total_clients: '1' });
});
