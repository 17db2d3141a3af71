// One varrow beside a fake core and a publisher of state topics: the model
// as clients see it, the mirror, logins, location permissions and the
// press-mode methods.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { AttributeIds, BrowseDirection, DataType, StatusCodes, VariantArrayType, makeBrowsePath } from "node-opcua-client";
import { brokerMissing, newPki, openSession, startCore, startPublisher, startVarrow, trustArgs, uniqueLocation,
    uniqueMac, user, waitFor } from "./varrow.mjs";

const L = [uniqueLocation(), uniqueLocation(), uniqueLocation(), uniqueLocation()];
const alice = user("alice@example.com", "alice-pw");
const bob = user("bob@example.com", "bob-pw");
const silent = user("silent@example.com", "pw");
const slow = user("slow@example.com", "slow-pw");

let skip = false;
let pki, core, run, publisher;
before(async () => {
    skip = brokerMissing();
    if (skip) return;
    pki = newPki();
    const location = (id, permitted, extra = {}) => ({ id: Number(id), permitted, name: `Hall ${id}`,
        factoryName: `Plant of ${id}`, factoryID: Number(id) + 1000, ...extra });
    core = await startCore({
        users: { [alice.userName]: alice.password, [bob.userName]: bob.password, [slow.userName]: slow.password },
        locations: {
            [alice.userName]: [location(L[0], true), location(L[1], false), location(L[2], true), { permitted: true, name: "no id" }],
            [bob.userName]: [location(L[1], true), location(L[3], 0)],
        },
        silent: [silent.userName],
        held: [slow.userName],
    });
    publisher = await startPublisher();
    run = await startVarrow(pki, trustArgs(pki));
    await waitFor(() => run.log.includes("mosq_on_connect err=0"), "the main client's connection");
});
after(async () => {
    if (skip) return;
    // Everything stops before the exit status is judged: a client left
    // connected would keep the test runner waiting.
    const status = await run.stop();
    await publisher.stop();
    await core.stop();
    pki.remove();
    assert.equal(status, 0, run.log.slice(-2000));
});

async function withSession(identity, work) {
    const s = await openSession(pki, run.url, identity);
    try {
        return await work(s.session);
    } finally {
        await s.close();
    }
}

async function children(session, nodeId) {
    const result = await session.browse(nodeId);
    assert.equal(result.statusCode, StatusCodes.Good);
    return result.references;
}

async function childNamed(session, nodeId, ns, name) {
    return (await children(session, nodeId)).find((r) => r.browseName.namespaceIndex === ns && r.browseName.name === name);
}

async function value(session, nodeId) {
    const dv = await session.read({ nodeId, attributeId: AttributeIds.Value });
    return dv.statusCode === StatusCodes.Good ? dv.value.value : dv.statusCode;
}

// The member `name` of an instance, read by its node id.
async function member(session, instance, name) {
    const ref = await childNamed(session, instance, 2, name);
    assert.ok(ref, `member ${name}`);
    return value(session, ref.nodeId);
}

