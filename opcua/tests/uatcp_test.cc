// UA TCP framing and the secure channel: chunk headers, HEL, token issue and
// renewal, chunk assembly with its caps, and the chunking of replies.

#include <gtest/gtest.h>

#include "binary/encoder.h"
#include "opcua/encoding_ids.h"
#include "transport/secure_channel.h"
#include "transport/uatcp.h"

namespace opcua {
namespace {

// Builds one wire chunk: three type letters, the chunk type letter, then the size as a u32 that
// counts the 8 header bytes too. A body of "abc" therefore gives size 11. The type is copied with
// an explicit length of 3, so it must hold at least three characters.
std::string chunk(const char* type, char chunkType, std::string_view body) {
    std::string out(type, 3);
    out.push_back(chunkType);
    Encoder e(out);
    e.u32(static_cast<std::uint32_t>(8 + body.size()));
    e.raw(body);
    return out;
}

TEST(Framing, SplitsTheStreamIntoChunksAndRefusesBadHeaders) {
    std::string two = chunk("MSG", 'C', "abc") + chunk("MSG", 'F', "de");
    Frame f;
    StatusCode error = status::Good;
    ASSERT_EQ(nextFrame(two, 65535, f, error), FrameStatus::Ready);
    EXPECT_EQ(f.type, MessageType::Message);
    EXPECT_EQ(f.chunkType, 'C');
    // The frame's bytes include the header: 8 + 3.
    EXPECT_EQ(f.bytes.size(), 11u);
    // Fifteen bytes hold the whole first chunk and 4 bytes of the next; the incomplete tail must
    // not hold back the chunk that is ready.
    EXPECT_EQ(nextFrame(std::string_view(two).substr(0, 15), 65535, f, error), FrameStatus::Ready);
    // These are the first 5 bytes of the second chunk, which end inside its size field, so the
    // answer is to wait and not to refuse.
    EXPECT_EQ(nextFrame(std::string_view(two).substr(11, 5), 65535, f, error), FrameStatus::NeedMore);

    struct Case {
        std::string wire;
        StatusCode expected;
    } bad[] = {
        {chunk("XYZ", 'F', ""), status::BadTcpMessageTypeInvalid},
        {chunk("MSG", 'Q', ""), status::BadTcpMessageTypeInvalid},
        {chunk("MSG", 'F', std::string(100, 'x')), status::BadTcpMessageTooLarge},
        {std::string("MSGF\x04\x00\x00\x00", 8), status::BadTcpMessageTooLarge},
    };
    // The limit here is 64. The third case announces 108 bytes and is over it; the fourth
    // announces 4, less than the header itself, and gets the same code. Its explicit length of 8
    // keeps the zero bytes that a plain C string would cut off.
    for (const auto& c : bad) {
        EXPECT_EQ(nextFrame(c.wire, 64, f, error), FrameStatus::Bad);
        EXPECT_EQ(error, c.expected);
    }
}

TEST(Framing, HelloDecodesAndRefusesTinyBuffers) {
    std::string body;
    Encoder e(body);
    // In order: protocol version, receive buffer, send buffer, largest message and largest chunk
    // count, with the endpoint URL after them.
    for (std::uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) e.u32(v);
    e.string("opc.tcp://127.0.0.1:4840");
    auto hello = decodeHello(chunk("HEL", 'F', body));
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(hello->endpointUrl, "opc.tcp://127.0.0.1:4840");
    EXPECT_EQ(hello->receiveBufferSize, 65536u);

    std::string tiny;
    Encoder t(tiny);
    for (std::uint32_t v : {0u, 100u, 100u, 0u, 0u}) t.u32(v);
    t.string("x");
    EXPECT_EQ(decodeHello(chunk("HEL", 'F', tiny)).status(), status::BadConnectionRejected);
    // Five bytes end inside the second number, so decoding must fail instead of reading past the
    // body.
    EXPECT_FALSE(decodeHello(chunk("HEL", 'F', "short")).ok());
}

// Plays the client against one SecureChannel. A test builds wire bytes with openRequest or message
// and passes them through feed, which frames them as a connection would. GoogleTest makes a new
// fixture for each test, so channel 5 starts unopened and the sequence counter starts at 0.
class ChannelTest : public ::testing::Test {
protected:
    static ChannelLimits limits() {
        ChannelLimits l{};
        l.peer.receiveBufferSize = 8192;
        // Zero means the peer sets no limit; the 20000-byte reply below depends on it.
        l.peer.maxMessageSize = 0;
        l.sendChunkSize = 8192;
        // Both caps on received messages are small so that a test can pass one without touching
        // the other: 101 bytes in one chunk, or four chunks of one byte.
        l.maxMessageSize = 100;
        l.maxChunkCount = 3;
        l.minLifetimeMs = 1000;
        l.maxLifetimeMs = 60000;
        return l;
    }

