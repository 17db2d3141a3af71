// The benchmark peer: a node-opcua server with the address-space shape of the
// layer's test server (Objects/Bench with N Double variables), policy None,
// bound to 127.0.0.1. Prints "PORT <n>" when ready. Sessions are anonymous:
// node-opcua offers no plain user-name token on a None endpoint, and the
// log-in is outside the measured loop anyway.
//   node node_opcua_server.mjs <port> [variables]
import { OPCUAServer, DataType, SecurityPolicy, MessageSecurityMode } from "node-opcua";

const port = Number(process.argv[2]);
const variables = Number(process.argv[3] ?? 1000);
const server = new OPCUAServer({
    port,
    host: "127.0.0.1",
    securityPolicies: [SecurityPolicy.None],
    securityModes: [MessageSecurityMode.None],
    allowAnonymous: true,
    serverCapabilities: { maxSessions: 100, operationLimits: { maxNodesPerRead: 10000 } },
});
await server.initialize();
const addressSpace = server.engine.addressSpace;
const ns = addressSpace.getOwnNamespace();
const bench = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Bench" });
for (let i = 0; i < variables; i++) {
    ns.addVariable({ componentOf: bench, browseName: `Var${i}`, dataType: "Double",
        value: { dataType: DataType.Double, value: i } });
}
await server.start();
console.log(`PORT ${port}`);
const stop = async () => { await server.shutdown(0); process.exit(0); };
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
