#pragma once
// UA TCP framing: the 8-byte message header, HEL, ACK and ERR.

#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/status.h"

namespace opcua {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kMinBufferSize = 8192;

enum class MessageType { Hello, Acknowledge, Error, Open, Close, Message, Unknown };

struct Frame {
    MessageType type = MessageType::Unknown;
    char chunkType = 'F';    // 'F' final, 'C' intermediate, 'A' abort
    std::string_view bytes;  // the whole chunk, header included
};

enum class FrameStatus { NeedMore, Ready, Bad };

// Takes the next complete chunk from the front of `buffer`. Bad (with the
// reason in `error`) for an unknown type or a size outside [8, maxChunkSize].
FrameStatus nextFrame(std::string_view buffer, std::uint32_t maxChunkSize, Frame& frame, StatusCode& error);

struct Hello {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;
    std::uint32_t sendBufferSize = 0;
    std::uint32_t maxMessageSize = 0;  // 0: no limit
    std::uint32_t maxChunkCount = 0;   // 0: no limit
    std::string endpointUrl;
};

// `frame` is a whole HEL chunk.
Result<Hello> decodeHello(std::string_view frame);

// The ACK fields are the same as the HEL's, without the URL.
std::string encodeAcknowledge(const Hello& limits);
std::string encodeError(StatusCode code, std::string_view reason);

}  // namespace opcua
