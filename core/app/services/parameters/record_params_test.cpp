// Decoding and Apply of the parameter types that fill site, tool, settings
// and user records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/services/parameters/settings_params.h"
#include "core/app/services/parameters/site_params.h"
#include "core/app/services/parameters/test_support.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/parameters/user_params.h"

namespace core::parameters {
namespace {

// Decodes `body` as P and applies it to `record`.
template <typename P, typename R>
R applied(const char* body, R record) {
  // The checks here are EXPECT because ASSERT needs a function returning void. When decoding fails
  // the record comes back unchanged, and the caller's comparisons run against that.
  auto p = Decode<P>(Json::parse(body));
  EXPECT_TRUE(p.ok()) << body << ": " << p.message();
  if (p) Apply(*p, record);
  return record;
}

TEST(SiteParams, ApplyCopiesAndTransforms) {
  // The old city is there to be overwritten: if Apply skipped empty texts, "old" would survive.
  // The country starts unset to show that a non-empty text fills an optional member.
  auto factory = applied<FactoryParams>(R"({"name":"Plant","city":"","country":"DE"})",
                                        models::Factory{.city = "old", .country = std::nullopt});
  EXPECT_EQ(factory.name, "Plant");
  EXPECT_FALSE(factory.city) << "an empty city is stored as none";
  EXPECT_EQ(factory.country, "DE");

  // Creation normalises the identifier: letters are lowered and colons become dashes, so GW:01:AB
  // is stored as gw-01-ab.
  auto created = applied<CreateGatewayParams>(R"({"name":"GW","identifier":"GW:01:AB"})", models::Gateway{});
  EXPECT_EQ(created.name, "GW");
  EXPECT_EQ(created.identifier, "gw-01-ab");
  // The identifier in an edit body neither fails decoding nor reaches the record, while the name
  // and location beside it do.
  auto edited = applied<EditGatewayParams>(R"({"name":"New","identifier":"other","locationID":7})",
                                           models::Gateway{.identifier = "gw-1"});
  EXPECT_EQ(edited.name, "New");
  EXPECT_EQ(edited.identifier, "gw-1") << "never changed by an edit";
  EXPECT_EQ(edited.locationID, 7u);

  auto coupler = applied<EditCouplerParams>(R"({"Name":"C1","LOCATIONID":3})", models::FieldbusCoupler{});
  EXPECT_EQ(coupler.name, "C1");
  EXPECT_EQ(coupler.locationID, 3u);
  // The same locationID that EditCouplerParams applies has no effect through CouplerParams, so the
  // record keeps its 0.
  EXPECT_EQ(applied<CouplerParams>(R"({"name":"C2","locationID":3})", models::FieldbusCoupler{}).locationID, 0u);

  auto location = applied<EditLocationParams>(R"({"name":"Hall","factoryID":2})", models::Location{});
  EXPECT_EQ(location.name, "Hall");
  EXPECT_EQ(location.factoryID, 2u);
  EXPECT_EQ(Decode<LocationParams>(Json::parse(R"({"name":"Hall"})"))->Name, "Hall");
}

TEST(SiteParams, Decoding) {
  // -1 and 1.5 are numbers, so the kind is right and the error gives the permitted range instead.
  // The upper bound is 2^63 - 1, half of what an unsigned 64-bit field could hold.
  ExpectDecodeError<EditGatewayParams>(
      {R"({"locationID":-1})", "'locationID' must be a whole number from 0 to 9223372036854775807"});
  ExpectDecodeError<EditGatewayParams>(
      {R"({"locationID":1.5})", "'locationID' must be a whole number from 0 to 9223372036854775807"});
  ExpectDecodeError<EditLocationParams>({R"({"factoryID":"2"})", "'factoryID' is string, not an unsigned integer"});
  ExpectDecodeError<CreateGatewayParams>({R"({"identifier":{}})", "'identifier' is object, not a string"});
  ExpectDecodeError<FactoryParams>({R"({"city":false})", "'city' is boolean, not a string"});
  // A number written with a fraction part is accepted when its value is whole: 4.0 becomes 4.
  EXPECT_EQ(Decode<EditCouplerParams>(Json::parse(R"({"locationID":4.0})"))->LocationID, 4u);
}

TEST(ToolParams, DecodingAndApply) {
  // 0.5 and 2 have exact float values, so they can be compared with ==. The tool identifier is
  // preset to show that Apply leaves members outside the body alone.
  auto config = applied<ToolConfigParams>(
      R"({"name":"T1","measurementInterval":0.5,"transmissionInterval":2,"locked":true,"advertisementChannel39":true})",
      models::ToolConfig{.toolIdentifier = "AA"});
  EXPECT_EQ(config.name, "T1");
  EXPECT_EQ(config.measurementInterval, 0.5f);
  EXPECT_EQ(config.transmissionInterval, 2.0f);
  EXPECT_TRUE(config.locked);
  EXPECT_TRUE(config.advertisementChannel39);
  EXPECT_EQ(config.toolIdentifier, "AA");

  EXPECT_EQ(Decode<AddSensorsParams>(Json::parse(R"({"sensors":["A","B"]})"))->Sensors,
            (std::vector<std::string>{"A", "B"}));
  // 4294967295 is 2^32 - 1, the largest value an element can hold; one more is refused further
  // down.
  EXPECT_EQ(Decode<RemoveSensorsParams>(Json::parse(R"({"serialNumbers":[1,4294967295]})"))->SerialNumbers,
            (std::vector<uint32_t>{1, 4294967295u}));
  // The outer keys are data, the map's own keys, and are kept as sent. Field names inside each
  // entry still match without regard to case, as "Y" shows.
  auto coordinates = Decode<ToolCoordinatesParams>(Json::parse(R"({"AA:01":{"x":1.5,"Y":2,"position":"top"}})"));
  ASSERT_TRUE(coordinates.ok()) << coordinates.message();
  EXPECT_EQ(coordinates->at("AA:01").X, 1.5f);
  EXPECT_EQ(coordinates->at("AA:01").Y, 2.0f);
  EXPECT_EQ(coordinates->at("AA:01").Position, "top");
  // Length is signed, so -3 decodes without error.
  auto download = Decode<RemoteDownloadParams>(Json::parse(R"({"versionHardware":"v1","length":-3,"offset":9})"));
  EXPECT_EQ(download->Length, -3);
  EXPECT_EQ(download->Offset, 9);
  EXPECT_EQ(Decode<TrustlistUpdateParams>(Json::parse(R"({"file":"QQ==","originalFilename":"a.der"})"))
                ->OriginalFilename,
            "a.der");

  ExpectDecodeError<AddSensorsParams>({R"({"sensors":"A"})", "'sensors' is string, not a list"});
  // List positions in a path count from 0, so the number after "A" is reported as sensors.1.
  ExpectDecodeError<AddSensorsParams>({R"({"sensors":["A",2]})", "'sensors.1' is number, not a string"});
  ExpectDecodeError<RemoveSensorsParams>(
      {R"({"serialNumbers":[4294967296]})", "'serialNumbers.0' must be a whole number from 0 to 4294967295"});
  ExpectDecodeError<ToolCoordinatesParams>({R"({"AA:01":{"x":"1"}})", "'AA:01.x' is string, not a number"});
  ExpectDecodeError<ToolCoordinatesParams>({R"({"AA:01":5})", "'AA:01' is number, not an object"});
  ExpectDecodeError<ImageParams>({R"({"image":1})", "'image' is number, not a string"});
  // Both keys match the same field. The null is passed over, then FILE is read and fails, and the
  // error names it in the body's spelling.
  ExpectDecodeError<FirmwareUpdateParams>({R"({"file":null,"FILE":[]})", "'FILE' is array, not a string"});
  ExpectDecodeError<GatewayUpdateParams>({R"({"file":2})", "'file' is number, not a string"});
  ExpectDecodeError<RemoteUpdateParams>({R"({"file":2})", "'file' is number, not a string"});
  ExpectDecodeError<RemoteDownloadParams>({R"({"length":"9"})", "'length' is string, not an integer"});
}

TEST(SettingsParams, ApplyLowersHostsAndLeavesEmptyTextsUnset) {
  // The whole record is compared, so a member that Apply should not have touched would show up
  // too. The empty username clears "old" instead of keeping it.
  auto smtp = applied<SMTPConfigParams>(R"({"host":"Mail.Example.COM","port":25,"username":"","password":"pw",
                                             "anonymous":true,"insecureTLS":true})",
                                        models::SMTPConfig{.username = "old"});
  EXPECT_EQ(smtp, (models::SMTPConfig{.host = "mail.example.com", .port = 25, .username = std::nullopt,
                                      .password = "pw", .anonymous = true, .insecureTLS = true}));
  // Apply runs for fields the body left out as well. The port decodes as unset and replaces 587,
  // so a body stands for the full settings and not for a partial change.
  EXPECT_FALSE(applied<SMTPConfigParams>(R"({"host":"h"})", models::SMTPConfig{.port = 587}).port);

