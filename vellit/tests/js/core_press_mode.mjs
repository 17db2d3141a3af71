// A coupler's press mode through vellit into the real core in cloud mode
// (started by core_bridge_test.cc, with the tool TOOL_MAC live in the
// coupler's location): command 1 with the tool shown has core record the
// press mode under the coupler as `gateway`, started by the system user
// "vellit"; vellit shows it back as the monitored tool; command 1 without a
// tool ends it again. The coupler's hello, connected while it is and
// disconnected after it left, is what core counts its connected gateways by
// (the test reads that from core's log).
import assert from 'node:assert/strict';
import mqtt from 'mqtt';
import { brokerUrl, connectCoupler, startVellit, unique, waitFor } from './vellit.mjs';

const coupler = process.env.COUPLER_ID;
const tool = process.env.TOOL_MAC;
const pressModeTopic = `gateways/${coupler}/press_mode/${tool}`;
const replyTopic = `vellit/+/res/core/tools/${tool}/set_press_mode`;

// What core publishes about the coupler and answers vellit.
const watcher = await mqtt.connectAsync(brokerUrl, { clientId: unique('watcher'), reconnectPeriod: 0 });
const seen = { pressModes: [], replies: [], statuses: [], hellos: [] };
watcher.on('message', (topic, payload) => {
  const text = payload.toString();
  if (topic === pressModeTopic) seen.pressModes.push(text);
  else if (topic === `gateways/${coupler}`) seen.hellos.push(text === '' ? {} : JSON.parse(text));
  else if (topic === `gateways/${coupler}/press_mode_status`) seen.statuses.push(text);
  else seen.replies.push(JSON.parse(text));
});
await watcher.subscribeAsync([pressModeTopic, `gateways/${coupler}`, `gateways/${coupler}/press_mode_status`, replyTopic]);

const vellit = await startVellit(['BusCoupler_MQTTClientId=vellit']);
let c;
try {
  c = await connectCoupler(vellit.port, coupler);
  await c.waitValue('rx/info/number_of_tools', 1, 'the live tool at the coupler');
  await c.send('active_tool', 1);
  await c.waitValue('rx/info/active_tool', 1);
  await c.send('command', 1);
  await c.waitValue('rx/info/command', 1);

  await waitFor(() => seen.pressModes.find((p) => p !== '{}' && p !== ''), 'the recorded press mode', 30000);
  const recorded = JSON.parse(seen.pressModes.find((p) => p !== '{}' && p !== ''));
  assert.deepEqual(recorded, { tool, initiatedVia: 'fieldbus', initiatedBy: 0, gateway: coupler });
  await waitFor(() => seen.replies.length === 1, 'core\'s answer to vellit', 60000);
  assert.equal(seen.replies[0].status ?? 'ok', 'ok', JSON.stringify(seen.replies[0]));
  // The status loop of the coupler's gateway and the monitored tool at the coupler.
  await waitFor(() => seen.statuses.some((s) => s !== '{}' && s !== ''), 'the coupler\'s press-mode status');
  await c.waitValue('rx/info/monitored_tool', 1);

  // Without a tool shown, command 1 ends the coupler's press modes.
  await c.send('command', 0);
  await c.waitValue('rx/info/command', 0);
  await c.send('active_tool', 0);
  await c.waitValue('rx/info/active_tool', 0);
  const before = seen.pressModes.length;
  await c.send('command', 1);
  await waitFor(() => seen.pressModes.slice(before).includes('{}'), 'the cleared press mode', 30000);
  await c.waitValue('rx/info/monitored_tool', 0);

  assert.ok(seen.hellos.at(-1).Connected, JSON.stringify(seen.hellos.at(-1)));
  await c.end();
  c = undefined;
  await waitFor(() => !seen.hellos.at(-1).Connected, 'the disconnected hello');
} catch (error) {
  console.error(vellit.log);
  console.error(JSON.stringify(seen));
  throw error;
} finally {
  await c?.end();
  await vellit.stop();
  await watcher.endAsync(true);
}
