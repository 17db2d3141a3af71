#pragma once
// Gives the standard Server object its values: namespaces, status, build
// information, capabilities and operation limits.

#include "server_core.h"

namespace opcua {

void installServerObject(ServerCore& core, const AddressSpace::Guard& guard);

}  // namespace opcua
