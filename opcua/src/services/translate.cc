/*
 * Resolves browse paths to the nodes they lead to. The handler decodes the whole list of paths,
 * then follow walks each one from its start node, using step to find the targets of one element
 * and visibleNodes to drop those the session may not see. What remains is the starting set of the
 * next element. The address-space lock is taken per step and released in between, so the space may
 * change while a path is followed.
 */
#include <algorithm>

#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {

// Sent with each target, since follow yields targets only when it has used up the whole path.
constexpr std::uint32_t kWholePathMatched = 0xFFFFFFFF;

struct PathElement {
    NodeId referenceType;
    bool isInverse = false;
    bool includeSubtypes = false;
    QualifiedName targetName;
};

struct BrowsePath {
    NodeId start;
    std::vector<PathElement> elements;
};

struct PathResult {
    StatusCode status = status::Good;
    std::vector<NodeId> targets;
};

// An element without a reference type accepts references of any type. Otherwise the type must be
// equal or, with includeSubtypes, derived from it.
bool referenceMatches(const AddressSpace& space, const AddressSpace::Guard& g, const Reference& r,
                      const PathElement& e) {
    // Equal flags mean opposite directions: a forward reference (true) fails an inverse element
    // (true), and an inverse one (false) fails a forward element (false).
    if (r.forward == e.isInverse) return false;
    if (e.referenceType.isNull() || r.type == e.referenceType) return true;
    return e.includeSubtypes && space.isSubtypeOf(g, r.type, e.referenceType);
}

// The next step's targets, under the address-space lock.
std::vector<NodeId> step(const AddressSpace& space, const AddressSpace::Guard& g, const std::vector<NodeId>& current,
                         const PathElement& e) {
    // Holds each target once, in the order found: when two current nodes both refer to C, C is
    // followed and reported a single time.
    std::vector<NodeId> next;
    for (const auto& id : current) {
        const Node* node = space.find(g, id);  // may have gone since the last step
        if (!node) continue;
        for (const auto& r : node->references) {
            const Node* target = space.find(g, r.target);
            if (!target || !referenceMatches(space, g, r, e) || target->browseName != e.targetName) continue;
            if (std::find(next.begin(), next.end(), r.target) == next.end()) next.push_back(r.target);
        }
    }
    return next;
}

// Follows the path one step at a time, dropping what the session may not
// see, so that a hidden node's names cannot be probed through it.
PathResult follow(ServerCore& core, const Session& session, const BrowsePath& path) {
    {
        // The guard's block ends before visibleNodes, which locks the address space itself;
        // holding on to it would lock twice.
        auto guard = core.space.lock();
        if (!core.space.find(guard, path.start)) return {status::BadNodeIdUnknown, {}};
    }
    // A hidden start node gets the same status as a missing one. This comes before the check for
    // an empty path, so that an empty path doesn't tell the two apart.
    if (!visibleNodes(core, session, {path.start})[0]) return {status::BadNodeIdUnknown, {}};
    if (path.elements.empty()) return {status::BadNothingToDo, {}};
    std::vector<NodeId> current{path.start};
    for (const auto& e : path.elements) {
        // Names are checked as the walk reaches them, so a path that finds no match at its first
        // element reports that, even when a later name is empty.
        if (e.targetName.name.empty()) return {status::BadBrowseNameInvalid, {}};
        std::vector<NodeId> next;
        {
            auto guard = core.space.lock();
            next = step(core.space, guard, current, e);
        }
        std::vector<bool> visible = visibleNodes(core, session, next);
        std::vector<NodeId> shown;
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (visible[i]) shown.push_back(std::move(next[i]));
        }
        // Targets that were all hidden and targets that don't exist end in the same status.
        if (shown.empty()) return {status::BadNoMatch, {}};
        current = std::move(shown);
    }
    return {status::Good, std::move(current)};
}

}  // namespace

StatusCode serveTranslateBrowsePaths(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::vector<BrowsePath> paths(d.arrayLength(6));
    for (auto& p : paths) {
        p.start = d.nodeId();
        p.elements.resize(d.arrayLength(10));
        for (auto& e : p.elements) {
            e.referenceType = d.nodeId();
            e.isInverse = d.boolean();
            e.includeSubtypes = d.boolean();
            e.targetName = d.qualifiedName();
        }
    }
    // One check covers the whole list; nothing read above may be acted on before it.
    if (!d.ok()) return d.status();
    StatusCode count =
        checkOperationCount(paths.size(), core.config.limits.maxNodesPerTranslateBrowsePathsToNodeIds);
    if (isBad(count)) return count;

    beginResponse(response, encoding::TranslateBrowsePathsToNodeIdsResponse, request.header.requestHandle);
    response.arrayLength(paths.size());
    for (const auto& p : paths) {
        // A path that fails carries its own status and no targets, and the others are still
        // served.
        PathResult r = follow(core, *request.session, p);
        response.u32(r.status);
        response.arrayLength(r.targets.size());
        for (const auto& t : r.targets) {
            response.expandedNodeId({t, "", 0});
            response.u32(kWholePathMatched);
        }
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
