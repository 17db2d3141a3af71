#include <optional>

#include "opcua/encoding_ids.h"
#include "services/index_range.h"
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

DataValue readOne(const AddressSpace& space, const AddressSpace::Guard& g, const ReadValueId& r,
                  std::uint32_t timestamps, DateTime now) {
    bool isValue = r.attribute == static_cast<std::uint32_t>(AttributeId::Value);
    DataValue dv = readAttribute(space, g, r, isValue);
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
    double maxAge = d.f64();  // values are always current
    std::uint32_t timestamps = d.u32();
    std::vector<ReadValueId> nodes(d.arrayLength(12));
    for (auto& r : nodes) {
        r.node = d.nodeId();
        r.attribute = d.u32();
        r.indexRange = d.string();
        r.dataEncoding = d.qualifiedName();
    }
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
            response.dataValue(visible[i] ? readOne(core.space, guard, nodes[i], timestamps, now)
                                          : DataValue{{}, status::BadNodeIdUnknown});
        }
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
