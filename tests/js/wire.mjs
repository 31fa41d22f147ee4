// Protobuf encoding of the socket messages, by hand: the driver sends one request per
// command and reads every response, so this stays on the JavaScript thread's hot path.
// Field numbers follow pelgo-core/src/protobuf/*.proto; wire.test checks them against it.

export const CLOSING_CALLBACK_INDEX = 4294967295;

const longVarintSize = (n) => {
  let size = 5;
  for (let v = Math.floor(n / 2 ** 35); v > 0; v = Math.floor(v / 128)) size += 1;
  return size;
};

// Small enough to be inlined where requests are framed.
export const varintSize = (n) => (n < 0x80 ? 1 : n < 0x4000 ? 2 : n < 0x200000 ? 3 : n < 0x10000000 ? 4 : longVarintSize(n));

// Writes a non-negative integer below 2^53 as a varint; returns the next position.
export const writeVarint = (buf, pos, n) => {
  while (n >= 0x80) {
    buf[pos++] = (n % 128) | 0x80;
    n = Math.floor(n / 128);
  }
  buf[pos++] = n;
  return pos;
};

// An address given as [low, high] (what createLeakedStringVec and createLeakedOtelSpan
// return), as {address: [low, high]} or as a BigInt, as the number the wire carries.
export const addressNumber = (address) => {
  if (typeof address === 'bigint') return address;
  const [low, high] = Array.isArray(address) ? address : address.address;
  return (BigInt(high) << 32n) | BigInt(low);
};

const bigVarintSize = (n) => {
  let size = 1;
  for (let v = n >> 7n; v > 0n; v >>= 7n) size += 1;
  return size;
};

const writeBigVarint = (buf, pos, n) => {
  while (n >= 0x80n) {
    buf[pos++] = Number(n & 0x7fn) | 0x80;
    n >>= 7n;
  }
  buf[pos++] = Number(n);
  return pos;
};

// A message under construction: a list of fields, each sized before anything is written,
// so that one Buffer of the exact length takes the whole framed message.
//   [tag, 'varint', number] | [tag, 'u64', bigint] | [tag, 'bytes', string|Uint8Array]
//   | [tag, 'msg', fields]
// Tags are the encoded key bytes (field number << 3 | wire type), one or two bytes.
const keySize = (tag) => (tag < 0x80 ? 1 : 2);

const writeKey = (buf, pos, tag) => writeVarint(buf, pos, tag);

const bytesLength = (v) => (typeof v === 'string' ? Buffer.byteLength(v) : v.length);

const fieldsSize = (fields) => {
  let size = 0;
  for (const f of fields) {
    const [tag, kind, v] = f;
    size += keySize(tag);
    if (kind === 'varint') size += varintSize(v);
    else if (kind === 'u64') size += bigVarintSize(v);
    else {
      const n = kind === 'bytes' ? bytesLength(v) : fieldsSize(v);
      f[3] = n;
      size += varintSize(n) + n;
    }
  }
  return size;
};

const writeFields = (buf, pos, fields) => {
  for (const [tag, kind, v, n] of fields) {
    pos = writeKey(buf, pos, tag);
    if (kind === 'varint') pos = writeVarint(buf, pos, v);
    else if (kind === 'u64') pos = writeBigVarint(buf, pos, v);
    else {
      pos = writeVarint(buf, pos, n);
      if (kind === 'msg') pos = writeFields(buf, pos, v);
      else if (typeof v === 'string') pos += buf.write(v, pos);
      else {
        buf.set(v, pos);
        pos += n;
      }
    }
  }
  return pos;
};

// The framed message: its length as a varint, then its bytes.
export const frame = (fields) => {
  const size = fieldsSize(fields);
  const buf = Buffer.allocUnsafe(varintSize(size) + size);
  const end = writeFields(buf, writeVarint(buf, 0, size), fields);
  if (end !== buf.length) throw new Error(`framing wrote ${end} of ${buf.length} bytes`);
  return buf;
};

