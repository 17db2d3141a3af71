/*
 * Turns protected chunks into whole messages and response bodies back into protected chunks.
 * receive() strips the security of a chunk, checks its sequence number and collects bodies until a
 * final chunk completes the message; open() serves a completed OPN message by installing a new
 * token and replying, and send() cuts responses into MSG chunks. The first OPN settles the policy
 * and the client certificate, open() the mode and the keys, and later chunks are checked against
 * these. Unfinished messages also draw on a budget shared between channels.
 */
#include "transport/secure_channel.h"

#include <algorithm>

#include "binary/encoder.h"
#include "crypto/random.h"
#include "opcua/encoding_ids.h"
#include "services/headers.h"

namespace opcua {

namespace {
constexpr std::size_t kSymmetricHeaderEnd = kHeaderSize + 8;  // + channel and token id
// Sequence number and request id, four bytes each. With encryption on, they are encrypted together
// with the body.
constexpr std::size_t kSequenceHeaderSize = 8;
constexpr std::size_t kAesBlock = 16;
constexpr std::uint32_t kRequestIssue = 0;
constexpr std::uint32_t kRequestRenew = 1;
// After this a sender may wrap its sequence numbers around to below 1024.
constexpr std::uint32_t kSequenceWrapFrom = 4294966271u;
// An OpenSecureChannelRequest fits a few RSA blocks; more would only make an
// unauthenticated peer spend our private-key operations.
constexpr std::size_t kMaxOpenCipherBlocks = 16;

// Overwrites four bytes in little-endian order, so 300 becomes 2C 01 00 00. The string must
// already reach to `at` + 4; this is used to fill in a chunk size left as 0 at first.
void putU32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Appends padding so that `plain` plus `trailer` bytes fills whole blocks:
// the padding bytes and the size byte all hold the size's low byte; keys of
// more than 2048 bits add the size's high byte.
void pad(std::string& plain, std::size_t trailer, std::size_t block, bool extraByte) {
    // The size bytes count towards the block. With 50 bytes in `plain`, a 32-byte trailer and
    // 16-byte blocks, `fixed` is 83 and `size` 13, so 14 bytes of value 13 are appended and 50 +
    // 14 + 32 gives 96, six blocks.
    std::size_t fixed = plain.size() + trailer + 1 + (extraByte ? 1 : 0);
    std::size_t size = (block - fixed % block) % block;
    plain.append(size + 1, static_cast<char>(size & 0xFF));
    if (extraByte) plain.push_back(static_cast<char>(size >> 8));
}

// The sequence header and the body, appended to `out`.
void appendSequenced(std::string& out, std::uint32_t sequenceNumber, std::uint32_t requestId,
                     std::string_view body) {
    Encoder o(out);
    o.u32(sequenceNumber);
    o.u32(requestId);
    o.raw(body);
}

// A chunk without security: the header with its size, the sequence header
// and the body, written straight to the output.
void appendUnsecured(std::string& header, std::uint32_t sequenceNumber, std::uint32_t requestId,
                     std::string_view body, std::string& out) {
    // The size has to be in the header before it is copied to `out`. A 16-byte header with a
    // 100-byte body gives 16 + 8 + 100 = 124.
    putU32(header, 4, static_cast<std::uint32_t>(header.size() + kSequenceHeaderSize + body.size()));
    out += header;
    appendSequenced(out, sequenceNumber, requestId, body);
}

// Removes what pad() added; false when the padding is malformed.
bool unpad(std::string& plain, bool extraByte) {
    std::size_t trailer = extraByte ? 2 : 1;
    if (plain.size() < trailer) return false;
    // Without the extra byte the size is the last byte. With it, the low byte comes second to last
    // and the high byte last: 2C 01 at the end means 300 padding bytes.
    std::size_t size = static_cast<std::uint8_t>(plain[plain.size() - trailer]);
    if (extraByte) size |= static_cast<std::size_t>(static_cast<std::uint8_t>(plain.back())) << 8;
    // Keeps `start` from wrapping below zero when the size read from the data is larger than the
    // data itself.
    if (plain.size() < trailer + size) return false;
    std::size_t start = plain.size() - trailer - size;
    for (std::size_t i = start; i < start + size; ++i) {
        if (plain[i] != plain[plain.size() - trailer]) return false;
    }
    plain.resize(start);
    return true;
}
}  // namespace

// The share held so far goes back to its own budget before the other's is taken over. Zeroing
// other.held_ keeps the same bytes from being returned twice, as `other` still runs release() in
// its destructor.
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
        // The loop lets channels on several threads reserve at once without a lock. When another
        // thread changed the total in between, compare_exchange_weak reloads `used` and the limit
        // is tested again, so two channels cannot both claim the last free bytes. With a limit of
        // 1000 and 900 in use, a request for 200 is refused and nothing changes.
        std::size_t used = budget_->used.load();
        do {
            if (used + bytes > budget_->limit) return false;
        } while (!budget_->used.compare_exchange_weak(used, used + bytes));
    }
    held_ += bytes;
    return true;
}

