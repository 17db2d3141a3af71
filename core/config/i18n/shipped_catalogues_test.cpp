// The installation's own catalogues: every validation code has a text in each
// locale, with the same placeholders.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/config/i18n/catalogue.h"
#include "core/config/i18n/i18n.h"
#include "core/config/i18n/message_template.h"

namespace core::i18n {
namespace {

// Built from the repository root given at compile time, so the tests do not depend on the working
// directory.
const std::filesystem::path kShipped = std::filesystem::path(KYV_REPO_ROOT) / "config/i18n";

const char* const kValidationCodes[] = {
    "validation_required",
    "validation_not_nil_required",
    "validation_min_greater_equal_than_required",
    "validation_max_less_equal_than_required",
    "validation_length_out_of_range",
    "validation_length_too_short",
    "validation_length_too_long",
    "validation_in_invalid",
    "validation_is_email",
    "validation_is_host",
    "validation_is_int",
    "validation_whole_number_range",
    "validation_uniqueness",
    "validation_missing",
    "validation_match",
    "validation_format",
};

// The pattern accepts the form FillTemplate does: blanks around a dot and a name. A set is
// returned because translations may reorder or repeat placeholders: "{{.min}} to {{.max}}" and
// "{{.max}}, {{.min}}" compare equal.
std::set<std::string> placeholders(const std::string& text) {
  static const std::regex placeholder(R"(\{\{\s*\.(\w+)\s*\}\})");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// Goes through SetupI18n, so every .yml file in the directory must load, not just the two read
// below.
TEST(ShippedCatalogues, LoadAsAtStart) {
  Status s = SetupI18n(kShipped);
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST(ShippedCatalogues, EveryValidationCodeInGermanAndEnglish) {
  // The files are read directly rather than through a translator, whose fallback would hide a text
  // missing from one locale.
  Result<Messages> de = LoadCatalogue(kShipped / "de.yml");
  Result<Messages> en = LoadCatalogue(kShipped / "en.yml");
  ASSERT_TRUE(de.ok()) << de.message();
  ASSERT_TRUE(en.ok()) << en.message();
  // One value for each name the texts may use; a German text with any other placeholder fails to
  // fill below.
  const Sub params{{"threshold", "1"}, {"min", "2"}, {"max", "3"}};
  for (const char* code : kValidationCodes) {
    SCOPED_TRACE(code);
    std::string id = std::string("models.errors.") + code;
    // Asserted, not expected, since at() throws on a missing identifier.
    ASSERT_TRUE(de->contains(id));
    ASSERT_TRUE(en->contains(id));
    EXPECT_NE(de->at(id), en->at(id)) << "the German text is a translation";
    EXPECT_EQ(placeholders(de->at(id)), placeholders(en->at(id)));
    EXPECT_TRUE(FillTemplate(de->at(id), params).ok());
  }
  // Equal sets could both be empty or share a wrong name, so two codes are checked against the
  // literal names.
  EXPECT_EQ(placeholders(en->at("models.errors.validation_length_out_of_range")),
            (std::set<std::string>{"min", "max"}));
  EXPECT_EQ(placeholders(en->at("models.errors.validation_min_greater_equal_than_required")),
            (std::set<std::string>{"threshold"}));
}

}  // namespace
}  // namespace core::i18n
