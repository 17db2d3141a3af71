/*
 * Cuts received bytes into chunks and translates the HEL, ACK and ERR messages. nextFrame() judges
 * a chunk by its header alone and returns a view into the caller's buffer, without copying.
 * decodeHello() reads the body of a HEL frame, while encodeAcknowledge() and encodeError() build
 * complete frames through withHeader().
 */
#include "transport/uatcp.h"

#include "binary/decoder.h"
#include "binary/encoder.h"

namespace opcua {

namespace {
constexpr std::size_t kMaxEndpointUrlLength = 4096;

struct TypeName {
    const char* tag;
    MessageType type;
};
constexpr TypeName kTypes[] = {
    {"HEL", MessageType::Hello}, {"ACK", MessageType::Acknowledge}, {"ERR", MessageType::Error},
    {"OPN", MessageType::Open},  {"CLO", MessageType::Close},       {"MSG", MessageType::Message},
};

std::string withHeader(const char* tag, const std::string& body) {
    std::string out;
    Encoder e(out);
    e.raw(std::string_view(tag, 3));
    e.byte('F');
    e.u32(static_cast<std::uint32_t>(kHeaderSize + body.size()));
    e.raw(body);
    return out;
}
}  // namespace

// A bad type or size is reported as soon as the header is there, without waiting for the body.
// With 100 bytes buffered and a first chunk of 60, the call is Ready; if the next chunk has 64,
// the 40 bytes left give NeedMore.
FrameStatus nextFrame(std::string_view buffer, std::uint32_t maxChunkSize, Frame& frame, StatusCode& error) {
    if (buffer.size() < kHeaderSize) return FrameStatus::NeedMore;
    frame.type = MessageType::Unknown;
    for (const auto& t : kTypes) {
        if (buffer.substr(0, 3) == t.tag) frame.type = t.type;
    }
    frame.chunkType = buffer[3];
    Decoder d(buffer.substr(4, 4), DecodeLimits{});
    std::uint32_t size = d.u32();
    if (frame.type == MessageType::Unknown ||
        (frame.chunkType != 'F' && frame.chunkType != 'C' && frame.chunkType != 'A')) {
        error = status::BadTcpMessageTypeInvalid;
        return FrameStatus::Bad;
    }
    // The size includes the header, so a smaller value cannot be right, and 0 would yield an empty
    // frame that moves the caller no further.
    if (size < kHeaderSize || size > maxChunkSize) {
        error = status::BadTcpMessageTooLarge;
        return FrameStatus::Bad;
    }
    if (buffer.size() < size) return FrameStatus::NeedMore;
    frame.bytes = buffer.substr(0, size);
    return FrameStatus::Ready;
}

Result<Hello> decodeHello(std::string_view frame) {
    DecodeLimits limits;
    limits.maxStringLength = kMaxEndpointUrlLength;
    Decoder d(frame.substr(kHeaderSize), limits);
    Hello h;
    h.protocolVersion = d.u32();
    h.receiveBufferSize = d.u32();
    h.sendBufferSize = d.u32();
    h.maxMessageSize = d.u32();
    h.maxChunkCount = d.u32();
    h.endpointUrl = d.string();
    // One check covers all the fields above; bytes left over after the URL also make the HEL
    // invalid.
    if (!d.ok() || !d.atEnd()) return Error{status::BadTcpInternalError};
    if (h.receiveBufferSize < kMinBufferSize || h.sendBufferSize < kMinBufferSize) {
        return Error{status::BadConnectionRejected};
    }
    return h;
}

std::string encodeAcknowledge(const Hello& limits) {
    std::string body;
    Encoder e(body);
    e.u32(limits.protocolVersion);
    e.u32(limits.receiveBufferSize);
    e.u32(limits.sendBufferSize);
    e.u32(limits.maxMessageSize);
    e.u32(limits.maxChunkCount);
    return withHeader("ACK", body);
}

std::string encodeError(StatusCode code, std::string_view reason) {
    std::string body;
    Encoder e(body);
    e.u32(code);
    e.string(reason);
    return withHeader("ERR", body);
}

}  // namespace opcua
