/*
 * Checks the sensor parameter types in decoding from JSON, validation and copying into model
 * records. Validation cases start from one valid configuration and compare the complete set of
 * error codes, so an unexpected extra error fails as well. The options have their own table
 * because their limit depends on a pressure warning passed in separately.
 */
#include "core/app/services/parameters/sensor_params.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/services/parameters/test_support.h"

namespace core::parameters {
namespace {

// A valid configuration; each case changes one value.
SensorConfigParams valid() {
  // Many cases below rely on these numbers: the alert 5 stays under the warning 10, so that
  // changing another field does not trip the rule that links them.
  SensorConfigParams p;
  p.Name = "Spring 1";
  p.PressureAlert = 5;
  p.PressureWarning = 10;
  p.TemperatureWarning = 40;
  p.MeasurementInterval = 1;
  p.TransmissionInterval = 2;
  return p;
}

template <typename F>
SensorConfigParams with(F change) {
  auto p = valid();
  change(p);
  return p;
}

TEST(SensorConfigParams, EachRuleAtItsBoundaries) {
  using P = SensorConfigParams;
  // An empty code list means the case is valid. A single change can raise two errors: alert 201
  // breaks its own limit of 200 and also leaves the warning 10 below it. 0.1f passes because it
  // widens to about 0.1000000015, just above the 64-bit 0.1. An interval of 0 passes because it is
  // set, which satisfies Present, yet counts as empty, which skips Min and Max.
  const ValidationCase<P> cases[] = {
      {"valid", valid(), {}},
      {"warning below the alert", with([](P& p) { p.PressureAlert = 5, p.PressureWarning = 4; }),
       {{"pressureWarning", "validation_min_greater_equal_than_required"}}},
      {"warning equal to the alert", with([](P& p) { p.PressureAlert = 5, p.PressureWarning = 5; }), {}},
      {"warning 200", with([](P& p) { p.PressureAlert = 0, p.PressureWarning = 200; }), {}},
      {"warning over 200", with([](P& p) { p.PressureWarning = 200.5f; }),
       {{"pressureWarning", "validation_max_less_equal_than_required"}}},
      {"alert 200", with([](P& p) { p.PressureAlert = 200, p.PressureWarning = 200; }), {}},
      {"alert over 200, above the warning", with([](P& p) { p.PressureAlert = 201; }),
       {{"pressureAlert", "validation_max_less_equal_than_required"},
        {"pressureWarning", "validation_min_greater_equal_than_required"}}},
      {"alert below 0", with([](P& p) { p.PressureAlert = -1; }),
       {{"pressureAlert", "validation_min_greater_equal_than_required"}}},
      {"temperature 60", with([](P& p) { p.TemperatureWarning = 60; }), {}},
      {"temperature 60.5", with([](P& p) { p.TemperatureWarning = 60.5f; }),
       {{"temperatureWarning", "validation_max_less_equal_than_required"}}},
      {"interval 0.05", with([](P& p) { p.MeasurementInterval = 0.05f; }),
       {{"measurementInterval", "validation_min_greater_equal_than_required"}}},
      {"interval 0.1 as a 32-bit value", with([](P& p) { p.MeasurementInterval = 0.1f; }), {}},
      {"interval 0 is not range-checked", with([](P& p) { p.MeasurementInterval = 0; }), {}},
      {"interval 10", with([](P& p) { p.TransmissionInterval = 10; }), {}},
      {"interval 10.5", with([](P& p) { p.TransmissionInterval = 10.5f; }),
       {{"transmissionInterval", "validation_max_less_equal_than_required"}}},
      {"all five missing",
       with([](P& p) {
         // Only the Present errors are expected: the range rules skip an unset value, so the
         // missing alert adds nothing to the missing warning.
         p.PressureAlert.reset(), p.PressureWarning.reset(), p.TemperatureWarning.reset();
         p.MeasurementInterval.reset(), p.TransmissionInterval.reset();
       }),
       {{"pressureAlert", "validation_not_nil_required"},
        {"pressureWarning", "validation_not_nil_required"},
        {"temperatureWarning", "validation_not_nil_required"},
        {"measurementInterval", "validation_not_nil_required"},
        {"transmissionInterval", "validation_not_nil_required"}}},
      {"name of 15 bytes", with([](P& p) { p.Name = std::string(15, 'n'); }), {}},
      {"name of 16 bytes", with([](P& p) { p.Name = std::string(16, 'n'); }),
       {{"name", "validation_length_out_of_range"}}},
      {"empty name", with([](P& p) { p.Name.clear(); }), {{"name", "validation_required"}}},
  };
  for (const auto& c : cases) ExpectCodes(c);
}

TEST(SensorConfigParams, ThresholdsInTheMessages) {
  // 0.05 breaks the fixed minimum 0.1, and 4 falls under the alert 5 from valid(), so one
  // threshold is a constant and the other is read from a field.
  auto errors = Validate(with([](SensorConfigParams& p) { p.MeasurementInterval = 0.05f, p.PressureWarning = 4; }));
  EXPECT_EQ(std::get<i18n::CodedError>(errors.at("measurementInterval")).params.at("threshold"), "0.1");
  EXPECT_EQ(std::get<i18n::CodedError>(errors.at("pressureWarning")).params.at("threshold"), "5");
}

TEST(SensorOptionsParams, TheLimitFollowsThePressureWarningOfTheRequest) {
  struct Case {
    std::optional<float> warning;
    std::optional<float> limit;
    std::string code;  // "" valid
  };
  // Warning 100 would allow 250, so the cap of 200 applies; warning 40 allows up to 100. Without a
  // warning the range is 0 to 200. A missing limit passes, since the rules skip unset values.
  const Case cases[] = {
      {100, 100, ""},
      {100, 200, ""},
      {100, 99, "validation_min_greater_equal_than_required"},
      {100, 200.5f, "validation_max_less_equal_than_required"},
      {40, 100, ""},
      {40, 100.5f, "validation_max_less_equal_than_required"},
      {40, 39.5f, "validation_min_greater_equal_than_required"},
      {std::nullopt, 0, ""},
      {std::nullopt, 200, ""},
      {std::nullopt, 201, "validation_max_less_equal_than_required"},
      {std::nullopt, -1, "validation_min_greater_equal_than_required"},
      {40, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SensorOptionsParams p;
    p.MaxPressureWarning = c.limit;
    // Stays empty for a valid case, so the comparison then demands no errors at all.
    Codes expected;
    if (!c.code.empty()) expected["maxPressureWarning"] = c.code;
    EXPECT_EQ(CodesOf(ValidateOptions(p, c.warning)), expected)
        << c.warning.value_or(-1) << " " << c.limit.value_or(-1);
  }
}

TEST(SensorParams, Decoding) {
  // 1e300 is a valid JSON number but beyond the 32-bit float range, which ends near 3.4e38. A 1 is
  // not taken for true.
  const DecodeCase cases[] = {
      {R"({"name":1})", "'name' is number, not a string"},
      {R"({"pressureWarning":"5"})", "'pressureWarning' is string, not a number"},
      {R"({"locked":1})", "'locked' is number, not a boolean"},
      {R"({"pressureAlert":1e300})", "'pressureAlert' is number, not a 32-bit number"},
  };
  for (const auto& c : cases) ExpectDecodeError<SensorConfigParams>(c);
  // Errors inside a nested object name the path, with the outer key in front.
  ExpectDecodeError<AssignSensorParams>({R"({"config":{"toolID":5}})", "'config.toolID' is number, not a string"});
  ExpectDecodeError<AssignSensorParams>({R"({"virtualTool":[]})", "'virtualTool' is array, not an object"});
  ExpectDecodeError<ConfigureSensorParams>(
      {R"({"options":{"maxPressureWarning":true}})", "'options.maxPressureWarning' is boolean, not a number"});

  // The body mixes several cases: keys in another letter case still match, null leaves an optional
  // unset, and the warning 99 in the options must be ignored.
  auto p = Decode<AssignSensorParams>(Json::parse(
      R"({"config":{"NAME":"S","pressurewarning":4,"pressureAlert":null,"toolID":"AA:BB","locked":true},
          "options":{"maxPressureWarning":8,"pressureWarning":99},"virtualTool":{"name":"V"}})"));
  // ASSERT and not EXPECT, because the lines below read through p, which holds no value after a
  // failed decode.
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->Config.Name, "S");
  EXPECT_EQ(p->Config.PressureWarning, 4.0f);
  EXPECT_FALSE(p->Config.PressureAlert);
  EXPECT_EQ(p->Config.ToolID, "AA:BB");
  EXPECT_TRUE(p->Config.Locked);
  EXPECT_EQ(p->Options.MaxPressureWarning, 8.0f);
  EXPECT_FALSE(p->Options.PressureWarning) << "taken from the request, never from the body";
  ASSERT_TRUE(p->VirtualTool);
  EXPECT_EQ(p->VirtualTool->Name, "V");
  EXPECT_FALSE(Decode<AssignSensorParams>(Json::parse(R"({"config":{}})"))->VirtualTool);
}

TEST(SensorParams, ApplyCopiesIntoTheConfigurationAndTheOptions) {
  SensorAssignmentConfigParams p;
  // valid() returns the base type, so only the base part is assigned; ToolID is set separately.
  static_cast<SensorConfigParams&>(p) = valid();
  p.ToolID = "AA:BB";
  p.Locked = true;
  p.AdvertisementChannel38 = true;
  models::SensorConfig config;
  // Preset so that the check below can show that Apply does not write ToolID here.
  config.toolIdentifier = "kept";
  Apply(p, config);
  EXPECT_EQ(config.name, "Spring 1");
  EXPECT_EQ(config.pressureAlarm, 5.0f);
  EXPECT_EQ(config.pressureWarning, 10.0f);
  EXPECT_EQ(config.temperatureWarning, 40.0f);
  EXPECT_EQ(config.measurementInterval, 1.0f);
  EXPECT_EQ(config.transmissionInterval, 2.0f);
  EXPECT_TRUE(config.locked);
  EXPECT_FALSE(config.advertisementChannel37);
  EXPECT_TRUE(config.advertisementChannel38);
  EXPECT_EQ(config.toolIdentifier, "kept");

  models::SensorOptions options;
  // Starts with a limit, since clearing could not be seen on an unset one.
  options.maxPressureWarning = 50;
  Apply(SensorOptionsParams{}, options);
  EXPECT_FALSE(options.maxPressureWarning) << "an absent limit removes it";
  Apply(SensorOptionsParams{.MaxPressureWarning = 60, .PressureWarning = {}}, options);
  EXPECT_EQ(options.maxPressureWarning, 60.0f);

  models::VirtualTool tool;
  Apply(VirtualToolParams{"Press 4"}, tool);
  EXPECT_EQ(tool.name, "Press 4");
}

}  // namespace
}  // namespace core::parameters