// An int32 or int64 field's varint: a negative number as its 64-bit two's complement.
const signedField = (tag, n) => (n >= 0 ? [tag, 'varint', n] : [tag, 'u64', BigInt.asUintN(64, BigInt(n))]);

// A name of `names`, or a number as it is (so tests can send values the core must refuse).
const enumValue = (names, v, what) => {
  if (typeof v === 'number') return v;
  if (names[v] === undefined) throw new Error(`unknown ${what} ${v}`);
  return names[v];
};

const PROTOCOLS = { RESP3: 0, RESP2: 1 };
const TLS_MODES = { NoTls: 0, SecureTls: 1, InsecureTls: 2 };
const SUBSCRIPTION_KINDS = { exact: 0, pattern: 1, sharded: 2 };
const READ_FROM = { Primary: 0, PreferReplica: 1, PreferReplicaInClientZone: 3, PreferReplicaAndPrimaryInClientZone: 4 };

// ConnectionRequest. `subscriptions` is {exact?: [...], pattern?: [...], sharded?: [...]};
// `readFrom` a strategy name or number; `periodicChecks` 'disabled' or an interval in seconds.
export const connectionRequest = ({
  addresses,
  tls = 'NoTls',
  clusterMode = false,
  protocol = 'RESP3',
  requestTimeout,
  readFrom,
  connectionTimeout,
  databaseId,
  clientName,
  credentials,
  periodicChecks,
  subscriptions,
  inflightRequestsLimit,
  clientAz,
  lazyConnect = false,
}) => {
  const fields = addresses.map(({ host, port }) => [0x0a, 'msg', [[0x0a, 'bytes', host], [0x10, 'varint', port]]]);
  if (TLS_MODES[tls]) fields.push([0x10, 'varint', TLS_MODES[tls]]);
  if (clusterMode) fields.push([0x18, 'varint', 1]);
  if (requestTimeout) fields.push([0x20, 'varint', requestTimeout]);
  if (readFrom !== undefined) fields.push(signedField(0x28, enumValue(READ_FROM, readFrom, 'read strategy')));
  if (credentials) {
    const c = [];
    if (credentials.password) c.push([0x0a, 'bytes', credentials.password]);
    if (credentials.username) c.push([0x12, 'bytes', credentials.username]);
    fields.push([0x3a, 'msg', c]);
  }
  if (databaseId) fields.push([0x40, 'varint', databaseId]);
  if (PROTOCOLS[protocol] === undefined) throw new Error(`unknown protocol ${protocol}`);
  if (PROTOCOLS[protocol]) fields.push([0x48, 'varint', PROTOCOLS[protocol]]);
  if (clientName) fields.push([0x52, 'bytes', clientName]);
  if (periodicChecks === 'disabled') fields.push([0x62, 'msg', []]);
  else if (periodicChecks !== undefined) fields.push([0x5a, 'msg', [[0x08, 'varint', periodicChecks]]]);
  if (subscriptions) {
    const entries = Object.entries(subscriptions).map(([kind, names]) => {
      if (SUBSCRIPTION_KINDS[kind] === undefined) throw new Error(`unknown subscription kind ${kind}`);
      return [0x0a, 'msg', [[0x08, 'varint', SUBSCRIPTION_KINDS[kind]],
        [0x12, 'msg', names.map((n) => [0x0a, 'bytes', n])]]];
    });
    fields.push([0x6a, 'msg', entries]);
  }
  if (inflightRequestsLimit) fields.push([0x70, 'varint', inflightRequestsLimit]);
  if (clientAz) fields.push([0x7a, 'bytes', clientAz]);
  if (connectionTimeout) fields.push([0x80, 'varint', connectionTimeout]);
  if (lazyConnect) fields.push([0x88, 'varint', 1]);
  return frame(fields);
};

