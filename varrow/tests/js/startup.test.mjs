// The command line, the endpoint table, anonymous log-in and the broker
// connection at start, after a broker restart and at stop.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import net from "node:net";
import mqtt from "mqtt";
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType } from "node-opcua-client";
import { applicationUri, brokerMissing, freePort, newPki, openSession, startCore, startVarrow, trustArgs, uniqueMac,
    waitFor } from "./varrow.mjs";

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

test("after the broker restarts, the main client reconnects and subscribes the state topics again", async () => {
    const port = await freePort();
    const startBroker = async () => {
        const broker = spawn("mosquitto", ["-p", String(port)], { stdio: "ignore" });
        await waitFor(() => new Promise((resolve) => {
            const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
            socket.on("error", () => resolve(false));
        }), "the broker to listen");
        return broker;
    };
    let broker = await startBroker();
    const run = await startVarrow(pki, trustArgs(pki), { env: { MQTT_HOST: "127.0.0.1", MQTT_PORT: String(port) } });
    try {
        await waitFor(() => run.log.includes("mosq_on_connect err=0"), "the first connection");
        broker.kill("SIGTERM");
        await new Promise((resolve) => broker.once("exit", resolve));
        await waitFor(() => run.log.includes("mosq_on_disconnect"), "the lost connection");
        broker = await startBroker();
        await waitFor(() => run.log.split("mosq_on_connect err=0").length > 2, "the second connection");
        const tool = uniqueMac();
        const client = await mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, { clientId: `state-${process.pid}`, reconnectPeriod: 0 });
        await client.publishAsync(`evt2/locations/local/tools/${tool}`, JSON.stringify({ name: "after the restart" }),
            { retain: true, qos: 1 });
        await client.endAsync();
        await waitFor(() => run.log.includes(`New DatenHalter: local/${tool}`), "the state after the restart");
    } finally {
        await run.stop();
        broker.kill("SIGTERM");
    }
});