  // Several keys land in members of another name: clientID in proxyClientID, certificate in cert
  // and privateKey in pKey. The empty password and certificateFilename become unset, and the host
  // is lowered.
  auto broker = applied<ProxyBrokerParams>(
      R"({"enabled":true,"host":"Broker.LOCAL","port":8883,"username":"u","password":"","clientID":"c",
          "proxyTopicPrefix":"p/","authType":"certificates","rootCA":"ca","rootCAFilename":"ca.pem",
          "certificate":"crt","certificateFilename":"","privateKey":"key","privateKeyFilename":"key.pem"})",
      models::MQTTProxyBroker{});
  EXPECT_EQ(broker, (models::MQTTProxyBroker{.enabled = true,
                                             .host = "broker.local",
                                             .port = 8883,
                                             .username = "u",
                                             .password = std::nullopt,
                                             .proxyClientID = "c",
                                             .proxyTopicPrefix = "p/",
                                             .authType = "certificates",
                                             .rootCA = "ca",
                                             .rootCAFilename = "ca.pem",
                                             .cert = "crt",
                                             .certFilename = std::nullopt,
                                             .pKey = "key",
                                             .pKeyFilename = "key.pem"}));
  ExpectDecodeError<SMTPConfigParams>({R"({"port":-25})", "'port' must be a whole number from 0 to 9223372036854775807"});
  ExpectDecodeError<ProxyBrokerParams>({R"({"enabled":"yes"})", "'enabled' is string, not a boolean"});
}