test("the information model browses and reads as fixed", async (t) => {
    if (skip) return t.skip("no broker");
    await withSession(alice, async (session) => {
        const types = (await session.browse({ nodeId: "i=58", referenceTypeId: "HasSubtype", includeSubtypes: false,
            browseDirection: 0, resultMask: 63 })).references.filter((r) => r.nodeId.namespace === 2);
        assert.deepEqual(types.map((r) => [r.nodeId.toString(), r.browseName.toString()]).sort(),
            [["ns=2;i=1001", "2:KYVSensor"], ["ns=2;i=20031", "2:KYVLocation"], ["ns=2;i=2014", "2:KYVDatenhalter"]]);
        const tool = (await children(session, "ns=2;i=2014")).map((r) => `${r.browseName.toString()}=${r.nodeId.toString()}`).sort();
        assert.deepEqual(tool, ["2:WarningBatteryVoltage=ns=2;i=2032", "2:activate=ns=2;i=2028", "2:active=ns=2;i=2022",
            "2:batt=ns=2;i=2015", "2:deactivate=ns=2;i=2030", "2:lock=ns=2;i=2023", "2:mac=ns=2;i=2024",
            "2:measure=ns=2;i=2021", "2:name=ns=2;i=2020", "2:rssi=ns=2;i=2016", "2:sensorCount=ns=2;i=2018",
            "2:serialNumber=ns=2;i=2019", "2:ts=ns=2;i=2017", "2:werkzeugId=ns=2;i=2025"]);
        assert.equal((await children(session, "ns=2;i=1001")).length, 18);
        assert.equal((await children(session, "ns=2;i=20031")).length, 4);

        const attributes = async (nodeId, ids) => (await session.read(ids.map((attributeId) => ({ nodeId, attributeId }))))
            .map((dv) => dv.value.value);
        const [name, display, access, userAccess, dataType, rank, historizing] = await attributes("ns=2;i=6002",
            [AttributeIds.BrowseName, AttributeIds.DisplayName, AttributeIds.AccessLevel, AttributeIds.UserAccessLevel,
                AttributeIds.DataType, AttributeIds.ValueRank, AttributeIds.Historizing]);
        assert.equal(name.toString(), "2:press");
        assert.equal(display.text, "pressure");
        assert.deepEqual([access, userAccess, dataType.toString(), rank, historizing], [3, 3, "ns=0;i=10", -2, true]);
        assert.equal((await session.read({ nodeId: "ns=2;i=6002", attributeId: AttributeIds.Value })).value.dataType, DataType.Null);
        assert.deepEqual(await attributes("ns=2;i=20032", [AttributeIds.Historizing, AttributeIds.AccessLevel]), [false, 1]);
        assert.equal(await value(session, "ns=2;i=2020"), "Null");
        assert.equal((await value(session, "ns=2;i=2017")).toISOString(), "2001-01-01T00:00:00.000Z");
        const [argsName] = await attributes("ns=2;i=2029", [AttributeIds.BrowseName]);
        assert.equal(argsName.toString(), "InputArguments");
        const [argument] = await value(session, "ns=2;i=2029");
        assert.equal(argument.name, "mac");
        assert.equal(argument.dataType.toString(), "ns=0;i=9");
        assert.equal(argument.valueRank, -1);
        const [executable] = await attributes("ns=2;i=2028", [AttributeIds.Executable]);
        assert.equal(executable, true);
    });
});

// Waits until `identity` sees the path of browse names from Objects.
async function waitForPath(session, names) {
    return waitFor(async () => {
        let node = "i=85";
        for (const [ns, name] of names) {
            const ref = await childNamed(session, node, ns, name);
            if (!ref) return null;
            node = ref.nodeId;
        }
        return node;
    }, names.map((n) => n[1]).join("/"));
}

