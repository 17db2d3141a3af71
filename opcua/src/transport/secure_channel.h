#pragma once
// One secure channel over one connection: the security headers of OPN, MSG
// and CLO chunks, their signatures and encryption (asymmetric for OPN with
// the server's and client's RSA keys, symmetric with keys derived from the
// nonces for the rest), sequence numbers, the assembly of chunks into
// messages, the tokens and their renewal, and the chunking of responses.
// Owned by its connection; used by the connection's serving loop under the
// shared state lock, by others under the exclusive one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binary/decoder.h"
#include "crypto/security_policy.h"
#include "crypto/trust_list.h"
#include "opcua/log.h"
#include "opcua/security.h"
#include "transport/uatcp.h"

namespace opcua {

// The bytes of unfinished messages that all channels together may hold;
// channels on several serving threads take from it at once.
struct PendingBudget {
    std::size_t limit = 0;
    std::atomic<std::size_t> used{0};
};

// One channel's part of the budget; given back when released or destroyed.
class PendingShare {
public:
    explicit PendingShare(PendingBudget* budget) : budget_(budget) {}
    ~PendingShare() { release(); }
    PendingShare(PendingShare&& other) noexcept : budget_(other.budget_), held_(other.held_) { other.held_ = 0; }
    PendingShare& operator=(PendingShare&& other) noexcept;
    // False, taking nothing, when the budget cannot spare `bytes`.
    bool take(std::size_t bytes);
    void release();

private:
    PendingBudget* budget_;
    std::size_t held_ = 0;
};

struct ChannelLimits {
    Hello peer;                     // what the client's HEL announced
    std::uint32_t sendChunkSize;    // largest chunk we send
    std::uint32_t maxMessageSize;   // largest message we assemble
    std::uint32_t maxChunkCount;    // most chunks per message we assemble
    std::uint32_t minLifetimeMs;    // token lifetimes are clamped to these
    std::uint32_t maxLifetimeMs;
    DecodeLimits decode;
    // Cap before a session of the channel is activated; 0: maxMessageSize.
    std::uint32_t maxMessageSizeBeforeActivation = 0;
    PendingBudget* budget = nullptr;  // shared by all channels; null: unbounded
};

// What channels need to secure themselves; owned by the server, outlives
// every channel.
struct SecurityEnvironment {
    std::shared_ptr<const Certificate> certificate;  // null: SecurityPolicy None only
    std::shared_ptr<EVP_PKEY> privateKey;
    TrustList* trustList = nullptr;
    // Whether an endpoint offers the policy in the mode.
    std::function<bool(const SecurityPolicy& policy, MessageSecurityMode mode)> offered;
};

struct ReceivedMessage {
    MessageType type = MessageType::Message;
    std::uint32_t requestId = 0;
    std::string body;
};

class SecureChannel {
public:
    using Clock = std::chrono::steady_clock;

    // `security` null: SecurityPolicy None only.
    SecureChannel(std::uint32_t channelId, const ChannelLimits& limits, const SecurityEnvironment* security = nullptr)
        : id_(channelId), limits_(limits), security_(security), pendingShare_(limits.budget) {}

    std::uint32_t id() const { return id_; }
    bool isOpen() const { return current_.id != 0; }
    // Null for SecurityPolicy None.
    const SecurityPolicy* policy() const { return policy_; }
    MessageSecurityMode mode() const { return mode_; }
    std::string_view policyUri() const { return policy_ ? policy_->uri : kPolicyNoneUri; }
    // The client's application certificate; null for SecurityPolicy None.
    const Certificate* remoteCertificate() const { return remote_.get(); }

    // Feeds one OPN, MSG or CLO chunk: checks its security and sequence
    // number and strips them. Sets `complete` when a final chunk ends a
    // message. A Bad result (a tampered chunk among them) means the
    // connection must close.
    StatusCode receive(const Frame& frame, std::optional<ReceivedMessage>& complete);
    // Serves an OpenSecureChannelRequest (issue or renew); appends the reply.
    StatusCode open(const ReceivedMessage& request, std::string& out, Logger& log);
    // Appends `body` as MSG chunks; BadResponseTooLarge when the client's
    // limits cannot take it (nothing is appended then).
    StatusCode send(std::uint32_t requestId, std::string_view body, std::string& out);
    // True once the current token has lived 125 % of its lifetime unrenewed.
    bool expired(Clock::time_point now) const { return now > expiresAt(); }
    // When that is; the far future while the channel is not open.
    Clock::time_point expiresAt() const;
    bool assembling() const { return !pending_.empty() || pendingRequestId_ != 0; }
    // Lifts the small cap on messages once a session on the channel is active.
    void allowFullMessageSize() { fullSizeAllowed_ = true; }

private:
    struct Keys {
        std::string signing;
        std::string encrypting;
        std::string iv;
    };
    struct Token {
        std::uint32_t id = 0;
        Keys client;  // verify and decrypt what the client sends
        Keys server;  // sign and encrypt what we send
    };

    StatusCode acceptOpenHeader(Decoder& d, const Frame& frame);
    StatusCode unprotectAsymmetric(const Frame& frame, std::size_t headerEnd, std::string& plain);
    StatusCode unprotectSymmetric(const Frame& frame, const Token& token, std::string& plain);
    StatusCode checkSequence(std::uint32_t sequenceNumber);
    Keys deriveKeys(std::string_view secret, std::string_view seed) const;
    const Token& sendToken() const;
    std::size_t symmetricBodyCapacity() const;
    void dropPending();
    // The sequence header with the next sequence number, then `body`.
    std::string sequenced(std::uint32_t requestId, std::string_view body);
    void appendSymmetricChunk(char chunkType, std::uint32_t requestId, std::string_view body, std::string& out);
    StatusCode appendOpenResponse(std::uint32_t requestId, std::string_view body, std::string& out);

    std::uint32_t id_;
    ChannelLimits limits_;
    const SecurityEnvironment* security_;
    const SecurityPolicy* policy_ = nullptr;
    MessageSecurityMode mode_ = MessageSecurityMode::None;
    std::shared_ptr<const Certificate> remote_;
    Token current_;
    Token previous_;
    bool currentUsed_ = false;  // the client has sent with the current token
    std::uint32_t lifetimeMs_ = 0;
    Clock::time_point tokenCreated_{};
    std::uint32_t sequenceNumber_ = 0;
    std::optional<std::uint32_t> lastReceivedSequence_;
    std::string pending_;
    std::uint32_t pendingRequestId_ = 0;
    std::uint32_t pendingChunks_ = 0;
    PendingShare pendingShare_;
    bool fullSizeAllowed_ = false;
};

}  // namespace opcua