    // The body is encoded first, as request header and then channel parameters, because the chunk
    // puts its security and sequence headers in front of it. A requestType of 0 issues a token and
    // 1 renews it; a channelId of 0 is used when no channel exists yet.
    std::string openRequest(std::uint32_t channelId, std::uint32_t requestType) {
        std::string body;
        Encoder e(body);
        e.nodeId(NodeId::num(0, encoding::OpenSecureChannelRequest));
        e.nodeId({});
        e.i64(1);
        e.u32(1);
        e.u32(0);
        e.nullString();
        e.u32(0);
        e.extensionObject({});
        e.u32(0);
        e.u32(requestType);
        e.u32(1);  // security mode None
        e.nullString();
        // The requested lifetime in milliseconds, inside the 1000 to 60000 range that limits()
        // sets.
        e.u32(30000);
        std::string payload;
        Encoder p(payload);
        p.u32(channelId);
        p.string("http://opcfoundation.org/UA/SecurityPolicy#None");
        p.nullString();
        p.nullString();
        // Counted up before use, so the first chunk carries 1. OPN and MSG chunks share this one
        // counter, as they share one sequence on the channel.
        p.u32(++sequence);
        p.u32(7);
        p.raw(body);
        return chunk("OPN", 'F', payload);
    }

    std::string message(char chunkType, std::uint32_t token, std::uint32_t requestId, std::string_view body) {
        std::string payload;
        Encoder p(payload);
        // Read from the channel at call time, so the helper still fits after a test replaces the
        // channel.
        p.u32(channel.id());
        p.u32(token);
        p.u32(++sequence);
        p.u32(requestId);
        p.raw(body);
        return chunk("MSG", chunkType, payload);
    }

    // Sends one chunk through framing and the channel. The out value is filled when a message is
    // complete, so a test that reuses it must reset it first. EXPECT is used because GoogleTest
    // allows ASSERT only in functions that return void.
    StatusCode feed(const std::string& wire, std::optional<ReceivedMessage>& out) {
        Frame f;
        StatusCode error;
        EXPECT_EQ(nextFrame(wire, 65535, f, error), FrameStatus::Ready);
        return channel.receive(f, out);
    }

    StatusCode openWith(std::uint32_t channelId, std::uint32_t requestType) {
        std::optional<ReceivedMessage> m;
        StatusCode s = feed(openRequest(channelId, requestType), m);
        // A chunk refused by receive leaves no message to open, so m must not be dereferenced.
        // After success it is set, because the request fits in a single final chunk.
        if (isBad(s)) return s;
        std::string reply;
        return channel.open(*m, reply, logger);
    }

    ConsoleLogger logger{LogLevel::Fatal};
    SecureChannel channel{5, limits()};
    std::uint32_t sequence = 0;  // of the chunks the test sends
};

TEST_F(ChannelTest, IssuesAndRenewsTokensAcceptingTheOldOneMeanwhile) {
    std::optional<ReceivedMessage> m;
    EXPECT_EQ(feed(message('F', 1, 1, "x"), m), status::BadSecureChannelIdInvalid) << "not open yet";
    EXPECT_EQ(openWith(0, 1), status::BadRequestTypeInvalid) << "renewing what is not open";
    ASSERT_EQ(openWith(0, 0), status::Good);
    EXPECT_EQ(openWith(5, 0), status::BadRequestTypeInvalid) << "issuing twice";
    // The first issue gave token 1 and this renewal gives token 2. Token 1 stays valid until the
    // client first uses token 2, which lets chunks already on their way arrive; the next two
    // messages show both being taken.
    ASSERT_EQ(openWith(5, 1), status::Good);
    EXPECT_EQ(feed(message('F', 1, 2, "old"), m), status::Good);
    EXPECT_EQ(feed(message('F', 2, 3, "new"), m), status::Good);
    // Each refusal below would close the connection.
    EXPECT_EQ(feed(message('F', 1, 2, "old after the new"), m), status::BadSecureChannelTokenUnknown);
    EXPECT_EQ(feed(message('F', 3, 4, "unknown"), m), status::BadSecureChannelTokenUnknown);
    EXPECT_EQ(openWith(9, 1), status::BadSecureChannelIdInvalid);
}

TEST_F(ChannelTest, AssemblesChunksWithinTheCaps) {
    ASSERT_EQ(openWith(0, 0), status::Good);
    std::optional<ReceivedMessage> m;
    EXPECT_EQ(feed(message('C', 1, 9, "ab"), m), status::Good);
    EXPECT_FALSE(m);
    EXPECT_TRUE(channel.assembling());
    EXPECT_EQ(feed(message('F', 1, 9, "cd"), m), status::Good);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "abcd");
    EXPECT_EQ(m->requestId, 9u);

