/*
 * Copies the generated namespace 0 tables into the address space, nodes first and references
 * second, and stops at the first failure.
 */
#include "ns0.h"

#include "ns0_table.h"

namespace opcua {

StatusCode loadNamespaceZero(AddressSpace& space, const AddressSpace::Guard& guard) {
    for (std::size_t i = 0; i < ns0::kNodeCount; ++i) {
        const ns0::Ns0Node& row = ns0::kNodes[i];
        Node n;
        n.id = NodeId::num(0, row.id);
        n.nodeClass = static_cast<NodeClass>(row.nodeClass);
        n.browseName = {0, row.browseName};
        n.displayName = {"", row.displayName ? row.displayName : row.browseName};
        n.dataType = NodeId::num(0, row.dataType);
        n.valueRank = row.valueRank;
        n.accessLevel = row.accessLevel;
        n.eventNotifier = row.eventNotifier;
        // Each flag is one bit: a value of 5 (1 | 4) makes the node abstract and executable but
        // not symmetric.
        n.isAbstract = row.flags & ns0::kAbstract;
        n.symmetric = row.flags & ns0::kSymmetric;
        n.executable = row.flags & ns0::kExecutable;
        if (row.inverseName) n.inverseName = {"", row.inverseName};
        auto added = space.addNode(guard, std::move(n), {}, {});
        // Nodes added before the failure stay in the space.
        if (!added.ok()) return added.status();
    }
    // A second pass, so that a reference may name nodes in whatever order their rows come.
    for (std::size_t i = 0; i < ns0::kReferenceCount; ++i) {
        const ns0::Ns0Reference& r = ns0::kReferences[i];
        StatusCode s = space.addReference(guard, NodeId::num(0, r.source), NodeId::num(0, r.type),
                                          NodeId::num(0, r.target));
        if (isBad(s)) return s;
    }
    return status::Good;
}

}  // namespace opcua
