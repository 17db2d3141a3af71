/*
 * Answers Browse and BrowseNext. Browse decodes the whole request, copies the matching references
 * out of the address space under one lock, then filters those copies through the access control
 * hook and encodes them with the lock released. References beyond the client's limit wait in the
 * session's continuation list, and BrowseNext takes them from there without looking at the address
 * space again. Both services share one encoding step, which decides whether a continuation point
 * is needed.
 */
#include <algorithm>
#include <limits>

#include "opcua/encoding_ids.h"
#include "opcua/node_ids.h"
#include "services/services.h"

namespace opcua {

namespace {

// One starting node with its filters. A null reference type or a zero class mask means that filter
// is off.
struct BrowseDescription {
    NodeId node;
    std::uint32_t direction = 0;  // 0 forward, 1 inverse, 2 both
    NodeId referenceType;
    bool includeSubtypes = false;
    std::uint32_t nodeClassMask = 0;
};

// Result for one starting node. With a bad status the reference list stays empty, so it encodes as
// a status and no entries.
struct BrowseOutcome {
    StatusCode status = status::Good;
    std::vector<ReferenceDescription> references;
};

// The reads must follow the wire order, and the unused last field still has to be consumed or the
// next description would start four bytes early. Read errors are not checked here; the caller
// tests the decoder once after the last description.
BrowseDescription decodeDescription(Decoder& d) {
    BrowseDescription b;
    b.node = d.nodeId();
    b.direction = d.u32();
    b.referenceType = d.nodeId();
    b.includeSubtypes = d.boolean();
    b.nodeClassMask = d.u32();
    d.u32();  // result mask: every field is always filled
    return b;
}

// Copies everything the answer needs out of the nodes, because encoding happens after the guard is
// gone. The starting node is checked first, so an unknown node with a bad direction reports the
// unknown node.
BrowseOutcome collect(const AddressSpace& space, const AddressSpace::Guard& g, const BrowseDescription& b) {
    BrowseOutcome out;
    const Node* n = space.find(g, b.node);
    if (!n) return {status::BadNodeIdUnknown, {}};
    if (b.direction > 2) return {status::BadBrowseDirectionInvalid, {}};
    if (!b.referenceType.isNull()) {
        const Node* t = space.find(g, b.referenceType);
        if (!t || t->nodeClass != NodeClass::ReferenceType) return {status::BadReferenceTypeIdInvalid, {}};
    }
    for (const auto& r : n->references) {
        if ((b.direction == 0 && !r.forward) || (b.direction == 1 && r.forward)) continue;
        // An exact type match passes without a subtype lookup. Subtypes count only when the client
        // asked for them.
        if (!b.referenceType.isNull() && r.type != b.referenceType &&
            !(b.includeSubtypes && space.isSubtypeOf(g, r.type, b.referenceType))) {
            continue;
        }
        const Node* target = space.find(g, r.target);
        // A reference may name a node that is not in this address space; it is left out of the
        // answer without an error.
        if (!target) continue;
        // Node class values are single bits in OPC UA, so a mask of 3 keeps objects (1) and
        // variables (2) and drops methods (4).
        if (b.nodeClassMask != 0 && !(b.nodeClassMask & static_cast<std::uint32_t>(target->nodeClass))) continue;
        ReferenceDescription rd{r.type, r.forward, target->id, target->browseName, target->displayName,
                                target->nodeClass, {}, target->context};
        // Only objects and variables carry a type definition; for other classes the field stays
        // null.
        if (target->nodeClass == NodeClass::Object || target->nodeClass == NodeClass::Variable) {
            for (const auto& tr : target->references) {
                if (tr.forward && tr.type == NodeId::num(0, id::HasTypeDefinition)) rd.typeDefinition = tr.target;
            }
        }
        out.references.push_back(std::move(rd));
    }
    return out;
}

// Encodes up to `limit` references; the rest go into a continuation point.
void encodeResult(ServerCore& core, Session& session, Encoder& e, StatusCode status,
                  std::vector<ReferenceDescription> refs, std::uint32_t limit, std::string continuationId) {
    // Example: 250 references with a limit of 100 give 100 now and 150 stored, then 100 with 50
    // stored, then 50 with a null continuation point, which tells the client it is done.
    std::string cp;
    std::size_t shown = std::min<std::size_t>(refs.size(), limit);
    if (shown < refs.size()) {
        // The cap applies only to new continuation points. One that is being continued was just
        // removed from the list, so putting it back cannot raise the count. When the cap is hit
        // the client gets no partial list, only the status.
        if (continuationId.empty() && session.continuations.size() >= core.config.maxBrowseContinuationPoints) {
            status = status::BadNoContinuationPoints;
            refs.clear();
            shown = 0;
        } else {
            if (continuationId.empty()) continuationId = std::to_string(session.nextContinuation++);
            cp = continuationId;
            // The limit is stored too, since BrowseNext carries none and later pages keep the size
            // of the first.
            session.continuations.push_back(
                {cp, limit, std::vector<ReferenceDescription>(refs.begin() + static_cast<std::ptrdiff_t>(shown), refs.end())});
        }
    }
    e.u32(status);
    if (cp.empty()) e.nullString(); else e.string(cp);
    e.arrayLength(shown);
    for (std::size_t i = 0; i < shown; ++i) encodeReferenceDescription(e, refs[i]);
}

// Must run before the result is split into pages, so that hidden references neither count towards
// the limit nor end up in a continuation point.
void filterByHook(ServerCore& core, const Session& session, std::vector<ReferenceDescription>& refs) {
    AccessControl& ac = *core.config.accessControl;
    std::erase_if(refs, [&](const ReferenceDescription& r) {
        return !ac.allowBrowseNode(session.sessionId, session.context, r.target, r.targetContext);
    });
}

}  // namespace

StatusCode serveBrowse(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    NodeId view = d.nodeId();
    d.i64();  // view timestamp
    d.u32();  // view version
    std::uint32_t maxReferences = d.u32();
    std::vector<BrowseDescription> descriptions(d.arrayLength(16));
    for (auto& b : descriptions) b = decodeDescription(d);
    if (!d.ok()) return d.status();
    // A view fails the whole request, unlike a bad starting node, which fails only its own entry.
    if (!view.isNull()) return status::BadViewIdUnknown;
    StatusCode count = checkOperationCount(descriptions.size(), core.config.limits.maxNodesPerBrowse);
    if (isBad(count)) return count;

    // A node hidden from the session cannot be browsed from either.
    Session& session = *request.session;
    std::vector<NodeId> starts;
    for (const auto& b : descriptions) starts.push_back(b.node);
    std::vector<bool> visible = visibleNodes(core, session, starts);
    std::vector<BrowseOutcome> outcomes;
    {
        auto guard = core.space.lock();
        for (std::size_t i = 0; i < descriptions.size(); ++i) {
            // A hidden node gets the same status as one that does not exist, so the answer does
            // not reveal it.
            outcomes.push_back(visible[i] ? collect(core.space, guard, descriptions[i])
                                          : BrowseOutcome{status::BadNodeIdUnknown, {}});
        }
    }
    // Zero means the client sets no limit.
    std::uint32_t limit = maxReferences == 0 ? std::numeric_limits<std::uint32_t>::max() : maxReferences;
    beginResponse(response, encoding::BrowseResponse, request.header.requestHandle);
    response.arrayLength(outcomes.size());
    for (auto& o : outcomes) {
        filterByHook(core, session, o.references);
        encodeResult(core, session, response, o.status, std::move(o.references), limit, {});
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

// Points are handled in request order. An id listed twice yields two successive pages if
// references remain after the first, otherwise the second gets BadContinuationPointInvalid.
StatusCode serveBrowseNext(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    bool release = d.boolean();
    std::vector<std::string> points = d.stringArray();
    if (!d.ok()) return d.status();
    StatusCode count = checkOperationCount(points.size(), core.config.limits.maxNodesPerBrowse);
    if (isBad(count)) return count;

    Session& session = *request.session;
    beginResponse(response, encoding::BrowseNextResponse, request.header.requestHandle);
    response.arrayLength(points.size());
    for (const auto& id : points) {
        auto it = std::find_if(session.continuations.begin(), session.continuations.end(),
                               [&](const BrowseContinuation& c) { return c.id == id; });
        if (it == session.continuations.end()) {
            encodeResult(core, session, response, status::BadContinuationPointInvalid, {}, 0, {});
            continue;
        }
        // Taken out and erased before encoding, because encodeResult may append to this same
        // vector and would invalidate the iterator.
        BrowseContinuation c = std::move(*it);
        session.continuations.erase(it);
        // With nothing left to show, encodeResult returns an empty Good result and stores no new
        // point, which is the release.
        if (release) c.rest.clear();
        encodeResult(core, session, response, status::Good, std::move(c.rest), c.maxReferences, c.id);
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
