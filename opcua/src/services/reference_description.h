#pragma once
// One reference of a browse result, as sent on the wire.

#include "binary/encoder.h"
#include "opcua/address_space.h"

namespace opcua {

struct ReferenceDescription {
    NodeId referenceType;
    bool isForward = true;
    NodeId target;
    QualifiedName browseName;
    LocalizedText displayName;
    NodeClass nodeClass = NodeClass::Unspecified;
    NodeId typeDefinition;
    void* targetContext = nullptr;  // for the browse hook; not encoded
};

void encodeReferenceDescription(Encoder& e, const ReferenceDescription& r);

}  // namespace opcua
