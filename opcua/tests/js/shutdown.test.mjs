// Stopping: the server serves on through its shutdown delay, announcing it,
// then ends every session and exits 0.
import { test } from "node:test";
import assert from "node:assert/strict";
import { AttributeIds } from "node-opcua-client";
import { startServer, openSession } from "./server.mjs";

test("a stopped server serves through the shutdown delay and announces it", async () => {
    // Long enough for the signal to be handled and read back on a loaded machine.
    const delayMs = 5000;
    const server = await startServer(["--shutdown-delay-ms", String(delayMs)]);
    const s = await openSession(server.url);
    const stopping = Date.now();
    const exited = server.stop();
    const read = () => s.session.read([
        { nodeId: "i=2259", attributeId: AttributeIds.Value },
        { nodeId: "i=2992", attributeId: AttributeIds.Value },
    ]);
    let [state, seconds] = await read();
    while (state.value.value !== 4 && Date.now() - stopping < delayMs) {
        await new Promise((resolve) => setTimeout(resolve, 20));
        [state, seconds] = await read();
    }
    assert.equal(state.value.value, 4, "ServerState Shutdown");
    assert.ok(seconds.value.value >= 0 && seconds.value.value <= delayMs / 1000);
    assert.equal(await exited, 0);
    assert.ok(Date.now() - stopping >= delayMs, "the server waited for the delay");
    await s.client.disconnect();
});
