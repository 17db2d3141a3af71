// Subscription benchmark client: monitors every variable of Objects/Bench,
// whose values the server writes round-robin as the wall-clock time in ms,
// and after a warm-up counts the notifications for a while, with their delay
// from the write and the server's CPU time (read from /proc) per notification.
// Prints "NOTIFY <count> <seconds> <p50 ms> <p99 ms> <max ms> <server cpu us per notification>".
//   node subscribe_churn.mjs <url> <seconds> <server pid> <publishing interval ms>
import fs from "node:fs";
import {
    AttributeIds, ClientMonitoredItemGroup, ClientSubscription, MessageSecurityMode, OPCUAClient, SecurityPolicy,
    TimestampsToReturn, UserTokenType,
} from "node-opcua-client";
import { benchVariables } from "./bench_nodes.mjs";

const [url, seconds, serverPid, interval] = [process.argv[2], Number(process.argv[3]), process.argv[4],
    Number(process.argv[5] ?? 100)];
const client = OPCUAClient.create({ endpointMustExist: false, securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 3 } });
await client.connect(url);
const session = await client.createSession({ type: UserTokenType.UserName, userName: "alice", password: "secret" });
const nodes = await benchVariables(session);
const sub = ClientSubscription.create(session, { requestedPublishingInterval: interval, requestedLifetimeCount: 1000,
    requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
let counting = false;
let delays = [];
const group = ClientMonitoredItemGroup.create(sub,
    nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
    { samplingInterval: interval, queueSize: 1, discardOldest: true }, TimestampsToReturn.Neither);
group.on("changed", (item, dv) => { if (counting) delays.push(Date.now() - dv.value.value); });
await new Promise((resolve) => group.once("initialized", resolve));

const cpu = () => {
    const fields = fs.readFileSync(`/proc/${serverPid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, at 100 ticks per second
};
await new Promise((resolve) => setTimeout(resolve, 2000));
counting = true;
const cpuStart = cpu();
const started = process.hrtime.bigint();
await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
counting = false;
const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
const cpuUsed = cpu() - cpuStart;
delays.sort((a, b) => a - b);
const at = (q) => delays[Math.min(delays.length - 1, Math.floor(q * delays.length))] ?? 0;
console.log(`NOTIFY ${delays.length} ${elapsed.toFixed(3)} ${at(0.5).toFixed(1)} ${at(0.99).toFixed(1)} ` +
    `${(delays.at(-1) ?? 0).toFixed(1)} ${(cpuUsed * 1e6 / Math.max(1, delays.length)).toFixed(1)}`);
await sub.terminate();
await session.close();
await client.disconnect();