TEST(UserParams, ApplyCopiesAllButPasswordsAndLocations) {
  // The id, locale and hash are preset so that an unwanted write by Apply becomes visible.
  models::User kept;
  kept.id = 9;
  kept.locale = "de";
  kept.hashedPassword = "hash";
  auto self = applied<EditSelfParams>(R"({"notifyForecast":true,"notifyPressureAlert":true,"locale":"",
                                          "pressureUnit":"psi","temperatureUnit":"fahrenheit"})",
                                      kept);
  EXPECT_EQ(self.locale, "de") << "an empty locale keeps the user's";
  EXPECT_TRUE(self.notifyForecast);
  EXPECT_TRUE(self.notifyPressureAlert);
  // The body does not mention this flag, and a missing boolean decodes as false.
  EXPECT_FALSE(self.notifyBatteryWarning);
  EXPECT_EQ(self.pressureUnit, "psi");
  EXPECT_EQ(self.temperatureUnit, "fahrenheit");
  // applied takes the record by value, so this starts from the "de" user again and not from the
  // result above.
  EXPECT_EQ(applied<EditSelfParams>(R"({"locale":"fr"})", kept).locale, "fr");

  // Decoding and Apply are called separately here, because the locations and the confirmation have
  // to be checked on the decoded value: Apply does not carry them into the user.
  auto initial = Decode<InitialUserParams>(Json::parse(
      R"({"email":"a@b.c","role":"admin","locations":[3,4],"password":"secret12","confirmPassword":"secret12",
          "notifyBatteryWarning":true,"locale":"en"})"));
  ASSERT_TRUE(initial.ok()) << initial.message();
  EXPECT_EQ(initial->Locations, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(initial->ConfirmPassword, "secret12");
  models::User user = kept;
  Apply(*initial, user);
  EXPECT_EQ(user.email, "a@b.c");
  EXPECT_EQ(user.role, "admin");
  EXPECT_EQ(user.locale, "en");
  EXPECT_TRUE(user.notifyBatteryWarning);
  // The body's password leaves the stored hash alone, and the decoded locations 3 and 4 do not
  // appear in locationIDs. Code that saves this user has to handle both on its own.
  EXPECT_EQ(user.hashedPassword, "hash");
  EXPECT_TRUE(user.locationIDs.empty());
  EXPECT_EQ(user.id, 9u);

  // Texts are not converted: "2" is refused as a number and "true" as a boolean, even though their
  // contents would fit.
  ExpectDecodeError<UserParams>({R"({"locations":[1,"2"]})", "'locations.1' is string, not an unsigned integer"});
  ExpectDecodeError<EditUserParams>({R"({"role":1})", "'role' is number, not a string"});
  ExpectDecodeError<InitialUserParams>({R"({"notifyForecast":"true"})", "'notifyForecast' is string, not a boolean"});
}

}  // namespace
}  // namespace core::parameters