// SingleCommand fields: the request type and either inline arguments (an array) or the
// address of an argument list ({address: [low, high]} or a BigInt).
const singleCommand = (requestType, args) => {
  const fields = [[0x08, 'varint', requestType]];
  if (Array.isArray(args)) fields.push([0x12, 'msg', args.map((a) => [0x0a, 'bytes', a])]);
  else fields.push([0x18, 'u64', addressNumber(args)]);
  return fields;
};

const SIMPLE_ROUTES = { AllNodes: 0, AllPrimaries: 1, Random: 2 };

// RequestRoute fields of an explicit route:
//   a SimpleRoute number or name ('AllNodes', 'AllPrimaries', 'Random');
//   {key, replica?}: the slot of the key; {slot, replica?}: a slot number;
//   {host, port}: a node by address.
// `replica` asks for a replica (slot type Replica), else the primary.
const routeFields = (route) => {
  if (typeof route !== 'object') return [signedField(0x08, enumValue(SIMPLE_ROUTES, route, 'route'))];
  const slotType = route.replica ? [[0x08, 'varint', 1]] : [];
  if (route.key !== undefined) return [[0x12, 'msg', [...slotType, [0x12, 'bytes', route.key]]]];
  if (route.slot !== undefined) return [[0x1a, 'msg', [...slotType, signedField(0x10, route.slot)]]];
  if (route.host !== undefined) return [[0x22, 'msg', [[0x0a, 'bytes', route.host], signedField(0x10, route.port)]]];
  throw new Error(`unknown route ${JSON.stringify(route)}`);
};

const requestTail = (fields, { route, spanAddress }) => {
  if (route !== undefined) fields.push([0x42, 'msg', routeFields(route)]);
  if (spanAddress !== undefined) fields.push([0x48, 'u64', addressNumber(spanAddress)]);
  return frame(fields);
};

// A CommandRequest of one command. `args` is an array of strings/Uint8Arrays, or the
// address of a list made by createLeakedStringVec. `route` is an explicit route (routeFields).
export const commandRequest = (callbackIndex, requestType, args, options = {}) =>
  requestTail([[0x08, 'varint', callbackIndex], [0x12, 'msg', singleCommand(requestType, args)]], options);

// The common case (one command, inline arguments, no route, no span) without the field list,
// written in place, so a caller can put many into one buffer.
const argLengths = [];
// Short texts are copied here char by char, which costs less than a call into Buffer.write for
// a few bytes. They are sized as ASCII (a byte per char) before anything is written, and the copy
// checks it: a short text that is not ASCII sends the request through the exact two passes.
const argAscii = [];
const SHORT_TEXT = 32;
const NOT_ASCII = -2;

// What writeFastCommandRequest returns when the request does not fit before the buffer's end.
export const NO_ROOM = -1;

// Below 2^32 (callback indices, request types, sizes) the bytes come from 32-bit arithmetic.
const writeUint32Varint = (buf, pos, n) => {
  if (n > 0xffffffff) return writeVarint(buf, pos, n);
  while (n >= 0x80) {
    buf[pos++] = (n & 0x7f) | 0x80;
    n >>>= 7;
  }
  buf[pos++] = n;
  return pos;
};

// The bytes of an argument that is not a short text.
const argLength = (a) => {
  if (typeof a === 'string') return Buffer.byteLength(a);
  const n = a.length;
  if (typeof n !== 'number') throw new TypeError('command arguments are strings or Uint8Arrays');
  return n;
};

const writeArgument = (buf, pos, a, n) => {
  if (typeof a === 'string') return pos + buf.write(a, pos);
  buf.set(a, pos);
  return pos + n;
};

