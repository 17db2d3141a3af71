// Binary encoding of the built-in types: round trips, known wire bytes, and
// the caps that keep bad input from crashing or allocating without bound.

#include <gtest/gtest.h>

#include "binary/decoder.h"
#include "binary/encoder.h"

namespace opcua {
namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

std::string encodeNodeId(const NodeId& id) {
    std::string out;
    Encoder(out).nodeId(id);
    return out;
}

TEST(NodeIdEncoding, PicksTheShortestFormAndReadsBack) {
    NodeId guid;
    guid.ns = 3;
    guid.kind = NodeId::Kind::Guid;
    guid.guid = {0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
    struct Case {
        NodeId id;
        std::string wire;
    } cases[] = {
        {NodeId::num(0, 85), bytes({0x00, 85})},
        {NodeId::num(2, 2014), bytes({0x01, 2, 0xDE, 0x07})},
        {NodeId::num(0, 70000), bytes({0x02, 0, 0, 0x70, 0x11, 0x01, 0x00})},
        {NodeId::num(300, 1), bytes({0x02, 0x2C, 0x01, 1, 0, 0, 0})},
        {NodeId::str(1, "ab"), bytes({0x03, 1, 0, 2, 0, 0, 0, 'a', 'b'})},
        {guid, bytes({0x04, 3, 0, 0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC,
                      0x7D, 0xAF, 0x63})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeNodeId(c.id), c.wire) << c.id.toString();
        Decoder d(c.wire, DecodeLimits{});
        EXPECT_EQ(d.nodeId(), c.id);
        EXPECT_TRUE(d.ok() && d.atEnd());
    }
    EXPECT_EQ(guid.toString(), "ns=3;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
}

TEST(VariantEncoding, RoundTripsScalarsAndArraysOfEveryKind) {
    LocalizedText text{"en-US", "hello"};
    ExtensionObject object{NodeId::num(0, 298), 1, bytes({1, 2, 3})};
    const Variant cases[] = {
        Variant::scalar(BuiltIn::Boolean, true),
        Variant::scalar(BuiltIn::SByte, std::int64_t{-5}),
        Variant::scalar(BuiltIn::Int16, std::int64_t{-30000}),
        Variant::scalar(BuiltIn::UInt32, std::uint64_t{4000000000u}),
        Variant::scalar(BuiltIn::Int64, std::int64_t{-1} << 40),
        Variant::scalar(BuiltIn::UInt64, ~std::uint64_t{0}),
        Variant::scalar(BuiltIn::Float, 0.5),
        Variant::scalar(BuiltIn::Double, 1e300),
        Variant::scalar(BuiltIn::String, std::string("Null")),
        Variant::scalar(BuiltIn::DateTime, std::int64_t{126227808000000000}),
        Variant::scalar(BuiltIn::ByteString, bytes({0, 255})),
        Variant::scalar(BuiltIn::NodeId, NodeId::str(2, "x")),
        Variant::scalar(BuiltIn::ExpandedNodeId, ExpandedNodeId{NodeId::num(1, 5), "urn:x", 2}),
        Variant::scalar(BuiltIn::StatusCode, std::uint64_t{0x80340000u}),
        Variant::scalar(BuiltIn::QualifiedName, QualifiedName{2, "batt"}),
        Variant::scalar(BuiltIn::LocalizedText, text),
        Variant::scalar(BuiltIn::ExtensionObject, object),
        Variant::array(BuiltIn::UInt32, {std::uint64_t{1}, std::uint64_t{2}}),
        Variant::array(BuiltIn::String, {}),
    };
    for (const auto& v : cases) {
        std::string wire;
        Encoder(wire).variant(v);
        Decoder d(wire, DecodeLimits{});
        EXPECT_EQ(d.variant(), v) << "type " << static_cast<int>(v.type);
        EXPECT_TRUE(d.ok() && d.atEnd());
    }
}

TEST(DataValueEncoding, WritesOnlyThePresentFields) {
    DataValue empty;
    std::string wire;
    Encoder(wire).dataValue(empty);
    EXPECT_EQ(wire, bytes({0}));

    DataValue full{Variant::scalar(BuiltIn::Int16, std::int64_t{4464}), status::BadNodeIdUnknown, 5, 6};
    wire.clear();
    Encoder(wire).dataValue(full);
    EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), 0x0F);
    Decoder d(wire, DecodeLimits{});
    EXPECT_EQ(d.dataValue(), full);
}

// Fixed-size scalars take a shorter road; the bytes must be the same.
TEST(DataValueEncoding, FixedSizeScalarsEncodeAsTheirVariants) {
    const Variant values[] = {
        Variant::scalar(BuiltIn::Boolean, true),           Variant::scalar(BuiltIn::SByte, std::int64_t{-3}),
        Variant::scalar(BuiltIn::Byte, std::uint64_t{200}), Variant::scalar(BuiltIn::Int16, std::int64_t{-2}),
        Variant::scalar(BuiltIn::UInt16, std::uint64_t{65000}), Variant::scalar(BuiltIn::Int32, std::int64_t{-7}),
        Variant::scalar(BuiltIn::UInt32, std::uint64_t{4000000000}), Variant::scalar(BuiltIn::Int64, std::int64_t{-1} << 40),
        Variant::scalar(BuiltIn::UInt64, ~std::uint64_t{0}), Variant::scalar(BuiltIn::Float, 1.5),
        Variant::scalar(BuiltIn::Double, -2.25),            Variant::scalar(BuiltIn::DateTime, std::int64_t{123456789}),
        Variant::scalar(BuiltIn::StatusCode, std::uint64_t{0x80340000}),
        Variant::scalar(BuiltIn::Float, std::int64_t{7}),  // a mismatching item: the type's default
    };
    for (const auto& v : values) {
        for (DateTime stamp : {DateTime{0}, DateTime{99}}) {
            std::string expected;
            Encoder e(expected);
            e.byte(0x01 | 0x02 | (stamp ? 0x0C : 0));
            e.variant(v);
            e.u32(status::BadNodeIdUnknown);
            if (stamp) {
                e.i64(stamp);
                e.i64(stamp);
            }
            std::string wire;
            Encoder(wire).dataValue({v, status::BadNodeIdUnknown, stamp, stamp});
            EXPECT_EQ(wire, expected) << "type " << static_cast<int>(v.type);
        }
    }
}

// Inputs a decoder must refuse with a status, not a crash or a huge allocation.
TEST(DecoderCaps, RefusesLengthsBeyondTheCapsOrTheInput) {
    DecodeLimits limits;
    limits.maxStringLength = 16;
    limits.maxArrayLength = 100;
    struct Case {
        const char* name;
        std::string wire;
        StatusCode expected;
        void (*read)(Decoder&);
    } cases[] = {
        {"string over the cap", bytes({17, 0, 0, 0}) + std::string(17, 'x'), status::BadEncodingLimitsExceeded,
         [](Decoder& d) { d.string(); }},
        {"string longer than the input", bytes({10, 0, 0, 0, 'a'}), status::BadDecodingError,
         [](Decoder& d) { d.string(); }},
        {"negative string length", bytes({0xFE, 0xFF, 0xFF, 0xFF}), status::BadDecodingError,
         [](Decoder& d) { d.string(); }},
        {"array over the cap", bytes({101, 0, 0, 0}), status::BadEncodingLimitsExceeded,
         [](Decoder& d) { d.u32Array(); }},
        {"variant array of 2^31-1 with no bytes", bytes({0x87, 0xFF, 0xFF, 0xFF, 0x7F}), status::BadEncodingLimitsExceeded,
         [](Decoder& d) { d.variant(); }},
        {"array longer than the input", bytes({50, 0, 0, 0, 1, 2}), status::BadDecodingError,
         [](Decoder& d) { d.u32Array(); }},
        {"unknown variant type", bytes({0x3F}), status::BadDecodingError, [](Decoder& d) { d.variant(); }},
        {"nested variant", bytes({24, 1, 1}), status::BadDecodingError, [](Decoder& d) { d.variant(); }},
        {"unknown node id encoding", bytes({0x07, 0}), status::BadDecodingError, [](Decoder& d) { d.nodeId(); }},
        {"expanded flags on a node id", bytes({0x80, 1}), status::BadDecodingError, [](Decoder& d) { d.nodeId(); }},
        {"truncated u32", bytes({1, 2}), status::BadDecodingError, [](Decoder& d) { d.u32(); }},
        {"extension object encoding 3", bytes({0, 0, 3}), status::BadDecodingError,
         [](Decoder& d) { d.extensionObject(); }},
    };
    for (const auto& c : cases) {
        Decoder d(c.wire, limits);
        c.read(d);
        EXPECT_EQ(d.status(), c.expected) << c.name;
        EXPECT_EQ(d.u32(), 0u) << c.name << ": reads after a failure return defaults";
    }
}

TEST(DecoderCaps, ElementBudgetCoversAllArraysOfOneInput) {
    DecodeLimits limits;
    limits.maxArrayLength = 10;
    std::string wire;
    Encoder e(wire);
    for (int i = 0; i < 3; ++i) e.u32Array({1, 2, 3, 4});
    Decoder d(wire, limits);
    EXPECT_EQ(d.u32Array().size(), 4u);
    EXPECT_EQ(d.u32Array().size(), 4u);
    d.u32Array();
    EXPECT_EQ(d.status(), status::BadEncodingLimitsExceeded);
}

TEST(DecoderCaps, NestedDiagnosticInfoStopsAtTheDepthCap) {
    std::string wire(20, static_cast<char>(0x40));
    wire.push_back(0);
    Decoder deep(wire, DecodeLimits{});
    deep.skipDiagnosticInfo();
    EXPECT_EQ(deep.status(), status::BadEncodingLimitsExceeded);
    Decoder shallow(bytes({0x40, 0x40, 0x00}), DecodeLimits{});
    shallow.skipDiagnosticInfo();
    EXPECT_TRUE(shallow.ok() && shallow.atEnd());
}

TEST(StatusNames, NamesStandardCodes) {
    EXPECT_EQ(statusName(status::BadNodeIdUnknown), "BadNodeIdUnknown");
    EXPECT_EQ(statusName(status::Good), "Good");
    EXPECT_EQ(statusName(0x80FF1234u), "Unknown");
}

}  // namespace
}  // namespace opcua
