#pragma once
// What Read and the monitored items read: a node's attribute with an index
// range and data encoding, and the time stamps the client asked for.

#include <cstdint>
#include <string>

#include "binary/decoder.h"
#include "opcua/address_space.h"

namespace opcua {

enum TimestampsToReturn : std::uint32_t { Source = 0, ServerTime = 1, Both = 2, Neither = 3 };

struct ReadValueId {
    NodeId node;
    std::uint32_t attribute = 0;
    std::string indexRange;
    QualifiedName dataEncoding;
};

ReadValueId decodeReadValueId(Decoder& d);
// The same into an entry kept by the caller, reusing its strings.
void decodeReadValueId(Decoder& d, ReadValueId& r);
// The attribute with the index range and data encoding applied, without time
// stamps; under the address-space lock.
DataValue readValueId(const AddressSpace& space, const AddressSpace::ReadGuard& g, const ReadValueId& r);
// Sets or clears the time stamps as `timestamps` (TimestampsToReturn) asks.
void applyTimestamps(DataValue& dv, const ReadValueId& r, std::uint32_t timestamps, DateTime now);

}  // namespace opcua