// The header, whose sizes follow from the arguments' total; returns the position of the first
// argument, or NO_ROOM. A request of fewer than 128 bytes (most GETs and small SETs) has one-byte
// sizes and is written without a varint loop.
const writeHeader = (buf, pos, callbackIndex, requestType, argsSize) => {
  const cmdSize = 2 + varintSize(requestType) + varintSize(argsSize) + argsSize;
  const size = 2 + varintSize(callbackIndex) + varintSize(cmdSize) + cmdSize;
  if (pos + varintSize(size) + size > buf.length) return NO_ROOM;
  // The two-byte varints are written out here too: a call would cost more than the bytes.
  if (size < 0x80 && callbackIndex < 0x4000 && requestType < 0x4000) {
    buf[pos] = size;
    buf[pos + 1] = 0x08;
    if (callbackIndex < 0x80) {
      buf[pos + 2] = callbackIndex;
      pos += 3;
    } else {
      buf[pos + 2] = (callbackIndex & 0x7f) | 0x80;
      buf[pos + 3] = callbackIndex >>> 7;
      pos += 4;
    }
    buf[pos] = 0x12;
    buf[pos + 1] = cmdSize;
    buf[pos + 2] = 0x08;
    if (requestType < 0x80) {
      buf[pos + 3] = requestType;
      pos += 4;
    } else {
      buf[pos + 3] = (requestType & 0x7f) | 0x80;
      buf[pos + 4] = requestType >>> 7;
      pos += 5;
    }
    buf[pos] = 0x12;
    buf[pos + 1] = argsSize;
    return pos + 2;
  }
  pos = writeUint32Varint(buf, pos, size);
  buf[pos++] = 0x08;
  pos = writeUint32Varint(buf, pos, callbackIndex);
  buf[pos++] = 0x12;
  pos = writeUint32Varint(buf, pos, cmdSize);
  buf[pos++] = 0x08;
  pos = writeUint32Varint(buf, pos, requestType);
  buf[pos++] = 0x12;
  return writeUint32Varint(buf, pos, argsSize);
};

// One pass: short texts sized as ASCII; NOT_ASCII when one was not.
const writeGuessed = (buf, pos, callbackIndex, requestType, args) => {
  const count = args.length;
  let argsSize = 0;
  for (let i = 0; i < count; i += 1) {
    const a = args[i];
    const n = typeof a === 'string' && a.length <= SHORT_TEXT ? a.length : argLength(a);
    argLengths[i] = n;
    argsSize += 1 + varintSize(n) + n;
  }
  pos = writeHeader(buf, pos, callbackIndex, requestType, argsSize);
  if (pos < 0) return pos;
  for (let i = 0; i < count; i += 1) {
    const a = args[i];
    const n = argLengths[i];
    buf[pos++] = 0x0a;
    if (n < 0x80) buf[pos++] = n;
    else pos = writeUint32Varint(buf, pos, n);
    if (typeof a === 'string' && a.length <= SHORT_TEXT) {
      let high = 0;
      for (let j = 0; j < n; j += 1) {
        const c = a.charCodeAt(j);
        high |= c;
        buf[pos + j] = c;
      }
      if (high >= 0x80) return NOT_ASCII;
      pos += n;
    } else pos = writeArgument(buf, pos, a, n);
  }
  return pos;
};

const shortAsciiLength = (s) => {
  if (s.length > SHORT_TEXT) return -1;
  for (let i = 0; i < s.length; i += 1) if (s.charCodeAt(i) >= 0x80) return -1;
  return s.length;
};

// Two passes: every argument's exact length first, then the bytes.
const exactArgsSize = (args) => {
  let argsSize = 0;
  for (let i = 0; i < args.length; i += 1) {
    const a = args[i];
    let n;
    let ascii = false;
    if (typeof a !== 'string') n = argLength(a);
    else {
      n = shortAsciiLength(a);
      ascii = n >= 0;
      if (!ascii) n = Buffer.byteLength(a);
    }
    argLengths[i] = n;
    argAscii[i] = ascii;
    argsSize += 1 + varintSize(n) + n;
  }
  return argsSize;
};

