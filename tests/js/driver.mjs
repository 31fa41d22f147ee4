// A small client of the local socket protocol, for the Node tests, the quickstart and the
// benchmark. It is test code: one socket connection, requests paired with their responses
// by callback index, reply values taken from their addresses through the addon.
import net from 'node:net';

import {
  CLOSING_CALLBACK_INDEX,
  FAILURE_KINDS,
  NO_ROOM,
  ResponseReader,
  batchRequest,
  clusterScanRequest,
  commandRequest,
  connectionRequest,
  emptyRequest,
  fastCommandRequestSize,
  scriptByPointersRequest,
  scriptRequest,
  writeFastCommandRequest,
} from './wire.mjs';

// Request-type numbers of the commands the tests and examples use (request_types.inc).
export const RequestType = Object.freeze({
  CustomCommand: 1,
  Ping: 322,
  Del: 402,
  HGetAll: 604,
  HSet: 613,
  LLen: 808,
  RPush: 821,
  Publish: 902,
  Get: 1504,
  Incr: 1509,
  Set: 1517,
});

// The failure of one request, as the core reported it.
export class RequestFailure extends Error {
  constructor(kind, message) {
    super(message);
    this.name = 'RequestFailure';
    this.kind = FAILURE_KINDS[kind] ?? String(kind);
  }
}

// A closing error: the core gave up on the request or on the whole connection.
export class ClosingError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ClosingError';
  }
}

// Replies are read into one reused buffer (no Buffer per read). Requests are framed one after
// another into an output chunk, written once per turn or as soon as it is full (so a burst is
// never copied into one ever larger buffer), and the chunk is used again once the kernel took it.
const READ_BUFFER_SIZE = 64 * 1024;
const OUT_CHUNK_SIZE = 64 * 1024;

const connectSocket = (path, onData) =>
  new Promise((resolve, reject) => {
    const socket = net.connect({
      path,
      onread: { buffer: Buffer.allocUnsafe(READ_BUFFER_SIZE), callback: (n, buf) => onData(buf, n) },
    });
    socket.once('connect', () => {
      socket.off('error', reject);
      resolve(socket);
    });
    socket.once('error', reject);
  });

// A failure handed to a request's resolve function: the request fails with `error`. Only the
// resolve functions are kept (each request's reject function is garbage at once, so a collection
// does not copy it for every request in flight); this one promise is marked handled.
const failed = (error) => {
  const p = Promise.reject(error);
  p.catch(() => {});
  return p;
};

export class Driver {
  // Opens a socket connection to the addon's listener and creates the client.
  // Options: addresses [{host, port}] (required) and the ConnectionRequest options of
  // wire.connectionRequest; decodeUtf8 (default true) applies to push messages and is the
  // default of every request.
  static async connect(addon, options) {
    const path = await addon.StartSocketConnection();
    let driver = null;
    const socket = await connectSocket(path, (buf, n) => driver.onData(buf, n));
    driver = new Driver(addon, socket, options);
    await driver.ready;
    return driver;
  }

  constructor(addon, socket, options) {
    this.addon = addon;
    this.socket = socket;
    this.decodeUtf8 = options.decodeUtf8 ?? true;
    this.pushHandlers = [];
    this.closed = null;
    // Pending requests by callback index, in parallel lists (no record per request). Freed
    // indices are used again, as the real JavaScript layer does, to keep the numbers small.
    this.resolvers = [undefined];
    this.decodes = [undefined];
    this.freeIndices = [];
    this.out = Buffer.allocUnsafe(OUT_CHUNK_SIZE);
    this.outPos = 0;
    this.flushScheduled = false;
    this.flushNow = () => this.flush();
    this.oneArg = [undefined];
    this.twoArgs = [undefined, undefined];
    // One executor for every request's promise: it files the settle functions under `slot`.
    this.slot = 0;
    this.executor = (resolve) => {
      this.resolvers[this.slot] = resolve;
    };

    let settleReady;
    this.ready = new Promise((resolve, reject) => {
      settleReady = { resolve, reject };
    });
    this.connecting = settleReady;

    this.reader = new ResponseReader((r) => this.onResponse(r));
    socket.on('error', (e) => this.fail(e));
    socket.on('close', () => this.fail(new ClosingError('socket closed')));
    socket.write(connectionRequest(options));
  }

