// libFuzzer entry: runs every decoder the server applies to wire input over
// arbitrary bytes. The first byte picks the decoder; a crash, sanitizer report
// or leak is a finding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "binary/decoder.h"
#include "opcua/argument.h"
#include "services/headers.h"
#include "transport/secure_channel.h"
#include "transport/uatcp.h"

using namespace opcua;

namespace {

void decodeValues(std::string_view data) {
    DecodeLimits limits;
    limits.maxStringLength = 4096;
    limits.maxArrayLength = 1000;
    Decoder d(data, limits);
    decodeRequestHeader(d);
    while (d.ok() && !d.atEnd()) {
        d.variant();
        d.dataValue();
        d.expandedNodeId();
        d.localizedText();
        d.skipDiagnosticInfo();
        d.stringArray();
    }
}

void decodeFrames(std::string_view data) {
    ChannelLimits limits{};
    limits.peer.receiveBufferSize = 8192;
    limits.sendChunkSize = 8192;
    limits.maxMessageSize = 65536;
    limits.maxChunkCount = 16;
    limits.minLifetimeMs = 1000;
    limits.maxLifetimeMs = 60000;
    SecureChannel channel(1, limits);
    ConsoleLogger quiet(LogLevel::Fatal);
    while (!data.empty()) {
        Frame frame;
        StatusCode error;
        if (nextFrame(data, 65535, frame, error) != FrameStatus::Ready) return;
        data.remove_prefix(frame.bytes.size());
        if (frame.type == MessageType::Hello) {
            decodeHello(frame.bytes);
            continue;
        }
        std::optional<ReceivedMessage> message;
        if (isBad(channel.receive(frame, message))) return;
        std::string reply;
        if (message && message->type == MessageType::Open && isBad(channel.open(*message, reply, quiet))) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    switch (bytes[0] % 3) {
        case 0: decodeValues(data); break;
        case 1: decodeFrames(data); break;
        default: decodeArgument({NodeId::num(0, 298), 1, std::string(data)}); break;
    }
    return 0;
}
