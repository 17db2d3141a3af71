// The read benchmark on varrow's own address space: 10 locations x 100 tools
// x 10 sensors (10,000 sensors) published retained on the broker, a fake core
// that permits every location. The load is the read client of our own on the
// layer's codec (READ_CLIENT; cheap enough that the server, not the client,
// sets the pace): first one session, then CLIENTS sessions in as many
// processes, each reading the `press` of the 1,000 sensors of one location
// per request for SECONDS, PIPELINE requests in flight (BENCH_PIPELINE,
// default 2). The same number of node-opcua readers then reads 1,000
// variables of the node-opcua peer server. Prints the throughput and each
// server's CPU time per 1,000-value read (from /proc, so the figure holds
// however busy the clients are), and what one core of each could serve at
// that cost.
//   node read_bench.mjs <clients> <seconds>    (KYV_TEST_MQTT_ADDRESS, VARROW_PROGRAM, READ_CLIENT set)
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import os from "node:os";
import { fileURLToPath } from "node:url";
import { freePort, newPki, startCore, startPublisher, startVarrow, waitFor } from "../varrow.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const layerJs = path.resolve(here, "../../../../opcua/tests/js");
const [clients, seconds] = [Number(process.argv[2] ?? 4), Number(process.argv[3] ?? 10)];
const locations = Array.from({ length: 10 }, (_, i) => String(900001 + i));
const toolsPerLocation = 100;
const sensorsPerTool = 10;
const pipeline = process.env.BENCH_PIPELINE ?? "2";

