// Runs the varrow program against the test broker, plays core on the broker
// with the npm mqtt client, and opens OPC UA sessions with node-opcua-client
// over Basic256Sha256 with a client certificate in varrow's trust folder.
import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import mqtt from "mqtt";
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType } from "node-opcua-client";
import { OPCUACertificateManager } from "node-opcua-certificate-manager";
import { makePki, clientUri } from "../../../opcua/tests/js/pki.mjs";

export const applicationUri = "urn:open62541.server.application";

// Call in before(): true when the tests are to be skipped (loudly); an error
// when the broker is missing where the services are required.
export function brokerMissing() {
    if (process.env.KYV_TEST_MQTT_ADDRESS) return false;
    if (process.env.KYV_TEST_SERVICES) throw new Error("KYV_TEST_MQTT_ADDRESS missing");
    console.log("\n*** SKIPPED: no test broker (run scripts/test) ***\n");
    return true;
}

const broker = process.env.KYV_TEST_MQTT_ADDRESS ? new URL(process.env.KYV_TEST_MQTT_ADDRESS.replace(/^tcp:/, "mqtt:")) : null;
export const brokerUrl = broker?.href;

let counter = 0;
export function unique(prefix) {
    counter += 1;
    return `${prefix}-${process.pid}-${counter}`;
}

// A number no earlier run on this broker used, for location ids.
let lastLocation = (Date.now() % 1000000) * 100;
export function uniqueLocation() {
    lastLocation += 1;
    return String(lastLocation);
}

let lastMac = Math.floor(Math.random() * 0xffffff) * 0x100;
export function uniqueMac() {
    lastMac += 1;
    return lastMac.toString(16).padStart(12, "0").match(/../g).join(":");
}

// A port below the kernel's range for outgoing connections (32768 and up),
// so that no test's churn of client sockets takes it before it is listened on.
export async function freePort() {
    for (;;) {
        const port = 20000 + Math.floor(Math.random() * 12768);
        const server = net.createServer();
        const free = await new Promise((r) => {
            server.once("error", () => r(false));
            server.listen(port, "127.0.0.1", () => r(true));
        });
        if (free) {
            await new Promise((r) => server.close(r));
            return port;
        }
    }
}

export async function waitFor(condition, what, limitMs = 60000) {
    const end = Date.now() + limitMs;
    for (;;) {
        const value = await condition();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 50));
    }
}

export function newPki() {
    return makePki({ serverUri: applicationUri });
}

// The program with `args` after its certificate and key (unless `files` is
// false) and the broker of the tests; its standard output is kept in `log`.
// A port picked free can be taken by another test before the program
// listens; the program then ends at once and is started on another.
export async function startVarrow(pki, args = [], options = {}) {
    for (let attempt = 1; ; attempt += 1) {
        const run = await spawnVarrow(pki, args, options);
        const portTaken = run.exitCode !== null && run.log.includes("could not listen on");
        if (!portTaken || attempt === 5) return run;
    }
}

async function spawnVarrow(pki, args, { env = {}, files = true, waitServing = true }) {
    const port = await freePort();
    const fileArgs = files ? [path.join(pki.root, "server.der"), path.join(pki.root, "server.key.der")] : [];
    const child = spawn(process.env.VARROW_PROGRAM, [...fileArgs, ...args], {
        stdio: ["ignore", "pipe", "pipe"],
        env: { ...process.env, MQTT_HOST: broker?.hostname ?? "127.0.0.1", MQTT_PORT: broker?.port ?? "1", OPCUA_PORT: String(port), ...env },
    });
    const run = { child, port, url: `opc.tcp://127.0.0.1:${port}`, log: "", exitCode: null };
    child.stdout.on("data", (d) => { run.log += d; });
    child.stderr.on("data", (d) => { run.log += d; });
    // "close", not "exit": by then the log holds all the program wrote.
    run.exited = new Promise((resolve) => child.on("close", (code) => { run.exitCode = code; resolve(code); }));
    run.stop = async () => {
        if (run.exitCode === null) child.kill("SIGTERM");
        return run.exited;
    };
    run.kill = async () => {
        if (run.exitCode === null) child.kill("SIGKILL");
        return run.exited;
    };
    if (waitServing) await waitFor(() => run.log.includes("listening on") || run.exitCode !== null, "varrow to listen");
    return run;
}

