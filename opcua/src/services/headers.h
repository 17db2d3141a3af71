#pragma once
// The request and response headers every service message begins with, and
// the ServiceFault.

#include <cstdint>
#include <string>

#include "binary/decoder.h"
#include "binary/encoder.h"

namespace opcua {

struct RequestHeader {
    NodeId authenticationToken;
    DateTime timestamp = 0;
    std::uint32_t requestHandle = 0;
    std::uint32_t timeoutHint = 0;
};

RequestHeader decodeRequestHeader(Decoder& d);
// Writes the encoding id of the response type and its header.
void beginResponse(Encoder& e, std::uint32_t encodingId, std::uint32_t requestHandle,
                   StatusCode serviceResult = status::Good);
std::string encodeServiceFault(std::uint32_t requestHandle, StatusCode serviceResult);

}  // namespace opcua
