// The command line, the endpoint table, anonymous log-in and the broker
// connection at start and at stop.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType } from "node-opcua-client";
import { applicationUri, brokerMissing, freePort, newPki, openSession, startCore, startVarrow, trustArgs, waitFor } from "./varrow.mjs";

let skip = false;
let pki;
before(() => {
    skip = brokerMissing();
    pki = newPki();
});
after(() => pki?.remove());

const Policy = "http://opcfoundation.org/UA/SecurityPolicy#";

test("help, usage errors and unreadable files end the program before it serves", async () => {
    const cases = [
        { args: ["-h"], files: false, code: 0, says: "Usage:" },
        { args: ["/nonexistent/cert.der", "/nonexistent/key.der", "--help"], files: false, code: 0, says: "\t[--enableAnonymous]" },
        { args: [], files: false, code: 1, says: "varrow <server-certificate.der> <private-key.der>" },
        { args: ["/nonexistent/cert.der"], files: false, code: 1, says: "Unable to load file /nonexistent/cert.der." },
        { args: ["stray"], files: true, code: 1, says: "Usage:" },
    ];
    for (const c of cases) {
        const run = await startVarrow(pki, c.args, { files: c.files, waitServing: false });
        assert.equal(await run.exited, c.code, `${c.args.join(" ")}: ${run.log}`);
        assert.ok(run.log.includes(c.says), `${c.args.join(" ")}: ${run.log}`);
        assert.match(run.log, /^V1\.0\.0 git:\S+\n/);
        assert.ok(!run.log.includes("listening on"));
    }
});

async function endpointsOf(run) {
    const client = OPCUAClient.create({ endpointMustExist: false, securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 0 } });
    await client.connect(run.url);
    try {
        return await client.getEndpoints();
    } finally {
        await client.disconnect();
    }
}

function table(endpoints) {
    return endpoints.map((e) => `${e.securityPolicyUri.replace(Policy, "")} ${MessageSecurityMode[e.securityMode]}`).sort();
}

test("the endpoint table follows the switches", async (t) => {
    if (skip) return t.skip("no broker");
    const cases = [
        { args: [], want: ["Aes128_Sha256_RsaOaep Sign", "Aes128_Sha256_RsaOaep SignAndEncrypt", "Basic256Sha256 Sign",
            "Basic256Sha256 SignAndEncrypt"] },
        { args: ["--enableUnencrypted", "--enableOutdatedSecurityPolicy", "--disableBasic256"],
            want: ["Aes128_Sha256_RsaOaep Sign", "Aes128_Sha256_RsaOaep SignAndEncrypt", "Basic128Rsa15 Sign",
                "Basic128Rsa15 SignAndEncrypt", "Basic256Sha256 Sign", "Basic256Sha256 SignAndEncrypt", "None None"] },
    ];
    for (const c of cases) {
        const run = await startVarrow(pki, [...trustArgs(pki), ...c.args]);
        try {
            const endpoints = await endpointsOf(run);
            assert.deepEqual(table(endpoints), c.want, c.args.join(" "));
            for (const e of endpoints) {
                assert.equal(e.server.applicationUri, applicationUri);
                assert.deepEqual(e.userIdentityTokens.map((p) => [p.policyId, p.tokenType]),
                    [["open62541-username-policy", UserTokenType.UserName]]);
            }
        } finally {
            assert.equal(await run.stop(), 0);
        }
    }
});

test("with --enableAnonymous the endpoints offer anonymous log-in, which is still refused", async (t) => {
    if (skip) return t.skip("no broker");
    const core = await startCore({ users: { "a@b.c": "pw" } });
    const run = await startVarrow(pki, [...trustArgs(pki), "--enableAnonymous"]);
    try {
        const endpoints = await endpointsOf(run);
        for (const e of endpoints) {
            assert.deepEqual(e.userIdentityTokens.map((p) => p.tokenType).sort(), [UserTokenType.Anonymous, UserTokenType.UserName]);
        }
        await assert.rejects(openSession(pki, run.url, { type: UserTokenType.Anonymous }), /BadIdentityTokenInvalid/);
        await assert.rejects(openSession(pki, run.url, { type: UserTokenType.UserName, userName: "a@b.c", password: "" }),
            /BadIdentityTokenInvalid/);
        assert.deepEqual(core.logins, [], "refused before any MQTT traffic");
    } finally {
        await run.stop();
        await core.stop();
    }
});

test("an unreachable broker holds the server back, with backing-off retries, until a stop signal", async () => {
    const deadPort = await freePort();
    const run = await startVarrow(pki, trustArgs(pki), { env: { MQTT_HOST: "127.0.0.1", MQTT_PORT: String(deadPort) }, waitServing: false });
    await waitFor(() => (run.log.match(/mqtt connect error/g) ?? []).length >= 2, "two connect errors");
    assert.ok(run.log.includes(`try connect MQTT 127.0.0.1,${deadPort}`));
    assert.ok(!run.log.includes("listening on"));
    const started = Date.now();
    run.child.kill("SIGTERM");
    await waitFor(() => run.log.includes("listening on"), "the server after the stop signal");
    assert.equal(await run.exited, 0);
    assert.ok(run.log.includes("received ctrl-c"));
    assert.ok(Date.now() - started >= 4500, "the shutdown delay is served");
});

test("a second stop signal ends the program at once with status 1; a bad MQTT_PORT means 1883", async () => {
    const run = await startVarrow(pki, trustArgs(pki), { env: { MQTT_HOST: "127.0.0.1", MQTT_PORT: "x" }, waitServing: false });
    await waitFor(() => run.log.includes("try connect MQTT 127.0.0.1,1883"), "the connect attempt");
    run.child.kill("SIGTERM");
    await waitFor(() => run.log.includes("received ctrl-c"), "the first signal");
    run.child.kill("SIGTERM");
    assert.equal(await run.exited, 1);
    assert.ok(run.log.includes("received ctrl-c twice -> force exit"));
});
