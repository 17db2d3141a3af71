// vellit beside the real core (started by core_bridge_test.cc): the coupler
// check goes to core. In cloud mode the registered coupler COUPLER_ID is
// admitted (CONNACK 0) and an unknown one refused (5); a standalone core
// never answers, so the coupler is left at 3 (server unavailable).
import assert from 'node:assert/strict';
import mqtt from 'mqtt';
import { startVellit, unique } from './vellit.mjs';

// The CONNACK return code vellit gives a coupler of this id.
async function connack(port, clientId) {
  try {
    const client = await mqtt.connectAsync({ host: '127.0.0.1', port, clientId, reconnectPeriod: 0, protocolVersion: 4,
      connectTimeout: 20000 });
    await client.endAsync(true);
    return 0;
  } catch (error) {
    return error.code;
  }
}

const vellit = await startVellit(['BusCoupler_MQTTClientId=vellit']);
try {
  const registered = process.env.COUPLER_ID;
  if (process.env.CORE_MODE === 'cloud') {
    assert.equal(await connack(vellit.port, registered), 0);
    assert.equal(await connack(vellit.port, unique('unknown')), 5);
    assert.equal(await connack(vellit.port, registered.toUpperCase()), 5);
  } else {
    assert.equal(await connack(vellit.port, registered), 3);
  }
} catch (error) {
  console.error(vellit.log);
  throw error;
} finally {
  await vellit.stop();
}
