// Secured channels against the test server with certificates made by
// openssl: every policy in Sign and SignAndEncrypt, encrypted passwords,
// client certificate checks against the trust, issuer and revocation
// folders, and tampered chunks.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import path from "node:path";
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, StatusCodes } from "node-opcua-client";
import { OPCUACertificateManager } from "node-opcua-certificate-manager";
import { makePki, clientUri } from "./pki.mjs";
import { startServer, alice } from "./server.mjs";

let pki;
let server;
let certificateManager;
before(async () => {
    pki = makePki();
    server = await startServer([...pki.serverArgs, "--min-timeouts-ms", "1000"]);
    certificateManager = new OPCUACertificateManager({
        rootFolder: path.join(pki.root, "client-pki"), automaticallyAcceptUnknownCertificate: true });
});
after(async () => {
    assert.equal(await server.stop(), 0);
    pki.remove();
});

const Policy = "http://opcfoundation.org/UA/SecurityPolicy#";

function secureClient(policy, mode, certificate = "trusted", options = {}) {
    return OPCUAClient.create({
        endpointMustExist: false,
        securityPolicy: SecurityPolicy[policy],
        securityMode: MessageSecurityMode[mode],
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        applicationUri: clientUri,
        clientCertificateManager: certificateManager,
        defaultTransactionTimeout: 5000,
        ...pki.client(certificate),
        ...options,
    });
}

// Connects, logs in as alice, and hands the session to `work`.
async function withSession(client, work, url = server.url) {
    await client.connect(url);
    try {
        const session = await client.createSession(alice);
        try {
            return await work(session);
        } finally {
            await session.close();
        }
    } finally {
        await client.disconnect();
    }
}

async function browseAndRead(session) {
    const objects = await session.browse("i=85");
    assert.ok(objects.references.some((r) => r.browseName.name === "Plant"));
    const dv = await session.read({ nodeId: "i=2259", attributeId: 13 });
    assert.equal(dv.statusCode, StatusCodes.Good);
    assert.equal(dv.value.value, 0);
}

test("the endpoints: None asking for encrypted passwords, and each policy in both modes with the certificate", async () => {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
    await client.connect(server.url);
    const endpoints = await client.getEndpoints();
    await client.disconnect();
    const none = endpoints.find((e) => e.securityMode === MessageSecurityMode.None);
    const userName = none.userIdentityTokens.find((t) => t.policyId === "username");
    assert.equal(userName.securityPolicyUri, `${Policy}Basic256Sha256`);
    const secured = endpoints.filter((e) => e.securityMode !== MessageSecurityMode.None);
    assert.equal(secured.length, 10);
    for (const e of endpoints) assert.ok(e.serverCertificate.length > 0);
    const strongest = secured.reduce((a, b) => (a.securityLevel >= b.securityLevel ? a : b));
    assert.equal(strongest.securityPolicyUri, `${Policy}Aes256_Sha256_RsaPss`);
    assert.equal(strongest.securityMode, MessageSecurityMode.SignAndEncrypt);
});

const policies = ["Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss", "Basic256", "Basic128Rsa15"];
for (const policy of policies) {
    for (const mode of ["Sign", "SignAndEncrypt"]) {
        test(`${policy} ${mode}: log in with an encrypted password, browse and read`, async () => {
            await withSession(secureClient(policy, mode), browseAndRead);
        });
    }
}

test("over the unsecured endpoint the password travels encrypted and the log-in works", async () => {
    await withSession(secureClient("None", "None"), browseAndRead);
});

test("a SignAndEncrypt channel renews its keys and stays up past its token lifetime", async () => {
    const client = secureClient("Basic256Sha256", "SignAndEncrypt", "trusted", { defaultSecureTokenLifetime: 1000 });
    let renewals = 0;
    let lost = 0;
    client.on("security_token_renewed", () => renewals++);
    client.on("connection_lost", () => lost++);
    await withSession(client, async (session) => {
        await new Promise((resolve) => setTimeout(resolve, 3000));
        await browseAndRead(session);
    });
    assert.ok(renewals >= 2, `renewed ${renewals} times`);
    assert.equal(lost, 0);
});

async function refused(certificate) {
    const client = secureClient("Basic256Sha256", "SignAndEncrypt", certificate);
    await assert.rejects(withSession(client, browseAndRead));
}

test("a client certificate outside the trust folder is refused, and accepted once copied in", async () => {
    await refused("stranger");
    pki.trust("stranger");
    await withSession(secureClient("Basic256Sha256", "SignAndEncrypt", "stranger"), browseAndRead);
});

test("a certificate of a trusted CA is accepted, a revoked or expired one is refused", async () => {
    await withSession(secureClient("Basic256Sha256", "Sign", "member"), browseAndRead);
    await refused("revoked");
    await refused("expired");
});

// A proxy in front of the server that flips one byte of the next client MSG
// chunk once armed, and resolves `closed` with what the server sent on that
// connection from then on, once the server closes it.
function tamperingProxy() {
    let armed = false;
    let serverClosed;
    const closed = new Promise((resolve) => { serverClosed = resolve; });
    const proxy = net.createServer((downstream) => {
        const upstream = net.connect(server.port, "127.0.0.1");
        let pending = Buffer.alloc(0);
        let tampered = false;
        downstream.on("data", (data) => {
            pending = Buffer.concat([pending, data]);
            while (pending.length >= 8 && pending.length >= pending.readUInt32LE(4)) {
                const chunk = Buffer.from(pending.subarray(0, pending.readUInt32LE(4)));
                pending = pending.subarray(chunk.length);
                if (armed && chunk.subarray(0, 3).toString() === "MSG") {
                    armed = false;
                    tampered = true;
                    chunk[chunk.length - 5] ^= 0x5a;
                }
                upstream.write(chunk);
            }
        });
        let reply = Buffer.alloc(0);
        upstream.on("data", (d) => {
            if (tampered) reply = Buffer.concat([reply, d]);
            downstream.write(d);
        });
        upstream.on("close", () => {
            if (tampered) serverClosed(reply);
            downstream.destroy();
        });
        downstream.on("close", () => upstream.destroy());
        upstream.on("error", () => {});
        downstream.on("error", () => {});
    });
    return new Promise((resolve) => proxy.listen(0, "127.0.0.1", () => resolve({
        url: `opc.tcp://127.0.0.1:${proxy.address().port}`,
        arm() { armed = true; },
        closed,
        close() { proxy.close(); },
    })));
}

for (const mode of ["Sign", "SignAndEncrypt"]) {
    test(`a tampered ${mode} chunk closes the channel; the server serves others on`, async () => {
        const proxy = await tamperingProxy();
        const client = secureClient("Basic256Sha256", mode);
        await client.connect(proxy.url);
        const session = await client.createSession(alice);
        await browseAndRead(session);
        proxy.arm();
        session.read({ nodeId: "i=2259", attributeId: 13 }).catch(() => {});
        const reply = await proxy.closed;
        assert.equal(reply.subarray(0, 4).toString(), "ERRF", "the server answers ERR and closes");
        assert.equal(reply.readUInt32LE(8), StatusCodes.BadSecurityChecksFailed.value);
        await Promise.race([client.disconnect(), new Promise((r) => setTimeout(r, 2000))]);
        proxy.close();
        await withSession(secureClient("Basic256Sha256", mode), browseAndRead);
    });
}
