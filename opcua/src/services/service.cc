/*
 * Takes one received message from raw body to sent answer. serveMessage decodes the request type
 * and header, serveDecoded looks the type up in kServices, checks time stamp and session, and runs
 * the handler, and serveMessage sends the response or a service fault. A handler reports failure
 * through its status code alone, as a bad one replaces whatever it had encoded. visibleNodes and
 * checkOperationCount are helpers for the handlers, and servedUnderSharedLock looks at a message
 * before it is served.
 */
#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {

// Created needs a session found by the token; Activated also needs that session to be active and
// bound to the channel the request came in on.
enum class SessionRule { None, Created, Activated };

struct ServiceEntry {
    std::uint32_t request;
    SessionRule session;
    ServiceHandler handler;
};

// Which request is served by whom, and what session it needs.
constexpr ServiceEntry kServices[] = {
    {encoding::GetEndpointsRequest, SessionRule::None, serveGetEndpoints},
    {encoding::FindServersRequest, SessionRule::None, serveFindServers},
    {encoding::CreateSessionRequest, SessionRule::None, serveCreateSession},
    {encoding::ActivateSessionRequest, SessionRule::Created, serveActivateSession},
    {encoding::CloseSessionRequest, SessionRule::Created, serveCloseSession},
    {encoding::BrowseRequest, SessionRule::Activated, serveBrowse},
    {encoding::BrowseNextRequest, SessionRule::Activated, serveBrowseNext},
    {encoding::ReadRequest, SessionRule::Activated, serveRead},
    {encoding::WriteRequest, SessionRule::Activated, serveWrite},
    {encoding::CallRequest, SessionRule::Activated, serveCall},
    {encoding::TranslateBrowsePathsToNodeIdsRequest, SessionRule::Activated, serveTranslateBrowsePaths},
    {encoding::RegisterNodesRequest, SessionRule::Activated, serveRegisterNodes},
    {encoding::UnregisterNodesRequest, SessionRule::Activated, serveUnregisterNodes},
    {encoding::CreateSubscriptionRequest, SessionRule::Activated, serveCreateSubscription},
    {encoding::ModifySubscriptionRequest, SessionRule::Activated, serveModifySubscription},
    {encoding::SetPublishingModeRequest, SessionRule::Activated, serveSetPublishingMode},
    {encoding::DeleteSubscriptionsRequest, SessionRule::Activated, serveDeleteSubscriptions},
    {encoding::PublishRequest, SessionRule::Activated, servePublish},
    {encoding::RepublishRequest, SessionRule::Activated, serveRepublish},
    {encoding::CreateMonitoredItemsRequest, SessionRule::Activated, serveCreateMonitoredItems},
    {encoding::ModifyMonitoredItemsRequest, SessionRule::Activated, serveModifyMonitoredItems},
    {encoding::SetMonitoringModeRequest, SessionRule::Activated, serveSetMonitoringMode},
    {encoding::DeleteMonitoredItemsRequest, SessionRule::Activated, serveDeleteMonitoredItems},
};

// The table holds numeric ids of namespace 0, so another kind or namespace can't match. The result
// points into the constant table and stays valid.
const ServiceEntry* findService(const NodeId& type) {
    if (type.ns != 0 || type.kind != NodeId::Kind::Numeric) return nullptr;
    for (const auto& s : kServices) {
        if (s.request == type.numeric) return &s;
    }
    return nullptr;
}

// The null check has to precede the activation checks, which read the session. A Created service
// passes on the token's session alone, whatever channel it is bound to.
StatusCode checkSession(const ServiceEntry& entry, Session* session, const Connection& connection) {
    if (entry.session == SessionRule::None) return status::Good;
    if (!session) return status::BadSessionIdInvalid;
    if (entry.session == SessionRule::Activated) {
        if (!session->activated) return status::BadSessionNotActivated;
        if (session->channelId != connection.channel->id()) return status::BadSecureChannelIdInvalid;
    }
    return status::Good;
}

