/*
 * Runs the log-in and reset types through decoding and validation. The expected texts and codes
 * pin how keys match, how a wrong kind is reported and where the length limits lie.
 */
#include "core/app/services/parameters/auth_params.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/services/parameters/test_support.h"

namespace core::parameters {
namespace {

TEST(LoginParams, DecodesKeysIgnoringCaseAndSkipsUnknownOnesAndNulls) {
  // EMAIL meets the row named Email once case is dropped. The null is skipped before its value is
  // read, so Platform stays empty instead of failing as a non-string.
  auto p = Decode<LoginParams>(Json::parse(R"({"EMAIL":"a@b.c","password":"pw","Platform":null,"extra":1})"));
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->Email, "a@b.c");
  EXPECT_EQ(p->Password, "pw");
  EXPECT_EQ(p->Platform, "");
}

TEST(LoginParams, AValueOfTheWrongKindNamesTheField) {
  // The array body fails before a key is looked up, so its path is empty and the text speaks of
  // the body.
  const DecodeCase cases[] = {
      {R"({"email":5})", "'email' is number, not a string"},
      {R"({"password":true})", "'password' is boolean, not a string"},
      {R"({"platform":["opcua"]})", "'platform' is array, not a string"},
      {R"(["email"])", "the body is array, not an object"},
  };
  for (const auto& c : cases) ExpectDecodeError<LoginParams>(c);
}

TEST(LoginParams, RulesBoundEachTextAndRequireTheCredentials) {
  // The limits are private to auth_params.cpp and are repeated here: 256 passes and 257 fails for
  // the e-mail, while 1025 and 65 are one past the password and platform limits.
  const std::string longest(256, 'e');
  const ValidationCase<LoginParams> cases[] = {
      {"complete", {"a@b.c", "pw", "opcua"}, {}},
      {"no e-mail", {"", "pw", ""}, {{"email", "validation_required"}}},
      {"no password", {"a@b.c", "", ""}, {{"password", "validation_required"}}},
      {"e-mail at its limit", {longest, "pw", ""}, {}},
      {"e-mail over it", {longest + "e", "pw", ""}, {{"email", "validation_length_too_long"}}},
      {"password over its limit", {"a@b.c", std::string(1025, 'p'), ""}, {{"password", "validation_length_too_long"}}},
      {"platform over its limit", {"a@b.c", "pw", std::string(65, 'x')}, {{"platform", "validation_length_too_long"}}},
  };
  for (const auto& c : cases) ExpectCodes(c);
}

TEST(ResetUserParams, DecodesAllFourTextsAndBoundsThem) {
  auto p = Decode<ResetUserParams>(
      Json::parse(R"({"key":"k","email":"a@b.c","password":"12345678","confirmpassword":"12345678"})"));
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->ConfirmPassword, "12345678");
  // The error path takes the key as the body spells it.
  ExpectDecodeError<ResetUserParams>({R"({"confirmPassword":1})", "'confirmPassword' is number, not a string"});
  ExpectCodes<ResetUserParams>({"oversized key", {std::string(8193, 'k'), "", "", ""},
                                {{"key", "validation_length_too_long"}}});
}

}  // namespace
}  // namespace core::parameters
