// A short tour of the addon through the socket driver: SET/GET, a pipeline, a transaction,
// a pub/sub message, a script and the statistics.
//   node tests/js/quickstart.mjs [host:port]
// Without an address it starts a redis-server of its own on a free port and stops it after.
import { loadAddon, addonPath } from './load_addon.mjs';
import { Driver, RequestType as T } from './driver.mjs';
import { startRedisServer } from './server.mjs';

const parseAddress = (text) => {
  const m = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(text);
  if (!m || Number(m[2]) > 65535) throw new Error(`expected host:port, got "${text}"`);
  return { host: m[1].replace(/^\[|\]$/g, ''), port: Number(m[2]) };
};

const show = (label, value) => {
  const text = typeof value === 'string' ? JSON.stringify(value) : JSON.stringify(value, (_, v) =>
    typeof v === 'bigint' ? `${v}n` : v);
  console.log(`  ${label.padEnd(28)} ${text}`);
};

async function tour(addon, address) {
  const prefix = `quickstart:${process.pid}:`;
  const key = (name) => prefix + name;
  const connection = { addresses: [address] };

  console.log(`keys are prefixed with ${prefix}`);
  console.log('\nSET and GET');
  const client = await Driver.connect(addon, connection);
  show('SET greeting hello', await client.set(key('greeting'), 'hello'));
  show('GET greeting', await client.get(key('greeting')));
  show('GET missing', await client.get(key('missing')));
  show('GET as bytes', [...(await client.get(key('greeting'), { decodeUtf8: false }))]);

  console.log('\nPipeline (sent together, answered in order)');
  const pipeline = await client.batch([
    [T.Set, [key('n'), '10']],
    [T.Incr, [key('n')]],
    [T.Get, [key('n')]],
  ]);
  show('SET n 10; INCR n; GET n', pipeline);

  console.log('\nTransaction (MULTI ... EXEC)');
  const transaction = await client.batch([
    [T.Incr, [key('counter')]],
    [T.Incr, [key('counter')]],
    [T.HSet, [key('user'), 'name', 'Ada', 'lang', 'en']],
    [T.HGetAll, [key('user')]],
  ], { atomic: true });
  show('INCR; INCR; HSET; HGETALL', transaction);

  console.log('\nPub/sub');
  const channel = key('news');
  const subscriber = await Driver.connect(addon, { ...connection, subscriptions: { exact: [channel] } });
  const received = new Promise((resolve) => {
    subscriber.onPush((push) => {
      if (push?.kind === 'Message') resolve(push);
    });
  });
  // The subscription is made as the subscriber's client connects; wait until it counts.
  let receivers = 0;
  for (let i = 0; i < 200 && receivers === 0; i += 1) {
    receivers = await client.command(T.Publish, [channel, 'hello, subscriber']);
    if (receivers === 0) await new Promise((r) => setTimeout(r, 10));
  }
  show('PUBLISH news', `${receivers} receiver(s)`);
  show('push message received', await received);

  console.log('\nScript');
  const script = new addon.Script("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  try {
    show('hash (SHA-1 of the source)', script.getHash());
    show('script: INCRBY score 5', await client.invokeScript(script.getHash(), [key('score')], ['5']));
    show('script: INCRBY score 7', await client.invokeScript(script.getHash(), [key('score')], ['7']));
  } finally {
    script.release();
  }

  console.log('\nStatistics (two socket clients open)');
  show('getStatistics()', addon.getStatistics());

  await client.custom(['DEL', key('greeting'), key('n'), key('counter'), key('user'), key('score')]);
  await Promise.all([client.close(), subscriber.close()]);
}

async function main() {
  const addon = loadAddon();
  console.log(`addon: ${addonPath}`);
  let server;
  let address;
  if (process.argv[2]) {
    address = parseAddress(process.argv[2]);
    console.log(`server: ${address.host}:${address.port}`);
  } else {
    server = await startRedisServer();
    address = { host: server.host, port: server.port };
    console.log(`server: redis-server started on ${address.host}:${address.port} (pid ${server.pid})`);
  }
  const stop = () => server?.stop();
  // However the example ends, the server it started goes with it.
  process.once('exit', stop);
  process.once('SIGINT', () => process.exit(130));
  process.once('SIGTERM', () => process.exit(143));
  try {
    await tour(addon, address);
    console.log('\nDone.');
  } finally {
    if (server) {
      stop();
      console.log('redis-server stopped.');
    }
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(`quickstart failed: ${e?.message ?? e}`);
    process.exit(1);
  },
);
