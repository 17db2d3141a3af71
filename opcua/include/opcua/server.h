#pragma once
// An OPC UA server over UA TCP with the security policies of security.h: discovery, sessions,
// Browse, Read, Write, Call, TranslateBrowsePathsToNodeIds, RegisterNodes,
// subscriptions with data-change monitored items.
//
// Threads: run() serves on its caller's thread and servingThreads - 1
// threads of its own, each a loop over its share of the connections (given
// out in turn as they are accepted); they end and are joined before run()
// returns. The caller's loop also accepts, watches the stop flag and does
// the timed work for all (subscriptions, activations answered later,
// time-outs).
//   Server state (sessions, subscriptions, connection lists, channels) is
//   guarded by one state lock. A loop holds it shared while it reads its own
//   connections' chunks and serves their Reads, so Reads of sessions on
//   different loops run at once; everything else (other services, opening
//   channels, the timed work) holds it exclusive, one at a time. Every
//   AccessControl hook and MethodCallback runs on a serving thread without
//   the address-space lock: under the exclusive state lock, except
//   allowBrowseNode for a Read, which may run under the shared one on
//   several loops at once (for different sessions).
//   Any other thread (MQTT clients): only addressSpace() and logger(), the
//   address space only under its lock, and an ActivationDone.
// Stopping: clear the flag run() watches; run() serves on for shutdownDelay,
// then runs closeSession for every session, closes every connection, returns.
// Lock order: the state lock, then the address-space lock, then any lock of
// the caller; a hook or callback may take the address-space lock itself but
// no thread holding the address-space lock may wait for the server (the
// hooks' own locks come after it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/log.h"
#include "opcua/security.h"
#include "opcua/status.h"
#include "opcua/types.h"

