// The variables below Objects/Bench, found by path (or by browsing Objects
// when the server's namespace index differs) and browsed to the end.
import { BrowseDirection, makeBrowsePath } from "node-opcua-client";

export async function benchVariables(session, path = "/Bench") {
    const found = await session.translateBrowsePath(makeBrowsePath("i=85", path));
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
    return nodes;
}