const writeExact = (buf, pos, callbackIndex, requestType, args) => {
  pos = writeHeader(buf, pos, callbackIndex, requestType, exactArgsSize(args));
  if (pos < 0) return pos;
  for (let i = 0; i < args.length; i += 1) {
    const a = args[i];
    const n = argLengths[i];
    buf[pos++] = 0x0a;
    pos = writeUint32Varint(buf, pos, n);
    if (argAscii[i]) {
      for (let j = 0; j < n; j += 1) buf[pos + j] = a.charCodeAt(j);
      pos += n;
    } else pos = writeArgument(buf, pos, a, n);
  }
  return pos;
};

// The framed size of the request.
export const fastCommandRequestSize = (callbackIndex, requestType, args) => {
  const argsSize = exactArgsSize(args);
  const cmdSize = 2 + varintSize(requestType) + varintSize(argsSize) + argsSize;
  const size = 2 + varintSize(callbackIndex) + varintSize(cmdSize) + cmdSize;
  return varintSize(size) + size;
};

// Writes the request at `pos` and returns the next position, or NO_ROOM when it does not fit
// before `buf.length` (then what was written past `pos` means nothing).
export const writeFastCommandRequest = (buf, pos, callbackIndex, requestType, args) => {
  const end = writeGuessed(buf, pos, callbackIndex, requestType, args);
  return end === NOT_ASCII ? writeExact(buf, pos, callbackIndex, requestType, args) : end;
};

export const fastCommandRequest = (callbackIndex, requestType, args) => {
  const buf = Buffer.allocUnsafe(fastCommandRequestSize(callbackIndex, requestType, args));
  writeFastCommandRequest(buf, 0, callbackIndex, requestType, args);
  return buf;
};

// A pipeline or transaction: `commands` is a list of [requestType, args]. A split cluster
// pipeline sends failed entries again after transient errors (`retryTransientErrors`, the
// first retry flag) and after reconnects (`retryAfterReconnect`, the second).
export const batchRequest = (
  callbackIndex,
  commands,
  { atomic = false, raiseOnError, timeoutMs, retryTransientErrors, retryAfterReconnect, ...rest } = {},
) => {
  const batch = [];
  if (atomic) batch.push([0x08, 'varint', 1]);
  for (const [type, args] of commands) batch.push([0x12, 'msg', singleCommand(type, args)]);
  if (raiseOnError !== undefined) batch.push([0x18, 'varint', raiseOnError ? 1 : 0]);
  if (timeoutMs !== undefined) batch.push([0x20, 'varint', timeoutMs]);
  if (retryTransientErrors !== undefined) batch.push([0x28, 'varint', retryTransientErrors ? 1 : 0]);
  if (retryAfterReconnect !== undefined) batch.push([0x30, 'varint', retryAfterReconnect ? 1 : 0]);
  return requestTail([[0x08, 'varint', callbackIndex], [0x1a, 'msg', batch]], rest);
};

// A script call by hash, with inline keys and arguments.
export const scriptRequest = (callbackIndex, hash, keys = [], args = [], options = {}) =>
  requestTail([[0x08, 'varint', callbackIndex], [0x22, 'msg', [
    [0x0a, 'bytes', hash],
    ...keys.map((k) => [0x12, 'bytes', k]),
    ...args.map((a) => [0x1a, 'bytes', a]),
  ]]], options);

// A script call whose key and argument lists travel as createLeakedStringVec addresses.
export const scriptByPointersRequest = (callbackIndex, hash, keysAddress, argsAddress, options = {}) => {
  const call = [[0x0a, 'bytes', hash]];
  if (keysAddress !== undefined) call.push([0x10, 'u64', addressNumber(keysAddress)]);
  if (argsAddress !== undefined) call.push([0x18, 'u64', addressNumber(argsAddress)]);
  return requestTail([[0x08, 'varint', callbackIndex], [0x2a, 'msg', call]], options);
};