StatusCode serveDecoded(ServerCore& core, Connection& connection, Decoder& d, const RequestHeader& header,
                        const NodeId& type, std::uint32_t requestId, std::string& response, bool& deferred) {
    // The service is looked up before the session, so an unsupported type gets
    // BadServiceUnsupported whatever its token.
    const ServiceEntry* entry = findService(type);
    if (!entry) return status::BadServiceUnsupported;
    if (header.timestamp == 0) {
        if (core.config.timestampRule == TimestampRule::Reject) return status::BadInvalidTimestamp;
        logf(*core.log, LogLevel::Warning, LogCategory::Server, "request %s without time stamp",
             type.toString().c_str());
    }
    // May be null: a service with SessionRule::None passes checkSession without a session, so its
    // handler can't rely on request.session.
    Session* session = core.sessions.byToken(header.authenticationToken);
    StatusCode check = checkSession(*entry, session, connection);
    if (isBad(check)) return check;
    if (session) session->lastUse = Session::Clock::now();
    Request request{header, d, session, connection, requestId};
    Encoder e(response);
    StatusCode result = entry->handler(core, request, e);
    // The Request dies with this call, so its flag is copied out for serveMessage. The early
    // returns above leave the caller's false in place.
    deferred = request.deferred;
    return result;
}

}  // namespace

std::vector<bool> visibleNodes(ServerCore& core, const Session& session, const std::vector<NodeId>& nodes) {
    std::vector<void*> contexts(nodes.size(), nullptr);
    std::vector<bool> visible(nodes.size(), true);
    std::vector<bool> known(nodes.size(), false);
    {
        // The hook's inputs are copied out under the lock, as a Node pointer is good only while
        // the guard is held.
        auto guard = core.space.lockShared();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (const Node* n = core.space.find(guard, nodes[i])) {
                contexts[i] = n->context;
                known[i] = true;
            }
        }
    }
    AccessControl& ac = *core.config.accessControl;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (known[i]) visible[i] = ac.allowBrowseNode(session.sessionId, session.context, nodes[i], contexts[i]);
    }
    return visible;
}

// The limit itself still passes: with a limit of 100, 100 operations are served and 101 are
// refused. A limit of 0 doesn't mean unlimited; it refuses every count.
StatusCode checkOperationCount(std::size_t count, std::uint32_t limit) {
    if (count == 0) return status::BadNothingToDo;
    if (count > limit) return status::BadTooManyOperations;
    return status::Good;
}

// Peeks at the type with a decoder of its own, so serveMessage still reads the body from its
// start. Read alone qualifies; a type that doesn't decode gives false.
bool servedUnderSharedLock(const ServerCore& core, const ReceivedMessage& message) {
    Decoder d(message.body, core.decodeLimits);
    NodeId type = d.nodeId();
    return d.ok() && type == NodeId::num(0, encoding::ReadRequest);
}

void serveMessage(ServerCore& core, Connection& connection, const ReceivedMessage& message) {
    Decoder d(message.body, core.decodeLimits);
    NodeId type = d.nodeId();
    RequestHeader header = decodeRequestHeader(d);
    std::string response;
    bool deferred = false;
    StatusCode result =
        d.ok() ? serveDecoded(core, connection, d, header, type, message.requestId, response, deferred) : d.status();
    // A deferred request is answered later under its request id, so nothing goes out now. A
    // handler that defers and then fails still gets its fault sent here.
    if (deferred && !isBad(result)) return;
    if (isBad(result)) response = encodeServiceFault(header.requestHandle, result);
    // When the response can't be sent, a short fault goes out under the same request id, so the
    // client isn't left waiting for an answer.
    if (isBad(connection.channel->send(message.requestId, response, connection.out))) {
        connection.channel->send(message.requestId,
                                 encodeServiceFault(header.requestHandle, status::BadResponseTooLarge),
                                 connection.out);
    }
}

}  // namespace opcua
