// A small client of the local socket protocol, for the Node tests, the quickstart and the
// benchmark. It is test code: one socket connection, requests paired with their responses
// by callback index, reply values taken from their addresses through the addon.
import net from 'node:net';

import {
  CLOSING_CALLBACK_INDEX,
  FAILURE_KINDS,
  ResponseReader,
  batchRequest,
  clusterScanRequest,
  commandRequest,
  connectionRequest,
  emptyRequest,
  fastCommandRequest,
  scriptByPointersRequest,
  scriptRequest,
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

const connectSocket = (path) =>
  new Promise((resolve, reject) => {
    const socket = net.connect(path);
    socket.once('connect', () => {
      socket.off('error', reject);
      resolve(socket);
    });
    socket.once('error', reject);
  });

export class Driver {
  // Opens a socket connection to the addon's listener and creates the client.
  // Options: addresses [{host, port}] (required) and the ConnectionRequest options of
  // wire.connectionRequest; decodeUtf8 (default true) applies to push messages and is the
  // default of every request.
  static async connect(addon, options) {
    const path = await addon.StartSocketConnection();
    const socket = await connectSocket(path);
    const driver = new Driver(addon, socket, options);
    await driver.ready;
    return driver;
  }

  constructor(addon, socket, options) {
    this.addon = addon;
    this.socket = socket;
    this.decodeUtf8 = options.decodeUtf8 ?? true;
    this.pushHandlers = [];
    this.closed = null;
    // Pending requests by callback index: [resolve, reject, decodeUtf8]. Freed indices are
    // used again, as the real JavaScript layer does, to keep the numbers small.
    this.pending = [undefined];
    this.freeIndices = [];
    this.outgoing = [];
    this.flushScheduled = false;

    let settleReady;
    this.ready = new Promise((resolve, reject) => {
      settleReady = { resolve, reject };
    });
    this.connecting = settleReady;

    this.reader = new ResponseReader((r) => this.onResponse(r));
    socket.on('data', (chunk) => {
      try {
        this.reader.push(chunk);
      } catch (e) {
        this.fail(e);
        socket.destroy();
      }
    });
    socket.on('error', (e) => this.fail(e));
    socket.on('close', () => this.fail(new ClosingError('socket closed')));
    socket.write(connectionRequest(options));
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
    if (r.callbackIndex === CLOSING_CALLBACK_INDEX) {
      this.fail(new ClosingError(r.kind === 'closing' ? r.message : 'connection closed by the core'));
      return;
    }
    const entry = this.pending[r.callbackIndex];
    if (entry === undefined) {
      if (r.kind === 'value') this.takeValue(r, true);
      return;
    }
    this.pending[r.callbackIndex] = undefined;
    this.freeIndices.push(r.callbackIndex);
    const [resolve, reject, decodeUtf8] = entry;
    switch (r.kind) {
      case 'value': {
        let value;
        try {
          value = this.takeValue(r, decodeUtf8);
        } catch (e) {
          reject(e);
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
        reject(new RequestFailure(r.errorKind, r.message));
        return;
      default:
        reject(new ClosingError(r.message));
    }
  }

  fail(error) {
    if (this.closed) return;
    this.closed = error;
    if (this.connecting) {
      this.connecting.reject(error);
      this.connecting = null;
    }
    const pending = this.pending;
    this.pending = [undefined];
    for (const entry of pending) if (entry) entry[1](error);
  }

  // Queues one framed request; everything queued in one turn leaves in one write.
  send(build, decodeUtf8) {
    if (this.closed) return Promise.reject(this.closed);
    const index = this.freeIndices.length > 0 ? this.freeIndices.pop() : this.pending.length;
    let message;
    try {
      message = build(index);
    } catch (e) {
      this.freeIndices.push(index);
      return Promise.reject(e);
    }
    return new Promise((resolve, reject) => {
      this.pending[index] = [resolve, reject, decodeUtf8 ?? this.decodeUtf8];
      this.outgoing.push(message);
      if (!this.flushScheduled) {
        this.flushScheduled = true;
        process.nextTick(() => this.flush());
      }
    });
  }

  flush() {
    this.flushScheduled = false;
    const out = this.outgoing;
    this.outgoing = [];
    if (this.closed || out.length === 0) return;
    this.socket.write(out.length === 1 ? out[0] : Buffer.concat(out));
  }

  // One command by request type. `args` are the arguments after the command word (for
  // CustomCommand, the whole command), or {address} of a createLeakedStringVec list.
  // Options: decodeUtf8, route (an explicit route: a SimpleRoute name or number, {key, replica},
  // {slot, replica} or {host, port}), spanAddress.
  command(requestType, args, options = {}) {
    if (Array.isArray(args) && options.route === undefined && options.spanAddress === undefined) {
      return this.send((i) => fastCommandRequest(i, requestType, args), options.decodeUtf8);
    }
    return this.send((i) => commandRequest(i, requestType, args, options), options.decodeUtf8);
  }

  custom(args, options) {
    return this.command(RequestType.CustomCommand, args, options);
  }

  get(key, options) {
    return this.command(RequestType.Get, [key], options);
  }

  set(key, value, options) {
    return this.command(RequestType.Set, [key, value], options);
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