test("the mirror follows the state topics: create, update, delete", async (t) => {
    if (skip) return t.skip("no broker");
    const tool = uniqueMac();
    const sensor = uniqueMac();
    await publisher.tool(L[0], tool, { ts: "2023-05-04T10:11:12.345+0200", batt: 3.1, rssi: -70, SNr: 70000, SCnt: 1,
        name: "Tool A", LOCK: true, ACTIVE: 1, packetAgeStatus: "active", locations: [1] });
    await withSession(alice, async (session) => {
        const toolNode = await waitForPath(session, [[1, L[0]], [1, tool]]);
        assert.equal(toolNode.namespace, 1);
        assert.equal((await member(session, toolNode, "ts")).toISOString(), "2023-05-04T10:11:12.000Z");
        assert.ok(Math.abs((await member(session, toolNode, "batt")) - 3.1) < 1e-6);
        assert.equal(await member(session, toolNode, "rssi"), -70);
        assert.equal(await member(session, toolNode, "serialNumber"), 4464);
        assert.equal(await member(session, toolNode, "name"), "Tool A");
        assert.equal(await member(session, toolNode, "lock"), true);
        assert.equal(await member(session, toolNode, "active"), true);
        assert.equal(await member(session, toolNode, "measure"), false);
        const mac = await member(session, toolNode, "mac");
        assert.deepEqual(mac, [parseInt(tool.replace(/:/g, "").slice(0, 4), 16), parseInt(tool.replace(/:/g, "").slice(4), 16)]);
        assert.deepEqual(await member(session, toolNode, "werkzeugId"), [0, 0]);

        await publisher.tool(L[0], tool, { batt: 2.5 });
        await waitFor(async () => (await member(session, toolNode, "batt")) === 2.5, "the updated battery");
        assert.equal(await member(session, toolNode, "name"), "Tool A");

        await publisher.sensor(L[0], tool, sensor, { temp: 21.5, press: 150.25, SId: 2, AlmP: true, force: 3 });
        const sensorNode = await waitForPath(session, [[1, L[0]], [1, tool], [1, sensor]]);
        assert.equal(sensorNode.namespace, 2);
        assert.equal(await member(session, sensorNode, "temp"), 21.5);
        assert.equal(await member(session, sensorNode, "press"), 150.25);
        assert.equal(await member(session, sensorNode, "AlarmPressure"), true);
        assert.equal(await member(session, sensorNode, "sensorId"), 2);
        // A client may write temp and press, nothing else.
        const temp = (await childNamed(session, sensorNode, 2, "temp")).nodeId;
        const batt = (await childNamed(session, sensorNode, 2, "batt")).nodeId;
        const write = (nodeId) => session.write({ nodeId, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Float, value: 7.5 } } });
        assert.equal(await write(temp), StatusCodes.Good);
        assert.equal(await value(session, temp), 7.5);
        assert.equal(await write(batt), StatusCodes.BadNotWritable);

        await publisher.sensor(L[0], tool, sensor, null);
        await waitFor(async () => !(await childNamed(session, toolNode, 1, sensor)), "the sensor's deletion");
        await publisher.sensor(L[0], tool, sensor, { temp: 1 });
        const again = await waitForPath(session, [[1, L[0]], [1, tool], [1, sensor]]);
        await publisher.tool(L[0], tool, null);
        await waitFor(async () => !(await childNamed(session, (await waitForPath(session, [[1, L[0]]])), 1, tool)), "the tool's deletion");
        assert.equal(await value(session, again), StatusCodes.BadNodeIdUnknown);
        // An emptied sensor topic does not bring the tool back.
        await publisher.sensor(L[0], tool, sensor, null);
        // A later message on the same connection marks that the first was handled.
        const marker = uniqueMac();
        await publisher.tool(L[0], marker, { name: "marker" });
        await waitFor(() => run.log.includes(`New DatenHalter: ${L[0]}/${marker}`), "the marker tool");
        await publisher.tool(L[0], marker, null);
        assert.equal(await childNamed(session, await waitForPath(session, [[1, L[0]]]), 1, tool), undefined);
    });
});

test("tools of the local gateway hang below Objects for every user", async (t) => {
    if (skip) return t.skip("no broker");
    const tool = uniqueMac();
    await publisher.tool("local", tool, { name: "local tool" });
    for (const identity of [alice, bob]) {
        await withSession(identity, async (session) => {
            const node = await waitForPath(session, [[1, tool]]);
            assert.equal(await member(session, node, "name"), "local tool");
        });
    }
    await publisher.tool("local", tool, null);
});

