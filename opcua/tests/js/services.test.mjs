// Browse, Read, Write, Call, TranslateBrowsePathsToNodeIds and RegisterNodes
// against the test server's standard folders and plant model.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { AttributeIds, DataType, StatusCodes, makeBrowsePath, BrowseDirection } from "node-opcua-client";
import { startServer, openSession } from "./server.mjs";

let server;
let s;
before(async () => {
    server = await startServer(["--limit", "1000", "--variables", "1000"]);
    s = await openSession(server.url);
});
after(async () => {
    await s.close();
    assert.equal(await server.stop(), 0);
});

const names = (result) => result.references.map((r) => r.browseName.toString());

async function nodeOf(path) {
    const r = await s.session.translateBrowsePath(makeBrowsePath("i=85", path));
    assert.equal(r.statusCode, StatusCodes.Good, path);
    return r.targets[0].targetId.toString();
}

test("the standard folders and the model browse as expected", async () => {
    const cases = [
        { node: "i=84", has: ["Objects", "Types", "Views"] },
        { node: "i=85", has: ["Server", "2:Plant", "2:Bench"] },
        { node: "i=86", has: ["ObjectTypes", "VariableTypes", "DataTypes", "ReferenceTypes"] },
        { node: "i=2253", has: ["ServerArray", "NamespaceArray", "ServerStatus", "ServerCapabilities"] },
        { node: "i=11704", has: ["MaxNodesPerRead", "MaxNodesPerWrite", "MaxNodesPerMethodCall", "MaxNodesPerBrowse"] },
    ];
    for (const c of cases) {
        const r = await s.session.browse(c.node);
        assert.equal(r.statusCode, StatusCodes.Good);
        for (const name of c.has) assert.ok(names(r).includes(name), `${c.node} lacks ${name}: ${names(r)}`);
    }
    const plant = await s.session.browse(await nodeOf("/2:Plant"));
    assert.deepEqual(names(plant).filter((n) => n.startsWith("2:")).sort(),
        ["2:Add", "2:Counter", "2:LastSum", "2:Name", "2:Temperature", "2:Ticker"], "the hook hides Secret");
});

test("browse follows the direction and reference type asked for", async () => {
    const inverse = await s.session.browse({ nodeId: "i=85", browseDirection: BrowseDirection.Inverse,
        referenceTypeId: "i=33", includeSubtypes: true, resultMask: 63 });
    assert.deepEqual(names(inverse), ["Root"]);
    const unknown = await s.session.browse("ns=2;i=999999");
    assert.equal(unknown.statusCode, StatusCodes.BadNodeIdUnknown);
});

test("BrowseNext pages through a long browse with continuation points", async () => {
    const bench = await nodeOf("/2:Bench");
    s.session.requestedMaxReferencesPerNode = 300;
    try {
        let result = await s.session.browse({ nodeId: bench, referenceTypeId: "i=47", includeSubtypes: false,
            browseDirection: BrowseDirection.Forward, resultMask: 63 });
        const seen = [...names(result)];
        let pages = 1;
        while (result.continuationPoint && result.continuationPoint.length > 0) {
            result = await s.session.browseNext(result.continuationPoint, false);
            assert.equal(result.statusCode, StatusCodes.Good);
            seen.push(...names(result));
            pages++;
        }
        assert.equal(pages, 4);
        assert.equal(new Set(seen).size, 1000);
        const released = await s.session.browse({ nodeId: bench, referenceTypeId: "i=47", resultMask: 63 });
        const after = await s.session.browseNext(released.continuationPoint, true);
        assert.equal(after.references.length, 0);
        const stale = await s.session.browseNext(released.continuationPoint, false);
        assert.equal(stale.statusCode, StatusCodes.BadContinuationPointInvalid);
    } finally {
        s.session.requestedMaxReferencesPerNode = 0;
    }
});

