// Subscriptions and monitored items with node-opcua's ClientSubscription:
// values written by the server's own thread (Plant/Ticker, every 10 ms) and
// by the client, deadbands, queues, and keep-alives.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
    AttributeIds, ClientMonitoredItem, ClientSubscription, DataChangeFilter, DataChangeTrigger, DataType,
    DeadbandType, StatusCodes, TimestampsToReturn, makeBrowsePath,
} from "node-opcua-client";
import { startServer, openSession } from "./server.mjs";

let server;
let s;
before(async () => {
    server = await startServer();
    s = await openSession(server.url);
});
after(async () => {
    await s.close();
    assert.equal(await server.stop(), 0);
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function nodeOf(path) {
    const r = await s.session.translateBrowsePath(makeBrowsePath("i=85", path));
    assert.equal(r.statusCode, StatusCodes.Good, path);
    return r.targets[0].targetId.toString();
}

async function subscribe(publishingInterval = 100) {
    const sub = ClientSubscription.create(s.session, {
        requestedPublishingInterval: publishingInterval, requestedLifetimeCount: 100,
        requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
    await new Promise((resolve, reject) => { sub.once("started", resolve); sub.once("internal_error", reject); });
    return sub;
}

// Collects the values the item reports; `received` grows as they come.
async function monitor(sub, nodeId, parameters) {
    const item = ClientMonitoredItem.create(sub, { nodeId, attributeId: AttributeIds.Value },
        { samplingInterval: 0, discardOldest: true, queueSize: 1, ...parameters }, TimestampsToReturn.Both);
    const received = [];
    item.on("changed", (dv) => received.push({ value: dv.value.value, at: Date.now(), status: dv.statusCode }));
    await new Promise((resolve, reject) => { item.once("initialized", resolve); item.once("err", reject); });
    return { item, received };
}

async function until(condition, limitMs = 60000) {
    const end = Date.now() + limitMs;
    while (!condition() && Date.now() < end) await sleep(20);
    assert.ok(condition(), "condition not reached in time");
}

test("every change written by another thread arrives, in order, once per publishing interval", async () => {
    const sub = await subscribe(100);
    const ticker = await monitor(sub, await nodeOf("/2:Plant/2:Ticker"), { queueSize: 100 });
    await until(() => ticker.received.length >= 100);
    await sub.terminate();
    const values = ticker.received.map((r) => Number(r.value[1] ?? r.value));
    for (let i = 1; i < values.length; i++) assert.equal(values[i], values[i - 1] + 1, `gap after ${values[i - 1]}`);
    const batches = new Set(ticker.received.map((r) => Math.round(r.at / 50)));
    assert.ok(batches.size < ticker.received.length / 3, "changes come in batches, not one by one");
});

test("an absolute deadband passes only changes beyond it", async () => {
    const sub = await subscribe(50);
    const filter = new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue, deadbandType: DeadbandType.Absolute,
        deadbandValue: 25 });
    const ticker = await monitor(sub, await nodeOf("/2:Plant/2:Ticker"), { queueSize: 100, filter });
    await until(() => ticker.received.length >= 5);
    await sub.terminate();
    const values = ticker.received.map((r) => Number(r.value[1] ?? r.value));
    for (let i = 1; i < values.length; i++) assert.ok(values[i] - values[i - 1] > 25, `${values[i - 1]} -> ${values[i]}`);
});

test("a value the client writes is notified", async () => {
    const sub = await subscribe(200);
    const node = await nodeOf("/2:Plant/2:Temperature");
    const temperature = await monitor(sub, node, {});
    await until(() => temperature.received.length === 1);
    const status = await s.session.write({ nodeId: node, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 42.5 } } });
    assert.equal(status, StatusCodes.Good);
    await until(() => temperature.received.length === 2);
    assert.equal(temperature.received[1].value, 42.5);  // how soon: scripts/bench
    await sub.terminate();
});

test("with a queue of one only the newest value of a publishing interval is sent", async () => {
    const sub = await subscribe(500);
    const ticker = await monitor(sub, await nodeOf("/2:Plant/2:Ticker"), { queueSize: 1 });
    await until(() => ticker.received.length >= 4);
    await sub.terminate();
    const values = ticker.received.map((r) => Number(r.value[1] ?? r.value));
    for (let i = 2; i < values.length; i++) assert.ok(values[i] - values[i - 1] > 5, `${values[i - 1]} -> ${values[i]}`);
});

test("a quiet subscription sends keep-alives and stays alive", async () => {
    const sub = await subscribe(50);
    let keepAlives = 0;
    sub.on("keepalive", () => keepAlives++);
    const counter = await monitor(sub, await nodeOf("/2:Plant/2:Counter"), {});
    await until(() => keepAlives >= 3);
    assert.equal(counter.received.length, 1, "the constant value is sent once");
    const r = await s.session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
    assert.equal(r.statusCode, StatusCodes.Good);
    await sub.terminate();
});
