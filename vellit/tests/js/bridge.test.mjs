// The vellit program between a core on the test broker and couplers played
// by the npm mqtt client: numbering, selection, press mode, takeover,
// restore, hellos and moves between locations.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import mqtt from 'mqtt';
import { brokerMissing, brokerUrl, connectCoupler, startCore, startVellit, unique, waitFor } from './vellit.mjs';

let skip = false;
before(() => {
  skip = brokerMissing();
});

const tool = (name, extra = {}) => ({ name, SNr: 4711, SCnt: 2, batt: 3.1, rssi: -70, ACTIVE: true, ...extra });
const sensor = (press) => ({ press, temp: 21.4, batt: 3.0, SNr: 12, rssi: -50, MEASURE: true });

// A bridge, a core and a coupler id admitted at a fresh location with two
// tools, the first with four sensors.
async function scene(t) {
  const vellit = await startVellit();
  const core = await startCore(vellit.clientId);
  const coupler = unique('coupler');
  const location = unique('loc');
  core.allowed.add(coupler);
  const toolTopic = (mac) => `evt2/locations/${location}/tools/${mac}`;
  const macs = ['AA:00:00:00:00:01', 'AA:00:00:00:00:02'];
  await core.publish(toolTopic(macs[0]), tool('Press one'));
  await core.publish(toolTopic(macs[1]), tool('Press two', { SCnt: 0 }));
  for (let i = 1; i <= 4; i += 1) await core.publish(`${toolTopic(macs[0])}/sensors/S${i}`, sensor(100 + i));
  await core.publish(`gateways/${coupler}/location`, { id: location });
  t.after(async () => {
    await core.stop();
    await vellit.stop();
    if (process.env.VELLIT_TEST_LOG) console.log(vellit.log);
  });
  return { vellit, core, coupler, location, toolTopic, macs };
}

test('numbering and selection of tools and sensors', async (t) => {
  if (skip) return t.skip();
  const s = await scene(t);
  const c = await connectCoupler(s.vellit.port, s.coupler);
  t.after(() => c.end());
  await c.waitValue('rx/info/number_of_tools', 2);
  await c.waitValue('rx/info/command', 0);

  await c.send('active_tool', 1);
  await c.waitValue('rx/info/active_tool', 1);
  assert.equal(c.latest['rx/tool/name'], 'Press one');
  assert.equal(c.latest['rx/tool/battery'], '3100');
  assert.equal(c.latest['rx/tool/rssi'], '51');
  assert.equal(c.latest['rx/tool/state'], '64');
  await c.waitValue('rx/info/number_of_sensors', 4);
  // "0" first, then the tool's values, then its number.
  const sequence = c.received.map(([k, v]) => `${k}=${v}`);
  const zero = sequence.lastIndexOf('rx/info/active_tool=0');
  assert.ok(zero >= 0 && zero < sequence.indexOf('rx/tool/name=Press one'));

  await c.send('active_sensor', 2);
  await c.waitValue('rx/info/active_sensor', 2);
  await c.waitValue('rx/sensor/pressure', 102);
  assert.equal(c.latest['rx/sensor/state'], '32');

  // Sensor 2 removed: the last one, sensor 4, takes its number.
  await s.core.publish(`${s.toolTopic(s.macs[0])}/sensors/S2`, '');
  await c.waitValue('rx/sensor/pressure', 104);
  await c.waitValue('rx/info/active_sensor', 2);
  await c.waitValue('rx/info/number_of_sensors', 3);

  // A tool number beyond the list stays pending until the tool appears.
  await c.send('active_tool', 3);
  await c.waitValue('rx/info/active_tool', 0);
  await s.core.publish(s.toolTopic('AA:00:00:00:00:03'), tool('Press 3'));
  await c.waitValue('rx/info/number_of_tools', 3);
  await c.waitValue('rx/info/active_tool', 3);
  await c.waitValue('rx/tool/name', 'Press 3');
});

