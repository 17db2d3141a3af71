// The reader of the node-opcua peer: its 1,000 variables, read as read_loop.mjs says.
//   node peer_reader.mjs <url> <seconds>
import { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds } from "node-opcua-client";
import { readWhenTold } from "./read_loop.mjs";
import { benchVariables } from "../../../../opcua/tests/js/bench/bench_nodes.mjs";

const [url, seconds] = [process.argv[2], Number(process.argv[3])];
const client = OPCUAClient.create({ endpointMustExist: false, securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 3 } });
await client.connect(url);
const session = await client.createSession({ type: UserTokenType.Anonymous });
const toRead = (await benchVariables(session)).map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
await readWhenTold(session, toRead, seconds);
await session.close();
await client.disconnect();
