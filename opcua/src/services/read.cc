#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {

enum TimestampsToReturn : std::uint32_t { Source = 0, ServerTime = 1, Both = 2, Neither = 3 };

struct ReadValueId {
    NodeId node;
    std::uint32_t attribute = 0;
    std::string indexRange;
    QualifiedName dataEncoding;
};

DataValue readOne(const AddressSpace& space, const AddressSpace::Guard& g, const ReadValueId& r,
                  std::uint32_t timestamps, DateTime now) {
    DataValue dv;
    bool isValue = r.attribute == static_cast<std::uint32_t>(AttributeId::Value);
    if (!r.indexRange.empty()) {
        dv.status = status::BadIndexRangeInvalid;
    } else if (!r.dataEncoding.name.empty() && (!isValue || r.dataEncoding.name != "Default Binary")) {
        dv.status = isValue ? status::BadDataEncodingUnsupported : status::BadDataEncodingInvalid;
    } else {
        dv = space.readAttribute(g, r.node, static_cast<AttributeId>(r.attribute));
    }
    if (!isValue || isBad(dv.status)) {
        dv.sourceTimestamp = 0;
        return dv;
    }
    if (timestamps == Source || timestamps == Both) {
        if (dv.sourceTimestamp == 0) dv.sourceTimestamp = now;
    } else {
        dv.sourceTimestamp = 0;
    }
    if (timestamps == ServerTime || timestamps == Both) dv.serverTimestamp = now;
    return dv;
}

}  // namespace

StatusCode serveRead(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    d.f64();  // max age: values are always current
    std::uint32_t timestamps = d.u32();
    std::vector<ReadValueId> nodes(d.arrayLength(12));
    for (auto& r : nodes) {
        r.node = d.nodeId();
        r.attribute = d.u32();
        r.indexRange = d.string();
        r.dataEncoding = d.qualifiedName();
    }
    if (!d.ok()) return d.status();
    if (timestamps > Neither) return status::BadTimestampsToReturnInvalid;
    StatusCode count = checkOperationCount(nodes.size(), core.config.limits.maxNodesPerRead);
    if (isBad(count)) return count;

    beginResponse(response, encoding::ReadResponse, request.header.requestHandle);
    response.arrayLength(nodes.size());
    DateTime now = currentDateTime();
    {
        auto guard = core.space.lock();
        for (const auto& r : nodes) response.dataValue(readOne(core.space, guard, r, timestamps, now));
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
