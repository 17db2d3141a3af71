#pragma once
// One secure channel with SecurityPolicy None over one connection: the
// security headers of OPN, MSG and CLO chunks, the assembly of chunks into
// messages, the tokens and their renewal, and the chunking of responses.
// Owned by its connection; used only by the server loop thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binary/decoder.h"
#include "opcua/log.h"
#include "transport/uatcp.h"

namespace opcua {

// The bytes of unfinished messages that all channels together may hold.
struct PendingBudget {
    std::size_t limit = 0;
    std::size_t used = 0;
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

struct ReceivedMessage {
    MessageType type = MessageType::Message;
    std::uint32_t requestId = 0;
    std::string body;
};

class SecureChannel {
public:
    using Clock = std::chrono::steady_clock;

    SecureChannel(std::uint32_t channelId, const ChannelLimits& limits)
        : id_(channelId), limits_(limits), pendingShare_(limits.budget) {}

    std::uint32_t id() const { return id_; }
    bool isOpen() const { return tokenId_ != 0; }

    // Feeds one OPN, MSG or CLO chunk. Sets `complete` when a final chunk ends
    // a message. A Bad result means the connection must close.
    StatusCode receive(const Frame& frame, std::optional<ReceivedMessage>& complete);
    // Serves an OpenSecureChannelRequest (issue or renew); appends the reply.
    StatusCode open(const ReceivedMessage& request, std::string& out, Logger& log);
    // Appends `body` as MSG chunks; BadResponseTooLarge when the client's
    // limits cannot take it (nothing is appended then).
    StatusCode send(std::uint32_t requestId, std::string_view body, std::string& out);
    // True once the current token has lived 125 % of its lifetime unrenewed.
    bool expired(Clock::time_point now) const;
    bool assembling() const { return !pending_.empty() || pendingRequestId_ != 0; }
    // Lifts the small cap on messages once a session on the channel is active.
    void allowFullMessageSize() { fullSizeAllowed_ = true; }

private:
    void dropPending();
    void appendChunk(const char* type, char chunkType, std::uint32_t requestId, std::string_view securityHeader,
                     std::string_view body, std::string& out);

    std::uint32_t id_;
    ChannelLimits limits_;
    std::uint32_t tokenId_ = 0;
    std::uint32_t previousTokenId_ = 0;
    std::uint32_t lifetimeMs_ = 0;
    Clock::time_point tokenCreated_{};
    std::uint32_t sequenceNumber_ = 0;
    std::string pending_;
    std::uint32_t pendingRequestId_ = 0;
    std::uint32_t pendingChunks_ = 0;
    PendingShare pendingShare_;
    bool fullSizeAllowed_ = false;
};

}  // namespace opcua
