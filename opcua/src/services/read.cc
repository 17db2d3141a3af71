#include <optional>

#include "opcua/encoding_ids.h"
#include "services/index_range.h"
#include "services/services.h"

namespace opcua {

namespace {

const QualifiedName kDefaultBinary{0, "Default Binary"};

// The attribute's value with the index range and data encoding applied.
DataValue readAttribute(const AddressSpace& space, const AddressSpace::Guard& g, const ReadValueId& r,
                        bool isValue) {
    DataValue dv;
    std::optional<IndexRange> range;
    if (!r.indexRange.empty() && !(range = parseIndexRange(r.indexRange))) {
        dv.status = status::BadIndexRangeInvalid;
        return dv;
    }
    bool encodingAsked = !r.dataEncoding.name.empty();
    if (encodingAsked && !isValue) {
        dv.status = status::BadDataEncodingInvalid;
        return dv;
    }
    dv = space.readAttribute(g, r.node, static_cast<AttributeId>(r.attribute));
    if (isBad(dv.status)) return dv;
    if (encodingAsked && dv.value.type != BuiltIn::ExtensionObject) {
        dv = {{}, status::BadDataEncodingInvalid};
    } else if (encodingAsked && r.dataEncoding != kDefaultBinary) {
        dv = {{}, status::BadDataEncodingUnsupported};
    } else if (range) {
        StatusCode cut = applyIndexRange(*range, dv.value);
        if (isBad(cut)) dv = {{}, cut};
    }
    return dv;
}

}  // namespace

ReadValueId decodeReadValueId(Decoder& d) {
    ReadValueId r;
    r.node = d.nodeId();
    r.attribute = d.u32();
    r.indexRange = d.string();
    r.dataEncoding = d.qualifiedName();
    return r;
}

DataValue readValueId(const AddressSpace& space, const AddressSpace::Guard& g, const ReadValueId& r) {
    return readAttribute(space, g, r, r.attribute == static_cast<std::uint32_t>(AttributeId::Value));
}

void applyTimestamps(DataValue& dv, const ReadValueId& r, std::uint32_t timestamps, DateTime now) {
    bool isValue = r.attribute == static_cast<std::uint32_t>(AttributeId::Value);
    if (!isValue || isBad(dv.status)) {
        dv.sourceTimestamp = 0;
        return;
    }
    if (timestamps == Source || timestamps == Both) {
        if (dv.sourceTimestamp == 0) dv.sourceTimestamp = now;
    } else {
        dv.sourceTimestamp = 0;
    }
    if (timestamps == ServerTime || timestamps == Both) dv.serverTimestamp = now;
}

StatusCode serveRead(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    double maxAge = d.f64();  // values are always current
    std::uint32_t timestamps = d.u32();
    std::vector<ReadValueId> nodes(d.arrayLength(12));
    for (auto& r : nodes) r = decodeReadValueId(d);
    if (!d.ok()) return d.status();
    if (!(maxAge >= 0)) return status::BadMaxAgeInvalid;
    if (timestamps > Neither) return status::BadTimestampsToReturnInvalid;
    StatusCode count = checkOperationCount(nodes.size(), core.config.limits.maxNodesPerRead);
    if (isBad(count)) return count;

    // Nodes hidden from the session read as unknown, so they cannot be probed.
    std::vector<NodeId> ids;
    for (const auto& r : nodes) ids.push_back(r.node);
    std::vector<bool> visible = visibleNodes(core, *request.session, ids);
    beginResponse(response, encoding::ReadResponse, request.header.requestHandle);
    response.arrayLength(nodes.size());
    DateTime now = currentDateTime();
    {
        auto guard = core.space.lock();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            DataValue dv{{}, status::BadNodeIdUnknown};
            if (visible[i]) {
                dv = readValueId(core.space, guard, nodes[i]);
                applyTimestamps(dv, nodes[i], timestamps, now);
            }
            response.dataValue(dv);
        }
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