test("read returns values and the attributes of each node class", async () => {
    const temperature = await nodeOf("/2:Plant/2:Temperature");
    const cases = [
        { nodeId: temperature, attributeId: AttributeIds.Value, expect: 21.5 },
        { nodeId: temperature, attributeId: AttributeIds.DataType, expect: (v) => v.toString() === "ns=0;i=11" },
        { nodeId: temperature, attributeId: AttributeIds.AccessLevel, expect: 3 },
        { nodeId: temperature, attributeId: AttributeIds.NodeClass, expect: 2 },
        { nodeId: "i=85", attributeId: AttributeIds.BrowseName, expect: (v) => v.name === "Objects" },
        { nodeId: "i=47", attributeId: AttributeIds.InverseName, expect: (v) => v.text === "ComponentOf" },
        { nodeId: "i=33", attributeId: AttributeIds.IsAbstract, expect: true },
        { nodeId: "i=58", attributeId: AttributeIds.IsAbstract, expect: false },
        { nodeId: "i=11705", attributeId: AttributeIds.Value, expect: 1000 },
        { nodeId: "i=2255", attributeId: AttributeIds.Value,
          expect: (v) => v.length === 3 && v[0] === "http://opcfoundation.org/UA/" },
    ];
    const results = await s.session.read(cases.map(({ nodeId, attributeId }) => ({ nodeId, attributeId })));
    results.forEach((dv, i) => {
        const c = cases[i];
        assert.equal(dv.statusCode, StatusCodes.Good, `${c.nodeId} attribute ${c.attributeId}`);
        const v = dv.value.value;
        if (typeof c.expect === "function") assert.ok(c.expect(v), `${c.nodeId}: ${v}`);
        else assert.equal(v, c.expect);
    });
});

test("read refuses unknown nodes and attributes a node class lacks", async () => {
    const results = await s.session.read([
        { nodeId: "ns=2;s=nothing", attributeId: AttributeIds.Value },
        { nodeId: "i=85", attributeId: AttributeIds.Value },
        { nodeId: "i=85", attributeId: 999 },
    ]);
    assert.deepEqual(results.map((r) => r.statusCode),
        [StatusCodes.BadNodeIdUnknown, StatusCodes.BadAttributeIdInvalid, StatusCodes.BadAttributeIdInvalid]);
});

test("write changes writable values and refuses the others", async () => {
    const temperature = await nodeOf("/2:Plant/2:Temperature");
    const counter = await nodeOf("/2:Plant/2:Counter");
    const value = (dataType, v) => ({ value: { dataType, value: v } });
    const cases = [
        { nodeId: temperature, value: value(DataType.Double, 42.25), code: StatusCodes.Good },
        { nodeId: temperature, value: value(DataType.String, "hot"), code: StatusCodes.BadTypeMismatch },
        { nodeId: counter, value: value(DataType.Int32, 8), code: StatusCodes.BadNotWritable },
        { nodeId: "ns=2;i=424242", value: value(DataType.Int32, 8), code: StatusCodes.BadNodeIdUnknown },
        { nodeId: "i=2258", value: value(DataType.DateTime, new Date()), code: StatusCodes.BadNotWritable },
    ];
    const codes = await s.session.write(cases.map((c) => ({ nodeId: c.nodeId, attributeId: AttributeIds.Value, value: c.value })));
    assert.deepEqual(codes, cases.map((c) => c.code));
    const dv = await s.session.read({ nodeId: temperature, attributeId: AttributeIds.Value });
    assert.equal(dv.value.value, 42.25);
});

test("messages larger than a chunk travel in several chunks both ways", async () => {
    const name = await nodeOf("/2:Plant/2:Name");
    const big = "press ".repeat(50000);
    const [code] = await s.session.write([{ nodeId: name, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.String, value: big } } }]);
    assert.equal(code, StatusCodes.Good);
    const dv = await s.session.read({ nodeId: name, attributeId: AttributeIds.Value });
    assert.equal(dv.value.value, big);
});

