/*
 * Tests the validation rules in three ways: on hand-picked edges, against regular expressions that
 * state the same grammar, and on very long values. The comparison feeds generated short texts to a
 * rule and its expression and demands the same answer from both. The long values go to the rules
 * alone, since the expressions may recurse too deeply on them. UsableIdentifier and UsableKey are
 * held to the same standard as the rules.
 */
#include <arpa/inet.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/models/site_rules.h"
#include "core/app/models/validation.h"

namespace core::models::validation {
namespace {

TEST(ValidationRulesTest, EachRuleOnItsEdges) {
  struct Case {
    const char* name;
    Rule rule;
    std::vector<std::string> pass, fail;
  };
  // The empty text is listed as passing for every rule but the required one. Lengths are bytes:
  // "\xc3\xa4" is one letter of 2 bytes and fits into 3, two of them make 4 and do not. The twenty
  // nines exceed 64 bits and still count as at least 1, while their negative does not.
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
  // "ab" fails the length rule and the one after it; the earlier error must be kept.
  Check(errors, "name", "ab", {Required(), Length(3, 5), Holds(false, "validation_uniqueness", "is already taken")});
  // A value that passes leaves no entry, hence two errors for three checks.
  Check(errors, "ok", "fine", {Required()});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(std::get<i18n::CodedError>(errors.at("email")), (i18n::CodedError{"validation_required", "cannot be blank", {}}));
  EXPECT_EQ(std::get<i18n::CodedError>(errors.at("name")),
            (i18n::CodedError{"validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}",
                              {{"min", "3"}, {"max", "5"}}}));
}

// Every text of up to `maxLength` characters drawn from `alphabet`.
std::vector<std::string> allTexts(std::string_view alphabet, std::size_t maxLength) {
  std::vector<std::string> texts{""};
  // Each round extends the texts of the previous length, which start at from. The end is fixed
  // before appending, so the new texts wait for the next round. The alphabet "ab" with length 2
  // gives "", a, b, aa, ab, ba, bb.
  for (std::size_t from = 0, length = 1; length <= maxLength; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    from = to;
  }
  return texts;
}

// Labels of the lengths around the limit of 63, joined by dots.
std::vector<std::string> labelEdges(char fill) {
  std::vector<std::string> texts;
  // Adding a hyphen or underscore to 62 characters reaches the limit of 63, and adding one to 63
  // passes it, so the affixed forms probe the edge as well.
  for (std::size_t n : {61, 62, 63, 64}) {
    const std::string label(n, fill);
    for (const std::string& s : {label, "a." + label, label + ".b", label + "-", "-" + label, label + "_",
                                 label + ".", "x@" + label, "x@" + label + ".de", "x@a" + label.substr(1) + "-"})
      texts.push_back(s);
  }
  return texts;
}

// The expression for host names does not cover addresses with colons, so the reference side of the
// host case needs this check beside it.
bool isIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

TEST(ValidationRulesTest, TheScannersAnswerAsTheExpressionsTheyReplaced) {
  // The expressions the rules were written as; here only for short texts.
  const std::regex email(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)"
      R"((?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  // One leading character and up to 62 more make the 63 of a label. The last class allows a single
  // closing dot or underscore.
  const std::regex dnsName(R"(^[a-zA-Z0-9_][a-zA-Z0-9_-]{0,62}(\.[a-zA-Z0-9_][a-zA-Z0-9_-]{0,62})*[._]?$)");
  const std::regex integer(R"(^[-+]?(0|[1-9][0-9]*)$)");
  const std::regex identifier("^[a-z0-9][a-z0-9_-]{0,62}$");
  const std::regex key("^[0-9a-f]{64}$");
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> scanned, expressed;
  };
  // The references accept the empty text where the rule does. The identifier case has no such
  // exception, because an empty identifier must be refused.
  const Case cases[] = {
      {"email", Email().passes, [&](const std::string& v) { return v.empty() || std::regex_match(v, email); }},
      {"host", Host().passes,
       [&](const std::string& v) { return v.empty() || isIp(v) || (v.size() <= 255 && std::regex_match(v, dnsName)); }},
      {"int", Int().passes, [&](const std::string& v) { return v.empty() || std::regex_match(v, integer); }},
      {"identifier", UsableIdentifier, [&](const std::string& v) { return std::regex_match(v, identifier); }},
      {"key", UsableKey, [&](const std::string& v) { return v.empty() || std::regex_match(v, key); }},
  };
  // Nine characters in up to five places give 66430 texts, among them misplaced dots, signs and
  // hyphens that nobody would list by hand. The second alphabet adds 781 made for integers.
  std::vector<std::string> texts = allTexts("a0Z-_.@+9", 5);
  for (const std::string& t : allTexts("01-+x", 4)) texts.push_back(t);
  for (char fill : {'a', '_', '-'})
    for (std::string& t : labelEdges(fill)) texts.push_back(std::move(t));
  // These sit on the edges of the key: 64 lower-case hex digits pass, 63 or upper case do not.
  texts.push_back(std::string(64, 'f'));
  texts.push_back(std::string(63, 'f'));
  texts.push_back(std::string(64, 'F'));
  for (const auto& c : cases) {
    int differ = 0;
    for (const auto& t : texts) {
      if (c.scanned(t) == c.expressed(t)) continue;
      // All differences are counted but only the first five are printed, so a broken rule does not
      // flood the output.
      if (++differ <= 5) ADD_FAILURE() << c.name << " answers " << c.scanned(t) << " for '" << t << "'";
    }
    EXPECT_EQ(differ, 0) << c.name;
  }
}

std::string repeated(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

TEST(ValidationRulesTest, LongValuesAreAnsweredWithoutExhaustingTheStack) {
  // A backtracking matcher recursed once per character: 200,000 characters
  // overflowed even a thread's 8 MiB stack.
  const std::vector<std::size_t> lengths{3000, 200000};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    // Exactly n digits without a leading zero, so the integer rule accepts it however large the
    // number is.
    const std::string digits = "1" + std::string(n - 1, '0');
    const std::string letters(n, 'a');
    struct Case {
      const char* name;
      std::function<bool(std::string_view)> rule;
      std::string value;
      bool passes;
    };
    // The refusals come from different causes. A long host name breaks the limit of 255 bytes,
    // although each "b" is a proper label, whereas an address has no limit on its whole length
    // here. For the bounds the number is beyond 64 bits, so its sign alone decides.
    const Case cases[] = {
        {"int, digits", Int().passes, digits, true},
        {"int, signed digits", Int().passes, "-" + digits, true},
        {"int, a letter at the end", Int().passes, digits + "x", false},
        {"int, a leading zero", Int().passes, "0" + digits, false},
        {"min, digits", Min(0).passes, digits, true},
        {"max, digits", Max(100).passes, digits, false},
        {"min, negative digits", Min(0).passes, "-" + digits, false},
        {"email, long local part", Email().passes, letters + "@example.com", true},
        {"email, long domain label", Email().passes, "a@" + letters, false},
        {"email, many labels", Email().passes, "a@" + repeated("b.", n / 2) + "de", true},
        {"email, empty labels", Email().passes, "a@b" + std::string(n, '.') + "de", false},
        {"host, many labels", Host().passes, repeated("b.", n / 2), false},
        {"host, long name", Host().passes, letters, false},
        {"identifier, long", UsableIdentifier, letters, false},
        {"key, long", UsableKey, std::string(n, 'f'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rule(c.value), c.passes) << c.name;
  }
}

TEST(ValidationRulesTest, ALongIntegerGetsTheRangeErrorOfItsField) {
  i18n::ValidationErrors errors;
  // The 3000 digits pass the integer rule and count as far above 0, so the upper bound is the
  // first rule to fail. The user is told that the number is too large, not that it is no number.
  Check(errors, "value", "1" + std::string(2999, '0'), {Int(), Min(0), Max(1000)});
  ASSERT_EQ(errors.count("value"), 1u);
  EXPECT_EQ(std::get<i18n::CodedError>(errors.at("value")).code, "validation_max_less_equal_than_required");
}

}  // namespace
}  // namespace core::models::validation
