// The gas-spring catalogue: layout rules, tables per language, display
// values, radius and force; the shipped catalogue loads.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/app/helpers/files.h"
#include "core/lib/gas_springs/catalogue.h"

namespace core::gas_springs {
namespace {

// Row 1 keys, row 2 units, rows 3 to 11 the nine languages' labels.
std::string header() {
  std::string text = "artnr;kolben-druck-flaeche;fuelldruck\n;mm;bar\n";
  for (const char* lang : {"de", "en", "fr", "it", "es", "zh", "cs", "pl", "tr"})
    text += std::string("Artikel-") + lang + ";Kolben-" + lang + ";Druck-" + lang + "\n";
  return text;
}

TEST(GasSpringCatalogue, RowCountsAndFieldCounts) {
  // Keys, units and nine label rows make exactly the eleven-row minimum, so a catalogue without
  // springs is still valid.
  auto eleven = ParseCatalogue(header());
  ASSERT_TRUE(eleven.ok()) << eleven.message();
  EXPECT_TRUE(eleven->at("de").Identifiers().empty());

  std::string ten = header();
  // Cuts the text at the start of the last label row, which leaves ten complete rows, one below
  // the minimum.
  ten.erase(ten.rfind("Artikel-tr"));
  auto failed = ParseCatalogue(ten);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "not enough CSV content");

  EXPECT_FALSE(ParseCatalogue(header() + "A-1;32\n").ok()) << "a row with fewer fields";
}

TEST(GasSpringCatalogue, SpringsShareOneMapAcrossLanguages) {
  // The four rows try, in order, blanks around values, a plain spring, an empty article number and
  // a repeat of A-1.
  auto c = ParseCatalogue(header() + " A-1 ; 32,5 ;150\nA-2;19;180\n;25;1\nA-1;40;2\n");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->size(), 9u);
  // These are shared pointers, so equality means the same map object, not merely equal contents.
  EXPECT_EQ(c->at("de").values, c->at("tr").values);
  auto ids = c->at("en").Identifiers();
  EXPECT_EQ(ids, (std::vector<std::string>{"A-1", "A-2"})) << "trimmed; the row without article number skipped";
  EXPECT_EQ(c->at("de").values->at("A-1").values.at("kolben-druck-flaeche"), "40") << "a later row replaces";

  auto shown = c->at("fr").DisplayTable("A-2");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (std::map<std::string, std::string>{
                        {"Artikel-fr", "A-2"}, {"Kolben-fr", "19 mm"}, {"Druck-fr", "180 bar"}}));
  EXPECT_FALSE(c->at("fr").DisplayTable("nope"));
}

TEST(GasSpringCatalogue, QuotesInsideFieldsAreTakenAsTheyCome) {
  // In the first row the quote stands mid-field and stays part of the value; in the second the
  // quotes enclose the field, so its ";" is no separator and the row still has three fields.
  auto c = ParseCatalogue(header() + "A\"1;1;2\n\"B;2\";3;\"4\"\n");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_TRUE(c->at("de").values->count("A\"1"));
  EXPECT_TRUE(c->at("de").values->count("B;2"));
}

TEST(GasSpring, RadiusAndForce) {
  GasSpring comma{{{"artnr", "X"}, {"kolben-druck-flaeche", "32,5"}}};
  ASSERT_TRUE(comma.Radius());
  // "32,5" is read as 32.5 and halved; the force at 1 bar is then pi x 264.0625 / 100, about
  // 8.296.
  EXPECT_DOUBLE_EQ(*comma.Radius(), 16.25);
  EXPECT_NEAR(*comma.Force(1), 8.296, 0.001);
  EXPECT_NEAR(*comma.Force(100), 829.6, 0.1);
  EXPECT_DOUBLE_EQ(*comma.Force(1), kPi * 16.25 * 16.25 / 100);

  // The whole value must be a number: "12mm" is not read as 12, nor "1,2,3" as 1.2.
  for (const char* bad : {"", "abc", "12mm", "1,2,3"}) {
    GasSpring s{{{"kolben-druck-flaeche", bad}}};
    EXPECT_FALSE(s.Radius()) << bad;
    EXPECT_FALSE(s.Force(100)) << bad;
  }
  EXPECT_FALSE(GasSpring{}.Radius());
  EXPECT_EQ(GasSpring::DisplayValue("150", "bar"), "150 bar");
  EXPECT_EQ(GasSpring::DisplayValue("M8", ""), "M8");
}

TEST(GasSpringCatalogue, TheShippedFileLoadsInEveryLanguage) {
  auto c = ParseCatalogue(helpers::FileContent(KYV_REPO_ROOT "/resources/gas_springs.temp.csv"));
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_FALSE(c->at("de").Identifiers().empty());
  for (const auto& [lang, table] : *c) {
    EXPECT_EQ(table.labels.size(), table.units.size()) << lang;
    for (const auto& id : table.Identifiers()) EXPECT_TRUE(table.values->at(id).Force(1)) << id;
  }
  EXPECT_EQ(c->at("en").DisplayTable("KYV-C32-063")->at("Piston diameter"), "32,5 mm");
}

TEST(GasSpringCatalogue, UnknownLanguagesHaveEmptyTables) {
  // The path has to be set before the first Table call, which loads the catalogue for the rest of
  // the process.
  UseCatalogueFile(KYV_REPO_ROOT "/resources/gas_springs.temp.csv");
  EXPECT_TRUE(Table("xx").Identifiers().empty());
  EXPECT_FALSE(Table("xx").DisplayTable("KYV-C32-063"));
  // A known language finding the spring shows that the catalogue did load, so the empty results
  // above come from the language code alone.
  EXPECT_TRUE(Table("de").DisplayTable("KYV-C32-063"));
}

}  // namespace
}  // namespace core::gas_springs
