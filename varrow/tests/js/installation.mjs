// Run by kyv_installation_test (core/tests/installation_test.cpp) beside the
// real core in cloud mode, the simulated gateway GATEWAY and the shipped
// broker, whose account passwords lie in ACCOUNTS/<account>.password:
// vellit and varrow each log in with their own account; the coupler
// COUPLER_ID sees the two live tools of its location; an OPC UA session of
// CORE_USER reads the warned sensor SENSOR_MAC of TOOL_MAC and starts that
// tool's press mode by the activate method; the coupler starts the press
// mode of its other tool (OTHER_TOOL_NAME). Prints "opcua=<tool> coupler=<tool>" last and
// exits 0 when all holds.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import mqtt from "mqtt";
import { AttributeIds, DataType, StatusCodes, VariantArrayType } from "node-opcua-client";
import { brokerUrl, newPki, openSession, startVarrow, trustArgs, user, waitFor } from "./varrow.mjs";
import { connectCoupler, startVellit } from "../../../vellit/tests/js/vellit.mjs";

const env = process.env;
const password = (account) => fs.readFileSync(path.join(env.ACCOUNTS, `${account}.password`), "utf8").trim();
const tool = env.TOOL_MAC;
const limit = 60000;

async function childNamed(session, nodeId, ns, name) {
    const result = await session.browse(nodeId);
    return result.references?.find((r) => r.browseName.namespaceIndex === ns && r.browseName.name === name);
}
async function waitForPath(session, names) {
    return waitFor(async () => {
        let node = "i=85";
        for (const [ns, name] of names) {
            const ref = await childNamed(session, node, ns, name);
            if (!ref) return null;
            node = ref.nodeId;
        }
        return node;
    }, names.map((n) => n[1]).join("/"), limit);
}
async function member(session, instance, name) {
    const ref = await childNamed(session, instance, 2, name);
    if (!ref) return undefined;
    const dv = await session.read({ nodeId: ref.nodeId, attributeId: AttributeIds.Value });
    return dv.statusCode === StatusCodes.Good ? dv.value.value : undefined;
}

// The press modes as the browser sees them, by tool.
const watcher = await mqtt.connectAsync(brokerUrl, { clientId: `watcher-${process.pid}`, username: "ui",
    password: password("ui"), reconnectPeriod: 0 });
const pressModes = new Map();
watcher.on("message", (topic, payload) => {
    const text = payload.toString();
    if (text.replace(/[{}\s]/g, "") !== "") pressModes.set(topic.split("/").at(-1), { topic, ...JSON.parse(text) });
});
await watcher.subscribeAsync("gateways/+/press_mode/+");

const pki = newPki();
const varrow = await startVarrow(pki, trustArgs(pki), { env: { MQTT_USERNAME: "varrow", MQTT_PASSWORD: password("varrow") } });
const vellit = await startVellit(["BusCoupler_MQTTClientId=vellit"], {
    env: { BusCoupler_MQTTUser: "vellit", BusCoupler_MQTTPassword: password("vellit") } });
let coupler;
let s;
try {
    // The coupler's tool list: both tools of the gateway in its location.
    coupler = await connectCoupler(vellit.port, env.COUPLER_ID);
    await waitFor(() => coupler.latest["rx/info/number_of_tools"] === "2", "the coupler's two tools", limit);

    // varrow's value of the warned sensor, in a session that core logged in.
    s = await openSession(pki, varrow.url, user(env.CORE_USER, env.CORE_PASSWORD));
    const toolNode = await waitForPath(s.session, [[1, env.LOCATION], [1, tool]]);
    const sensorNode = await waitForPath(s.session, [[1, env.LOCATION], [1, tool], [1, env.SENSOR_MAC]]);
    await waitFor(async () => (await member(s.session, sensorNode, "WarningPressure")) === true, "the sensor's warning", limit);

    // The OPC UA method, then the coupler, each start a press mode.
    const call = await s.session.call({ objectId: toolNode, methodId: "ns=2;i=2028", inputArguments: [
        { dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: [0, 1] }] });
    assert.equal(call.statusCode, StatusCodes.Good);
    const byOpcUa = await waitFor(() => pressModes.get(tool), "the press mode started over OPC UA", limit);
    assert.equal(byOpcUa.topic, `gateways/${env.GATEWAY}/press_mode/${tool}`, JSON.stringify(byOpcUa));
    assert.equal(byOpcUa.initiatedVia, "opcua", JSON.stringify(byOpcUa));

    // The coupler shows its tools by number; it takes the one named OTHER_TOOL_NAME.
    let shown = false;
    for (const number of [1, 2]) {
        await coupler.send("active_tool", number);
        await coupler.waitValue("rx/info/active_tool", number);
        shown = await waitFor(() => coupler.latest["rx/tool/name"] === env.OTHER_TOOL_NAME, "the shown tool's name", 10000)
            .catch(() => false);
        if (shown) break;
    }
    assert.ok(shown, "the coupler shows the other tool");
    await coupler.send("command", 1);
    const byCoupler = await waitFor(() => [...pressModes.values()].find((p) => p.initiatedVia === "fieldbus"),
        "the press mode started by the coupler", limit);
    assert.equal(byCoupler.topic, `gateways/${env.COUPLER_ID}/press_mode/${byCoupler.tool}`, JSON.stringify(byCoupler));
    assert.notEqual(byCoupler.tool, tool);
    console.log(`opcua=${tool} coupler=${byCoupler.tool}`);
} catch (e) {
    console.error(e);
    console.error("varrow:", varrow.log);
    console.error("vellit:", vellit.log);
    process.exitCode = 1;
} finally {
    await s?.close();
    await coupler?.end();
    await vellit.stop();
    await varrow.stop();
    await watcher.endAsync();
    pki.remove();
}
