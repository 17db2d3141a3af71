/*
 * Tests the message envelope in both directions, the progress and status error texts, and the
 * parser beneath the envelope. Encoding is compared as exact text, because key order and left-out
 * members are part of the format. Decoding is fed wrong types, excess size and depth, bad bytes
 * and NUL characters, often with the exact error expected. MovingParse is held against
 * Json::parse, which serves as the reference.
 */
#include <gtest/gtest.h>

#include "core/lib/mqtt_api/message.h"
#include "core/lib/mqtt_api/moving_parse.h"
#include "core/lib/mqtt_api/mqtt_error.h"
#include "core/lib/mqtt_api/progress.h"

namespace core::mqtt_api {
namespace {

TEST(Message, EncodesInKeyOrderAndLeavesOutEmptyFields) {
  Message ok;
  ok.Status = "ok";
  ok.Body = Json::object();
  EXPECT_EQ(*ok.ToJson(), R"({"status":"ok","body":{}})");

  Message full;
  // The fields are set in the reverse of the output order, and "z" before "a", to show that the
  // envelope's order is fixed while the body keeps insertion order.
  full.Body = Json::object();
  full.Body["z"] = 1;
  full.Body["a"] = 2;
  full.Gateways["gw"] = 3;
  full.UserID = 7;
  full.Status = "busy";
  full.Meta["user"] = std::string("never sent");
  EXPECT_EQ(*full.ToJson(), R"({"status":"busy","userID":7,"gateways":{"gw":3},"body":{"z":1,"a":2}})");

  EXPECT_EQ(*Message{}.ToJson(), R"({"body":null})");
}

TEST(Message, ReplacesTextsThatAreNotUtf8) {
  Message m;
  m.Body = Json::object();
  m.Body["name"] = std::string("a\xff\xfe");
  auto text = m.ToJson();
  ASSERT_TRUE(text.ok()) << text.message();
  // Each of the two bad bytes becomes one U+FFFD, written EF BF BD in UTF-8.
  EXPECT_EQ(*text, "{\"body\":{\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}}");
}

TEST(Message, RefusesWhatIsTooLargeOrTooDeepBeforeParsing) {
  // The brackets balance, so this is valid JSON and only the depth check can refuse it.
  const std::string deep = R"({"body":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  auto m = Message::FromJson(deep);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.message().find("nested deeper than"), std::string::npos) << m.message();
  // The payload is 2017 bytes, over the limit of 1000 given here but far below the default.
  auto big = Message::FromJson(R"({"body":{"a":")" + std::string(2000, 'x') + R"("}})", 1000);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.message().find("larger than the limit"), std::string::npos) << big.message();
  // The parser's complaint quotes the bad bytes; the error text stays UTF-8.
  auto bad = Message::FromJson("{\"body\":{\"a\":\xff}}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().find('\xff'), std::string::npos) << bad.message();
}

TEST(Message, DecodesTheEnvelope) {
  // The members come in another order than ToJson writes, with an unknown key among them.
  auto m = Message::FromJson(R"({"body":{"b":[1]},"extra":true,"userID":5,"status":"ok","gateways":{"g":2}})");
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->Status, "ok");
  EXPECT_EQ(m->UserID, 5u);
  EXPECT_EQ(m->Gateways.at("g"), 2);
  EXPECT_EQ(m->Body.dump(), R"({"b":[1]})");