// One cluster scan step. `cursorId` is empty (or absent) for a new scan, else the id an earlier
// step returned; `count` a number or BigInt (int64 on the wire, so negative ones can be sent);
// `objectType` the type word as the caller writes it.
export const clusterScanRequest = (
  callbackIndex,
  { cursorId = '', matchPattern, count, objectType, allowNonCoveredSlots = false } = {},
  options = {},
) => {
  const scan = [];
  if (cursorId) scan.push([0x0a, 'bytes', cursorId]);
  if (matchPattern !== undefined) scan.push([0x12, 'bytes', matchPattern]);
  if (count !== undefined) scan.push([0x18, 'u64', BigInt.asUintN(64, BigInt(count))]);
  if (objectType !== undefined) scan.push([0x22, 'bytes', objectType]);
  if (allowNonCoveredSlots) scan.push([0x28, 'varint', 1]);
  return requestTail([[0x08, 'varint', callbackIndex], [0x32, 'msg', scan]], options);
};

// A request with only its callback index (no request kind).
export const emptyRequest = (callbackIndex) => frame([[0x08, 'varint', callbackIndex]]);

export const FAILURE_KINDS = ['Unspecified', 'ExecAbort', 'Timeout', 'Disconnect'];

// Reads framed Responses out of the received bytes. Each decoded Response is handed to
// `onResponse` as a reused record: read what you need before returning. The bytes pushed may
// be overwritten once push returns (a reused read buffer): an incomplete tail is copied.
export class ResponseReader {
  constructor(onResponse) {
    this.onResponse = onResponse;
    this.tail = null;
    // The message being decoded: its bytes, position and end (fields, not closures, so that a
    // response costs no allocation).
    this.buf = null;
    this.pos = 0;
    this.end = 0;
    this.r = {
      callbackIndex: 0,
      // 'none' | 'value' | 'constant' | 'error' | 'closing'
      kind: 'none',
      high: 0,
      low: 0,
      constant: 0,
      errorKind: 0,
      message: '',
      isPush: false,
      spanHigh: -1,
      spanLow: -1,
    };
    // The halves of the last 64-bit varint read.
    this.low = 0;
    this.high = 0;
  }

  // Reads the first `length` bytes of `chunk` (all of them by default).
  push(chunk, length = chunk.length) {
    let buf = chunk;
    let end = length;
    if (this.tail !== null) {
      buf = Buffer.concat([this.tail, chunk.subarray(0, length)]);
      end = buf.length;
      this.tail = null;
    }
    let pos = 0;
    while (pos < end) {
      // Length prefix; stop when it or the message is incomplete.
      let len = 0;
      let shift = 1;
      let p = pos;
      let complete = false;
      for (let i = 0; i < 5 && p < end; i += 1) {
        const b = buf[p++];
        len += (b & 0x7f) * shift;
        shift *= 128;
        if (b < 0x80) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        if (p - pos >= 5) throw new Error('bad length prefix in a response');
        break;
      }
      if (p + len > end) break;
      this.decode(buf, p, p + len);
      pos = p + len;
    }
    if (pos < end) this.tail = Buffer.from(buf.subarray(pos, end));
  }

  varint() {
    const buf = this.buf;
    let v = 0;
    let shift = 1;
    for (;;) {
      if (this.pos >= this.end) throw new Error('truncated response');
      const b = buf[this.pos++];
      v += (b & 0x7f) * shift;
      if (b < 0x80) return v;
      shift *= 128;
    }
  }

  // A 64-bit varint as two 32-bit halves (this.low, this.high), exact for every value.
  varint64() {
    const buf = this.buf;
    let low = 0;
    let high = 0;
    let b;
    for (let i = 0; i < 4; i += 1) {
      b = buf[this.pos++];
      low |= (b & 0x7f) << (7 * i);
      if (b < 0x80) {
        this.low = low >>> 0;
        this.high = 0;
        return;
      }
    }
    b = buf[this.pos++];
    low |= (b & 0x0f) << 28;
    high = (b & 0x7f) >> 4;
    if (b < 0x80) {
      this.low = low >>> 0;
      this.high = high;
      return;
    }
    for (let i = 0; i < 5; i += 1) {
      b = buf[this.pos++];
      high |= (b & 0x7f) << (7 * i + 3);
      if (b < 0x80) {
        this.low = low >>> 0;
        this.high = high >>> 0;
        return;
      }
    }
    throw new Error('bad varint in a response');
  }

