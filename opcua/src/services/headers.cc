/*
 * Decodes the header in front of a request body and writes its response counterpart. A service
 * appends its own fields after beginResponse, while a fault consists of that header alone.
 */
#include "services/headers.h"

#include "opcua/encoding_ids.h"

namespace opcua {

RequestHeader decodeRequestHeader(Decoder& d) {
    RequestHeader h;
    h.authenticationToken = d.nodeId();
    h.timestamp = d.i64();
    h.requestHandle = d.u32();
    // Skipped fields still have to be decoded, since the reads follow wire order and timeoutHint
    // comes after these two.
    d.u32();     // returnDiagnostics: diagnostics are never returned
    d.string();  // auditEntryId
    h.timeoutHint = d.u32();
    d.extensionObject();  // additionalHeader
    return h;
}

void beginResponse(Encoder& e, std::uint32_t encodingId, std::uint32_t requestHandle, StatusCode serviceResult) {
    e.nodeId(NodeId::num(0, encodingId));
    e.i64(currentDateTime());
    e.u32(requestHandle);
    e.u32(serviceResult);
    e.emptyDiagnosticInfo();
    e.arrayLength(0);  // stringTable
    e.extensionObject({});
}

std::string encodeServiceFault(std::uint32_t requestHandle, StatusCode serviceResult) {
    std::string out;
    Encoder e(out);
    beginResponse(e, encoding::ServiceFault, requestHandle, serviceResult);
    return out;
}

}  // namespace opcua