test("users see only their permitted locations, in Browse, Read and TranslateBrowsePaths alike", async (t) => {
    if (skip) return t.skip("no broker");
    const tools = L.map(() => uniqueMac());
    for (let i = 0; i < L.length; i += 1) await publisher.tool(L[i], tools[i], { name: `tool of ${L[i]}` });
    const seen = {};
    const hiddenNodes = {};
    for (const [who, identity, permitted] of [["alice", alice, [L[0], L[2]]], ["bob", bob, [L[1]]]]) {
        await withSession(identity, async (session) => {
            await waitForPath(session, [[1, permitted[0]], [1, tools[L.indexOf(permitted[0])]]]);
            const objects = await children(session, "i=85");
            seen[who] = objects.filter((r) => L.includes(r.browseName.name)).map((r) => r.browseName.name).sort();
            const location = await childNamed(session, "i=85", 1, permitted[0]);
            assert.equal(await member(session, location.nodeId, "name"), `Hall ${permitted[0]}`);
            assert.equal(await member(session, location.nodeId, "factoryName"), `Plant of ${permitted[0]}`);
            assert.deepEqual(await member(session, location.nodeId, "factoryId"), [0, Number(permitted[0]) + 1000]);
            assert.deepEqual(await member(session, location.nodeId, "locationId"), [0, Number(permitted[0])]);
            const path = await session.translateBrowsePath(makeBrowsePath("i=85", `/1:${permitted[0]}.2:name`));
            assert.equal(path.statusCode, StatusCodes.Good);
            hiddenNodes[who] = { location: location.nodeId, name: path.targets[0].targetId };
        });
    }
    assert.deepEqual(seen.alice, [L[0], L[2]].sort());
    assert.deepEqual(seen.bob, [L[1]]);
    // What one sees by node id or path stays unknown to the other.
    await withSession(bob, async (session) => {
        for (const nodeId of [hiddenNodes.alice.location, hiddenNodes.alice.name]) {
            assert.equal(await value(session, nodeId), StatusCodes.BadNodeIdUnknown);
            const dv = await session.read({ nodeId, attributeId: AttributeIds.BrowseName });
            assert.equal(dv.statusCode, StatusCodes.BadNodeIdUnknown);
            assert.equal((await session.browse(nodeId)).statusCode, StatusCodes.BadNodeIdUnknown);
        }
        const path = await session.translateBrowsePath(makeBrowsePath("i=85", `/1:${L[0]}.2:name`));
        assert.notEqual(path.statusCode, StatusCodes.Good);
        assert.equal(path.targets?.length ?? 0, 0);
    });
    for (let i = 0; i < L.length; i += 1) await publisher.tool(L[i], tools[i], null);
});