// Can be called repeatedly, because held_ is 0 after the first call. Both dropPending() and the
// destructor rely on that.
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

// Runs before anything in the chunk is decrypted, since the plain header names the policy and
// certificate needed for that. On a first OPN with security it fills policy_ and remote_, which
// unprotectAsymmetric() then uses; isOpen() stays false until open() installs a token.
StatusCode SecureChannel::acceptOpenHeader(Decoder& d, const Frame& frame) {
    std::string policyUri = d.string();
    std::string senderCertificate = d.string();
    std::string receiverThumbprint = d.string();
    if (!d.ok()) return status::BadTcpInternalError;
    if (frame.chunkType != 'F') return status::BadTcpMessageTypeInvalid;
    const SecurityPolicy* policy = findSecurityPolicy(policyUri);
    if (isOpen()) {
        // A renewal keeps the policy and the client certificate.
        if (policy != policy_ || (remote_ && !sameBytes(senderCertificate, remote_->der))) {
            return status::BadSecurityChecksFailed;
        }
        return status::Good;
    }
    // policy_ and remote_ stay null here, and that null policy is how the other methods recognise
    // a channel without security.
    if (policyUri == kPolicyNoneUri) return status::Good;
    if (!policy || !security_ || !security_->certificate) return status::BadSecurityPolicyRejected;
    // The client encrypts to the certificate it names by this thumbprint, so only our own can be
    // matched by our private key.
    if (!sameBytes(receiverThumbprint, security_->certificate->thumbprint)) return status::BadCertificateInvalid;
    std::vector<CertificatePtr> chain;
    auto remote = parseCertificate(senderCertificate, &chain);
    if (!remote.ok()) return remote.status();
    if (!keyFits(*policy, remote.value()->keyBytes)) return status::BadCertificateInvalid;
    // Without a trust list no client certificate is accepted.
    StatusCode trusted = security_->trustList ? security_->trustList->verify(*remote.value(), chain)
                                              : status::BadSecurityChecksFailed;
    if (isBad(trusted)) return trusted;
    policy_ = policy;
    remote_ = std::move(remote.value());
    return status::Good;
}

// Undoes the sender's steps in reverse: decrypt with our key, verify with the client's key, then
// remove the padding. The signature covers the plain header and the decrypted bytes including
// their padding, so unpad() has to wait until after the check.
StatusCode SecureChannel::unprotectAsymmetric(const Frame& frame, std::size_t headerEnd, std::string& plain) {
    EVP_PKEY* key = security_->privateKey.get();
    std::string_view cipher = frame.bytes.substr(headerEnd);
    if (cipher.size() > kMaxOpenCipherBlocks * rsaKeyBytes(key)) return status::BadTcpMessageTooLarge;
    if (!rsaDecrypt(key, policy_->asymmetricEncryption, cipher, plain)) {
        return status::BadSecurityChecksFailed;
    }
    // Two key sizes are in play: the signature is as long as the client's key, while the extra
    // padding byte depends on our key, the one the chunk was encrypted for.
    std::size_t signatureSize = remote_->keyBytes;
    if (plain.size() < signatureSize) return status::BadSecurityChecksFailed;
    std::string_view signature = std::string_view(plain).substr(plain.size() - signatureSize);
    std::string signedPart(frame.bytes.substr(0, headerEnd));
    signedPart.append(plain, 0, plain.size() - signatureSize);
    if (!rsaVerify(remote_->publicKey.get(), policy_->asymmetricSignature, signedPart, signature)) {
        return status::BadSecurityChecksFailed;
    }
    plain.resize(plain.size() - signatureSize);
    return unpad(plain, rsaKeyBytes(key) > 256) ? status::Good : status::BadSecurityChecksFailed;
}