  for (const char* noBody : {"{}", R"({"body":null})", R"({"status":null})"}) {
    auto empty = Message::FromJson(noBody);
    ASSERT_TRUE(empty.ok()) << noBody;
    EXPECT_TRUE(empty->Body.is_object() && empty->Body.empty()) << noBody;
  }
}

TEST(Message, RejectsWhatIsNotAnEnvelope) {
  // Besides wrong types, the list has empty input, JSON that is not an object, and an object
  // followed by more text.
  for (const char* bad : {"", "not json", "[1]", "42", "null", R"({"status":5})", R"({"userID":-1})",
                          R"({"userID":1.5})", R"({"body":[]})", R"({"gateways":{"g":"x"}})", R"({"a":1} x)"}) {
    EXPECT_FALSE(Message::FromJson(bad).ok()) << bad;
  }
}

TEST(Message, RefusesABodyWithATextHoldingNulNamingIt) {
  struct Case {
    const char* payload;
    const char* error;  // empty: decoded
  };
  // The first row has two bad texts and expects the first one's name. Array items are named by
  // index from 0, a NUL in a key is shown as an escape, and the last row shows that other control
  // characters pass.
  const Case cases[] = {
      {R"({"body":{"name":"m\u0000n","city":"C\u0000D"}})", "'name' holds a NUL character"},
      {R"({"body":{"config":{"name":"a","note":"\u0000"}}})", "'config.note' holds a NUL character"},
      {R"({"body":{"sensors":["a","b\u0000"]}})", "'sensors.1' holds a NUL character"},
      {R"({"body":{"k\u0000y":1}})", "'k\\u0000y' holds a NUL character"},
      {R"({"body":{"name":"m\u0001n","list":[1,{"a":null}]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto m = Message::FromJson(c.payload);
    if (*c.error == '\0') {
      EXPECT_TRUE(m.ok()) << m.message();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.message(), c.error);
    }
  }
}

// These are raw NUL bytes in the payload, unlike the escaped ones above, which are valid JSON and
// are found only after parsing.
TEST(Message, ANulByteIsNeverTheEndOfTheText) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL, which a plain C string would lose. In the second
  // text the NUL follows 11 bytes, so the error names byte 12.
  for (const std::string& bad : {R"({"body":{}})"s + '\0' + "garbage{[", R"({"body":{}})"s + '\0',
                                 R"({"body":)"s + '\0' + "{}}", "\0"s}) {
    // Dumping as JSON escapes the NUL, so the trace shows the whole payload.
    SCOPED_TRACE(Json(bad).dump());
    auto m = Message::FromJson(bad);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.message(), "not valid JSON (at byte " + std::to_string(bad.find('\0') + 1) + ")");
  }
}

TEST(Progress, EncodesItsValues) {
  EXPECT_EQ(*Progress().ToJson(), "{}");
  EXPECT_EQ(*Progress({{"status", "validating"}, {"percent", 50}}).ToJson(), R"({"status":"validating","percent":50})");
}

TEST(MqttError, NamesTheStatus) {
  EXPECT_EQ(MqttError{"busy"}.Error(), "service responded with status 'busy'");
}

TEST(MovingParse, BuildsTheParsersTreeAndStopsWhereItDoes) {
  // The second text repeats the key "c", where the later value wins, and the fourth is the largest
  // 64-bit unsigned integer, which must not turn into a floating-point number.
  const char* texts[] = {
      R"({"body":{"image":"aGVsbG8=","n":[1,-2,3.5,true,null,{"x":[[]]}]},"status":"ok"})",
      R"({"b":1,"a":{"c":"d","c":"e"},"z":[{"y":"w"},"v"]})",
      R"("text")", "18446744073709551615", "[]", R"({"a":"\u00e9\n"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto parsed = MovingParse(text);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.value, Json::parse(text));
    EXPECT_EQ(parsed.value.dump(), Json::parse(text).dump()) << "the members' order";
  }
  for (const char* bad : {R"({"a":)", R"({"a" 1})", "[1,]", "", "1e999"}) {
    SCOPED_TRACE(bad);
    auto parsed = MovingParse(bad);
    EXPECT_FALSE(parsed.ok);
    // Parser positions count from 1, so 0 can stand for no syntax error.
    std::size_t byte = 0;
    try {
      Json ignored = Json::parse(bad);
    } catch (const Json::exception& e) {
      // "1e999" is well-formed but out of range; it throws another exception type, so byte stays 0
      // and failedAt must be empty.
      if (auto* p = dynamic_cast<const Json::parse_error*>(&e)) byte = p->byte;
    }
    if (byte != 0) {
      EXPECT_EQ(parsed.failedAt, byte);
    } else {
      EXPECT_FALSE(parsed.failedAt) << "out of range, not a syntax error";
    }
  }
}

}  // namespace
}  // namespace core::mqtt_api
