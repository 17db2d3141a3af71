/*
 * Runs the loader on files written to a scratch directory, and LocaleOf on paths that need not
 * exist. Good YAML is compared with the whole expected map, so a surplus identifier fails as well
 * as a missing one; bad YAML must give an error that begins with the path.
 */
#include "core/config/i18n/catalogue.h"

#include <gtest/gtest.h>

#include "core/config/testing/scratch.h"

namespace core::i18n {
namespace {

TEST(LoadCatalogue, NestedKeysJoinedWithDots) {
  struct Case { const char* name; const char* yaml; Messages messages; };
  const Case cases[] = {
      {"nested", "models:\n  errors:\n    validation_required: darf nicht leer sein\n",
       {{"models.errors.validation_required", "darf nicht leer sein"}}},
      {"mixed depths", "title: Hallo\nmail:\n  alarm:\n    subject: \"Alarm {{.tool}}\"\n  footer: Gruß\n",
       {{"title", "Hallo"}, {"mail.alarm.subject", "Alarm {{.tool}}"}, {"mail.footer", "Gruß"}}},
      {"key without text", "a:\n  b:\n  c: x\n", {{"a.c", "x"}}},
      {"number as text", "count: 5\n", {{"count", "5"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    Result<Messages> m = LoadCatalogue(dir.write("de.yml", c.yaml));
    ASSERT_TRUE(m.ok()) << m.message();
    EXPECT_EQ(*m, c.messages);
  }
}

TEST(LoadCatalogue, MalformedFilesNameTheFile) {
  // In order: a list under a key, a bare text as root, a syntax error, a list as root. flatten
  // refuses the first, the root check the second and fourth, the parser the third.
  for (const char* yaml : {"a: [1, 2]\n", "just a text\n", "a: {b: c\n", "- a\n- b\n"}) {
    SCOPED_TRACE(yaml);
    test::ScratchDir dir;
    std::filesystem::path file = dir.write("en.yml", yaml);
    Result<Messages> m = LoadCatalogue(file);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.message().starts_with(file.string() + ": ")) << m.message();
  }
  // The open fails before any parsing, so the reason comes from errno.
  Result<Messages> missing = LoadCatalogue("/nonexistent/de.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "/nonexistent/de.yml: No such file or directory");
}

TEST(LocaleOf, NameUpToTheFirstDot) {
  EXPECT_EQ(LocaleOf("config/i18n/de.yml"), "de");
  EXPECT_EQ(LocaleOf("config/i18n/en.mails.yml"), "en");
  EXPECT_EQ(LocaleOf("pt-BR.yml"), "pt-BR");
}

}  // namespace
}  // namespace core::i18n