StatusCode SecureChannel::unprotectSymmetric(const Frame& frame, const Token& token, std::string& plain) {
    std::string_view rest = frame.bytes.substr(kSymmetricHeaderEnd);
    bool encrypted = mode_ == MessageSecurityMode::SignAndEncrypt;
    // In Sign mode the data arrives readable and carries no padding, so decryption and unpad()
    // apply to SignAndEncrypt alone.
    if (encrypted) {
        if (rest.size() % kAesBlock != 0) return status::BadSecurityChecksFailed;
        plain = aesCbc(false, token.client.encrypting, token.client.iv, rest);
        // Decryption keeps the length, as the padding is removed separately below; any other
        // length is treated as a failure.
        if (plain.size() != rest.size()) return status::BadSecurityChecksFailed;
    } else {
        plain.assign(rest);
    }
    std::size_t signatureSize = digestSize(policy_->symmetricDigest);
    if (plain.size() < signatureSize) return status::BadSecurityChecksFailed;
    // The header is never encrypted but is signed, so a changed channel id, token id or size makes
    // the comparison fail.
    std::string signedPart(frame.bytes.substr(0, kSymmetricHeaderEnd));
    signedPart.append(plain, 0, plain.size() - signatureSize);
    std::string expected = hmac(policy_->symmetricDigest, token.client.signing, signedPart);
    if (!sameBytes(expected, std::string_view(plain).substr(plain.size() - signatureSize))) {
        return status::BadSecurityChecksFailed;
    }
    plain.resize(plain.size() - signatureSize);
    if (encrypted && !unpad(plain, false)) return status::BadSecurityChecksFailed;
    return status::Good;
}

// The first number received may be anything; after that each must be one higher than the last.
// Once the last has reached 4294966271, any number below 1024 is accepted as well, for example 5.
// OPN chunks and the other types share this one count.
StatusCode SecureChannel::checkSequence(std::uint32_t sequenceNumber) {
    if (lastReceivedSequence_) {
        std::uint32_t last = *lastReceivedSequence_;
        bool next = sequenceNumber == last + 1 || (last >= kSequenceWrapFrom && sequenceNumber < 1024);
        if (!next) return status::BadSequenceNumberInvalid;
    }
    lastReceivedSequence_ = sequenceNumber;
    return status::Good;
}