test('press-mode commands and states', async (t) => {
  if (skip) return t.skip();
  const s = await scene(t);
  await s.core.publish(`gateways/${s.coupler}/press_mode/${s.macs[1]}`, { tool: s.macs[1], gateway: s.coupler });
  const c = await connectCoupler(s.vellit.port, s.coupler);
  t.after(() => c.end());
  await c.waitValue('rx/info/number_of_tools', 2);

  // No tool shown: command 1 ends every press mode of the coupler.
  await c.send('command', 1);
  await c.waitValue('rx/info/command', 1);
  await waitFor(() => s.core.pressModes.length === 1, 'the press-mode request');
  assert.deepEqual(s.core.pressModes[0].body, { activate: false, gateway: s.coupler });
  assert.equal(s.core.pressModes[0].tool, s.macs[1]);
  assert.match(s.core.pressModes[0].topic, new RegExp(`^${s.vellit.clientId}/[0-9a-f]+/req/core/tools/`));

  // Holding 1 requests nothing more; 0 re-arms; 2 is ignored.
  await c.send('command', 2);
  await c.send('command', 0);
  await c.waitValue('rx/info/command', 0);
  await c.send('active_tool', 1);
  await c.waitValue('rx/info/active_tool', 1);
  await c.send('command', 1);
  await waitFor(() => s.core.pressModes.length === 2, 'the second request');
  assert.deepEqual(s.core.pressModes[1].body, { activate: true, gateway: s.coupler });
  assert.equal(s.core.pressModes[1].tool, s.macs[0]);

  // Status bits and the monitored tool.
  await s.core.publish(`gateways/${s.coupler}/press_mode_status`,
    { hasWarningSensor: false, hasAlarmSensor: true, hasDeadSensor: false, currentlyActivating: false });
  await c.waitValue('rx/info/tool_state', 34);
  await c.waitValue('rx/info/monitored_tool', 2);
  assert.equal(s.core.pressModes.length, 2);
});

test('hellos, takeover of a coupler id and restore after a reconnection', async (t) => {
  if (skip) return t.skip();
  const s = await scene(t);
  const watcher = await mqtt.connectAsync(brokerUrl, { clientId: unique('watch'), reconnectPeriod: 0 });
  t.after(() => watcher.endAsync());
  const hellos = [];
  watcher.on('message', (topic, payload) => { if (payload.length) hellos.push(JSON.parse(payload.toString())); });
  await watcher.subscribeAsync(`gateways/${s.coupler}`);
  s.core.retained.add(`gateways/${s.coupler}`);

  const first = await connectCoupler(s.vellit.port, s.coupler);
  await first.send('active_tool', 1);
  await first.send('active_sensor', 3);
  await first.waitValue('rx/info/active_sensor', 3);
  await waitFor(() => hellos.some((h) => h.Connected), 'the connected hello');
  const hello = hellos.find((h) => h.Connected);
  assert.equal(hello.Hardware, 'DuvivavUzaDuvoded');
  assert.deepEqual(hello.FeatureList, ['PressMode']);
  assert.equal(hello.Version, 'V0.1.0');

  // A second connection of the id takes over once the first is stopped and 2 s have passed.
  let firstClosed = 0;
  first.client.on('close', () => { firstClosed = firstClosed || Date.now(); });
  const started = Date.now();
  const second = await connectCoupler(s.vellit.port, s.coupler);
  t.after(() => second.end());
  await waitFor(() => firstClosed, 'the first connection to close');
  assert.ok(firstClosed - started >= 1900, `closed after ${firstClosed - started} ms`);
  await second.waitValue('rx/info/active_tool', 1);
  await second.waitValue('rx/info/active_sensor', 3);
  await second.waitValue('rx/sensor/pressure', 103);
  // The retained hello ends as connected.
  await waitFor(() => hellos.length >= 2 && hellos.at(-1).Connected, 'a connected hello last');

  // Disconnected and back: the selection comes again, every value sent anew.
  await second.end();
  await waitFor(() => hellos.at(-1).LastConnected, 'the disconnected hello');
  assert.ok(hellos.some((h) => h.Reason === 'UnregisterSession'));
  const third = await connectCoupler(s.vellit.port, s.coupler);
  t.after(() => third.end());
  await third.waitValue('rx/info/active_sensor', 3);
  await third.waitValue('rx/tool/name', 'Press one');
  await third.waitValue('rx/info/number_of_tools', 2);
});

test('a coupler follows its gateway to another location', async (t) => {
  if (skip) return t.skip();
  const s = await scene(t);
  const other = unique('loc');
  await s.core.publish(`evt2/locations/${other}/tools/BB:00:00:00:00:01`, tool('Elsewhere'));
  const c = await connectCoupler(s.vellit.port, s.coupler);
  t.after(() => c.end());
  await c.send('active_tool', 2);
  await c.waitValue('rx/info/active_tool', 2);
  await s.core.publish(`gateways/${s.coupler}/location`, { id: other });
  await c.waitValue('rx/info/number_of_tools', 1);
  // Tool 2 does not exist there: shown as none, kept pending.
  await c.waitValue('rx/info/active_tool', 0);
  await c.send('active_tool', 1);
  await c.waitValue('rx/tool/name', 'Elsewhere');
  await c.waitValue('rx/info/active_tool', 1);
});

test('an unknown coupler is refused with 5', async (t) => {
  if (skip) return t.skip();
  const s = await scene(t);
  await assert.rejects(
    mqtt.connectAsync({ host: '127.0.0.1', port: s.vellit.port, clientId: unique('stranger'), reconnectPeriod: 0 }),
    (e) => e.code === 5,
  );
});
