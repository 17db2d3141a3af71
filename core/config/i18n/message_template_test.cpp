/*
 * Two tables pin down FillTemplate: texts that must fill completely, and texts that must fail with
 * a recognisable reason. Reasons are matched as substrings, so the wording around them may change.
 */
#include "core/config/i18n/message_template.h"

#include <gtest/gtest.h>

namespace core::i18n {
namespace {

TEST(FillTemplate, PlaceholdersFromTheData) {
  const Sub data{{"min", "3"}, {"max", "10"}, {"threshold", "600"}};
  struct Case { const char* text; const char* filled; };
  // The cases include blanks inside the braces, adjacent placeholders, which must not lose or
  // repeat characters ("33"), and single braces, which are ordinary text. `threshold` goes unused
  // in most of them: surplus data is no error.
  for (const Case& c : {Case{"no placeholders", "no placeholders"},
                        Case{"between {{.min}} and {{.max}}", "between 3 and 10"},
                        Case{"{{ .threshold }} s", "600 s"},
                        Case{"{{.min}}{{.min}}", "33"},
                        Case{"single { braces } stay", "single { braces } stay"},
                        Case{"", ""}}) {
    Result<std::string> r = FillTemplate(c.text, data);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    EXPECT_EQ(*r, c.filled);
  }
}

TEST(FillTemplate, TextsThatCannotBeFilled) {
  struct Case { const char* text; const char* reason; };
  for (const Case& c : {Case{"at least {{.min}}", "no value for {{.min}}"},
                        Case{"unclosed {{.min", "unclosed action"},
                        Case{"{{min}}", "unsupported action {{min}}"},
                        Case{"{{.min | printf}}", "unsupported action"},
                        Case{"{{.}}", "unsupported action"}}) {
    // The data is empty throughout, yet only the first case reports a missing value: the form of
    // the action is checked before the lookup.
    Result<std::string> r = FillTemplate(c.text, Sub{});
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.message().find(c.reason), std::string::npos) << r.message();
  }
}

}  // namespace
}  // namespace core::i18n