StatusCode SecureChannel::receive(const Frame& frame, std::optional<ReceivedMessage>& complete) {
    DecodeLimits limits = limits_.decode;
    limits.maxStringLength = limits_.peer.receiveBufferSize;
    Decoder d(frame.bytes.substr(kHeaderSize), limits);
    std::uint32_t channelId = d.u32();
    // Decrypted or checked into `plain`; without security read in place.
    std::string plain;
    std::string_view plainPart;
    if (frame.type == MessageType::Open) {
        if (isOpen() && channelId != id_) return status::BadSecureChannelIdInvalid;
        StatusCode s = acceptOpenHeader(d, frame);
        if (isBad(s)) return s;
        // Everything the decoder has consumed is the plain header, whose length varies with the
        // policy URI and the certificate.
        std::size_t headerEnd = frame.bytes.size() - d.remaining();
        if (policy_) {
            s = unprotectAsymmetric(frame, headerEnd, plain);
            if (isBad(s)) return s;
            plainPart = plain;
        } else {
            plainPart = frame.bytes.substr(headerEnd);
        }
    } else {
        std::uint32_t tokenId = d.u32();
        if (!d.ok()) return status::BadTcpInternalError;
        if (!isOpen() || channelId != id_) return status::BadSecureChannelIdInvalid;
        const Token* token = tokenId == current_.id ? &current_ : tokenId == previous_.id ? &previous_ : nullptr;
        if (!token) return status::BadSecureChannelTokenUnknown;
        if (policy_ && mode_ != MessageSecurityMode::None) {
            StatusCode s = unprotectSymmetric(frame, *token, plain);
            if (isBad(s)) return s;
            plainPart = plain;
        } else {
            plainPart = frame.bytes.substr(kSymmetricHeaderEnd);
        }
        // Done only after the chunk has passed its checks, so a chunk that fails them cannot end
        // the old token. Until this point chunks under either token are accepted, which covers
        // those the client sent before it saw the renewal reply.
        if (token == &current_ && !currentUsed_) {
            // The client has moved to the new token; the old one ends.
            currentUsed_ = true;
            previous_ = {};
        }
    }
    Decoder sequence(plainPart, limits);
    std::uint32_t sequenceNumber = sequence.u32();
    std::uint32_t requestId = sequence.u32();
    if (!sequence.ok()) return status::BadTcpInternalError;
    // Comes after the security checks, so the count moves only for chunks that passed them.
    StatusCode s = checkSequence(sequenceNumber);
    if (isBad(s)) return s;
    std::string_view body = plainPart.substr(kSequenceHeaderSize);

    // An abort chunk discards the collected parts and leaves `complete` unset. It uses up a
    // sequence number like any other chunk.
    if (frame.chunkType == 'A') {
        dropPending();
        return status::Good;
    }
    // Chunks of different requests may not be interleaved: a message must end or be aborted before
    // the next one begins.
    if (assembling() && requestId != pendingRequestId_) return status::BadSequenceNumberInvalid;
    std::uint32_t cap = limits_.maxMessageSize;
    if (!fullSizeAllowed_ && limits_.maxMessageSizeBeforeActivation != 0) {
        cap = std::min(cap, limits_.maxMessageSizeBeforeActivation);
    }
    if (pending_.size() + body.size() > cap) return status::BadTcpMessageTooLarge;
    if (++pendingChunks_ > limits_.maxChunkCount) return status::BadTcpMessageTooLarge;
    // Only bodies that have to wait are charged to the shared budget. A final chunk completes the
    // message at once, and dropPending() then returns what the earlier chunks took.
    if (frame.chunkType == 'C' && !pendingShare_.take(body.size())) return status::BadTcpNotEnoughResources;
    pending_.append(body);
    pendingRequestId_ = requestId;
    if (frame.chunkType == 'C') return status::Good;
    complete = ReceivedMessage{frame.type, requestId, std::move(pending_)};
    dropPending();
    return status::Good;
}

// One run of derived bytes is cut into three keys. With 32-byte signing and encryption keys, bytes
// 0 to 31 sign, 32 to 63 encrypt and the last 16 are the initialization vector.
SecureChannel::Keys SecureChannel::deriveKeys(std::string_view secret, std::string_view seed) const {
    const SecurityPolicy& p = *policy_;
    std::string bytes = pHash(p.symmetricDigest, secret, seed, p.signingKeyLength + p.encryptionKeyLength + kAesBlock);
    return {bytes.substr(0, p.signingKeyLength), bytes.substr(p.signingKeyLength, p.encryptionKeyLength),
            bytes.substr(p.signingKeyLength + p.encryptionKeyLength)};
}