    // The first message is still held in m and would make the check after the abort fail.
    m.reset();
    EXPECT_EQ(feed(message('C', 1, 10, "ab"), m), status::Good);
    EXPECT_EQ(feed(message('A', 1, 10, ""), m), status::Good);
    EXPECT_FALSE(m || channel.assembling()) << "abort drops the message";

    EXPECT_EQ(feed(message('C', 1, 11, "ab"), m), status::Good);
    // Request 11 is still unfinished, and chunks of different requests may not be mixed.
    EXPECT_EQ(feed(message('C', 1, 12, "ab"), m), status::BadSequenceNumberInvalid) << "interleaved requests";
}

TEST_F(ChannelTest, RefusesSequenceNumbersOutOfOrder) {
    ASSERT_EQ(openWith(0, 0), status::Good);
    std::optional<ReceivedMessage> m;
    EXPECT_EQ(feed(message('F', 1, 2, "next"), m), status::Good);
    // The open took number 1 and the message 2. Stepping back to 1 makes the next chunk carry 2
    // again.
    sequence -= 1;
    EXPECT_EQ(feed(message('F', 1, 3, "replayed"), m), status::BadSequenceNumberInvalid);
}

TEST_F(ChannelTest, RefusesMessagesOverTheSizeOrChunkCap) {
    ASSERT_EQ(openWith(0, 0), status::Good);
    std::optional<ReceivedMessage> m;
    EXPECT_EQ(feed(message('F', 1, 1, std::string(101, 'x')), m), status::BadTcpMessageTooLarge);
    // The size refusal is done with, so the chunk cap is tried on a new channel. The sequence
    // counter runs on, which means the new channel has to accept a first number above 1.
    channel = SecureChannel(6, limits());
    ASSERT_EQ(openWith(0, 0), status::Good);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(feed(message('C', 1, 1, "x"), m), status::Good);
    // The fourth chunk breaks the cap of 3, while the message is only 4 bytes long and far below
    // the size cap.
    EXPECT_EQ(feed(message('F', 1, 1, "x"), m), status::BadTcpMessageTooLarge);
}

TEST_F(ChannelTest, SplitsRepliesIntoChunksTheClientCanTake) {
    ASSERT_EQ(openWith(0, 0), status::Good);
    std::string out;
    ASSERT_EQ(channel.send(3, std::string(20000, 'r'), out), status::Good);
    std::string_view rest = out;
    std::string chunkTypes;
    std::size_t payload = 0;
    while (!rest.empty()) {
        Frame f;
        StatusCode error;
        // Framing with the client's own limit of 8192 proves that no chunk is larger than it can
        // receive.
        ASSERT_EQ(nextFrame(rest, 8192, f, error), FrameStatus::Ready);
        chunkTypes.push_back(f.chunkType);
        // Header bytes before the body: 8 for the chunk, then 4 each for channel id, token,
        // sequence number and request id. A chunk of 8192 thus carries up to 8168, and 20000 needs
        // three chunks: two hold at most 16336.
        payload += f.bytes.size() - 24;
        rest.remove_prefix(f.bytes.size());
    }
    EXPECT_EQ(chunkTypes, "CCF");
    EXPECT_EQ(payload, 20000u);

    ChannelLimits small = limits();
    small.peer.maxMessageSize = 1000;
    SecureChannel limited(7, small);
    std::string none;
    EXPECT_EQ(limited.send(1, std::string(1001, 'r'), none), status::BadResponseTooLarge);
    // A refused reply must leave no partial chunk in the output.
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace opcua
