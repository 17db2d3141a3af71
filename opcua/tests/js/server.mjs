// Starts the layer's test server on a free loopback port for one test file.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export const serverPath = process.env.OPCUA_TEST_SERVER ?? "/tmp/build-opcua/opcua_test_server";

export async function startServer(args = []) {
    const child = spawn(serverPath, args, { stdio: ["ignore", "pipe", "inherit"] });
    const lines = createInterface({ input: child.stdout });
    const port = await new Promise((resolve, reject) => {
        child.once("exit", (code) => reject(new Error(`test server exited with ${code}`)));
        lines.on("line", (line) => {
            const m = /^PORT (\d+)$/.exec(line);
            if (m) resolve(Number(m[1]));
        });
    });
    return {
        port,
        url: `opc.tcp://127.0.0.1:${port}`,
        alive: () => child.exitCode === null,
        async stop() {
            if (child.exitCode !== null) return child.exitCode;
            const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
            child.kill("SIGTERM");
            return exited;
        },
    };
}

import { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType } from "node-opcua-client";

export const alice = { type: UserTokenType.UserName, userName: "alice", password: "secret" };

export function newClient() {
    return OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        requestedSessionTimeout: 20000,
    });
}

// Connects and opens a session; the caller closes it with `close()`.
export async function openSession(url, identity = alice) {
    const client = newClient();
    await client.connect(url);
    try {
        const session = await client.createSession(identity);
        return { client, session, close: async () => { await session.close(); await client.disconnect(); } };
    } catch (e) {
        await client.disconnect();
        throw e;
    }
}
