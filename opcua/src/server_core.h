#pragma once
// The state of a running server shared by the serving loops and the service
// handlers. Everything here is guarded by `stateLock` (see server.h for the
// rule), except `space` with its own lock, which other threads use too, and
// the atomics.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "activation_queue.h"
#include "binary/decoder.h"
#include "binary/encoder.h"
#include "opcua/fair_shared_mutex.h"
#include "opcua/server.h"
#include "services/headers.h"
#include "session.h"
#include "transport/connection.h"

namespace opcua {

// The server's state lock: while a writer waits no new reader gets in, so
// that Reads on several loops cannot keep the exclusive work (other services,
// the timed work) waiting for ever, and a loop that retakes it exclusive
// cannot keep the Reads of the others out.
using StateLock = FairSharedMutex;

// ServerState enumeration values of ServerStatus.State.
enum class ServerRunState : std::int32_t { Running = 0, Shutdown = 4 };

struct ServerCore {
    explicit ServerCore(ServerConfig c);

    // Exclusive for all of this state; a serving loop holds it shared while
    // it reads its own connections' chunks and serves their Reads.
    StateLock stateLock;
    ServerConfig config;
    ConsoleLogger consoleLogger;
    Logger* log;
    AddressSpace space;
    std::unordered_map<NodeId, MethodCallback, NodeIdHash> methods;
    // The total the sessions' shares count against; outlives them.
    NotificationBudget notificationBytes;
    SessionManager sessions;
    DecodeLimits decodeLimits;
    DateTime startTime = currentDateTime();
    std::atomic<ServerRunState> runState{ServerRunState::Running};
    std::atomic<std::int64_t> shutdownAt{0};  // DateTime of the planned end while stopping
    PendingBudget pendingBudget;
    std::unique_ptr<TrustList> trustList;
    SecurityEnvironment security;
    // The connection a channel runs on, for answers sent later (Publish);
    // null when it is gone.
    std::function<Connection*(std::uint32_t channelId)> connectionOf;
    std::uint32_t nextSubscriptionId = 1;
    std::uint32_t nextMonitoredItemId = 1;
    // Guarded by the address-space lock: how many monitored items watch a
    // node, and the values written to watched nodes since the loop last
    // looked (bounded; an overflow is caught up by the next samples).
    std::unordered_map<NodeId, std::uint32_t, NodeIdHash> watchedNodes;
    std::vector<std::pair<NodeId, DataValue>> writtenValues;
    int wakeFd = -1;  // an eventfd the write observer signals; -1 without a loop
    // Completions of activations answered later; they signal wakeFd.
    std::shared_ptr<ActivationQueue> activations;
    std::size_t freedSinceTrim = 0;  // about what closed sessions held

    // Runs the close hook (also for a pending activation's context, which is
    // answered BadSessionClosed) and forgets the session.
    void closeSession(Session& session, const char* why);
    // True once the sessions closed since the last true held enough that the
    // heap should be trimmed (the allocator keeps what many small items
    // freed); the caller trims it outside the state lock.
    bool heapTrimDue();
    // Monitored items of all sessions.
    std::size_t monitoredItemCount();
    // Closes the sessions of a closed channel that were never activated.
    void channelClosed(std::uint32_t channelId);
    // The endpoint the channel's policy and mode belong to; null when none is offered.
    const Endpoint* endpointFor(const SecureChannel& channel) const;
};

// What a service handler gets: the decoded header, the rest of the body, the
// session (checked by the dispatcher where the service needs one) and the
// connection the request came on.
struct Request {
    const RequestHeader& header;
    Decoder& body;
    Session* session;
    Connection& connection;
    std::uint32_t requestId = 0;  // of the secure channel, to answer later
    bool deferred = false;        // set by a handler that answers later (Publish)
};

// Decodes the request body, serves it and writes the whole response. A Bad
// result makes the dispatcher answer a ServiceFault with that code instead;
// a handler that sets `deferred` writes nothing and answers later itself.
using ServiceHandler = StatusCode (*)(ServerCore& core, Request& request, Encoder& response);

// Serves one complete MSG of a connection, appending the reply to its output.
// The caller holds the state lock: exclusive, or shared where the message is
// one servedUnderSharedLock says yes to (a Read, which only looks at the
// state and writes to its own connection and session's last use).
void serveMessage(ServerCore& core, Connection& connection, const ReceivedMessage& message);
bool servedUnderSharedLock(const ServerCore& core, const ReceivedMessage& message);

}  // namespace opcua
