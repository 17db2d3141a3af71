// varrow under logged-in hostile clients: one connection of the account
// "mallory" looping CreateSession + ActivateSession, and four sessions of the
// accounts "eve" and "trent" (two each) asking for 10 subscriptions of 50,000
// monitored items with queues of 100 that they never publish and then leave
// behind (asking for a session time-out of 10 s), all for SECONDS. Meanwhile
// varrow's resident memory is sampled every 200 ms and the account "alice"
// logs in once a second. Then the memory for 30 s after the left sessions
// timed out. Prints the peak memory and the memory after (with their goals),
// alice's login times, and what the attackers got. The clients are
// opcua_attack_client (ATTACK_CLIENT).
//   node attack_bench.mjs <seconds>    (KYV_TEST_MQTT_ADDRESS, VARROW_PROGRAM, ATTACK_CLIENT set)
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { newPki, startCore, startVarrow } from "../varrow.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.argv[2] ?? 20);
const sessionTimeoutMs = 10000;  // the server's least
const peakGoalMb = 200;
const afterGoalMb = 50;
const afterSeconds = 30;
const itemAccounts = [["eve@example.com", "e"], ["eve@example.com", "e"], ["trent@example.com", "t"], ["trent@example.com", "t"]];
const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;

// Runs the attack client; resolves with its output lines when it ends.
function attack(args) {
    const child = spawn(process.env.ATTACK_CLIENT, args, { stdio: ["ignore", "pipe", "inherit"] });
    const lines = [];
    createInterface({ input: child.stdout }).on("line", (l) => lines.push(l));
    return { lines, ended: new Promise((r) => child.on("close", () => r(lines))) };
}

const pki = newPki();
const core = await startCore({
    users: { "mallory@example.com": "m", "eve@example.com": "e", "trent@example.com": "t", "alice@example.com": "a" },
});
const run = await startVarrow(pki, ["--enableUnencrypted", "--trustlistFolder", path.join(pki.root, "trust")]);
const port = new URL(run.url).port;
const as = (user, password) => ["--port", port, "--user", user, "--password", password, "--policy", "open62541-username-policy"];
let results;
try {
    const before = rssMb(run.child.pid);
    const sessions = attack(["sessions", ...as("mallory@example.com", "m"), "--seconds", String(seconds)]);
    const items = itemAccounts.map(([user, password]) =>
        attack(["items", ...as(user, password), "--seconds", String(seconds), "--session-timeout", String(sessionTimeoutMs)]));
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, rssMb(run.child.pid)); }, 200);
    const logins = [];
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
        const [line] = await attack(["login", ...as("alice@example.com", "a")]).ended;
        logins.push(line ?? "LOGIN - failed");
        await new Promise((r) => setTimeout(r, 1000));
    }
    const sessionLine = (await sessions.ended)[0];
    const itemLines = await Promise.all(items.map(async (i) => (await i.ended)[0]));
    clearInterval(sampler);
    // The items' sessions are left behind: they end at their time-out (the
    // loop sees it within a second).
    await new Promise((r) => setTimeout(r, sessionTimeoutMs + 1000));
    const ended = rssMb(run.child.pid);
    let underGoalAfter = null;
    const endedAt = Date.now();
    while (Date.now() - endedAt < afterSeconds * 1000) {
        if (underGoalAfter === null && rssMb(run.child.pid) < afterGoalMb) underGoalAfter = (Date.now() - endedAt) / 1000;
        await new Promise((r) => setTimeout(r, 200));
    }
    results = { before, peak, ended, after: rssMb(run.child.pid), underGoalAfter, logins, sessionLine, itemLines };
} finally {
    run.log = "";
    await run.stop();
    await core.stop();
    pki.remove();
}
const times = results.logins.filter((l) => l.endsWith(" ok")).map((l) => Number(l.split(" ")[1])).sort((a, b) => a - b);
const failed = results.logins.length - times.length;
console.log(`varrow under attack for ${seconds} s (one account looping logins, four sessions of two others asking for 500,000 monitored items each with queues of 100)`);
console.log(`resident memory: ${results.before.toFixed(0)} MB before, ${results.peak.toFixed(0)} MB peak (goal under ${peakGoalMb} MB)`);
const underGoal = results.underGoalAfter === null ? `not under ${afterGoalMb} MB` : `under ${afterGoalMb} MB after ${results.underGoalAfter.toFixed(1)} s`;
console.log(`after the sessions ended: ${results.ended.toFixed(0)} MB at once, ${results.after.toFixed(0)} MB ${afterSeconds} s later; ${underGoal} (goal under ${afterGoalMb} MB within ${afterSeconds} s)`);
console.log(`attackers: ${results.sessionLine ?? "SESSIONS ?"} (activated, refused); ${results.itemLines.map((l) => l ?? "ITEMS ?").join(", ")} (created, refused)`);
console.log(`another account's logins: ${times.length} ok, ${failed} failed; median ${times[Math.floor(times.length / 2)]?.toFixed(0)} ms, max ${times.at(-1)?.toFixed(0)} ms`);
