// Checks the Node tests share: errors of the addon (an Error with a Node-API status `code`),
// the threads of this process by name, and garbage collection until a finaliser has run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import v8 from 'node:v8';
import vm from 'node:vm';

// `message` is the exact text, a pattern for it, or absent.
const errorWith = (code, message) => (e) => {
  assert.ok(e instanceof Error);
  assert.equal(e.code, code);
  if (typeof message === 'string') assert.equal(e.message, message);
  else if (message) assert.match(e.message, message);
  return true;
};

export const throwsWith = (fn, code, message) => assert.throws(fn, errorWith(code, message));
export const rejectsWith = (promise, code, message) => assert.rejects(promise, errorWith(code, message));

// Threads whose name is `name` as Linux keeps it (its first 15 bytes).
export const threadsNamed = (name) =>
  fs.readdirSync('/proc/self/task').filter((t) => {
    try {
      return fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim() === name.slice(0, 15);
    } catch {
      return false;
    }
  }).length;

// Collects until `done()` holds, at most 100 times; finalisers of wrapped objects may run a turn
// after the collection.
export const collectUntil = async (done) => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  for (let i = 0; i < 100 && !done(); i += 1) {
    gc();
    await new Promise((r) => setImmediate(r));
  }
  return done();
};

// V8 grows its young generation while objects keep surviving its collections and never gives the
// room back. A test that reads the resident size grows it to its limit first (objects that
// survive a few collections each, until its size has stayed the same through several times its
// own size of allocation), so that this growth, which comes later the less garbage the code
// under test makes, is not read as a leak.
export const growYoungGeneration = () => {
  const size = () => v8.getHeapSpaceStatistics().find((s) => s.space_name === 'new_space').space_size;
  const ROUND_BYTES = 1000 * 48;  // about what one round of 1000 small arrays allocates
  let survivors = [];
  let last = size();
  let sinceChange = 0;
  for (let round = 0; round < 50000 && sinceChange < 4 * last; round += 1) {
    for (let i = 0; i < 1000; i += 1) survivors.push([i, round]);
    if (survivors.length >= 100000) survivors = [];
    const now = size();
    sinceChange = now === last ? sinceChange + ROUND_BYTES : 0;
    last = now;
  }
  return last;
};
