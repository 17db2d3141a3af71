#include "transport/secure_channel.h"

#include <algorithm>

#include "binary/encoder.h"
#include "opcua/encoding_ids.h"
#include "services/headers.h"

namespace opcua {

namespace {
constexpr std::string_view kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr std::size_t kSymmetricHeaderSize = kHeaderSize + 8 + 8;  // + channel, token, sequence header
constexpr std::uint32_t kRequestIssue = 0;
constexpr std::uint32_t kRequestRenew = 1;
constexpr std::uint32_t kSecurityModeNone = 1;
}  // namespace

PendingShare& PendingShare::operator=(PendingShare&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        held_ = other.held_;
        other.held_ = 0;
    }
    return *this;
}

bool PendingShare::take(std::size_t bytes) {
    if (budget_) {
        if (budget_->used + bytes > budget_->limit) return false;
        budget_->used += bytes;
    }
    held_ += bytes;
    return true;
}

void PendingShare::release() {
    if (budget_) budget_->used -= held_;
    held_ = 0;
}

void SecureChannel::dropPending() {
    pending_.clear();
    pendingRequestId_ = 0;
    pendingChunks_ = 0;
    pendingShare_.release();
}

StatusCode SecureChannel::receive(const Frame& frame, std::optional<ReceivedMessage>& complete) {
    DecodeLimits limits = limits_.decode;
    limits.maxStringLength = limits_.peer.receiveBufferSize;
    Decoder d(frame.bytes.substr(kHeaderSize), limits);
    std::uint32_t channelId = d.u32();
    if (frame.type == MessageType::Open) {
        std::string policy = d.string();
        d.string();  // sender certificate
        d.string();  // receiver thumbprint
        if (!d.ok()) return status::BadTcpInternalError;
        if (policy != kPolicyNone) return status::BadSecurityPolicyRejected;
        if (frame.chunkType != 'F') return status::BadTcpMessageTypeInvalid;
        if (isOpen() && channelId != id_) return status::BadSecureChannelIdInvalid;
    } else {
        std::uint32_t tokenId = d.u32();
        if (!isOpen() || channelId != id_) return status::BadSecureChannelIdInvalid;
        if (tokenId != tokenId_ && tokenId != previousTokenId_) return status::BadSecureChannelTokenUnknown;
    }
    d.u32();  // sequence number: TCP keeps the order
    std::uint32_t requestId = d.u32();
    if (!d.ok()) return status::BadTcpInternalError;
    std::string_view body = frame.bytes.substr(frame.bytes.size() - d.remaining());

    if (frame.chunkType == 'A') {
        dropPending();
        return status::Good;
    }
    if (assembling() && requestId != pendingRequestId_) return status::BadSequenceNumberInvalid;
    std::uint32_t cap = limits_.maxMessageSize;
    if (!fullSizeAllowed_ && limits_.maxMessageSizeBeforeActivation != 0) {
        cap = std::min(cap, limits_.maxMessageSizeBeforeActivation);
    }
    if (pending_.size() + body.size() > cap) return status::BadTcpMessageTooLarge;
    if (++pendingChunks_ > limits_.maxChunkCount) return status::BadTcpMessageTooLarge;
    if (frame.chunkType == 'C' && !pendingShare_.take(body.size())) return status::BadTcpNotEnoughResources;
    pending_.append(body);
    pendingRequestId_ = requestId;
    if (frame.chunkType == 'C') return status::Good;
    complete = ReceivedMessage{frame.type, requestId, std::move(pending_)};
    dropPending();
    return status::Good;
}

StatusCode SecureChannel::open(const ReceivedMessage& request, std::string& out, Logger& log) {
    Decoder d(request.body, limits_.decode);
    NodeId type = d.nodeId();
    RequestHeader header = decodeRequestHeader(d);
    d.u32();  // client protocol version
    std::uint32_t requestType = d.u32();
    std::uint32_t securityMode = d.u32();
    d.string();  // client nonce
    std::uint32_t requestedLifetime = d.u32();
    if (!d.ok() || type != NodeId::num(0, encoding::OpenSecureChannelRequest)) return status::BadDecodingError;
    if (securityMode != kSecurityModeNone) return status::BadSecurityModeRejected;
    if (requestType == kRequestIssue && isOpen()) return status::BadRequestTypeInvalid;
    if (requestType == kRequestRenew && !isOpen()) return status::BadRequestTypeInvalid;
    if (requestType != kRequestIssue && requestType != kRequestRenew) return status::BadRequestTypeInvalid;

    previousTokenId_ = tokenId_;
    tokenId_ = tokenId_ + 1;
    lifetimeMs_ = std::clamp(requestedLifetime, limits_.minLifetimeMs, limits_.maxLifetimeMs);
    tokenCreated_ = Clock::now();
    logf(log, LogLevel::Info, LogCategory::SecureChannel, "channel %u: %s token %u, lifetime %u ms", id_,
         requestType == kRequestIssue ? "opened with" : "renewed to", tokenId_, lifetimeMs_);

    std::string body;
    Encoder e(body);
    beginResponse(e, encoding::OpenSecureChannelResponse, header.requestHandle);
    e.u32(0);  // server protocol version
    e.u32(id_);
    e.u32(tokenId_);
    e.i64(currentDateTime());
    e.u32(lifetimeMs_);
    e.nullString();  // server nonce

    std::string security;
    Encoder s(security);
    s.u32(id_);
    s.string(kPolicyNone);
    s.nullString();
    s.nullString();
    appendChunk("OPN", 'F', request.requestId, security, body, out);
    return status::Good;
}

void SecureChannel::appendChunk(const char* type, char chunkType, std::uint32_t requestId,
                                std::string_view securityHeader, std::string_view body, std::string& out) {
    Encoder e(out);
    e.raw(std::string_view(type, 3));
    e.byte(static_cast<std::uint8_t>(chunkType));
    e.u32(static_cast<std::uint32_t>(kHeaderSize + securityHeader.size() + 8 + body.size()));
    e.raw(securityHeader);
    e.u32(++sequenceNumber_);
    e.u32(requestId);
    e.raw(body);
}

StatusCode SecureChannel::send(std::uint32_t requestId, std::string_view body, std::string& out) {
    std::size_t perChunk = limits_.sendChunkSize - kSymmetricHeaderSize;
    std::size_t chunks = body.empty() ? 1 : (body.size() + perChunk - 1) / perChunk;
    if ((limits_.peer.maxMessageSize != 0 && body.size() > limits_.peer.maxMessageSize) ||
        (limits_.peer.maxChunkCount != 0 && chunks > limits_.peer.maxChunkCount)) {
        return status::BadResponseTooLarge;
    }
    std::string security;
    Encoder s(security);
    s.u32(id_);
    s.u32(tokenId_);
    for (std::size_t i = 0; i < chunks; ++i) {
        std::string_view part = body.substr(i * perChunk, perChunk);
        appendChunk("MSG", i + 1 == chunks ? 'F' : 'C', requestId, security, part, out);
    }
    return status::Good;
}

bool SecureChannel::expired(Clock::time_point now) const {
    if (!isOpen()) return false;
    return now - tokenCreated_ > std::chrono::milliseconds(lifetimeMs_ + lifetimeMs_ / 4);
}

}  // namespace opcua
