// One benchmark client of varrow: logs in, finds the `press` member of the
// sensors of one location (1,000 of them), then reads them as read_loop.mjs
// says; with a file name instead, writes their node ids there, one a line,
// for the read client of our own, and ends.
//   node reader.mjs <url> <location> <seconds> | <url> <location> --list <file>
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds, BrowseDirection,
    makeBrowsePath } from "node-opcua-client";
import fs from "node:fs";
import { readWhenTold } from "./read_loop.mjs";

const [url, location, seconds] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const client = OPCUAClient.create({ endpointMustExist: false, securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 3 }, requestedSessionTimeout: 120000 });
await client.connect(url);
const session = await client.createSession({ type: UserTokenType.UserName, userName: "bench@example.com", password: "bench" });

async function browseAll(nodeId) {
    const nodes = [];
    let result = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward, resultMask: 63,
        referenceTypeId: "Organizes", includeSubtypes: false });
    for (;;) {
        nodes.push(...result.references.map((r) => r.nodeId));
        if (!result.continuationPoint || result.continuationPoint.length === 0) return nodes;
        result = await session.browseNext(result.continuationPoint, false);
    }
}

// The permitted locations arrive a little after the log-in.
let place;
for (let tries = 0; !place && tries < 100; tries += 1) {
    place = (await session.browse("i=85")).references.find((r) => r.browseName.name === location);
    if (!place) await new Promise((r) => setTimeout(r, 100));
}
if (!place) throw new Error(`location ${location} not visible`);
const sensors = [];
for (const tool of await browseAll(place.nodeId)) sensors.push(...(await browseAll(tool)));
const paths = await session.translateBrowsePath(sensors.map((s) => makeBrowsePath(s, ".2:press")));
const toRead = paths.map((p) => ({ nodeId: p.targets[0].targetId, attributeId: AttributeIds.Value }));
if (process.argv[4] === "--list") {
    fs.writeFileSync(process.argv[5], toRead.map((r) => r.nodeId.toString()).join("\n") + "\n");
} else {
    await readWhenTold(session, toRead, seconds);
}
await session.close();
await client.disconnect();
