// Bad input on the wire: garbage, absurd sizes and stalled clients are
// disconnected while the server goes on serving a well-behaved session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { startServer, openSession } from "./server.mjs";

const receiveTimeoutMs = 300;
let server;
let good;
before(async () => {
    server = await startServer(["--receive-timeout-ms", String(receiveTimeoutMs)]);
    good = await openSession(server.url);
});
after(async () => {
    await good.close();
    assert.equal(await server.stop(), 0);
});

function hello(url) {
    const urlBytes = Buffer.from(url);
    const b = Buffer.alloc(32 + urlBytes.length);
    b.write("HELF", 0);
    b.writeUInt32LE(b.length, 4);
    [0, 65536, 65536, 0, 0].forEach((v, i) => b.writeUInt32LE(v, 8 + 4 * i));
    b.writeInt32LE(urlBytes.length, 28);
    urlBytes.copy(b, 32);
    return b;
}

// Sends the chunks and resolves with what the server sent and how long it kept
// the connection, once the server closes it (or rejects after `limitMs`).
function exchange(chunks, limitMs = 60000) {
    return new Promise((resolve, reject) => {
        const started = Date.now();
        const socket = net.connect(server.port, "127.0.0.1");
        const received = [];
        const timer = setTimeout(() => { socket.destroy(); reject(new Error("server kept the connection")); }, limitMs);
        socket.on("connect", () => chunks.forEach((c) => socket.write(c)));
        socket.on("data", (d) => received.push(d));
        socket.on("error", () => {});
        socket.on("close", () => {
            clearTimeout(timer);
            resolve({ data: Buffer.concat(received), heldMs: Date.now() - started });
        });
    });
}

async function goodSessionStillReads() {
    const dv = await good.session.read({ nodeId: "i=2258", attributeId: 13 });
    assert.ok(dv.value.value instanceof Date);
}

const badInputs = [
    { name: "garbage bytes", chunks: [Buffer.from("GARBAGE GARBAGE GARBAGE GARBAGE")] },
    { name: "a chunk size of 2 GiB", chunks: [Buffer.from([0x48, 0x45, 0x4c, 0x46, 0xff, 0xff, 0xff, 0x7f])] },
    { name: "a chunk size below the header", chunks: [Buffer.from([0x48, 0x45, 0x4c, 0x46, 0x04, 0, 0, 0])] },
    { name: "a message before HEL", chunks: [Buffer.from("MSGF\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", "latin1")] },
    { name: "an endpoint URL longer than the message",
      chunks: [(() => { const b = hello("opc.tcp://x"); b.writeInt32LE(1 << 30, 28); return b; })()] },
];
for (const bad of badInputs) {
    test(`a client sending ${bad.name} gets ERR and is disconnected`, async () => {
        const { data } = await exchange(bad.chunks);
        assert.equal(data.subarray(0, 4).toString("latin1"), "ERRF");
        await goodSessionStillReads();
    });
}

test("a client that stalls inside HEL is disconnected after the receive time-out", async () => {
    const { heldMs } = await exchange([hello(server.url).subarray(0, 12)]);
    assert.ok(heldMs >= receiveTimeoutMs, `held ${heldMs} ms`);
    await goodSessionStillReads();
});

test("a client that stalls inside a message after HEL is disconnected", async () => {
    const partialOpen = Buffer.from("OPNF\x00\x01\x00\x00\x00\x00", "latin1");
    const { data, heldMs } = await exchange([hello(server.url), partialOpen]);
    assert.equal(data.subarray(0, 4).toString("latin1"), "ACKF");
    assert.ok(heldMs >= receiveTimeoutMs, `held ${heldMs} ms`);
});

test("stalled clients do not hold up the others", async () => {
    const stalled = Array.from({ length: 5 }, () => exchange([hello(server.url).subarray(0, 5)]));
    for (let i = 0; i < 5; i++) await goodSessionStillReads();
    await Promise.all(stalled);
    await goodSessionStillReads();
});
