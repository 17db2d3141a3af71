#include <optional>

#include "opcua/encoding_ids.h"
#include "services/index_range.h"
#include "services/services.h"

namespace opcua {

namespace {

const QualifiedName kDefaultBinary{0, "Default Binary"};

// The attribute's value with the index range and data encoding applied.
DataValue readAttribute(const AddressSpace& space, const AddressSpace::ReadGuard& g, const ReadValueId& r,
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
    decodeReadValueId(d, r);
    return r;
}

void decodeReadValueId(Decoder& d, ReadValueId& r) {
    d.nodeIdInto(r.node);
    r.attribute = d.u32();
    d.stringInto(r.indexRange);
    r.dataEncoding.ns = d.u16();
    d.stringInto(r.dataEncoding.name);
}

DataValue readValueId(const AddressSpace& space, const AddressSpace::ReadGuard& g, const ReadValueId& r) {
    return readAttribute(space, g, r, r.attribute == static_cast<std::uint32_t>(AttributeId::Value));
}

namespace {

// Whether reading `r` of node `n` is a plain Value read (no index range, no
// data encoding) of a stored value.
bool readsStoredValue(const Node* n, const ReadValueId& r) {
    if (!n || r.attribute != static_cast<std::uint32_t>(AttributeId::Value) || !r.indexRange.empty() ||
        !r.dataEncoding.name.empty()) {
        return false;
    }
    bool variable = n->nodeClass == NodeClass::Variable || n->nodeClass == NodeClass::VariableType;
    return variable && !n->valueSource;
}

// The time stamps applyTimestamps would give a stored value, so that it is
// encoded without a copy first.
struct Stamps {
    DateTime source = 0;
    DateTime server = 0;
};
Stamps storedTimestamps(const DataValue& stored, std::uint32_t timestamps, DateTime now) {
    Stamps t{0, stored.serverTimestamp};
    if (!isBad(stored.status)) {
        if (timestamps == Source || timestamps == Both) t.source = stored.sourceTimestamp ? stored.sourceTimestamp : now;
        if (timestamps == ServerTime || timestamps == Both) t.server = now;
    }
    return t;
}

// Brings the cache lines a stored-value read takes of a node into the cache
// ahead of its turn: its class and value source, the Variant's type, item
// and item count, the status and time stamps (not the rest of the item's
// room, nor the array parts).
void prefetchReadPart(const Node& n) {
    const auto* items = reinterpret_cast<const char*>(&n.value.value.items);
    __builtin_prefetch(&n.nodeClass);
    __builtin_prefetch(&n.value);
    __builtin_prefetch(items + sizeof(VariantItem) - 1);
    __builtin_prefetch(items + sizeof(VariantItems) - 1);
    __builtin_prefetch(&n.value.status);
    __builtin_prefetch(&n.value.serverTimestamp);
}

// What a Read needs per node beside its reply.
struct ReadScratch {
    std::vector<ReadValueId> nodes;
    std::vector<const NodeId*> ids;
    std::vector<const Node*> found;
};

}  // namespace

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
    // Kept per serving thread, so that a large Read allocates and touches no
    // fresh memory.
    thread_local ReadScratch scratch;
    std::vector<ReadValueId>& nodes = scratch.nodes;
    nodes.resize(d.arrayLength(12));
    for (auto& r : nodes) decodeReadValueId(d, r);
    if (!d.ok()) return d.status();
    if (!(maxAge >= 0)) return status::BadMaxAgeInvalid;
    if (timestamps > Neither) return status::BadTimestampsToReturnInvalid;
    StatusCode count = checkOperationCount(nodes.size(), core.config.limits.maxNodesPerRead);
    if (isBad(count)) return count;

    // Nodes hidden from the session read as unknown, so they cannot be probed.
    const Session& session = *request.session;
    AccessControl& access = *core.config.accessControl;
    bool checkUnderLock = access.browseCheckUnderLock();
    std::vector<bool> visible;
    if (!checkUnderLock) {
        std::vector<NodeId> ids;
        ids.reserve(nodes.size());
        for (const auto& r : nodes) ids.push_back(r.node);
        visible = visibleNodes(core, session, ids);
    }
    beginResponse(response, encoding::ReadResponse, request.header.requestHandle);
    response.arrayLength(nodes.size());
    DateTime now = currentDateTime();
    std::vector<const NodeId*>& ids = scratch.ids;
    ids.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) ids[i] = &nodes[i].node;
    std::vector<const Node*>& found = scratch.found;
    // The last answer of the hook, for the next node of the same context.
    bool byContext = checkUnderLock && access.browseDecidedByContext();
    void* decidedContext = nullptr;
    bool decided = false, decidedShown = false;
    auto allowed = [&](const Node* n) {
        if (byContext && decided && n->context == decidedContext) return decidedShown;
        decidedShown = access.allowBrowseNode(session.sessionId, session.context, n->id, n->context);
        decidedContext = n->context;
        decided = true;
        return decidedShown;
    };
    {
        auto guard = core.space.lockShared();
        core.space.findAll(guard, ids, found);
        constexpr std::size_t kNodeAhead = 4;
        // Small values go straight into the reply, the others through the encoder.
        char* at = response.claim(nodes.size() * kMaxSmallDataValue);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (i + kNodeAhead < nodes.size() && found[i + kNodeAhead]) prefetchReadPart(*found[i + kNodeAhead]);
            const Node* n = found[i];
            bool shown = checkUnderLock ? !n || allowed(n) : visible[i];
            if (shown && readsStoredValue(n, nodes[i])) {
                const DataValue& stored = n->value;
                Stamps t = storedTimestamps(stored, timestamps, now);
                if (std::size_t written = encodeSmallDataValue(at, stored.value, stored.status, t.source, t.server)) {
                    at += written;
                    continue;
                }
                response.commit(at);
                response.dataValue(stored.value, stored.status, t.source, t.server);
            } else {
                response.commit(at);
                DataValue dv{{}, status::BadNodeIdUnknown};
                if (shown) {
                    dv = readValueId(core.space, guard, nodes[i]);
                    applyTimestamps(dv, nodes[i], timestamps, now);
                }
                response.dataValue(dv);
            }
            at = response.claim((nodes.size() - i - 1) * kMaxSmallDataValue);
        }
        response.commit(at);
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