StatusCode SecureChannel::open(const ReceivedMessage& request, std::string& out, Logger& log) {
    Decoder d(request.body, limits_.decode);
    NodeId type = d.nodeId();
    RequestHeader header = decodeRequestHeader(d);
    d.u32();  // client protocol version
    std::uint32_t requestType = d.u32();
    auto securityMode = static_cast<MessageSecurityMode>(d.u32());
    std::string clientNonce = d.string();
    std::uint32_t requestedLifetime = d.u32();
    if (!d.ok() || type != NodeId::num(0, encoding::OpenSecureChannelRequest)) return status::BadDecodingError;
    // An issue is valid only on a channel without a token and a renewal only on one that has it.
    // All these checks come before any member changes, so a rejected request leaves the current
    // token in place.
    if (requestType == kRequestIssue && isOpen()) return status::BadRequestTypeInvalid;
    if (requestType == kRequestRenew && !isOpen()) return status::BadRequestTypeInvalid;
    if (requestType != kRequestIssue && requestType != kRequestRenew) return status::BadRequestTypeInvalid;
    if (!policy_) {
        if (securityMode != MessageSecurityMode::None) return status::BadSecurityModeRejected;
    } else {
        bool secured = securityMode == MessageSecurityMode::Sign || securityMode == MessageSecurityMode::SignAndEncrypt;
        if (!secured || (isOpen() && securityMode != mode_) || !security_->offered(*policy_, securityMode)) {
            return status::BadSecurityModeRejected;
        }
        if (clientNonce.size() != policy_->nonceLength) return status::BadNonceInvalid;
    }

    Token token;
    token.id = current_.id + 1;
    std::string serverNonce;
    if (policy_) {
        serverNonce = secureRandomBytes(policy_->nonceLength);
        // Swapping secret and seed gives each direction its own keys. Both nonces enter, so each
        // renewal with fresh nonces gives new keys.
        token.client = deriveKeys(serverNonce, clientNonce);
        token.server = deriveKeys(clientNonce, serverNonce);
    }
    mode_ = securityMode;
    previous_ = std::move(current_);
    current_ = std::move(token);
    // On the first issue there is no older token to reply with, so the new one is used for sending
    // at once. On a renewal from token 1 to 2 this is false, and sendToken() stays with 1 until
    // receive() sees a chunk under 2.
    currentUsed_ = previous_.id == 0;
    lifetimeMs_ = std::clamp(requestedLifetime, limits_.minLifetimeMs, limits_.maxLifetimeMs);
    tokenCreated_ = Clock::now();
    logf(log, LogLevel::Info, LogCategory::SecureChannel, "channel %u: %s token %u, lifetime %u ms, %s", id_,
         requestType == kRequestIssue ? "opened with" : "renewed to", current_.id, lifetimeMs_,
         std::string(policyUri()).c_str());

    std::string body;
    Encoder e(body);
    beginResponse(e, encoding::OpenSecureChannelResponse, header.requestHandle);
    e.u32(0);  // server protocol version
    e.u32(id_);
    e.u32(current_.id);
    e.i64(currentDateTime());
    e.u32(lifetimeMs_);
    if (serverNonce.empty()) e.nullString(); else e.string(serverNonce);
    return appendOpenResponse(request.requestId, body, out);
}

std::string SecureChannel::sequenced(std::uint32_t requestId, std::string_view body) {
    std::string plain;
    // Numbers start at 1, and OPN and MSG chunks draw from the same counter.
    appendSequenced(plain, ++sequenceNumber_, requestId, body);
    return plain;
}

StatusCode SecureChannel::appendOpenResponse(std::uint32_t requestId, std::string_view body, std::string& out) {
    std::string header;
    Encoder h(header);
    h.raw("OPNF");
    h.u32(0);  // size, set below
    h.u32(id_);
    h.string(policyUri());
    if (policy_) {
        h.string(security_->certificate->der);
        h.string(remote_->thumbprint);
    } else {
        h.nullString();
        h.nullString();
    }
    if (!policy_) {
        appendUnsecured(header, ++sequenceNumber_, requestId, body, out);
        return status::Good;
    }
    std::string plain = sequenced(requestId, body);
    EVP_PKEY* ownKey = security_->privateKey.get();
    std::size_t cipherBlock = remote_->keyBytes;
    std::size_t plainBlock = cipherBlock - rsaPaddingOverhead(policy_->asymmetricEncryption);
    std::size_t signatureSize = rsaKeyBytes(ownKey);
    // With a 256-byte client key, 42 bytes of RSA overhead and our own 256-byte signature,
    // `plainBlock` is 214. A `plain` of 140 bytes is padded to 172, and 172 + 256 = 428 fills two
    // blocks, which encrypt to 512 bytes.
    pad(plain, signatureSize, plainBlock, cipherBlock > 256);
    std::size_t encryptedSize = (plain.size() + signatureSize) / plainBlock * cipherBlock;
    if (header.size() + encryptedSize > limits_.peer.receiveBufferSize) return status::BadResponseTooLarge;
    // The signature covers the header, so the encrypted size must be worked out and written before
    // signing.
    putU32(header, 4, static_cast<std::uint32_t>(header.size() + encryptedSize));
    std::string signature = rsaSign(ownKey, policy_->asymmetricSignature, header + plain);
    std::string encrypted = rsaEncrypt(remote_->publicKey.get(), policy_->asymmetricEncryption, plain + signature);
    // The signed header already announces these sizes; a result of another length, as from a
    // failed call, is refused before `out` is touched.
    if (signature.size() != signatureSize || encrypted.size() != encryptedSize) return status::BadSecurityChecksFailed;
    out += header + encrypted;
    return status::Good;
}

