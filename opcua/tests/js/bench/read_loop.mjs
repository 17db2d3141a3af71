// One benchmark client: reads all variables of Objects/Bench in one Read per
// request, in a loop bounded by time and count, and prints
// "READS <requests> <values> <seconds>".
//   node read_loop.mjs <url> <seconds> <max-requests> [anonymous]
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds, makeBrowsePath, BrowseDirection } from "node-opcua-client";

const [url, seconds, maxRequests] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const identity = process.argv[5] === "anonymous"
    ? { type: UserTokenType.Anonymous }
    : { type: UserTokenType.UserName, userName: "alice", password: "secret" };
const client = OPCUAClient.create({ endpointMustExist: false, securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 3 } });
await client.connect(url);
const session = await client.createSession(identity);
const found = await session.translateBrowsePath(makeBrowsePath("i=85", "/Bench"));
let bench = found.targets?.[0]?.targetId;
if (!bench) {
    const objects = await session.browse("i=85");
    bench = objects.references.find((r) => r.browseName.name === "Bench").nodeId;
}
const nodes = [];
let result = await session.browse({ nodeId: bench, browseDirection: BrowseDirection.Forward, resultMask: 63 });
for (;;) {
    nodes.push(...result.references.filter((r) => r.nodeClass === 2).map((r) => r.nodeId));
    if (!result.continuationPoint || result.continuationPoint.length === 0) break;
    result = await session.browseNext(result.continuationPoint, false);
}
const toRead = nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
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
