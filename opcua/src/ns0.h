#pragma once
// Fills an empty address space with the standard nodes of namespace 0.

#include "opcua/address_space.h"

namespace opcua {

StatusCode loadNamespaceZero(AddressSpace& space, const AddressSpace::Guard& guard);

}  // namespace opcua
