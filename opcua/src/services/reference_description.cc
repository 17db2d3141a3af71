/*
 * Writes one reference field by field in the order a client decodes it, with target and type
 * definition as expanded node ids.
 */
#include "services/reference_description.h"

namespace opcua {

void encodeReferenceDescription(Encoder& e, const ReferenceDescription& r) {
    e.nodeId(r.referenceType);
    e.boolean(r.isForward);
    e.expandedNodeId({r.target, "", 0});
    e.qualifiedName(r.browseName);
    e.localizedText(r.displayName);
    e.u32(static_cast<std::uint32_t>(r.nodeClass));
    e.expandedNodeId({r.typeDefinition, "", 0});
}

}  // namespace opcua
