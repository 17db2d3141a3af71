// Discovery and log-in against the test server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { UserTokenType } from "node-opcua-client";
import { startServer, newClient, openSession, alice } from "./server.mjs";

let server;
before(async () => { server = await startServer(["--user", "alice:secret", "--user", "bob:hunter2"]); });
after(async () => { assert.equal(await server.stop(), 0); });

test("GetEndpoints echoes the URL the client asked for, with policy None", async () => {
    const client = newClient();
    await client.connect(server.url);
    const endpoints = await client.getEndpoints({ endpointUrl: server.url });
    await client.disconnect();
    assert.equal(endpoints.length, 1);
    assert.equal(endpoints[0].endpointUrl, server.url);
    assert.equal(endpoints[0].securityPolicyUri, "http://opcfoundation.org/UA/SecurityPolicy#None");
    const tokenTypes = endpoints[0].userIdentityTokens.map((t) => t.tokenType);
    assert.deepEqual(tokenTypes, [UserTokenType.Anonymous, UserTokenType.UserName]);
});

test("FindServers describes this server with the requested URL", async () => {
    const client = newClient();
    await client.connect(server.url);
    const servers = await client.findServers({ endpointUrl: server.url });
    await client.disconnect();
    assert.equal(servers.length, 1);
    assert.equal(servers[0].applicationUri, "urn:kyv:opcua:server");
    assert.deepEqual(servers[0].discoveryUrls, [server.url]);
});

test("users log in with their own password", async () => {
    for (const identity of [alice, { type: UserTokenType.UserName, userName: "bob", password: "hunter2" }]) {
        const s = await openSession(server.url, identity);
        assert.ok(s.session.sessionId.toString().startsWith("ns=1;g="));
        await s.close();
    }
});

const refusals = [
    { name: "wrong password", identity: { ...alice, password: "wrong" }, code: /BadUserAccessDenied/ },
    { name: "unknown user", identity: { ...alice, userName: "mallory" }, code: /BadUserAccessDenied/ },
    { name: "empty password", identity: { ...alice, password: "" }, code: /BadIdentityTokenInvalid/ },
    { name: "anonymous", identity: { type: UserTokenType.Anonymous }, code: /BadIdentityTokenInvalid/ },
];
for (const r of refusals) {
    test(`activation refused: ${r.name}`, async () => {
        await assert.rejects(openSession(server.url, r.identity), r.code);
    });
}

test("a refused log-in leaves the server serving others", async () => {
    await assert.rejects(openSession(server.url, { ...alice, password: "wrong" }));
    const s = await openSession(server.url);
    const dv = await s.session.read({ nodeId: "i=2259", attributeId: 13 });
    assert.equal(dv.value.value, 0); // ServerState Running
    await s.close();
});
