/*
 * Converts an Argument to and from the ExtensionObject that carries it; decoding returns a Result,
 * as the object may not hold one.
 */
#pragma once
// The Argument structure of method InputArguments/OutputArguments properties.

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/status.h"
#include "opcua/types.h"

namespace opcua {

struct Argument {
    std::string name;
    NodeId dataType;
    // In OPC UA -1 means a scalar.
    std::int32_t valueRank = -1;
    std::vector<std::uint32_t> arrayDimensions;
    LocalizedText description;
};

ExtensionObject encodeArgument(const Argument& argument);
Result<Argument> decodeArgument(const ExtensionObject& object);

}  // namespace opcua
