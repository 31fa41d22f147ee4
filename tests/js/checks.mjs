// Checks the Node tests share: errors of the addon (an Error with a Node-API status `code`),
// and the threads of this process by name.
import assert from 'node:assert/strict';
import fs from 'node:fs';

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
