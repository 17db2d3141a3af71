// The vellit program itself: console, signals, settings, exit status.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brokerMissing, freePort, startVellit, unique, waitFor } from './vellit.mjs';

let skip = false;
before(() => {
  skip = brokerMissing();
});

test('console commands', async (t) => {
  if (skip) return t.skip();
  const v = await startVellit();
  t.after(() => v.stop());
  v.child.stdin.write('s 1\n');
  await waitFor(() => v.out.includes('evtCount='), 'the status report');
  const labels = v.out.trim().split('\n').map((l) => l.split('=')[0]);
  assert.deepEqual(labels, ['busCouplers', 'location', 'tools', 'sensors', 'evtCache', 'pressModeStates', 'pressModeTools', 'evtCount']);
  v.child.stdin.write('t 1\n');
  await waitFor(() => v.log.includes('s - status'), 'the allowed commands');
  assert.match(v.log, /allowed commands:\n.*q - quit\n.*s - status/);
  v.child.stdin.write('q x\n');
  assert.equal(await v.exited, 0);
});

test('a single word ends the console; then only a signal ends the program', async (t) => {
  if (skip) return t.skip();
  const v = await startVellit();
  t.after(() => v.stop());
  v.child.stdin.write('q\n');
  await waitFor(() => v.log.includes('waiting for sigterm'), 'the end of the console');
  assert.equal(v.exitCode, null);
  v.child.kill('SIGTERM');
  assert.equal(await v.exited, 0);
  assert.match(v.log, /und ende -> os.Signal: Terminated/);
});

test('closed standard input, then SIGINT', async (t) => {
  if (skip) return t.skip();
  const v = await startVellit();
  t.after(() => v.stop());
  v.child.stdin.end();
  await waitFor(() => v.log.includes('waiting for sigterm'), 'the end of the console');
  assert.match(v.log, /error reading stdin  EOF/);
  v.child.kill('SIGINT');
  assert.equal(await v.exited, 0);
});

test('settings: arguments, and the exit status of fatal ones', async (t) => {
  if (skip) return t.skip();
  const bad = await startVellit(['MqttProxy_ListenAddress=256.1.1.1:1880'], { waitListening: false });
  assert.equal(await bad.exited, 1);
  assert.match(bad.log, /can't listen/);
  const unknown = await startVellit(['BusCoupler_MQTTPasword=hunter2'], { waitListening: false });
  assert.equal(await unknown.exited, 1);
  assert.match(unknown.log, /invalid argument:BusCoupler_MQTTPasword/);
  assert.doesNotMatch(unknown.log, /hunter2/);
  const secret = await startVellit(['BusCoupler_MQTTPassword=s3cret', 'BusCoupler_DoMock_CoreApi=TRUE']);
  t.after(() => secret.stop());
  assert.doesNotMatch(secret.log, /s3cret/);
  assert.match(secret.log, /WARNING BusCoupler_DoMock_CoreApi/);
});

test('settings: defaults, then environment, file and arguments, each over the one before', async (t) => {
  if (skip) return t.skip();
  const dir = await mkdtemp(join(tmpdir(), 'vellit-settings-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const envPort = await freePort();
  const filePort = await freePort();
  const file = join(dir, 'vellit_service.config');
  await writeFile(file, `MqttProxy_ListenAddress=127.0.0.1:${filePort}\nBusCoupler_MQTTClientId=from-file\n`);
  const clientId = unique('from-arguments');
  const broker = process.env.KYV_TEST_MQTT_ADDRESS;
  const v = await startVellit([`BusCoupler_BrokerURL=${broker}`, `config_file_name=${file}`,
    `BusCoupler_MQTTClientId=${clientId}`], {
    ownArgs: false,
    env: { MqttProxy_ListenAddress: `127.0.0.1:${envPort}`, BusCoupler_MQTTClientId: 'from-env', log_level: 'INFO' },
  });
  t.after(() => v.stop());
  // Broker and client id from the arguments, listen address from the file,
  // log level from the environment, the connection limit by default.
  const line = v.log.split('\n').find((l) => l.includes('config:'));
  assert.ok(line?.endsWith(`{{${broker}  ******** ${clientId} false} {127.0.0.1:${filePort} 256 8} INFO}`), line);
  const socket = net.connect(filePort, '127.0.0.1');
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  socket.destroy();
});
