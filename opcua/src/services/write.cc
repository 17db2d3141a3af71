/*
 * Writes the values of variables, one status per requested node. The handler decodes the list,
 * asks visibleNodes about all its nodes before it takes the address-space lock, and then runs
 * writeOne on the visible ones under a single guard. A node that fails doesn't stop the others.
 */
#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {

struct WriteValue {
    NodeId node;
    std::uint32_t attribute = 0;
    std::string indexRange;
    DataValue value;
};

StatusCode writeOne(AddressSpace& space, const AddressSpace::Guard& g, WriteValue& w) {
    const Node* n = space.find(g, w.node);
    if (!n) return status::BadNodeIdUnknown;
    // Value alone can be written. Another attribute within the known range gets BadNotWritable,
    // and a number outside it BadAttributeIdInvalid.
    if (w.attribute != static_cast<std::uint32_t>(AttributeId::Value)) {
        bool known = w.attribute >= static_cast<std::uint32_t>(AttributeId::NodeId) &&
                     w.attribute <= static_cast<std::uint32_t>(AttributeId::UserExecutable);
        return known ? status::BadNotWritable : status::BadAttributeIdInvalid;
    }
    if (n->nodeClass != NodeClass::Variable) return status::BadNotWritable;
    // Writing part of an array isn't supported: a value is replaced as a whole.
    if (!w.indexRange.empty()) return status::BadIndexRangeInvalid;
    // A variable whose value comes from a source has no stored value to replace, so it is refused
    // whatever its access level.
    if (!(n->accessLevel & kAccessWrite) || n->valueSource) return status::BadNotWritable;
    // 0 stands for no time stamp from the client, so the time of the write takes its place.
    if (w.value.sourceTimestamp == 0) w.value.sourceTimestamp = currentDateTime();
    w.value.serverTimestamp = 0;
    return space.writeValue(g, w.node, w.value);
}

}  // namespace

StatusCode serveWrite(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::vector<WriteValue> nodes(d.arrayLength(12));
    for (auto& w : nodes) {
        w.node = d.nodeId();
        w.attribute = d.u32();
        w.indexRange = d.string();
        w.value = d.dataValue();
    }
    if (!d.ok()) return d.status();
    StatusCode count = checkOperationCount(nodes.size(), core.config.limits.maxNodesPerWrite);
    if (isBad(count)) return count;

    // Nodes hidden from the session are unknown to it here too.
    std::vector<NodeId> ids;
    for (const auto& w : nodes) ids.push_back(w.node);
    std::vector<bool> visible = visibleNodes(core, *request.session, ids);
    beginResponse(response, encoding::WriteResponse, request.header.requestHandle);
    response.arrayLength(nodes.size());
    {
        // The guard spans the whole list and writes run in request order, so of two writes to one
        // node the later stays. A node removed since the visibility check is reported as unknown
        // by writeOne.
        auto guard = core.space.lock();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            response.u32(visible[i] ? writeOne(core.space, guard, nodes[i]) : status::BadNodeIdUnknown);
        }
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
