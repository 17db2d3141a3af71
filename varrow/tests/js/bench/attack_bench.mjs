// varrow under logged-in hostile clients: one connection of the account
// "mallory" looping CreateSession + ActivateSession, and one session of the
// account "eve" asking for 10 subscriptions of 50,000 monitored items with queues of 100
// that it never publishes and then leaves behind, both for SECONDS. Meanwhile
// varrow's resident memory is sampled every 200 ms and the account "alice"
// logs in once a second. Prints the peak memory, alice's login times, and
// what the attackers got. The clients are opcua_attack_client (ATTACK_CLIENT).
//   node attack_bench.mjs <seconds>    (KYV_TEST_MQTT_ADDRESS, VARROW_PROGRAM, ATTACK_CLIENT set)
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { newPki, startCore, startVarrow } from "../varrow.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.argv[2] ?? 20);
const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;

// Runs the attack client; resolves with its output lines when it ends.
function attack(args) {
    const child = spawn(process.env.ATTACK_CLIENT, args, { stdio: ["ignore", "pipe", "inherit"] });
    const lines = [];
    createInterface({ input: child.stdout }).on("line", (l) => lines.push(l));
    return { lines, ended: new Promise((r) => child.on("close", () => r(lines))) };
}

const pki = newPki();
const core = await startCore({ users: { "mallory@example.com": "m", "eve@example.com": "e", "alice@example.com": "a" } });
const run = await startVarrow(pki, ["--enableUnencrypted", "--trustlistFolder", path.join(pki.root, "trust")]);
const port = new URL(run.url).port;
const as = (user, password) => ["--port", port, "--user", user, "--password", password, "--policy", "open62541-username-policy"];
let results;
try {
    const before = rssMb(run.child.pid);
    const sessions = attack(["sessions", ...as("mallory@example.com", "m"), "--seconds", String(seconds)]);
    const items = attack(["items", ...as("eve@example.com", "e"), "--seconds", String(seconds)]);
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, rssMb(run.child.pid)); }, 200);
    const logins = [];
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
        const [line] = await attack(["login", ...as("alice@example.com", "a")]).ended;
        logins.push(line ?? "LOGIN - failed");
        await new Promise((r) => setTimeout(r, 1000));
    }
    const [sessionLine, itemLine] = [(await sessions.ended)[0], (await items.ended)[0]];
    // The items' session is left behind: its memory stays until it times out.
    await new Promise((r) => setTimeout(r, 2000));
    clearInterval(sampler);
    results = { before, peak, after: rssMb(run.child.pid), logins, sessionLine, itemLine };
} finally {
    run.log = "";
    await run.stop();
    await core.stop();
    pki.remove();
}
const times = results.logins.filter((l) => l.endsWith(" ok")).map((l) => Number(l.split(" ")[1])).sort((a, b) => a - b);
const failed = results.logins.length - times.length;
console.log(`varrow under attack for ${seconds} s (one account looping logins, one session of another asking for 500,000 monitored items with queues of 100)`);
console.log(`resident memory: ${results.before.toFixed(0)} MB before, ${results.peak.toFixed(0)} MB peak, ${results.after.toFixed(0)} MB after the attackers left`);
console.log(`attackers: ${results.sessionLine ?? "SESSIONS ?"} (activated, refused); ${results.itemLine ?? "ITEMS ?"} (created, refused)`);
console.log(`another account's logins: ${times.length} ok, ${failed} failed; median ${times[Math.floor(times.length / 2)]?.toFixed(0)} ms, max ${times.at(-1)?.toFixed(0)} ms`);
