/*
 * Pins the edge behaviour of the text and number conversions and of the payload parser with tables
 * of inputs and exact results. Unreadable times and MAC texts are expected to give -1.
 */
#include "mirror/convert.h"

#include <gtest/gtest.h>

#include "mirror/json_payload.h"

namespace varrow {
namespace {

// Both 10:11:12 texts give the same seconds, although one carries +0200.
TEST(ConvertTest, TimeTextsAreReadAsUtcIgnoringOffsetAndFraction) {
    const struct {
        const char* text;
        std::int64_t seconds;
    } cases[] = {
        {"2023-05-04T10:11:12.345+0200", 1683195072},
        {"2023-05-04T10:11:12Z", 1683195072},
        {"1970-01-01T00:00:00", 0},
        {"2023-13-01T00:00:00Z", 1704067200},  // month 13 rolls into the next year
        {"2023-05-04T10:11", -1},
        {"2023-05-04 10:11:12", -1},
        {"", -1},
        {"garbage", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parseiso8601utc(c.text), c.seconds) << c.text;
    // DateTime counts 100 ns ticks from 1601, so -1 must land exactly 10000000 ticks before the
    // 1970 value.
    EXPECT_EQ(unixSecondsToDateTime(-1), 116444736000000000 - 10000000);
}

// The first group is the highest byte. Groups may have one digit or two, and there must be exactly
// six.
TEST(ConvertTest, MacTextsBecomeBigEndian48BitNumbers) {
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"aa:bb:cc:dd:ee:ff", 0xaabbccddeeff},
        {"AA:BB:CC:DD:EE:FF", 0xaabbccddeeff},
        {"1:2:3:4:5:6", 0x010203040506},
        {"aa:bb:cc:dd:ee", -1},
        {"aa:bb:cc:dd:ee:ff:00", -1},
        {"aa:bb:cc:dd:ee:fff", -1},
        {"aa:bb:cc:dd:ee:fg", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(mac2int(c.text), c.value) << c.text;
    // As an unsigned number the failure value is all ones, which no 48-bit address can equal.
    EXPECT_EQ(static_cast<std::uint64_t>(mac2int("x")), ~std::uint64_t{0});
}

// 70000 - 65536 = 4464. The result -1 for 1e12 fits a clamp to 0x7fffffff, whose low 16 bits are
// all ones, and 0 for -1e12 fits 0x80000000.
TEST(ConvertTest, NumbersBecomeInt16ByTruncatingClampingAndTakingTheLowBits) {
    const struct {
        double number;
        std::int16_t value;
    } cases[] = {{70000, 4464}, {-1.9, -1}, {1.9, 1}, {32768, -32768}, {1e12, -1}, {-1e12, 0}, {-70000, -4464}};
    for (const auto& c : cases) EXPECT_EQ(toInt16(c.number), c.value) << c.number;
}

// An empty payload is accepted with null json. Leading space passes but trailing space does not,
// and brackets inside a string do not count as nesting.
TEST(ConvertTest, PayloadsMustBeExactlyOneJsonValueWithinTheCaps) {
    EXPECT_TRUE(parsePayload("").ok);
    EXPECT_EQ(parsePayload("").json, nullptr);
    EXPECT_TRUE(parsePayload("{}").ok);
    EXPECT_TRUE(parsePayload(" {\"a\":1}").ok);
    EXPECT_FALSE(parsePayload("{} ").ok);
    EXPECT_FALSE(parsePayload("{}{}").ok);
    EXPECT_FALSE(parsePayload("{").ok);
    EXPECT_FALSE(parsePayload(std::string(40, '[') + std::string(40, ']')).ok);
    EXPECT_TRUE(parsePayload("{\"a\":\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"}").ok);
    EXPECT_FALSE(parsePayload(std::string(kMaxPayloadBytes + 1, ' ')).ok);
}

}  // namespace
}  // namespace varrow
