// Runs the vellit program against the test broker, and plays core and the
// couplers around it with the npm mqtt client.
import { spawn } from 'node:child_process';
import net from 'node:net';
import mqtt from 'mqtt';

export const P = 'fieldbus/00000000-0000-0000-0000-000000000000/';
// Call in before(): true when the tests are to be skipped (loudly), an error
// when a broker is missing where the services are required.
export function brokerMissing() {
  if (process.env.KYV_TEST_MQTT_ADDRESS) return false;
  if (process.env.KYV_TEST_SERVICES) throw new Error('KYV_TEST_MQTT_ADDRESS missing');
  console.log('\n*** SKIPPED: no test broker (run scripts/test) ***\n');
  return true;
}

export const brokerUrl = process.env.KYV_TEST_MQTT_ADDRESS?.replace(/^tcp:/, 'mqtt:');

let counter = 0;
export function unique(prefix) {
  counter += 1;
  return `${prefix}-${process.pid}-${counter}`;
}

// A port below the kernel's range for outgoing connections (32768 and up),
// so that no test's churn of client sockets takes it before it is listened on.
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12768);
    const server = net.createServer();
    const free = await new Promise((r) => {
      server.once('error', () => r(false));
      server.listen(port, '127.0.0.1', () => r(true));
    });
    if (free) {
      await new Promise((r) => server.close(r));
      return port;
    }
  }
}

export async function waitFor(condition, what, limitMs = 60000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The program with the given extra arguments (after the test's own broker,
// client id, listen address and no settings file, unless `ownArgs` is
// false) and extra environment variables; its log is kept. A port picked
// free can be taken by another test before the program listens; the
// program then ends at once and is started on another.
export async function startVellit(extraArgs = [], options = {}) {
  for (let attempt = 1; ; attempt += 1) {
    const run = await spawnVellit(extraArgs, options);
    const portTaken = run.exitCode !== null && run.log.includes('Address already in use');
    if (portTaken && attempt < 5) continue;
    if (options.waitListening !== false && run.exitCode !== null) throw new Error(`vellit ended at start:\n${run.log}`);
    return run;
  }
}

async function spawnVellit(extraArgs, { waitListening = true, ownArgs = true, env = {} }) {
  const clientId = unique('vellit');
  const port = await freePort();
  const own = [
    `BusCoupler_BrokerURL=${process.env.KYV_TEST_MQTT_ADDRESS}`,
    `BusCoupler_MQTTClientId=${clientId}`,
    `MqttProxy_ListenAddress=127.0.0.1:${port}`,
    'config_file_name=/nonexistent/vellit_service.config',
  ];
  const args = [...(ownArgs ? own : []), ...extraArgs];
  const child = spawn(process.env.VELLIT_PROGRAM, args, {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  const run = { child, clientId, port, log: '', out: '', exitCode: null };
  child.stderr.on('data', (d) => { run.log += d; });
  child.stdout.on('data', (d) => { run.out += d; });
  // "close", not "exit": by then the log holds all the program wrote.
  run.exited = new Promise((resolve) => child.on('close', (code) => {
    run.exitCode = code;
    if (code === 66) console.error(`vellit ended with a sanitizer report:\n${run.log}`);
    resolve(code);
  }));
  run.stop = async () => {
    if (run.exitCode === null) child.kill('SIGKILL');
    await run.exited;
  };
  if (waitListening) {
    await waitFor(() => run.log.includes('start listening incomming mqtt on') || run.exitCode !== null, 'the listener');
  }
  return run;
}

// core in cloud mode as far as vellit sees it: answers coupler checks for
// the ids in `allowed` (others false), records press-mode requests, and
// publishes retained state.
export async function startCore(clientId) {
  const client = await mqtt.connectAsync(brokerUrl, { clientId: unique('core'), reconnectPeriod: 0 });
  const core = { client, allowed: new Set(), pressModes: [], retained: new Set() };
  client.on('message', (topic, payload) => {
    const parts = topic.split('/');
    if (parts[6] === 'verify') {
      parts[2] = 'res';
      client.publish(parts.join('/'), core.allowed.has(parts[5]) ? 'true' : 'false');
    } else if (parts[6] === 'set_press_mode') {
      core.pressModes.push({ topic, tool: parts[5], body: JSON.parse(payload.toString()).body });
    }
  });
  await client.subscribeAsync([`${clientId}/+/req/core/fieldbus_couplers/+/verify`, `${clientId}/+/req/core/tools/+/set_press_mode`]);
  core.publish = async (topic, payload) => {
    const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    await client.publishAsync(topic, text, { retain: true, qos: 1 });
    if (text === '') core.retained.delete(topic);
    else core.retained.add(topic);
  };
  core.stop = async () => {
    for (const topic of core.retained) await client.publishAsync(topic, '', { retain: true, qos: 1 });
    await client.endAsync();
  };
  return core;
}

// A coupler: its latest value per topic (without the prefix) and all it got.
export async function connectCoupler(port, clientId) {
  const client = await mqtt.connectAsync({ host: '127.0.0.1', port, clientId, reconnectPeriod: 0, protocolVersion: 4 });
  const coupler = { client, latest: {}, received: [] };
  client.on('message', (topic, payload) => {
    const key = topic.startsWith(P) ? topic.slice(P.length) : topic;
    coupler.latest[key] = payload.toString();
    coupler.received.push([key, payload.toString()]);
  });
  await client.subscribeAsync(`${P}rx/#`);
  coupler.send = (what, value) => client.publishAsync(`${P}tx/${what}`, String(value));
  coupler.waitValue = (key, value, what) =>
    waitFor(() => coupler.latest[key] === String(value), what ?? `${key}=${value} (is ${coupler.latest[key]})`);
  coupler.end = () => client.endAsync(true);
  return coupler;
}