test("call runs the method callback and checks the input arguments", async () => {
    const plant = await nodeOf("/2:Plant");
    const add = await nodeOf("/2:Plant/2:Add");
    const int32 = (v) => ({ dataType: DataType.Int32, value: v });
    const cases = [
        { input: [int32(2), int32(40)], code: StatusCodes.Good, output: 42 },
        { input: [int32(2), { dataType: DataType.String, value: "x" }], code: StatusCodes.BadInvalidArgument,
          argumentResults: [StatusCodes.Good, StatusCodes.BadTypeMismatch] },
        { input: [int32(2)], code: StatusCodes.BadArgumentsMissing },
        { input: [int32(1), int32(2), int32(3)], code: StatusCodes.BadTooManyArguments },
    ];
    for (const c of cases) {
        const r = await s.session.call({ objectId: plant, methodId: add, inputArguments: c.input });
        assert.equal(r.statusCode, c.code, JSON.stringify(c.input));
        if (c.output !== undefined) assert.equal(r.outputArguments[0].value, c.output);
        if (c.argumentResults) assert.deepEqual(r.inputArgumentResults, c.argumentResults);
    }
    const lastSum = await s.session.read({ nodeId: await nodeOf("/2:Plant/2:LastSum"), attributeId: AttributeIds.Value });
    assert.equal(lastSum.value.value, 42, "the callback wrote under the address-space lock");
    const wrongObject = await s.session.call({ objectId: "i=85", methodId: add, inputArguments: [int32(1), int32(2)] });
    assert.equal(wrongObject.statusCode, StatusCodes.BadMethodInvalid);
    const unknown = await s.session.call({ objectId: "ns=2;i=31337", methodId: add, inputArguments: [] });
    assert.equal(unknown.statusCode, StatusCodes.BadNodeIdUnknown);
});

test("values written by another thread under the lock are served", async () => {
    const ticker = await nodeOf("/2:Plant/2:Ticker");
    // node-opcua hands a UInt64 over as [high, low].
    const read = async () => {
        const [high, low] = (await s.session.read({ nodeId: ticker, attributeId: AttributeIds.Value })).value.value;
        return high * 2 ** 32 + low;
    };
    const first = await read();
    await new Promise((resolve) => setTimeout(resolve, 100));
    const second = await read();
    assert.ok(second > first, `${first} then ${second}`);
});

test("translate resolves browse paths and reports the ones that do not match", async () => {
    const paths = [
        { path: makeBrowsePath("i=84", "/Objects/Server.ServerStatus.State"), code: StatusCodes.Good, target: "ns=0;i=2259" },
        { path: makeBrowsePath("i=85", "/2:Plant/2:Nothing"), code: StatusCodes.BadNoMatch },
        { path: makeBrowsePath("ns=2;i=987654", "/2:Plant"), code: StatusCodes.BadNodeIdUnknown },
    ];
    const results = await s.session.translateBrowsePath(paths.map((p) => p.path));
    results.forEach((r, i) => {
        assert.equal(r.statusCode, paths[i].code);
        if (paths[i].target) assert.equal(r.targets[0].targetId.toString(), paths[i].target);
    });
});

test("register and unregister nodes hand back usable ids", async () => {
    const temperature = await nodeOf("/2:Plant/2:Temperature");
    const registered = await s.session.registerNodes([temperature, "i=2258"]);
    assert.deepEqual(registered.map((n) => n.toString()), [temperature, "ns=0;i=2258"]);
    await s.session.unregisterNodes(registered);
});

test("more operations than the limit are refused as a whole", async () => {
    const tooMany = Array.from({ length: 1001 }, () => ({ nodeId: "i=2258", attributeId: AttributeIds.Value }));
    await assert.rejects(s.session.read(tooMany), /BadTooManyOperations/);
    const justRight = await s.session.read(tooMany.slice(1));
    assert.equal(justRight.length, 1000);
});