test("what a user may not see stays unknown to Write, Call, CreateMonitoredItems and inverse Browse", async (t) => {
    if (skip) return t.skip("no broker");
    const [aliceTool, aliceSensor, bobTool, bobSensor] = [uniqueMac(), uniqueMac(), uniqueMac(), uniqueMac()];
    await publisher.sensor(L[0], aliceTool, aliceSensor, { temp: 1 });
    await publisher.sensor(L[1], bobTool, bobSensor, { temp: 1 });
    const nodesOf = (identity, location, tool, sensor) => withSession(identity, async (session) => {
        const sensorNode = await waitForPath(session, [[1, location], [1, tool], [1, sensor]]);
        return { location: await waitForPath(session, [[1, location]]), tool: await waitForPath(session, [[1, location], [1, tool]]),
            sensor: sensorNode, temp: (await childNamed(session, sensorNode, 2, "temp")).nodeId };
    });
    const hidden = await nodesOf(alice, L[0], aliceTool, aliceSensor);
    const own = await nodesOf(bob, L[1], bobTool, bobSensor);
    await withSession(bob, async (session) => {
        // The session's locations arrive after its activation.
        await waitForPath(session, [[1, L[1]], [1, bobTool], [1, bobSensor]]);
        const write = async (nodeId) => session.write({ nodeId, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Float, value: 7.5 } } });
        const call = async (objectId) => (await session.call({ objectId, methodId: "ns=2;i=2030",
            inputArguments: [{ dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: [0, 1] }] })).statusCode;
        const { subscriptionId } = await session.createSubscription({ requestedPublishingInterval: 1000,
            requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
            publishingEnabled: true, priority: 0 });
        const monitor = (attributeId) => async (nodeId) => (await session.createMonitoredItems({ subscriptionId,
            timestampsToReturn: 2, itemsToCreate: [{ itemToMonitor: { nodeId, attributeId }, monitoringMode: 2,
                requestedParameters: { clientHandle: 1, samplingInterval: 0, queueSize: 1, discardOldest: true } }] }))
            .results[0].statusCode;
        const [monitorValue, monitorName] = [monitor(AttributeIds.Value), monitor(AttributeIds.DisplayName)];
        for (const [what, service, node] of [
            ["write", write, "temp"], ["call", call, "tool"], ["monitor the value of", monitorValue, "temp"],
            ["monitor the name of", monitorName, "location"], ["monitor the name of", monitorName, "tool"],
            ["monitor the name of", monitorName, "sensor"],
        ]) {
            assert.equal(await service(own[node]), StatusCodes.Good, `${what} bob's ${node}`);
            assert.equal(await service(hidden[node]), StatusCodes.BadNodeIdUnknown, `${what} alice's ${node}`);
        }
        // Inverse references from the shared type and method nodes lead to bob's instances only.
        for (const [from, instance] of [["ns=2;i=20031", "location"], ["ns=2;i=2014", "tool"], ["ns=2;i=1001", "sensor"],
            ["ns=2;i=2028", "tool"], ["ns=2;i=2030", "tool"]]) {
            const result = await session.browse({ nodeId: from, browseDirection: BrowseDirection.Inverse,
                includeSubtypes: true, resultMask: 63 });
            assert.equal(result.statusCode, StatusCodes.Good);
            const sources = result.references.map((r) => r.nodeId.toString());
            assert.ok(sources.includes(own[instance].toString()), `bob's ${instance} from ${from}`);
            assert.ok(!sources.includes(hidden[instance].toString()), `alice's ${instance} from ${from}`);
        }
    });
    await publisher.tool(L[0], aliceTool, null);
    await publisher.tool(L[1], bobTool, null);
});

test("activate and deactivate become press-mode requests under the session's client id", async (t) => {
    if (skip) return t.skip("no broker");
    const tool = uniqueMac();
    const hidden = uniqueMac();
    await publisher.tool(L[0], tool, { name: "press" });
    await publisher.tool(L[1], hidden, { name: "not alice's" });
    const hiddenNode = await withSession(bob, async (session) => waitForPath(session, [[1, L[1]], [1, hidden]]));
    await withSession(alice, async (session) => {
        const toolNode = await waitForPath(session, [[1, L[0]], [1, tool]]);
        const clientId = core.logins.at(-1).clientId;
        assert.match(clientId, /^varrow_\d+_ns=1;g=[0-9a-f-]+$/i);
        const call = (objectId, methodId) => session.call({ objectId, methodId,
            inputArguments: [{ dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: [0, 1] }] });
        const before = core.requests.length;
        assert.equal((await call(toolNode, "ns=2;i=2028")).statusCode, StatusCodes.Good);
        assert.equal((await call(toolNode, "ns=2;i=2030")).statusCode, StatusCodes.Good);
        assert.equal((await call("ns=2;i=2014", "ns=2;i=2028")).statusCode, StatusCodes.Good);
        assert.equal((await call(hiddenNode, "ns=2;i=2028")).statusCode, StatusCodes.BadNodeIdUnknown);
        await waitFor(() => core.requests.length >= before + 3, "three press-mode requests");
        await new Promise((r) => setTimeout(r, 300));
        assert.deepEqual(core.requests.slice(before), [
            { topic: `${clientId}/opcua/req/core/tools/${tool}/set_press_mode`, payload: '{"body": {"activate": true }}' },
            { topic: `${clientId}/opcua/req/core/tools/${tool}/set_press_mode`, payload: '{"body": {"activate": false }}' },
            { topic: `${clientId}/opcua/req/core/tools/KYVDatenhalter/set_press_mode`, payload: '{"body": {"activate": true }}' },
        ]);
    });
    await publisher.tool(L[0], tool, null);
    await publisher.tool(L[1], hidden, null);
});