  // Unknown fields are skipped by their wire type, as protobuf readers do.
  skip(key) {
    switch (key & 7) {
      case 0:
        this.varint();
        break;
      case 1:
        this.pos += 8;
        break;
      case 2:
        this.pos += this.varint();
        break;
      case 5:
        this.pos += 4;
        break;
      default:
        throw new Error(`unexpected wire type ${key & 7} in a response`);
    }
  }

  text(n) {
    const s = this.buf.toString('utf8', this.pos, this.pos + n);
    this.pos += n;
    return s;
  }

  // Most responses are a callback index and then a value address or a one-byte constant: read
  // with local state, anything else by the general loop.
  decodeCommon(buf, start, end) {
    let pos = start;
    if (buf[pos++] !== 0x08) return false;
    let index = 0;
    let b;
    for (let shift = 0; ; shift += 7) {
      if (shift > 21 || pos >= end) return false;
      b = buf[pos++];
      index |= (b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    if (pos >= end) return false;
    const key = buf[pos++];
    const r = this.r;
    if (key === 0x18) {
      if (pos + 1 !== end || buf[pos] >= 0x80) return false;
      r.kind = 'constant';
      r.constant = buf[pos];
    } else {
      if (key !== 0x10) return false;
      let low = 0;
      let high = 0;
      for (let shift = 0; ; shift += 7) {
        if (shift > 56 || pos >= end) return false;
        b = buf[pos++];
        if (shift < 28) low |= (b & 0x7f) << shift;
        else if (shift === 28) {
          low |= (b & 0x0f) << 28;
          high = (b & 0x7f) >> 4;
        } else high |= (b & 0x7f) << (shift - 32);
        if (b < 0x80) break;
      }
      if (pos !== end) return false;
      r.kind = 'value';
      r.low = low >>> 0;
      r.high = high >>> 0;
    }
    r.callbackIndex = index;
    r.isPush = false;
    r.spanHigh = -1;
    r.spanLow = -1;
    this.onResponse(r);
    return true;
  }

  decode(buf, start, end) {
    if (this.decodeCommon(buf, start, end)) return;
    const r = this.r;
    r.callbackIndex = 0;
    r.kind = 'none';
    r.isPush = false;
    r.spanHigh = -1;
    r.spanLow = -1;
    this.buf = buf;
    this.pos = start;
    this.end = end;
    while (this.pos < end) {
      const key = this.varint();
      switch (key) {
        case 0x08:
          r.callbackIndex = this.varint();
          break;
        case 0x10:
          this.varint64();
          r.kind = 'value';
          r.low = this.low;
          r.high = this.high;
          break;
        case 0x18:
          r.kind = 'constant';
          this.varint64();
          r.constant = this.low | 0;
          break;
        case 0x22: {
          const stop = this.varint() + this.pos;
          r.kind = 'error';
          r.errorKind = 0;
          r.message = '';
          while (this.pos < stop) {
            const k = this.varint();
            if (k === 0x08) r.errorKind = this.varint();
            else if (k === 0x12) r.message = this.text(this.varint());
            else this.skip(k);
          }
          break;
        }
        case 0x2a:
          r.kind = 'closing';
          r.message = this.text(this.varint());
          break;
        case 0x30:
          r.isPush = this.varint() !== 0;
          break;
        case 0x38:
          this.varint64();
          r.spanLow = this.low;
          r.spanHigh = this.high;
          break;
        default:
          this.skip(key);
      }
    }
    if (this.pos !== end) throw new Error('response field runs past its message');
    this.buf = null;
    this.onResponse(r);
  }
}
