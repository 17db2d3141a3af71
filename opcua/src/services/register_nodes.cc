#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

// Registered ids are the ids themselves: every lookup is already a hash.
StatusCode serveRegisterNodes(ServerCore& core, Request& request, Encoder& response) {
    std::vector<NodeId> nodes = request.body.nodeIdArray();
    if (!request.body.ok()) return request.body.status();
    StatusCode count = checkOperationCount(nodes.size(), core.config.limits.maxNodesPerRegisterNodes);
    if (isBad(count)) return count;
    beginResponse(response, encoding::RegisterNodesResponse, request.header.requestHandle);
    response.nodeIdArray(nodes);
    return status::Good;
}

StatusCode serveUnregisterNodes(ServerCore& core, Request& request, Encoder& response) {
    std::vector<NodeId> nodes = request.body.nodeIdArray();
    if (!request.body.ok()) return request.body.status();
    StatusCode count = checkOperationCount(nodes.size(), core.config.limits.maxNodesPerRegisterNodes);
    if (isBad(count)) return count;
    beginResponse(response, encoding::UnregisterNodesResponse, request.header.requestHandle);
    return status::Good;
}

}  // namespace opcua