namespace opcua {

// The identity token of an ActivateSession. `decoded` is false when the token
// was missing or of a kind the server does not decode; then only `type` and
// `policyId` may be set.
struct UserIdentity {
    bool decoded = false;
    UserTokenType type = UserTokenType::Anonymous;
    std::string policyId;
    std::string userName;
    std::string password;
};

// Finishes an activation its hook answered GoodCompletesAsynchronously.
// Call it once, from any thread, with the result; a call after the server
// gave up on the activation (time-out, session closed, shutdown) is ignored,
// and copies may outlive the server.
using ActivationDone = std::function<void(StatusCode result)>;

// Access-control seam. Runs on the serving threads as drawn above. The
// object must outlive the server.
class AccessControl {
public:
    virtual ~AccessControl() = default;
    // Good lets the session become active; `sessionContext` (null on entry)
    // is kept for it. Runs for every activation, also a repeated one.
    // A hook that waits on someone else returns GoodCompletesAsynchronously
    // instead (with its context set) and calls `done` later; meanwhile the
    // loop serves every other request, and after activationTimeout the
    // activation is refused BadUserAccessDenied. A context so handed over is
    // given back to closeSession once, also when the activation fails.
    virtual StatusCode activateSession(const NodeId& sessionId, const UserIdentity& identity,
                                       void*& sessionContext, const ActivationDone& done) = 0;
    // For every identity that ends: the session closed, timed out or at
    // shutdown, or a later activation of the session succeeded (then with the
    // earlier activation's context, after the new activation's hook), or an
    // activation answered later failed or was given up (with its context).
    virtual void closeSession(const NodeId& sessionId, void* sessionContext) = 0;
    // Whether this session may see `node`: in browse results, as a target of
    // TranslateBrowsePathsToNodeIds, and when browsed from, read or written
    // (a hidden node is unknown there). For Reads it runs on several serving
    // threads at once, each for sessions of its own connections.
    virtual bool allowBrowseNode(const NodeId& sessionId, void* sessionContext, const NodeId& node,
                                 void* nodeContext) = 0;
    // True when allowBrowseNode may run under the address-space lock: it
    // neither blocks nor takes a lock that a holder of the address-space lock
    // may not take. Read then checks each node in the same look-up that
    // reads it.
    virtual bool browseCheckUnderLock() const { return false; }
    // True when allowBrowseNode's answer depends on the node only through
    // its context: a Read then asks once per context in a request.
    virtual bool browseDecidedByContext() const { return false; }
};

struct MethodCall {
    NodeId sessionId;
    void* sessionContext = nullptr;
    NodeId methodId;
    NodeId objectId;
    void* objectContext = nullptr;
    const std::vector<Variant>& input;
    std::vector<Variant>& output;
};

// Runs on a serving thread under the exclusive state lock, without the
// address-space lock; it may take that lock itself. The arguments were checked against InputArguments before.
using MethodCallback = std::function<StatusCode(const MethodCall& call)>;

struct OperationLimits {
    std::uint32_t maxNodesPerRead = 10000;
    std::uint32_t maxNodesPerWrite = 10000;
    std::uint32_t maxNodesPerMethodCall = 10000;
    std::uint32_t maxNodesPerBrowse = 10000;
    std::uint32_t maxNodesPerRegisterNodes = 10000;
    std::uint32_t maxNodesPerTranslateBrowsePathsToNodeIds = 10000;
    std::uint32_t maxNodesPerNodeManagement = 10000;
    std::uint32_t maxMonitoredItemsPerCall = 10000;
};

// Warn: a request without time stamp is logged and served. Reject: it is
// answered BadInvalidTimestamp.
enum class TimestampRule { Warn, Reject };

struct ServerConfig {
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = 4840;  // 0 picks a free port, see listen()
    std::string applicationUri = "urn:kyv:opcua:server";
    std::string productUri = "urn:kyv:opcua";
    std::string applicationName = "KYV OPC UA server";
    // The server's certificate and RSA private key, DER. Without them only
    // SecurityPolicy None can be offered.
    std::string certificate;
    std::string privateKey;
    CertificateFolders certificateFolders;
    // What is offered; a channel opens only with a policy and mode offered
    // here, and an endpoint whose policy the certificate's key length does
    // not fit is dropped. Without a None endpoint discovery still answers
    // over an unsecured channel, but sessions are refused there.
    std::vector<Endpoint> endpoints{{policy::None, MessageSecurityMode::None, {{"username", UserTokenType::UserName}}}};
    OperationLimits limits;
    TimestampRule timestampRule = TimestampRule::Warn;
    // After run()'s flag clears, the server serves on this long, announcing it.
    std::chrono::milliseconds shutdownDelay{0};
    // A connection that sends no complete HEL or opens no channel within
    // this time is closed: short, as such a connection holds a slot without
    // a login.
    std::chrono::milliseconds handshakeTimeout{3000};
    // A connection that leaves a message unfinished for this long is closed.
    std::chrono::milliseconds receiveTimeout{10000};
    // Requested channel lifetimes and session time-outs are clamped to these
    // (the reply names the time-out granted). A session left behind by a
    // client that went away holds its slot and its memory this long.
    std::uint32_t minChannelLifetimeMs = 10000;
    std::uint32_t maxChannelLifetimeMs = 3600000;
    double minSessionTimeoutMs = 10000;
    double maxSessionTimeoutMs = 600000;
    // Serving loops, run()'s own thread counted; 0: the core count, at most 4.
    std::size_t servingThreads = 0;
    std::size_t maxConnections = 100;
    // Connections from one peer address without a login (no session
    // activated or activating on their channel), so that a few hosts cannot
    // reach the total. A new connection past this share closes one of its
    // own address that has had its chance: sent nothing within a third of
    // the handshake time-out, or no login within all of it. One still
    // moving is never closed for a newer one of its address, which has made
    // no more progress; the new one comes in beside it while the total has
    // room. Past the total, a connection never gives way to one that has
    // made less progress: a new one closes one that has had its chance and
    // sent nothing, else comes in on trial (up to half the total more) and
    // at its HEL closes the least advanced, of the address holding the
    // most, oldest first, where one within its chance to send its HEL goes
    // last and the new one goes itself where it comes first; of the new
    // one's own address only one that had its chance goes. With none that
    // could give way, a new one is refused BadTcpNotEnoughResources. A
    // connection with a login is never closed for another.
    std::size_t maxConnectionsWithoutLoginPerClient = 8;
    std::size_t maxSessions = 100;
    // Activated sessions of one user (identity type and user name): a
    // further activation closes that user's oldest session, so that no
    // account can hold every slot. On one secure channel: a further
    // activation there is refused BadTooManySessions.
    std::size_t maxSessionsPerUser = 10;
    std::size_t maxSessionsPerChannel = 10;
    // A session not activated within this time, or whose channel closes
    // first, is closed; one channel may hold this many of them (beyond:
    // BadTooManySessions).
    std::chrono::milliseconds unactivatedSessionTimeout{10000};
    std::size_t maxUnactivatedSessionsPerChannel = 4;
    // Unactivated sessions of one peer address and of all, well below
    // maxSessions so that clients that never log in cannot keep a user out:
    // a new session past either closes an unactivated one that no
    // activation waits on (none: BadTooManySessions), its own address's
    // first; within the grace after its CreateSession a session is closed
    // for other addresses only when its own holds more than one (the rule
    // in full: src/services/session_room.h).
    std::size_t maxUnactivatedSessionsPerClient = 8;
    std::size_t maxUnactivatedSessions = 20;
    std::chrono::milliseconds unactivatedSessionGrace{2000};
    // How long an activation answered later may take (it replaces the
    // unactivated-session time-out while it runs).
    std::chrono::milliseconds activationTimeout{10000};
    // Unfinished messages of all connections together may hold this much;
    // a chunk beyond it is refused with BadTcpNotEnoughResources.
    std::size_t maxPendingMessageBytes = 64 * 1024 * 1024;
    // Largest message a channel may send before a session on it is activated.
    std::uint32_t maxMessageSizeBeforeActivation = 128 * 1024;
    std::size_t maxBrowseContinuationPoints = 10;  // per session
    // Subscriptions: publishing intervals are clamped to these; sampling
    // runs at the publishing interval at the fastest (values written through
    // AddressSpace::writeValue are queued at once, each of them).
    double minPublishingIntervalMs = 50;
    double maxPublishingIntervalMs = 3600000;
    std::size_t maxSubscriptionsPerSession = 10;
    std::size_t maxMonitoredItemsPerSubscription = 50000;
    std::uint32_t maxMonitoredItemQueueSize = 100;
    // Monitored items of all sessions together and of one session; beyond
    // either CreateMonitoredItems answers BadTooManyMonitoredItems. An item
    // holds about 600 bytes and its queue at least one value (about 250), so
    // that the total of items and queued values stays under 200 MB.
    std::size_t maxMonitoredItems = 100000;
    std::size_t maxMonitoredItemsPerSession = 50000;
    // Memory of queued values and of messages kept for Republish, of all
    // sessions and of one: a queue without room drops values as when full
    // (with the overflow bit), older kept messages go first. One value per
    // item always fits.
    std::size_t maxNotificationBytes = 64 * 1024 * 1024;
    std::size_t maxNotificationBytesPerSession = 16 * 1024 * 1024;
    std::size_t maxPublishRequestsPerSession = 20;
    // Hard caps of the wire format.
    std::uint32_t receiveBufferSize = 65535;       // largest chunk accepted
    std::uint32_t maxMessageSize = 16 * 1024 * 1024;
    std::uint32_t maxChunkCount = 512;
    std::uint32_t maxStringLength = 1024 * 1024;
    std::uint32_t maxArrayLength = 100000;
    AccessControl* accessControl = nullptr;  // required; not owned
    Logger* logger = nullptr;                // not owned; null: a console logger
};

class Server {
public:
    static Result<std::unique_ptr<Server>> create(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Thread-safe; see the lock rules above.
    AddressSpace& addressSpace();
    Logger& logger();

    // Before run().
    StatusCode setMethodCallback(const NodeId& method, MethodCallback callback);
    // Binds and listens; returns the bound port.
    Result<std::uint16_t> listen();
    // Serves until `running` is false and the shutdown delay has passed, then
    // closes every session and connection. Call listen() first. Idle, it
    // sleeps until a socket, a time-out or a written value wakes it, and
    // looks at `running` once a second.
    StatusCode run(const std::atomic<bool>& running);
    // Makes run() look at its flag now. Any thread, also a signal handler.
    void wake();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace opcua