  onData(buf, n) {
    try {
      this.reader.push(buf, n);
    } catch (e) {
      this.fail(e);
      this.socket.destroy();
    }
  }

  onPush(handler) {
    this.pushHandlers.push(handler);
  }

  // Takes the value behind an address; every address the core sends must be taken exactly
  // once, also when nobody waits for it any more.
  takeValue(r, decodeUtf8) {
    return this.addon.valueFromSplitPointer(r.high, r.low, decodeUtf8);
  }

  onResponse(r) {
    if (this.connecting) {
      const { resolve, reject } = this.connecting;
      this.connecting = null;
      if (r.kind === 'constant') resolve();
      else reject(new ClosingError(r.kind === 'closing' ? r.message : `unexpected connection response (${r.kind})`));
      return;
    }
    if (r.isPush) {
      const value = r.kind === 'value' ? this.takeValue(r, this.decodeUtf8) : null;
      for (const h of this.pushHandlers) h(value);
      return;
    }
    const index = r.callbackIndex;
    if (index === CLOSING_CALLBACK_INDEX) {
      this.fail(new ClosingError(r.kind === 'closing' ? r.message : 'connection closed by the core'));
      return;
    }
    const resolve = this.resolvers[index];
    if (resolve === undefined) {
      if (r.kind === 'value') this.takeValue(r, true);
      return;
    }
    const decodeUtf8 = this.decodes[index];
    this.resolvers[index] = undefined;
    this.freeIndices.push(index);
    switch (r.kind) {
      case 'value': {
        let value;
        try {
          value = this.takeValue(r, decodeUtf8);
        } catch (e) {
          resolve(failed(e));
          return;
        }
        resolve(value);
        return;
      }
      case 'constant':
        resolve('OK');
        return;
      case 'none':
        resolve(null);
        return;
      case 'error':
        resolve(failed(new RequestFailure(r.errorKind, r.message)));
        return;
      default:
        resolve(failed(new ClosingError(r.message)));
    }
  }

  fail(error) {
    if (this.closed) return;
    this.closed = error;
    if (this.connecting) {
      this.connecting.reject(error);
      this.connecting = null;
    }
    const resolvers = this.resolvers;
    this.resolvers = [undefined];
    this.decodes = [undefined];
    for (const resolve of resolvers) if (resolve) resolve(failed(error));
  }

  takeIndex() {
    return this.freeIndices.length > 0 ? this.freeIndices.pop() : this.resolvers.length;
  }

  // Room for `size` more bytes in the output chunk: a full chunk leaves at once; a request larger
  // than a chunk gets a buffer of its own.
  reserve(size) {
    if (this.outPos + size <= this.out.length) return;
    this.writeOut();
    if (size > this.out.length) this.out = Buffer.allocUnsafe(size);
  }

  writeOut() {
    const n = this.outPos;
    if (n === 0) return;
    this.outPos = 0;
    if (this.closed) return;
    const out = this.out;
    this.socket.write(out.subarray(0, n));
    // A write the kernel took at once leaves nothing queued and the chunk free again; else the
    // stream holds it until written.
    if (this.socket.writableLength !== 0 || out.length !== OUT_CHUNK_SIZE) this.out = Buffer.allocUnsafe(OUT_CHUNK_SIZE);
  }

  // The promise of the request just framed under `index`; what is queued in one turn leaves at the
  // end of the turn, in as few writes as chunks.
  track(index, decodeUtf8) {
    this.decodes[index] = decodeUtf8 ?? this.decodeUtf8;
    this.slot = index;
    const promise = new Promise(this.executor);
    if (!this.flushScheduled) {
      this.flushScheduled = true;
      process.nextTick(this.flushNow);
    }
    return promise;
  }

  // Queues one request framed by `build(index)`.
  send(build, decodeUtf8) {
    if (this.closed) return Promise.reject(this.closed);
    const index = this.takeIndex();
    try {
      const message = build(index);
      this.reserve(message.length);
      this.out.set(message, this.outPos);
      this.outPos += message.length;
    } catch (e) {
      this.freeIndices.push(index);
      return Promise.reject(e);
    }
    return this.track(index, decodeUtf8);
  }

