/*
 * Feeds bodies and locales through UpdateSensorGasSpring and then Validate. Error codes and the
 * presence of a display table are compared separately, because a spring can be found while the
 * diameter is out of bounds.
 */
#include "core/app/services/parameters/gas_spring_params.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/lib/gas_springs/catalogue.h"

namespace core::parameters {
namespace {

using models::test::Codes;
using models::test::CodesOf;

TEST(SensorGasSpringParams, ASpringOrADiameterAndTheSpringsDisplayTable) {
  // The catalogue is loaded once per process, so its file is chosen before the first lookup.
  gas_springs::UseCatalogueFile(KYV_REPO_ROOT "/resources/gas_springs.temp.csv");
  struct Case {
    const char* body;
    const char* locale;
    Codes codes;
    bool shown;
  };
  // A valid diameter does not make up for an unknown spring, as NOPE with 32 shows. 1000000 is
  // within kMaxDiameter and 1e308 is not. The known spring in "xx" fails because that locale has
  // no table to find it in.
  const Case cases[] = {
      {R"({})", "de", {{"springIdentifier", "validation_required"}, {"diameter", "validation_required"}}, false},
      {R"({"diameter": 32})", "de", {}, false},
      {R"({"springIdentifier": "NOPE", "diameter": 32})", "de", {{"springIdentifier", "validation_missing"}}, false},
      {R"({"SPRINGIDENTIFIER": "KYV-C32-063"})", "en", {}, true},
      {R"({"springIdentifier": "KYV-C32-063", "diameter": 5})", "fr", {}, true},
      {R"({"springIdentifier": "KYV-C32-063"})", "xx", {{"springIdentifier", "validation_missing"}}, false},
      {R"({"diameter": -30})", "de", {{"diameter", "validation_min_greater_equal_than_required"}}, false},
      {R"({"diameter": 1e308})", "de", {{"diameter", "validation_max_less_equal_than_required"}}, false},
      {R"({"diameter": 1000000})", "de", {}, false},
      {R"({"diameter": 0.5})", "de", {}, false},
      {R"({"springIdentifier": "KYV-C32-063", "diameter": -1})", "en",
       {{"diameter", "validation_min_greater_equal_than_required"}}, true},
  };
  for (const auto& c : cases) {
    auto p = UpdateSensorGasSpring(Json::parse(c.body), c.locale);
    ASSERT_TRUE(p.ok()) << c.body << ": " << p.message();
    EXPECT_EQ(CodesOf(p->Validate()), c.codes) << c.body << " in " << c.locale;
    EXPECT_EQ(p->GasSpring.has_value(), c.shown) << c.body << " in " << c.locale;
  }
  auto shown = UpdateSensorGasSpring(Json::parse(R"({"springIdentifier": "KYV-C32-063"})"), "en");
  // The value is display text, not a number, and has a decimal comma even in the English table.
  EXPECT_EQ(shown->GasSpring->at("Piston diameter"), "32,5 mm");
  EXPECT_FALSE(UpdateSensorGasSpring(Json::parse(R"({"diameter": "wide"})"), "de").ok());
}

}  // namespace
}  // namespace core::parameters
