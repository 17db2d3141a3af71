/*
 * Checks the encoder against known pairs, the decoder against the same pairs reversed, and then
 * the decoder's tolerance for line breaks and its refusals.
 */
#include "core/app/helpers/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace core::helpers {
namespace {

struct Pair { std::string plain, encoded; };
const Pair kPairs[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    {std::string("\x00\xff\xfe", 3), "AP/+"},  // both non-letter characters of the alphabet
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const Pair& p : kPairs) {
    EXPECT_EQ(Base64Encode(p.plain), p.encoded);
    Result<std::string> decoded = Base64Decode(p.encoded);
    ASSERT_TRUE(decoded.ok()) << p.encoded << ": " << decoded.message();
    EXPECT_EQ(*decoded, p.plain);
  }
}

TEST(Base64, DecodingSkipsLineBreaks) {
  // The breaks fall between groups, between the two padding characters and after the end, which
  // three different places in the decoder have to skip.
  Result<std::string> decoded = Base64Decode("Zm9v\r\nYmFy\nZg=\r\n=\n");
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, "foobarf");
}

// Covers text ending inside a group, padding too early or after a full group, data after padding,
// and characters outside the alphabet. "Zm9v=" fails at byte 4, because there the padding would
// start a new group.
TEST(Base64, RejectsMalformedText) {
  for (const char* bad : {"Zm9", "Zg", "Zg=", "Z===", "====", "Zm9v=", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v YmFy",
                          "Zg=a"}) {
    Result<std::string> decoded = Base64Decode(bad);
    ASSERT_FALSE(decoded.ok()) << bad;
    EXPECT_TRUE(decoded.message().starts_with("illegal base64 data at input byte")) << bad;
  }
}

TEST(BasicAuth, EncodesUserColonPassword) {
  EXPECT_EQ(BasicAuth("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicAuth("", ""), "Og==");
}

}  // namespace
}  // namespace core::helpers
