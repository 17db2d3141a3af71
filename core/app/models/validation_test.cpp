#include <gtest/gtest.h>

#include "core/app/models/validation.h"

namespace core::models::validation {
namespace {

TEST(ValidationRulesTest, EachRuleOnItsEdges) {
  struct Case {
    const char* name;
    Rule rule;
    std::vector<std::string> pass, fail;
  };
  for (const auto& c : std::vector<Case>{
           {"required", Required(), {"x", " "}, {""}},
           {"length 2..3", Length(2, 3), {"", "ab", "abc"}, {"a", "abcd"}},
           {"min length 8", MinLength(8), {"", "12345678"}, {"1234567"}},
           {"max length 3", MaxLength(3), {"", "abc", "\xc3\xa4"}, {"abcd", "\xc3\xa4\xc3\xa4"}},
           {"in", In({"bar", "psi"}), {"", "bar", "psi"}, {"Bar", "bars"}},
           {"email", Email(), {"", "a@b", "first.last+tag@mail.example.com"},
            {"a.example.com", "a@", "@b.c", "a b@c.d", "a@b..c", "a@-b.c"}},
           {"host", Host(), {"", "localhost", "mail.example.com", "10.0.0.1", "fe80::1", "host_1.lan."},
            {"a b", "-a", "a..b", "http://a", std::string(64, 'a')}},
           {"int", Int(), {"", "0", "-1", "+7", "123"}, {"007", "1.5", "1e3", " 1", "1 ", "--1", "x"}},
           {"min 1", Min(1), {"", "1", "+1", "99999999999999999999"}, {"0", "-5", "-99999999999999999999", "x"}},
       }) {
    for (const auto& v : c.pass) EXPECT_TRUE(c.rule.passes(v)) << c.name << " should pass '" << v << "'";
    for (const auto& v : c.fail) EXPECT_FALSE(c.rule.passes(v)) << c.name << " should fail '" << v << "'";
  }
}

TEST(ValidationRulesTest, FirstFailingRuleOfAFieldIsReported) {
  i18n::ValidationErrors errors;
  Check(errors, "email", "", {Required(), Email()});
  Check(errors, "name", "ab", {Required(), Length(3, 5), Holds(false, "validation_uniqueness", "is already taken")});
  Check(errors, "ok", "fine", {Required()});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(std::get<i18n::CodedError>(errors.at("email")), (i18n::CodedError{"validation_required", "cannot be blank", {}}));
  EXPECT_EQ(std::get<i18n::CodedError>(errors.at("name")),
            (i18n::CodedError{"validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}",
                              {{"min", "3"}, {"max", "5"}}}));
}

}  // namespace
}  // namespace core::models::validation
