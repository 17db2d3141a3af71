#pragma once
// The service handlers, one per file in this folder.

#include "server_core.h"
#include "services/read_value.h"

namespace opcua {

StatusCode serveGetEndpoints(ServerCore& core, Request& request, Encoder& response);
StatusCode serveFindServers(ServerCore& core, Request& request, Encoder& response);
StatusCode serveCreateSession(ServerCore& core, Request& request, Encoder& response);
StatusCode serveActivateSession(ServerCore& core, Request& request, Encoder& response);
StatusCode serveCloseSession(ServerCore& core, Request& request, Encoder& response);
StatusCode serveBrowse(ServerCore& core, Request& request, Encoder& response);
StatusCode serveBrowseNext(ServerCore& core, Request& request, Encoder& response);
StatusCode serveRead(ServerCore& core, Request& request, Encoder& response);
StatusCode serveWrite(ServerCore& core, Request& request, Encoder& response);
StatusCode serveCall(ServerCore& core, Request& request, Encoder& response);
StatusCode serveTranslateBrowsePaths(ServerCore& core, Request& request, Encoder& response);
StatusCode serveRegisterNodes(ServerCore& core, Request& request, Encoder& response);
StatusCode serveUnregisterNodes(ServerCore& core, Request& request, Encoder& response);
StatusCode serveCreateSubscription(ServerCore& core, Request& request, Encoder& response);
StatusCode serveModifySubscription(ServerCore& core, Request& request, Encoder& response);
StatusCode serveSetPublishingMode(ServerCore& core, Request& request, Encoder& response);
StatusCode serveDeleteSubscriptions(ServerCore& core, Request& request, Encoder& response);
StatusCode servePublish(ServerCore& core, Request& request, Encoder& response);
StatusCode serveRepublish(ServerCore& core, Request& request, Encoder& response);
StatusCode serveCreateMonitoredItems(ServerCore& core, Request& request, Encoder& response);
StatusCode serveModifyMonitoredItems(ServerCore& core, Request& request, Encoder& response);
StatusCode serveSetMonitoringMode(ServerCore& core, Request& request, Encoder& response);
StatusCode serveDeleteMonitoredItems(ServerCore& core, Request& request, Encoder& response);

// Ends the session's pending activation with `result` (Good: it becomes
// active) and answers its ActivateSession; nothing when none is pending.
void finishActivation(ServerCore& core, Session& session, StatusCode result);
// Finishes the activations whose hooks have answered since the last call.
void serveFinishedActivations(ServerCore& core);

// Whether the session may see each node (the browse hook, run without the
// address-space lock); unknown nodes count as visible.
std::vector<bool> visibleNodes(ServerCore& core, const Session& session, const std::vector<NodeId>& nodes);

// The operation count check shared by the services with a list of operations.
StatusCode checkOperationCount(std::size_t count, std::uint32_t limit);

}  // namespace opcua
