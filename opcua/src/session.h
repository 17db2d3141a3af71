#pragma once
// Sessions: their tokens, the channel they are bound to, their time-out and
// browse continuation points. Guarded by the server's state lock: a Read
// under the shared lock looks its session up and sets its last use (only the
// loop of the session's channel does); everything else holds it exclusive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/server.h"
#include "opcua/types.h"
#include "services/reference_description.h"
#include "subscriptions/subscription.h"

namespace opcua {

struct BrowseContinuation {
    std::string id;
    std::uint32_t maxReferences = 0;
    std::vector<ReferenceDescription> rest;
};

// A Publish request waiting for something to send.
struct PendingPublish {
    std::uint32_t requestId = 0;
    std::uint32_t requestHandle = 0;
    std::uint32_t channelId = 0;
    std::vector<StatusCode> acknowledgements;  // results of the acknowledgements it carried
    std::chrono::steady_clock::time_point received;
    std::chrono::milliseconds timeoutHint{0};  // 0: none
};

// An ActivateSession whose access-control hook answers later. Made and read
// under the exclusive state lock only; the hook's completion carries a
// reference to it through the ActivationQueue.
struct PendingActivation {
    NodeId authenticationToken;
    std::uint32_t requestId = 0;
    std::uint32_t requestHandle = 0;
    std::uint32_t channelId = 0;
    UserTokenType identityType = UserTokenType::Anonymous;
    std::string userName;
    void* context = nullptr;
    std::chrono::steady_clock::time_point deadline;
};

// The length of the server nonce a session gets at its creation and at each
// activation, and the least a client's nonce must have on a secured channel.
inline constexpr std::size_t kSessionNonceLength = 32;

struct Session {
    using Clock = std::chrono::steady_clock;

    NodeId sessionId;
    NodeId authenticationToken;
    std::uint32_t channelId = 0;
    std::string peer;  // the address of the connection that created it
    bool activated = false;
    void* context = nullptr;
    std::string name;
    // Who the session runs as since its last activation (the password is
    // never kept).
    UserTokenType identityType = UserTokenType::Anonymous;
    std::string userName;
    // The nonce of the last CreateSession or ActivateSession response, which
    // the next activation's signature and encrypted password must carry.
    std::string serverNonce;
    // SHA-1 of the client certificate the session was created with; empty
    // over SecurityPolicy None.
    std::string clientThumbprint;
    std::chrono::milliseconds timeout{0};
    Clock::time_point created;
    Clock::time_point lastUse;
    std::deque<BrowseContinuation> continuations;
    std::uint32_t nextContinuation = 1;
    // The session's share of the server's notification bytes; before the
    // subscriptions, which give their bytes back to it when they go.
    std::unique_ptr<NotificationBudget> notificationBytes;
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    std::deque<PendingPublish> publishRequests;
    // Notices of expired subscriptions, sent with the next Publish requests.
    std::deque<std::pair<std::uint32_t, NotificationMessage>> statusChanges;
    // The activation waiting for its hook; a completion for any other one is stale.
    std::shared_ptr<PendingActivation> activation;

    Subscription* subscription(std::uint32_t id);
    std::size_t monitoredItemCount() const;
};

class SessionManager {
public:
    explicit SessionManager(std::uint16_t sessionNamespace);

    Session& create(std::uint32_t channelId, std::string peer, std::chrono::milliseconds timeout, std::string name);
    Session* byToken(const NodeId& authenticationToken);
    // Removes the session; the caller has run the close hook.
    void remove(NodeId authenticationToken);  // by value: callers pass a session's own field
    std::vector<Session*> all();
    std::size_t count() const { return sessions_.size(); }
    std::size_t unactivatedOn(std::uint32_t channelId) const;
    // Sessions created on the channel so far (a churning channel's count grows).
    std::size_t createdOn(std::uint32_t channelId) const;
    // The channel closed: its count goes.
    void forgetChannel(std::uint32_t channelId) { createdOn_.erase(channelId); }
    std::size_t activatedOn(std::uint32_t channelId) const;
    // The sessions never activated, oldest first: those created from `peer`,
    // or all of them when it is null.
    std::vector<Session*> unactivatedFrom(const std::string* peer);
    // The activated sessions running as this identity, oldest first.
    std::vector<Session*> activatedAs(UserTokenType type, const std::string& userName);

private:
    Guid randomGuid();

    std::uint16_t sessionNamespace_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::unordered_map<std::uint32_t, std::size_t> createdOn_;
};

}  // namespace opcua