test("logins go to core: a wrong password and a silent core are refused, two sessions get two client ids", async (t) => {
    if (skip) return t.skip("no broker");
    const before = core.logins.length;
    await assert.rejects(openSession(pki, run.url, user(alice.userName, "wrong")), /BadUserAccessDenied/);
    const started = Date.now();
    await assert.rejects(openSession(pki, run.url, silent), /BadUserAccessDenied/);
    assert.ok(Date.now() - started >= 9000, "the login wait is bounded at 10 s");
    const login = core.logins[before];
    assert.deepEqual(login.body, { email: alice.userName, password: "wrong", platform: "opcua" });
    assert.ok(!run.log.includes("wrong"), "the password is not logged");

    const first = await openSession(pki, run.url, alice);
    const second = await openSession(pki, run.url, alice);
    try {
        const ids = core.logins.slice(-2).map((l) => l.clientId);
        assert.notEqual(ids[0], ids[1]);
        const query = core.requests.filter((r) => r.topic === `${ids[1]}/opcua/req/core/locations/show`);
        await waitFor(() => core.requests.some((r) => r.topic === `${ids[1]}/opcua/req/core/locations/show`), "the location query");
        assert.ok(query.every((q) => q.body?.password === undefined), "the location query carries no password");
    } finally {
        await first.close();
        await second.close();
    }
    await waitFor(() => (run.log.match(/closeSessionMqtt/g) ?? []).length >= 2, "the sessions' close");
});

test("a login core holds back stalls no one: other sessions read and log in meanwhile", async (t) => {
    if (skip) return t.skip("no broker");
    await withSession(alice, async (session) => {
        let heldDone = false;
        const held = openSession(pki, run.url, slow).finally(() => { heldDone = true; });
        try {
            await waitFor(() => core.heldLogins.some((l) => l.email === slow.userName), "the held login at core");
            assert.equal(await value(session, "ns=2;i=2020"), "Null");
            assert.equal(heldDone, false, "the read was answered while the login was held");
            await withSession(bob, async (other) => assert.equal(await value(other, "ns=2;i=2020"), "Null"));
            assert.equal(heldDone, false, "another login went through while the first was held");
        } finally {
            core.release(slow.userName);
        }
        const s = await held;
        assert.equal(await value(s.session, "ns=2;i=2020"), "Null");
        await s.close();
    });
});

test("a session activated anew logs in again under the same client id and keeps working", async (t) => {
    if (skip) return t.skip("no broker");
    const tool = uniqueMac();
    await publisher.tool(L[0], tool, { name: "again" });
    await withSession(alice, async (session) => {
        const toolNode = await waitForPath(session, [[1, L[0]], [1, tool]]);
        const clientId = core.logins.at(-1).clientId;
        assert.equal(await session.changeUser(alice), StatusCodes.Good);
        assert.equal(core.logins.at(-1).clientId, clientId);
        await waitFor(() => core.requests.filter((r) => r.topic === `${clientId}/opcua/req/core/locations/show`).length >= 2,
            "the second location query");
        await waitForPath(session, [[1, L[0]], [1, tool]]);
        const before = core.requests.length;
        const result = await session.call({ objectId: toolNode, methodId: "ns=2;i=2028",
            inputArguments: [{ dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: [0, 1] }] });
        assert.equal(result.statusCode, StatusCodes.Good);
        await waitFor(() => core.requests.length > before, "the press-mode request");
        assert.equal(core.requests.at(-1).topic, `${clientId}/opcua/req/core/tools/${tool}/set_press_mode`);
    });
    await publisher.tool(L[0], tool, null);
});
