// Stopping: the server serves on through its shutdown delay, announcing it,
// then ends every session and exits 0.
import { test } from "node:test";
import assert from "node:assert/strict";
import { AttributeIds } from "node-opcua-client";
import { startServer, openSession } from "./server.mjs";

test("a stopped server serves through the shutdown delay and announces it", async () => {
    const server = await startServer(["--shutdown-delay-ms", "1500"]);
    const s = await openSession(server.url);
    const stopping = Date.now();
    const exited = server.stop();
    await new Promise((resolve) => setTimeout(resolve, 300));
    const [state, seconds] = await s.session.read([
        { nodeId: "i=2259", attributeId: AttributeIds.Value },
        { nodeId: "i=2992", attributeId: AttributeIds.Value },
    ]);
    assert.equal(state.value.value, 4, "ServerState Shutdown");
    assert.ok(seconds.value.value >= 0 && seconds.value.value <= 2);
    assert.equal(await exited, 0);
    assert.ok(Date.now() - stopping >= 1500, "the server waited for the delay");
    await s.client.disconnect();
});