  // Queues one command with inline arguments, framed in place.
  sendCommand(requestType, args, decodeUtf8) {
    if (this.closed) return Promise.reject(this.closed);
    const index = this.takeIndex();
    // The position moves only once the whole request is written.
    try {
      let end = writeFastCommandRequest(this.out, this.outPos, index, requestType, args);
      if (end === NO_ROOM) {
        this.reserve(fastCommandRequestSize(index, requestType, args));
        end = writeFastCommandRequest(this.out, this.outPos, index, requestType, args);
      }
      this.outPos = end;
    } catch (e) {
      this.freeIndices.push(index);
      return Promise.reject(e);
    }
    return this.track(index, decodeUtf8);
  }

  flush() {
    this.flushScheduled = false;
    this.writeOut();
  }

  // One command by request type. `args` are the arguments after the command word (for
  // CustomCommand, the whole command), or {address} of a createLeakedStringVec list.
  // Options: decodeUtf8, route (an explicit route: a SimpleRoute name or number, {key, replica},
  // {slot, replica} or {host, port}), spanAddress.
  command(requestType, args, options) {
    if (options === undefined) {
      if (Array.isArray(args)) return this.sendCommand(requestType, args, undefined);
      options = {};
    } else if (Array.isArray(args) && options.route === undefined && options.spanAddress === undefined) {
      return this.sendCommand(requestType, args, options.decodeUtf8);
    }
    return this.send((i) => commandRequest(i, requestType, args, options), options.decodeUtf8);
  }

  custom(args, options) {
    return this.command(RequestType.CustomCommand, args, options);
  }

  // GET and SET without options are framed from reused argument lists: framing is synchronous
  // and keeps nothing of them, so a request leaves no list behind for the collector.
  get(key, options) {
    if (options !== undefined) return this.command(RequestType.Get, [key], options);
    const args = this.oneArg;
    args[0] = key;
    const promise = this.sendCommand(RequestType.Get, args, undefined);
    args[0] = undefined;
    return promise;
  }

  set(key, value, options) {
    if (options !== undefined) return this.command(RequestType.Set, [key, value], options);
    const args = this.twoArgs;
    args[0] = key;
    args[1] = value;
    const promise = this.sendCommand(RequestType.Set, args, undefined);
    args[0] = undefined;
    args[1] = undefined;
    return promise;
  }

  // A pipeline (atomic false) or a transaction (atomic true) of [requestType, args] pairs.
  // Options: atomic, raiseOnError, timeoutMs, retryTransientErrors, retryAfterReconnect, route,
  // decodeUtf8.
  batch(commands, options = {}) {
    const { decodeUtf8, ...rest } = options;
    return this.send((i) => batchRequest(i, commands, rest), decodeUtf8);
  }

  // A script registered with the addon's Script class, called by its hash.
  invokeScript(hash, keys, args, options = {}) {
    const { decodeUtf8, ...rest } = options;
    return this.send((i) => scriptRequest(i, hash, keys, args, rest), decodeUtf8);
  }

  invokeScriptByPointers(hash, keysAddress, argsAddress, options = {}) {
    const { decodeUtf8, ...rest } = options;
    return this.send((i) => scriptByPointersRequest(i, hash, keysAddress, argsAddress, rest), decodeUtf8);
  }

  // One cluster scan step; resolves to [next cursor id, keys], the id "finished" once the scan
  // is complete. `scan`: cursorId (absent for a new scan), matchPattern, count, objectType,
  // allowNonCoveredSlots. Options: decodeUtf8, spanAddress.
  clusterScan(scan = {}, options = {}) {
    const { decodeUtf8, ...rest } = options;
    return this.send((i) => clusterScanRequest(i, scan, rest), decodeUtf8);
  }

  // A request without a request kind, which the core answers with a closing error.
  emptyRequest() {
    return this.send((i) => emptyRequest(i));
  }

  // Closes the socket; resolves when it is gone. Pending requests are rejected.
  close() {
    if (this.socket.destroyed) return Promise.resolve();
    return new Promise((resolve) => {
      this.socket.once('close', resolve);
      this.flush();
      this.socket.end();
    });
  }
}
