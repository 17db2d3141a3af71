#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

StatusCode serveCloseSession(ServerCore& core, Request& request, Encoder& response) {
    request.body.boolean();  // deleteSubscriptions: a closed session's go in any case, none can be transferred
    if (!request.body.ok()) return request.body.status();
    core.closeSession(*request.session, "closed by the client");
    request.session = nullptr;
    beginResponse(response, encoding::CloseSessionResponse, request.header.requestHandle);
    return status::Good;
}

}  // namespace opcua
