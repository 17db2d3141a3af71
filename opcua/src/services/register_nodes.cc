#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {
// Both services take a list of node ids under the same limit.
Result<std::vector<NodeId>> decodeNodeList(ServerCore& core, Request& request) {
    std::vector<NodeId> nodes = request.body.nodeIdArray();
    if (!request.body.ok()) return Error{request.body.status()};
    StatusCode count = checkOperationCount(nodes.size(), core.config.limits.maxNodesPerRegisterNodes);
    if (isBad(count)) return Error{count};
    return nodes;
}
}  // namespace

// Registered ids are the ids themselves: every lookup is already a hash.
StatusCode serveRegisterNodes(ServerCore& core, Request& request, Encoder& response) {
    auto nodes = decodeNodeList(core, request);
    if (!nodes.ok()) return nodes.status();
    beginResponse(response, encoding::RegisterNodesResponse, request.header.requestHandle);
    response.nodeIdArray(nodes.value());
    return status::Good;
}

StatusCode serveUnregisterNodes(ServerCore& core, Request& request, Encoder& response) {
    auto nodes = decodeNodeList(core, request);
    if (!nodes.ok()) return nodes.status();
    beginResponse(response, encoding::UnregisterNodesResponse, request.header.requestHandle);
    return status::Good;
}

}  // namespace opcua
