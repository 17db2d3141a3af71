// One benchmark client: reads all variables of Objects/Bench in one Read per
// request, in a loop bounded by time and count, and prints
// "READS <requests> <values> <seconds>"; with --list instead, writes their
// node ids to the file, one a line, for the read client of our own.
//   node read_loop.mjs <url> <seconds> <max-requests> [anonymous]
//   node read_loop.mjs <url> --list <file>
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds } from "node-opcua-client";
import fs from "node:fs";
import { benchVariables } from "./bench_nodes.mjs";

const [url, seconds, maxRequests] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const identity = process.argv[5] === "anonymous"
    ? { type: UserTokenType.Anonymous }
    : { type: UserTokenType.UserName, userName: "alice", password: "secret" };
const client = OPCUAClient.create({ endpointMustExist: false, securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 3 } });
await client.connect(url);
const session = await client.createSession(identity);
const nodes = await benchVariables(session);
const toRead = nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
if (process.argv[3] === "--list") {
    fs.writeFileSync(process.argv[4], nodes.map((n) => n.toString()).join("\n") + "\n");
    await session.close();
    await client.disconnect();
    process.exit(0);
}
const started = process.hrtime.bigint();
const deadline = started + BigInt(Math.round(seconds * 1e9));
let requests = 0;
while (requests < maxRequests && process.hrtime.bigint() < deadline) {
    const values = await session.read(toRead);
    if (values.length !== toRead.length) throw new Error("short read");
    requests++;
}
const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`READS ${requests} ${requests * toRead.length} ${elapsed.toFixed(3)}`);
await session.close();
await client.disconnect();