// core as varrow sees it: answers logins from `users` (e-mail -> password),
// answers the location query with `locations` (e-mail -> the answer's
// locations array) when set, and records everything else it is asked.
// Logins of `silent` users are recorded and never answered; those of `held`
// users are answered when the test calls `release(email)`. `broker`: another
// broker than the test broker.
export async function startCore({ users = {}, locations = null, silent = [], held = [], broker = brokerUrl } = {}) {
    const client = await mqtt.connectAsync(broker, { clientId: unique("core"), reconnectPeriod: 0 });
    const core = { client, users, locations, logins: [], requests: [], sessions: new Map(), heldLogins: [] };
    core.release = (email) => {
        for (const login of core.heldLogins.filter((l) => l.email === email)) login.answer();
        core.heldLogins = core.heldLogins.filter((l) => l.email !== email);
    };
    client.on("message", (topic, payload) => {
        const [clientId, requestId, , service, ...rest] = topic.split("/");
        const action = rest.join("/");
        const body = payload.length ? JSON.parse(payload.toString()).body : undefined;
        const answer = (message) => client.publish(`${clientId}/${requestId}/res/${service}/${action}`, JSON.stringify(message));
        if (action === "auth/login") {
            core.logins.push({ clientId, body });
            if (silent.includes(body?.email)) return;
            const ok = body?.platform === "opcua" && users[body?.email] !== undefined && users[body.email] === body.password;
            const reply = () => {
                if (ok) core.sessions.set(clientId, body.email);
                answer(ok ? { status: "ok", body: { token: "t" } } : { status: "unauthorized", body: { errors: "Invalid credentials" } });
            };
            if (held.includes(body?.email)) core.heldLogins.push({ email: body.email, answer: reply });
            else reply();
        } else if (action === "locations/show" && core.locations) {
            core.requests.push({ topic, body });
            const user = core.sessions.get(clientId);
            answer({ status: "ok", body: { locations: core.locations[user] ?? [] } });
        } else {
            core.requests.push({ topic, payload: payload.toString() });
        }
    });
    await client.subscribeAsync("+/opcua/req/core/#");
    core.stop = () => client.endAsync();
    return core;
}

// A client that publishes the state topics as core's broadcasters do.
export async function startPublisher() {
    const client = await mqtt.connectAsync(brokerUrl, { clientId: unique("state"), reconnectPeriod: 0 });
    return {
        client,
        tool: (location, tool, state) => client.publishAsync(`evt2/locations/${location}/tools/${tool}`,
            state === null ? "" : JSON.stringify(state), { retain: true, qos: 1 }),
        sensor: (location, tool, sensor, state) => client.publishAsync(`evt2/locations/${location}/tools/${tool}/sensors/${sensor}`,
            state === null ? "" : JSON.stringify(state), { retain: true, qos: 1 }),
        stop: () => client.endAsync(),
    };
}

export function user(userName, password) {
    return { type: UserTokenType.UserName, userName, password };
}

const managers = new Map();
function certificateManager(pki) {
    if (!managers.has(pki.root)) {
        managers.set(pki.root, new OPCUACertificateManager({
            rootFolder: path.join(pki.root, "client-pki"), automaticallyAcceptUnknownCertificate: true }));
    }
    return managers.get(pki.root);
}

// `maxRetry`: how often it tries to connect again after losing the connection.
export function secureClient(pki, { policy = "Basic256Sha256", mode = "SignAndEncrypt", maxRetry = 0 } = {}) {
    return OPCUAClient.create({
        endpointMustExist: false,
        securityPolicy: SecurityPolicy[policy],
        securityMode: MessageSecurityMode[mode],
        connectionStrategy: { maxRetry, initialDelay: 100, maxDelay: 200 },
        applicationUri: clientUri,
        clientCertificateManager: certificateManager(pki),
        defaultTransactionTimeout: 20000,
        requestedSessionTimeout: 60000,
        ...(mode === "None" ? {} : pki.client("trusted")),
    });
}

// Connects and opens a session; the caller closes it with `close()`.
export async function openSession(pki, url, identity, options = {}) {
    const client = secureClient(pki, options);
    await client.connect(url);
    try {
        const session = await client.createSession(identity);
        return { client, session, close: async () => { await session.close(); await client.disconnect(); } };
    } catch (e) {
        await client.disconnect();
        throw e;
    }
}

export function trustArgs(pki) {
    return ["--trustlistFolder", path.join(pki.root, "trust")];
}
