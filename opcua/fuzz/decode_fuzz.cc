// libFuzzer entry: runs every decoder the server applies to wire input over
// arbitrary bytes, and the service dispatch with a valid session. The first
// byte picks the target; a crash, sanitizer report or leak is a finding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "binary/decoder.h"
#include "core_fixture.h"
#include "crypto/primitives.h"
#include "opcua/argument.h"
#include "opcua/encoding_ids.h"
#include "services/headers.h"
#include "services/index_range.h"
#include "transport/secure_channel.h"
#include "transport/uatcp.h"

using namespace opcua;

namespace {

// Reads the input as a request header, then as a repeating run of built-in types until the decoder
// fails or the bytes end. The values are dropped; only the decoding matters.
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

// Plays the input as one connection's byte stream: frames are cut off the front and passed to a
// single channel, so that later chunks meet the state earlier ones left.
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
        // Anything but a whole frame ends the run, since no more bytes will come.
        if (nextFrame(data, 65535, frame, error) != FrameStatus::Ready) return;
        data.remove_prefix(frame.bytes.size());
        if (frame.type == MessageType::Hello) {
            decodeHello(frame.bytes);
            continue;
        }
        // Stays empty until receive() has a complete message to hand over.
        std::optional<ReceivedMessage> message;
        if (isBad(channel.receive(frame, message))) return;
        std::string reply;
        // Only an Open message is acted on, as it changes the channel; other complete messages are
        // dropped.
        if (message && message->type == MessageType::Open && isBad(channel.open(*message, reply, quiet))) return;
    }
}

// The first byte of serveRequest's data indexes this table modulo its size, so adding or moving an
// entry changes which request a saved input stands for.
constexpr std::uint32_t kRequests[] = {
    encoding::GetEndpointsRequest, encoding::FindServersRequest, encoding::CreateSessionRequest,
    encoding::ActivateSessionRequest, encoding::CloseSessionRequest, encoding::BrowseRequest,
    encoding::BrowseNextRequest, encoding::ReadRequest, encoding::WriteRequest, encoding::CallRequest,
    encoding::TranslateBrowsePathsToNodeIdsRequest, encoding::RegisterNodesRequest,
    encoding::UnregisterNodesRequest, encoding::CreateSubscriptionRequest, encoding::ModifySubscriptionRequest,
    encoding::SetPublishingModeRequest, encoding::DeleteSubscriptionsRequest, encoding::PublishRequest,
    encoding::RepublishRequest, encoding::CreateMonitoredItemsRequest, encoding::ModifyMonitoredItemsRequest,
    encoding::SetMonitoringModeRequest, encoding::DeleteMonitoredItemsRequest,
};

// An index range from the text before the first NUL, cut over a string and
// an array made of the rest.
void cutByIndexRange(std::string_view data) {
    // With no NUL the whole input is the range and rest is empty. For "1:2", a NUL and "abcdefg",
    // the range is "1:2" and the array holds "abc", "def" and "g".
    std::size_t end = data.find('\0');
    auto range = parseIndexRange(data.substr(0, end));
    if (!range) return;
    std::string rest(end == std::string_view::npos ? std::string_view{} : data.substr(end + 1));
    Variant text = Variant::scalar(BuiltIn::String, rest);
    applyIndexRange(*range, text);
    std::vector<Variant::Item> items;
    for (std::size_t i = 0; i < rest.size(); i += 3) items.emplace_back(rest.substr(i, 3));
    Variant array = Variant::array(BuiltIn::String, std::move(items));
    applyIndexRange(*range, array);
}

// The sender certificate (with a chain behind it) of an OPN header.
void parseSenderCertificate(std::string_view data) {
    std::vector<CertificatePtr> chain;
    parseCertificate(data, &chain);
}

void serveRequest(std::string_view data) {
    // Built on the first call and kept for the process, so a request may meet what earlier inputs
    // left in the server.
    static opcua::testing::CoreFixture target;
    if (data.empty()) return;
    // The cast keeps bytes above 127 from turning negative where char is signed: 200 % 23 is 16,
    // DeleteSubscriptionsRequest.
    std::uint32_t request = kRequests[static_cast<std::uint8_t>(data[0]) % std::size(kRequests)];
    target.serve(request, data.substr(1), target.activeSession());
}

}  // namespace

// An empty input has no byte to pick a target with. The view over the rest is valid for this call
// only and has no terminating NUL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    // The remainder spreads all byte values over the six targets: 7 % 6 is 1, decodeFrames.
    // Changing the count or the order gives saved inputs another target.
    switch (bytes[0] % 6) {
        case 0: decodeValues(data); break;
        case 1: decodeFrames(data); break;
        case 2: decodeArgument({NodeId::num(0, encoding::Argument), 1, std::string(data)}); break;
        case 3: cutByIndexRange(data); break;
        case 4: parseSenderCertificate(data); break;
        default: serveRequest(data); break;
    }
    return 0;
}
