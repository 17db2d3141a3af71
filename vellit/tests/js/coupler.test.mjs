// The coupler server against the npm mqtt client, at MQTT 3.1 (MQIsdp, level
// 3) and 3.1.1 (level 4), with the real broker and a fake core deciding the
// admission: ids beginning "ok" are admitted, "no" refused, others unanswered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import mqtt from 'mqtt';
import { startServer } from './server.mjs';

let server;
let skip = false;

before(async () => {
  try {
    server = await startServer();
  } catch (e) {
    if (e.exitCode === 77) {
      skip = true;
      console.log('\n*** SKIPPED: no test broker (run scripts/test) ***\n');
      return;
    }
    throw e;
  }
});

after(async () => {
  if (server) await server.stop();
});

const levels = [
  { name: 'MQTT 3.1.1', protocolId: 'MQTT', protocolVersion: 4 },
  { name: 'MQTT 3.1', protocolId: 'MQIsdp', protocolVersion: 3 },
];

let counter = 0;
function options(level, prefix, extra = {}) {
  counter += 1;
  return {
    port: server.port,
    host: '127.0.0.1',
    protocolId: level.protocolId,
    protocolVersion: level.protocolVersion,
    clientId: `${prefix}-${process.pid}-${counter}`,
    reconnectPeriod: 0,
    connectTimeout: 10000,
    keepalive: 30,
    ...extra,
  };
}

// The CONNACK's return code: 0 when connected, else the refusal's code.
function connackCode(opts) {
  return new Promise((resolve, reject) => {
    const client = mqtt.connect(opts);
    client.once('connect', (packet) => {
      client.end(true);
      resolve(packet.returnCode ?? 0);
    });
    client.once('error', (err) => {
      client.end(true);
      if (typeof err.code === 'number') resolve(err.code);
      else reject(err);
    });
  });
}

for (const level of levels) {
  test(`${level.name}: admission follows core's answer`, async (t) => {
    if (skip) return t.skip('no test broker');
    assert.equal(await connackCode(options(level, 'ok')), 0);
    assert.equal(await connackCode(options(level, 'no')), 5);
    assert.equal(await connackCode(options(level, 'mute')), 3);
    assert.equal(await connackCode(options(level, 'no', { username: 'u', password: 'p' })), 5);
  });

  test(`${level.name}: subscribe, publish at every QoS, unsubscribe, ping`, async (t) => {
    if (skip) return t.skip('no test broker');
    const client = await mqtt.connectAsync(options(level, 'ok', { keepalive: 1 }));
    try {
      const echoes = [];
      client.on('message', (topic, payload) => echoes.push(`${topic}=${payload}`));
      const granted = await client.subscribeAsync(['fieldbus/a', 'fieldbus/b'], { qos: 1 });
      assert.deepEqual(granted.map((g) => g.qos), [0, 0]);
      await client.publishAsync('tx/command', '1', { qos: 0 });
      await client.publishAsync('tx/active_tool', '2', { qos: 1 });
      await client.publishAsync('tx/active_sensor', '3', { qos: 2 });
      await waitFor(() => echoes.length >= 3);
      assert.deepEqual(echoes, ['echo/tx/command=1', 'echo/tx/active_tool=2', 'echo/tx/active_sensor=3']);
      await client.unsubscribeAsync('fieldbus/a');
      // Keep-alive of 1 s: the client's pings keep the connection open well beyond 1.5 s.
      await new Promise((r) => setTimeout(r, 3000));
      assert.equal(client.connected, true);
      await client.publishAsync('tx/command', '0', { qos: 1 });
      await waitFor(() => echoes.length >= 4);
    } finally {
      await client.endAsync();
    }
  });
}

async function waitFor(condition, limitMs = 60000) {
  const end = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
}
