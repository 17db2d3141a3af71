// Time-outs: channel tokens are renewed before they expire, idle sessions end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, StatusCodes } from "node-opcua-client";
import { startServer, alice } from "./server.mjs";

let server;
before(async () => { server = await startServer(["--min-timeouts-ms", "1000"]); });
after(async () => { assert.equal(await server.stop(), 0); });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function client(options) {
    return OPCUAClient.create({ endpointMustExist: false, securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 0 }, ...options });
}

test("the channel is renewed and stays up past its token lifetime", async () => {
    const c = client({ defaultSecureTokenLifetime: 1000 });
    let renewals = 0;
    let lost = 0;
    c.on("security_token_renewed", () => renewals++);
    c.on("connection_lost", () => lost++);
    await c.connect(server.url);
    const session = await c.createSession(alice);
    await sleep(3000);
    const dv = await session.read({ nodeId: "i=2258", attributeId: 13 });
    assert.equal(dv.statusCode, StatusCodes.Good);
    await session.close();
    await c.disconnect();
    assert.ok(renewals >= 2, `renewed ${renewals} times`);
    assert.equal(lost, 0);
});

test("a session idle past its time-out is closed by the server", async () => {
    const c = client({ requestedSessionTimeout: 1000, keepSessionAlive: false });
    await c.connect(server.url);
    const session = await c.createSession(alice);
    assert.equal(session.timeout, 1000);
    const first = session.sessionId.toString();
    await sleep(2000);
    // The server answers BadSessionIdInvalid; the client then makes a new session.
    const dv = await session.read({ nodeId: "i=2258", attributeId: 13 });
    assert.equal(dv.statusCode, StatusCodes.Good);
    assert.notEqual(session.sessionId.toString(), first);
    await session.close();
    await c.disconnect();
});
