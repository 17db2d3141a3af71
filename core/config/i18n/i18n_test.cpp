/*
 * Exercises setup, lookup and validation texts end to end: each test writes catalogues to a
 * scratch directory, loads them through SetupI18n and asks the resulting translators. The
 * fixture's log sink collects the lines, so tests can check warnings as well as texts. The
 * translators are global state, so every test loads its own before using them.
 */
#include "core/config/i18n/i18n.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/testing/scratch.h"
#include "core/lib/log/log.h"

namespace core::i18n {
namespace {

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetupLogger("debug", [this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink from SetUp captures this fixture, so it is replaced before `lines` is destroyed.
  void TearDown() override { log::SetupLogger("", log::Sink{}); }

  // Only the WARNING lines, from their message on.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.find("[WARN]") == std::string::npos) continue;
      // The message starts after the first ") " of the log line; what precedes it is cut off,
      // which lets tests compare exact texts.
      out.push_back(l.substr(l.find(") ") + 2));
    }
    return out;
  }

  void load() {
    Status s = SetupI18n(dir.path());
    // A failed ASSERT leaves only load(), not the calling test.
    ASSERT_TRUE(s.ok()) << s.message();
  }

  test::ScratchDir dir;
  std::vector<std::string> lines;
};

// Three catalogues with partly disjoint keys tell the fallback steps apart. "both" is in en and
// it, so "de" must get the English text; "only_it" is reached only by the final pass over all
// locales. "it" asking for "greeting" gets "Hello", not "Hallo", because English precedes map
// order.
TEST_F(I18nTest, LookupFallsBackEnglishFirstThenAnyCatalogue) {
  dir.write("de.yml", "greeting: Hallo\nmodels:\n  errors:\n    validation_required: darf nicht leer sein\n");
  dir.write("en.yml", "greeting: Hello\nonly_en: English only\nboth: from en\n");
  dir.write("it.yml", "only_it: solo italiano\nboth: da it\n");
  load();
  struct Case { const char* locale; const char* id; const char* text; };
  const Case cases[] = {
      {"de", "greeting", "Hallo"},
      {"en", "greeting", "Hello"},
      {"fr", "greeting", "Hallo"},  // unknown locale: the German translator
      {"", "greeting", "Hallo"},
      {"de", "only_en", "English only"},
      {"de", "only_it", "solo italiano"},
      {"de", "both", "from en"},
      {"it", "greeting", "Hello"},
      {"en", "models.errors.validation_required", "darf nicht leer sein"},
  };
  for (const Case& c : cases) {
    const I18n* t = Translator(c.locale);
    ASSERT_NE(t, nullptr) << c.locale;
    EXPECT_EQ(t->T(c.id), c.text) << c.locale << " " << c.id;
  }
  EXPECT_EQ(Translator("fr")->Locale(), "de");
  // A text borrowed from another locale is a normal result and logs nothing.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(I18nTest, MissingOrUnfillableTextGivesTheIdentifierAndAWarning) {
  dir.write("de.yml", "limit: \"höchstens {{.max}}\"\n");
  load();
  const I18n& de = *Translator("de");
  EXPECT_EQ(de.T("limit", {{"max", "10"}}), "höchstens 10");
  EXPECT_TRUE(warnings().empty());

  EXPECT_EQ(de.T("mail.nothing_here"), "mail.nothing_here");
  // The text exists, but without data {{.max}} has no value; the fill error takes the same path as
  // a missing text, so the half-filled text is not returned.
  EXPECT_EQ(de.T("limit"), "limit");
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "Translation missing: message \"mail.nothing_here\" not found",
                            "Translation missing: template: no value for {{.max}}",
                        }));
}

// "a" is in both files and the later one wins; "b" is only in the earlier one and survives, so
// files merge by identifier rather than replace each other.
TEST_F(I18nTest, LaterFileOfTheSameLocaleWins) {
  // "de.extra.yml" sorts before "de.yml".
  dir.write("de.extra.yml", "a: extra a\nb: extra b\n");
  dir.write("de.yml", "a: main a\n");
  // Both files hold broken YAML under other extensions: if either were picked up, load() would
  // fail.
  dir.write("README.md", "not a catalogue: [\n");
  dir.write("fr.yaml", "not a catalogue: [\n");
  load();
  EXPECT_EQ(Translator("de")->T("a"), "main a");
  EXPECT_EQ(Translator("de")->T("b"), "extra b");
}

// In the first case de.yml is good and is read before en.yml fails, yet "de" must be absent
// afterwards: translators appear only once all files have loaded.
TEST_F(I18nTest, SetupFailuresNameTheFile) {
  struct Case { const char* name; std::vector<std::pair<const char*, const char*>> files; const char* message; };
  const Case cases[] = {
      {"malformed catalogue", {{"de.yml", "a: ok\n"}, {"en.yml", "a: [x\n"}}, "/en.yml: "},
      {"list instead of text", {{"de.yml", "a:\n  - x\n"}}, "/de.yml: "},
      {"no German catalogue", {{"en.yml", "a: b\n"}}, "no message catalogue for locale \"de\""},
      {"no catalogue at all", {}, "/de.yml is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's directory, so files of the previous case must go first.
    dir.clear();
    for (const auto& [name, text] : c.files) dir.write(name, text);
    Status s = SetupI18n(dir.path());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.message), std::string::npos) << s.message();
    EXPECT_EQ(Translator("en"), nullptr);
    EXPECT_EQ(Translator("de"), nullptr);
  }
  // A missing directory counts as one without catalogues and fails on the required "de".
  Status gone = SetupI18n(dir.path() / "missing");
  EXPECT_FALSE(gone.ok());
}

// Covers a text without parameters, one with two, an unknown code and a plain string. The filled
// errors lose their parameters, and the plain string passes through unchanged.
TEST_F(I18nTest, TranslateValidationFillsCodedErrors) {
  dir.write("de.yml",
            "models:\n  errors:\n    validation_required: darf nicht leer sein\n"
            "    validation_length_out_of_range: \"Länge zwischen {{.min}} und {{.max}}\"\n");
  load();
  ValidationErrors in{
      {"name", CodedError{"validation_required", "cannot be blank", {}}},
      {"password", CodedError{"validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}",
                              {{"min", "8"}, {"max", "64"}}}},
      {"email", CodedError{"validation_unheard_of", "is odd", {{"x", "1"}}}},
      {"location", std::string("database is down")},
  };
  ValidationErrors out = Translator("de")->TranslateValidation(in);
  ValidationErrors expected{
      {"name", CodedError{"validation_required", "darf nicht leer sein", {}}},
      {"password", CodedError{"validation_length_out_of_range", "Länge zwischen 8 und 64", {}}},
      {"email", CodedError{"validation_unheard_of", "models.errors.validation_unheard_of", {}}},
      {"location", std::string("database is down")},
  };
  EXPECT_EQ(out, expected);
  // The unknown code warns twice, in this order: T reports the lookup, then TranslateValidation
  // adds the default message.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "Translation missing: message \"models.errors.validation_unheard_of\" not found",
                            "TRANSLATE validation_unheard_of: is odd",
                        }));
}

}  // namespace
}  // namespace core::i18n