const ticksPerSecond = 100;  // USER_HZ
function cpuSeconds(pid) {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

// A MAC text "pp:nn:nn:nn:nn:nn" from a prefix byte and a number.
function mac(prefix, n) { return `${prefix}${n.toString(16).padStart(10, "0")}`.match(/../g).join(":"); }

// Starts `count` reader processes, waits until each is READY, starts them
// together and sums their READS lines; `cpuPid`'s CPU time is taken around it.
async function measure(count, program, argsOf, cwd, cpuPid) {
    const readers = [];
    for (let i = 0; i < count; i += 1) {
        const child = spawn(program, argsOf(i), { cwd, stdio: ["pipe", "pipe", "inherit"] });
        const lines = [];
        createInterface({ input: child.stdout }).on("line", (l) => lines.push(l));
        // "close", not "exit": the last lines may still be on their way then.
        readers.push({ child, lines, exited: new Promise((r) => child.on("close", r)) });
    }
    await waitFor(() => {
        if (readers.some((r) => r.child.exitCode !== null)) throw new Error("a reader ended before reading");
        return readers.every((r) => r.lines.some((l) => l.startsWith("READY")));
    }, "the readers to be ready", 300000);
    console.error(`bench: ${count} readers ready`);
    const cpuBefore = cpuSeconds(cpuPid);
    for (const r of readers) r.child.stdin.end("go\n");
    const codes = await Promise.all(readers.map((r) => r.exited));
    const cpu = cpuSeconds(cpuPid) - cpuBefore;
    if (codes.some((c) => c !== 0)) throw new Error(`a reader failed: ${codes}`);
    let requests = 0, values = 0, elapsed = 0;
    for (const r of readers) {
        const [, n, v, s] = r.lines.find((l) => l.startsWith("READS")).split(" ");
        requests += Number(n);
        values += Number(v);
        elapsed = Math.max(elapsed, Number(s));
    }
    return { requests, values, elapsed, cpu, perThousand: (cpu / (values / 1000)) * 1e6 };
}

const pki = newPki();
const core = await startCore({ users: { "bench@example.com": "bench" },
    locations: { "bench@example.com": locations.map((id) => ({ id: Number(id), permitted: true, name: `Hall ${id}` })) } });
const publisher = await startPublisher();
let last = "";
for (const [l, location] of locations.entries()) {
    const sends = [];
    for (let t = 0; t < toolsPerLocation; t += 1) {
        const tool = mac("aa", l * 1000 + t);
        for (let s = 0; s < sensorsPerTool; s += 1) {
            const sensor = mac("bb", (l * 1000 + t) * 100 + s);
            sends.push(publisher.sensor(location, tool, sensor, { press: 100 + s, temp: 20.5, batt: 3.1, rssi: -60,
                SNr: s, SId: s, ts: "2024-01-01T00:00:00Z", ACTIVE: true, MEASURE: true, gateway: "g", force: 1 }));
            last = `${location}/${tool}/${sensor}`;
        }
    }
    await Promise.all(sends);
}
console.error("bench: 10,000 sensors published");
const run = await startVarrow(pki, ["--enableUnencrypted", "--trustlistFolder", path.join(pki.root, "trust")]);
await waitFor(() => run.log.includes(`New Sensor: ${last}`), "the mirror of 10,000 sensors", 300000);
console.error("bench: varrow mirrors them");
// The measurements; whatever happens, varrow and the stand-ins stop after them.
async function measureAll() {
    run.log = "";  // keeps the log from growing with the readers' logins
    const lists = fs.mkdtempSync(path.join(os.tmpdir(), "read-bench-"));
    const listOf = (i) => path.join(lists, `${locations[i % locations.length]}.txt`);
    for (let i = 0; i < Math.min(clients, locations.length); i += 1) {
        const lister = spawn("node", [path.join(here, "reader.mjs"), run.url, locations[i], "--list", listOf(i)],
            { cwd: here, stdio: ["ignore", "inherit", "inherit"] });
        const code = await new Promise((r) => lister.on("exit", r));
        if (code !== 0) throw new Error(`listing the sensors of ${locations[i]} failed`);
    }
    const port = new URL(run.url).port;
    const ourReader = (i) => ["--port", port, "--user", "bench@example.com", "--password", "bench",
        "--policy", "open62541-username-policy", "--nodes", listOf(i), "--pipeline", pipeline, "--seconds", String(seconds)];
    const oursOne = await measure(1, process.env.READ_CLIENT, ourReader, here, run.child.pid);
    const ours = await measure(clients, process.env.READ_CLIENT, ourReader, here, run.child.pid);
    fs.rmSync(lists, { recursive: true });

    const peerPort = await freePort();
    const peer = spawn("node", ["bench/node_opcua_server.mjs", String(peerPort), "1000"], { cwd: layerJs, stdio: ["ignore", "pipe", "inherit"] });
    await new Promise((resolve) => createInterface({ input: peer.stdout }).on("line", (l) => { if (l.startsWith("PORT")) resolve(); }));
    try {
        const theirs = await measure(clients, "node", () => [path.join(here, "peer_reader.mjs"),
            `opc.tcp://127.0.0.1:${peerPort}`, seconds], here, peer.pid);
        return { oursOne, ours, theirs };
    } finally {
        peer.kill("SIGTERM");
    }
}
let results;
try {
    results = await measureAll();
} finally {
    await run.stop();
    await publisher.stop();
    await core.stop();
    pki.remove();
}
const { oursOne, ours, theirs } = results;

const row = (name, m) => `${name.padEnd(14)} ${String(m.requests).padStart(9)} ${(m.requests / m.elapsed).toFixed(1).padStart(11)}` +
    ` ${(m.values / m.elapsed).toFixed(0).padStart(11)} ${m.perThousand.toFixed(0).padStart(15)} ${(1e6 / m.perThousand).toFixed(0).padStart(14)}`;
console.log(`Read of 1,000 values per request, loopback; varrow holds 10,000 sensors; our read client with ${pipeline} requests in flight per session, node-opcua clients against the peer`);
console.log(`${"server".padEnd(14)} ${"requests".padStart(9)} ${"requests/s".padStart(11)} ${"values/s".padStart(11)} ${"CPU us/request".padStart(15)} ${"1-core req/s".padStart(14)}`);
console.log(row("varrow x1", oursOne));
console.log(row(`varrow x${clients}`, ours));
console.log(row(`node-opcua x${clients}`, theirs));
console.log(`ratio (varrow / node-opcua): measured ${((ours.values / ours.elapsed) / (theirs.values / theirs.elapsed)).toFixed(1)}x,` +
    ` by server CPU per request ${(theirs.perThousand / ours.perThousand).toFixed(1)}x`);
