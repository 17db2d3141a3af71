// A session whose network connection breaks: the client connects again and
// activates the same session on a new channel, and varrow logs it in again
// under the same client id, releasing the session's earlier MQTT client
// before the new one connects, so that the broker never sees two clients
// under one id (it would close the older one). The broker is one of the
// test's own, whose log shows every client's connects and disconnects; the
// OPC UA connection runs through a TCP relay the test can cut.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import net from "node:net";
import { AttributeIds, StatusCodes } from "node-opcua-client";
import { brokerMissing, freePort, newPki, secureClient, startCore, startVarrow, trustArgs, user, waitFor }
    from "./varrow.mjs";

const alice = user("alice@example.com", "alice-pw");

async function startBroker() {
    const port = await freePort();
    const broker = { port, log: "" };
    broker.child = spawn("mosquitto", ["-p", String(port), "-v"], { stdio: ["ignore", "pipe", "pipe"] });
    broker.child.stdout.on("data", (d) => { broker.log += d; });
    broker.child.stderr.on("data", (d) => { broker.log += d; });
    broker.exited = new Promise((resolve) => broker.child.on("exit", resolve));
    await waitFor(() => new Promise((resolve) => {
        const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
        socket.on("error", () => resolve(false));
    }), "the broker to listen");
    broker.stop = async () => { broker.child.kill("SIGTERM"); await broker.exited; };
    return broker;
}

// Forwards connections to `port`; cut() drops every connection through it.
async function startRelay(port) {
    const sockets = new Set();
    const server = net.createServer((inbound) => {
        const outbound = net.connect(port, "127.0.0.1");
        for (const [a, b] of [[inbound, outbound], [outbound, inbound]]) {
            sockets.add(a);
            a.pipe(b);
            a.on("error", () => b.destroy());
            a.on("close", () => { sockets.delete(a); b.destroy(); });
        }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        url: `opc.tcp://127.0.0.1:${server.address().port}`,
        cut: () => { for (const s of sockets) s.destroy(); },
        stop: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }),
    };
}

// The broker's log lines about the client `id`, as "connected", "disconnected" or "taken over".
function brokerEvents(log, id) {
    return log.split("\n").flatMap((line) => {
        if (line.includes(`New client connected`) && line.includes(` as ${id} `)) return ["connected"];
        if (line.includes(`Client ${id} already connected`)) return ["taken over"];
        if (line.includes(`Client ${id} disconnected`) || line.includes(`Client ${id} closed its connection`)) return ["disconnected"];
        return [];
    });
}

test("a client logging in again after a network break releases its earlier MQTT client first", async (t) => {
    if (brokerMissing()) return t.skip("no broker");
    const pki = newPki();
    const broker = await startBroker();
    const core = await startCore({ users: { [alice.userName]: alice.password }, locations: { [alice.userName]: [] },
        broker: `mqtt://127.0.0.1:${broker.port}` });
    const run = await startVarrow(pki, trustArgs(pki), { env: { MQTT_HOST: "127.0.0.1", MQTT_PORT: String(broker.port) } });
    const relay = await startRelay(run.port);
    const client = secureClient(pki, { maxRetry: 100 });
    try {
        await client.connect(relay.url);
        const session = await client.createSession(alice);
        await waitFor(() => core.logins.length === 1, "the first login");
        const clientId = core.logins[0].clientId;
        await waitFor(() => brokerEvents(broker.log, clientId).includes("connected"), "the session client on the broker");

        const restored = new Promise((resolve) => session.once("session_restored", resolve));
        relay.cut();
        await restored;
        await waitFor(() => core.logins.length === 2, "the login after the break");
        assert.equal(core.logins[1].clientId, clientId, "the same session, so the same client id");
        await waitFor(() => brokerEvents(broker.log, clientId).length >= 3, "the second client on the broker");
        assert.deepEqual(brokerEvents(broker.log, clientId), ["connected", "disconnected", "connected"]);
        const dv = await session.read({ nodeId: "ns=2;i=2020", attributeId: AttributeIds.Value });
        assert.equal(dv.statusCode, StatusCodes.Good, "the session works after the break");
        await session.close();
    } finally {
        await client.disconnect();
        await relay.stop();
        await run.stop();
        await core.stop();
        await broker.stop();
        pki.remove();
    }
});
