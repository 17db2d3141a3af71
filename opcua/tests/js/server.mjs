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
