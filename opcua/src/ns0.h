#pragma once
// Fills an empty address space with the standard nodes of namespace 0, and
// names one of them by its id (opcua/node_ids.h).

#include "opcua/address_space.h"

namespace opcua {

StatusCode loadNamespaceZero(AddressSpace& space, const AddressSpace::Guard& guard);

inline NodeId ns0Id(std::uint32_t id) { return NodeId::num(0, id); }

}  // namespace opcua