const SecureChannel::Token& SecureChannel::sendToken() const {
    // Until the client uses a renewed token, replies go with the old one.
    return currentUsed_ ? current_ : previous_;
}

// The largest body whose chunk still fits sendChunkSize, which must exceed the overhead because
// the subtraction is unsigned. For 8192 bytes with encryption and a 32-byte signature, 8176 remain
// after the header, already whole blocks; less 8, 32 and the padding size byte that leaves 8135.
std::size_t SecureChannel::symmetricBodyCapacity() const {
    std::size_t room = limits_.sendChunkSize - kSymmetricHeaderEnd;
    if (!policy_) return room - kSequenceHeaderSize;
    std::size_t signatureSize = digestSize(policy_->symmetricDigest);
    if (mode_ == MessageSecurityMode::Sign) return room - kSequenceHeaderSize - signatureSize;
    return room / kAesBlock * kAesBlock - kSequenceHeaderSize - signatureSize - 1;
}

void SecureChannel::appendSymmetricChunk(char chunkType, std::uint32_t requestId, std::string_view body,
                                         std::string& out) {
    const Token& token = sendToken();
    std::string header;
    Encoder h(header);
    h.raw("MSG");
    h.byte(static_cast<std::uint8_t>(chunkType));
    h.u32(0);  // size, set below
    h.u32(id_);
    h.u32(token.id);
    if (!policy_) {
        appendUnsecured(header, ++sequenceNumber_, requestId, body, out);
        return;
    }
    std::string plain = sequenced(requestId, body);
    std::size_t signatureSize = digestSize(policy_->symmetricDigest);
    bool encrypt = mode_ == MessageSecurityMode::SignAndEncrypt;
    // The order matters: padding settles the size, the size goes into the header, the HMAC covers
    // both, and encryption comes last. The padded text plus signature is a multiple of 16, so
    // encrypting it does not change the announced size.
    if (encrypt) pad(plain, signatureSize, kAesBlock, false);
    putU32(header, 4, static_cast<std::uint32_t>(header.size() + plain.size() + signatureSize));
    plain += hmac(policy_->symmetricDigest, token.server.signing, header + plain);
    out += header;
    out += encrypt ? aesCbc(true, token.server.encrypting, token.server.iv, plain) : plain;
}

StatusCode SecureChannel::send(std::uint32_t requestId, std::string_view body, std::string& out) {
    std::size_t perChunk = symmetricBodyCapacity();
    // Rounds up, and an empty body still needs one final chunk. With 8135 bytes per chunk, a body
    // of 20000 gives two C chunks and an F chunk with the remaining 3730.
    std::size_t chunks = body.empty() ? 1 : (body.size() + perChunk - 1) / perChunk;
    if ((limits_.peer.maxMessageSize != 0 && body.size() > limits_.peer.maxMessageSize) ||
        (limits_.peer.maxChunkCount != 0 && chunks > limits_.peer.maxChunkCount)) {
        return status::BadResponseTooLarge;
    }
    for (std::size_t i = 0; i < chunks; ++i) {
        appendSymmetricChunk(i + 1 == chunks ? 'F' : 'C', requestId, body.substr(i * perChunk, perChunk), out);
    }
    return status::Good;
}

SecureChannel::Clock::time_point SecureChannel::expiresAt() const {
    if (!isOpen()) return Clock::time_point::max();
    // A lifetime of 3600000 ms ends after 4500000 ms. The extra quarter gives the client time to
    // renew, and open() restarts the clock.
    return tokenCreated_ + std::chrono::milliseconds(lifetimeMs_ + lifetimeMs_ / 4);
}

}  // namespace opcua
