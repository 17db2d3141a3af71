// The mail evaluation against the test database and the SMTP stand-in.
#include "core/app/jobs/event_notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/app/data_store/configs.h"
#include "core/app/helpers/cache.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/settings.h"
#include "core/app/models/smtp_config.h"
#include "core/config/config.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/notifications/email.h"
#include "core/lib/notifications/testing/smtp_stand_in.h"

namespace core::jobs {
namespace {

using namespace std::chrono_literals;
using notifications::test::SMTPStandIn;

// Each test uses sensors of its own: the options cache is process-wide.
std::string nextMac() {
  // The counter fills the last two pairs: the first call gives C0:FF:EE:00:00:01, the 256th
  // C0:FF:EE:00:01:00. After 65536 calls the addresses would repeat.
  static int n = 0;
  ++n;
  char mac[18];
  std::snprintf(mac, sizeof mac, "C0:FF:EE:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
  return mac;
}

class EventNotificationsTest : public models::test::DbTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(i18n::SetupI18n(std::filesystem::path(KYV_REPO_ROOT) / "config/i18n").ok());
  }
  void SetUp() override {
    DbTest::SetUp();
    // A failed ASSERT or a skip in the base SetUp returns only from that function, so it has to be
    // asked for here before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    // One day for both kinds, so that no cool-down runs out within a test. A test that needs a
    // shorter one stores it after this.
    helpers::Cache(models::kWarningMailInterval, int64_t{86400});
    helpers::Cache(models::kAlertMailInterval, int64_t{86400});
    helpers::Cache(models::kMailFreeText, std::string());
  }

  void useMailServer(const SMTPStandIn& server) {
    models::CacheSMTPConfig(
        {.host = "127.0.0.1", .port = server.Port(), .username = "mailer", .password = "mail-pass", .insecureTLS = true});
  }

  // flags runs last before Save, so it can also replace the defaults; the cloud test turns the
  // role into super_admin this way. The returned user carries the id that the expected rows are
  // built from.
  models::User addUser(const std::string& email, const std::function<void(models::User&)>& flags,
                       const std::string& locale = "en") {
    models::User u = models::NewUser(email, "secret-pass-1");
    u.role = "admin";
    u.locale = locale;
    flags(u);
    EXPECT_TRUE(u.Save());
    return u;
  }

  // The readings give no cause for a mail by themselves: the battery's 3.6 V, for one, lies above
  // the 3.0 V at which a warning is due. A test changes just the values it is about.
  models::Sensor sensor(const std::string& mac) {
    models::Sensor s;
    s.macAddress = mac;
    s.serialNumber = 4711;
    s.gatewayID = "local";
    s.pressure = 100;
    s.temperature = 20;
    s.battery = 3.6;
    return s;
  }

  // Waits until the job is idle, so the mails and rows of this event are there when the caller
  // compares them. A failed ASSERT in here leaves only this helper, and the test goes on.
  void evaluate(const models::Sensor& s) {
    job_.onSensorEvent(s);
    ASSERT_TRUE(job_.WaitIdle(60s));
  }
  void evaluate(const models::Tool& t) {
    job_.onToolEvent(t);
    ASSERT_TRUE(job_.WaitIdle(60s));
  }

  static std::vector<std::string> recipients(const SMTPStandIn& server) {
    std::vector<std::string> out;
    for (const auto& e : server.Events("rcpt")) out.push_back(e["to"]);
    return out;
  }
  static std::vector<std::string> subjects(const SMTPStandIn& server) {
    std::vector<std::string> out;
    for (const auto& e : server.Events("data")) {
      const std::string content = e["content"];
      auto at = content.find("Subject: ");
      // The 9 is the length of "Subject: ", and the text ends at the next line break: "Subject:
      // Battery warning" yields "Battery warning".
      out.push_back(content.substr(at + 9, content.find("\r\n", at) - at - 9));
    }
    return out;
  }
  static std::vector<std::string> notificationRows() {
    return models::test::Column(
        R"(SELECT "type" || ' ' || "reference_type" || ' ' || "user_id" FROM "notifications" ORDER BY "id")");
  }

  models::test::FakeLiveStore store_;
  EventNotificationsJob job_{2};
};

// Sends the same event without and then with a mail server. Both the statement log and the table
// are looked at, since the job is to stop before it asks for recipients, not merely before it
// sends.
TEST_F(EventNotificationsTest, WithoutAMailServerHostNothingIsQueried) {
  models::CacheSMTPConfig({});
  addUser("ann@example.com", [](models::User& u) { u.notifyPressureAlert = true; });
  auto s = sensor(nextMac());
  s.isPressureAlarm = true;
  // The user query is logged redacted (it reads password hashes).
  auto queriedUsers = [this] {
    auto log = TakeLog();
    return std::any_of(log.begin(), log.end(),
                       [](const auto& l) { return l.find("(Find) <Sensitive data redacted>") != std::string::npos; });
  };
  TakeLog();
  evaluate(s);
  EXPECT_FALSE(queriedUsers());
  EXPECT_TRUE(notificationRows().empty());

  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  useMailServer(server);
  // The first pass left no notification, so no cool-down stands against mailing about the same
  // sensor now.
  evaluate(s);
  EXPECT_TRUE(queriedUsers()) << "the recipient query shows in the statement log";
  EXPECT_EQ(notificationRows().size(), 1u);
}

TEST_F(EventNotificationsTest, OneMailPerUserDeviceAndKindWithinTheCoolDown) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  useMailServer(server);
  helpers::Cache(models::kAlertMailInterval, int64_t{600});
  auto ann = addUser("ann@example.com", [](models::User& u) { u.notifyPressureAlert = true; });
  // Bob asks for temperature alarms and eve for nothing, so the pressure alarm must pass both by.
  addUser("bob@example.com", [](models::User& u) { u.notifyTemperatureAlert = true; });
  addUser("eve@example.com", [](models::User&) {});
  auto s = sensor(nextMac());
  s.isPressureAlarm = true;
  s.isPressureWarning = true;

  evaluate(s);
  evaluate(s);
  EXPECT_EQ(recipients(server), std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(subjects(server), std::vector<std::string>{"Pressure alarm"}) << "the alarm, not the warning";
  EXPECT_EQ(notificationRows(), std::vector<std::string>{"alarm sensor " + std::to_string(ann.id)});

  // Ten minutes later the same alarm is mailed again and the row updated.
  models::test::Column(R"(UPDATE "notifications" SET "updated_at" = now() - interval '601 seconds' RETURNING "id")");
  // Now two mails are due: ann's pressure alarm, whose row is 601 seconds old against an interval
  // of 600, and bob's first temperature alarm. Pressure goes first, which gives the order of
  // recipients below.
  s.isTemperatureAlarm = true;
  evaluate(s);
  EXPECT_EQ(recipients(server), (std::vector<std::string>{"ann@example.com", "ann@example.com", "bob@example.com"}));
  EXPECT_EQ(notificationRows().size(), 2u) << "one row per user, device and kind";
  EXPECT_TRUE(Logged("Sent mail notification to ann@example.com"));
}

TEST_F(EventNotificationsTest, WarningsInOrderPressureTemperatureBatteryOnePerCoolDown) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  useMailServer(server);
  addUser("ann@example.com", [](models::User& u) {
    u.notifyPressureWarning = u.notifyTemperatureWarning = u.notifyBatteryWarning = true;
  });
  // Pressure, temperature and battery are all due, the battery with 2.9 V against 3.0 V. The
  // pressure warning goes out and starts a cool-down that the other two warnings share: the second
  // event mails nothing, not even the temperature warning.
  auto both = sensor(nextMac());
  both.isPressureWarning = both.isTemperatureWarning = true;
  both.battery = 2.9;
  evaluate(both);
  evaluate(both);
  EXPECT_EQ(subjects(server), std::vector<std::string>{"Pressure warning"});

  struct Case {
    const char* what;
    std::function<void(models::Sensor&)> change;
    std::vector<std::string> subjects;
  };
  // The battery limit is inclusive: 3.0 V warns, 3.01 V does not. In the last case ann has asked
  // for warnings but not for alarms, and the temperature alarm still silences the warning.
  const Case cases[] = {
      {"battery at 3.0 V", [](models::Sensor& s) { s.battery = 3.0; }, {"Battery warning"}},
      {"battery at 3.01 V", [](models::Sensor& s) { s.battery = 3.01; }, {}},
      {"temperature warning", [](models::Sensor& s) { s.isTemperatureWarning = true; }, {"Temperature warning"}},
      {"temperature warning under an alarm", [](models::Sensor& s) { s.isTemperatureWarning = s.isTemperatureAlarm = true; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new address per case keeps one case's cool-down from hiding the next case's mail.
    auto s = sensor(nextMac());
    c.change(s);
    const auto before = subjects(server).size();
    evaluate(s);
    auto all = subjects(server);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.subjects);
  }
}

TEST_F(EventNotificationsTest, MaximumPressureWarningFromTheOptionsUnlessTheToolIsInPressMode) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  useMailServer(server);
  addUser("ann@example.com", [](models::User& u) { u.notifyPressureWarning = true; });
  const std::string tool = nextMac();
  store_.pressModes.insert(tool);

  struct Case {
    const char* what;
    double pressure;
    bool inPressMode;
    bool mailed;
  };
  // The limit must be exceeded: 120 against 120 mails nothing, 120.5 does. With its tool in press
  // mode the same 120.5 is passed over.
  const Case cases[] = {
      {"above, tool in press mode", 120.5, true, false},
      {"equal", 120, false, false},
      {"above", 120.5, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = sensor(nextMac());
    // The options are looked up by the sensor's address, so they are stored anew for each case
    // before its event. The sensor's own warning flag stays unset, so a mail here comes from this
    // limit.
    data_store::StoreSensorOptions(s.macAddress, {.sensorIdentifier = s.macAddress, .maxPressureWarning = 120.0f});
    s.pressure = c.pressure;
    if (c.inPressMode) s.toolIdentifier = tool;
    const auto before = subjects(server).size();
    evaluate(s);
    EXPECT_EQ(subjects(server).size() - before, c.mailed ? 1u : 0u);
  }
}

TEST_F(EventNotificationsTest, ToolBatteryMailsOnlyForRealModules) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  useMailServer(server);
  addUser("ann@example.com", [](models::User& u) { u.notifyBatteryWarning = true; });
  struct Case {
    const char* what;
    std::function<void(models::Tool&)> change;
    bool mailed;
  };
  // The first four cases each take away one condition for the mail; the last leaves the tool as
  // built, with 2.8 V, and shows that the others stay silent for their own reason.
  const Case cases[] = {
      {"virtual flag", [](models::Tool& t) { t.isVirtual = true; }, false},
      {"no serial number", [](models::Tool& t) { t.serialNumber = 0; }, false},
      {"virtual identifier", [](models::Tool& t) { t.macAddress = "11:11:11:00:00:01"; }, false},
      {"full battery", [](models::Tool& t) { t.battery = 3.2; }, false},
      {"radio module", [](models::Tool&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    models::Tool t;
    t.macAddress = nextMac();
    t.serialNumber = 99;
    t.name = "Presse 2";
    t.battery = 2.8;
    c.change(t);
    const auto before = subjects(server).size();
    evaluate(t);
    EXPECT_EQ(subjects(server).size() - before, c.mailed ? 1u : 0u);
  }
  EXPECT_EQ(notificationRows().size(), 1u);
  // Cuts off the user id: "warning tool" is 12 characters long.
  EXPECT_EQ(notificationRows()[0].substr(0, 12), "warning tool");
}

TEST_F(EventNotificationsTest, WorkedExampleInTheUsersLanguages) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  useMailServer(server);
  helpers::Cache(models::kMailFreeText, std::string("Tel. 12"));
  auto notify = [](models::User& u) { u.notifyPressureAlert = true; };
  addUser("de@example.com", notify, "de");
  addUser("en@example.com", notify, "en");
  addUser("fr@example.com", notify, "fr");
  const std::string tool = nextMac();
  models::Tool t;
  t.macAddress = tool;
  t.serialNumber = 7;
  t.name = "T1";
  store_.tools[tool] = t;
  auto s = sensor(nextMac());
  s.toolIdentifier = tool;
  // 151.5 appears in the mails as 152 bar, so the value is rounded rather than cut.
  s.pressure = 151.5;
  s.isPressureAlarm = true;
  store_.sensorConfigs[s.macAddress] = {.name = "S1", .pressureWarning = 150, .pressureAlarm = 160};
  data_store::StoreSensorOptions(s.macAddress, {.sensorIdentifier = s.macAddress, .maxPressureWarning = 155.0f});

  evaluate(s);
  auto data = server.Events("data");
  ASSERT_EQ(data.size(), 3u);
  const std::string de =
      "To: de@example.com\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nSubject: Druckalarm\r\n\r\n"
      "Ein Sensor hat eine Alarmschwelle überschritten.\r\n\r\nGateway: KYV Gateway\r\n\r\n"
      "Betroffener Sensor\r\nSensor: S1\r\nWerkzeug: T1\r\n\r\n"
      "Aktueller Druck: 152 bar\r\nWarnschwelle Druck: 150 bar\r\nAlarmschwelle Druck: 160 bar\r\n"
      "Warnschwelle Maximaldruck: 155 bar\r\n\r\nTel. 12\r\n\r\n";
  const std::string en =
      "To: en@example.com\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nSubject: Pressure alarm\r\n\r\n"
      "A sensor has crossed an alarm threshold.\r\n\r\nGateway: KYV Gateway\r\n\r\n"
      "Affected sensor\r\nSensor: S1\r\nTool: T1\r\n\r\n"
      "Current pressure: 152 bar\r\nPressure warning threshold: 150 bar\r\nPressure alarm threshold: 160 bar\r\n"
      "Maximum pressure warning threshold: 155 bar\r\n\r\nTel. 12\r\n\r\n";
  std::map<std::string, std::string> byRecipient;
  for (const auto& d : data) byRecipient[d["to"][0]] = d["content"];
  EXPECT_EQ(byRecipient["de@example.com"], de);
  EXPECT_EQ(byRecipient["en@example.com"], en);
  EXPECT_EQ(byRecipient["fr@example.com"].substr(byRecipient["fr@example.com"].find("\r\n\r\n")),
            de.substr(de.find("\r\n\r\n")))
      << "a locale without catalogue reads German";
}

TEST_F(EventNotificationsTest, AFailedDeliveryHoldsThatKindBackAndAStalledServerGetsOneMail) {
  SMTPStandIn server({.refuse = {"ann@example.com"}, .stallDataSeconds = 3});
  ASSERT_TRUE(server.Start());
  useMailServer(server);
  // Ann also asks for warnings, which the last step needs: a kind that has not failed yet.
  addUser("ann@example.com", [](models::User& u) { u.notifyPressureAlert = u.notifyPressureWarning = true; });
  addUser("bob@example.com", [](models::User& u) { u.notifyPressureAlert = true; });
  auto s = sensor(nextMac());
  s.isPressureAlarm = true;

  // Events every 100 ms while bob's mail hangs in its data: one mail.
  job_.onSensorEvent(s);
  // Thirty waits of 100 ms last as long as the 3-second stall, so the events come in while bob's
  // mail is under way. With the first event and the one from evaluate below, 32 events lead to one
  // mail.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    job_.onSensorEvent(s);
  }
  ASSERT_TRUE(job_.WaitIdle(60s));
  evaluate(s);
  EXPECT_EQ(server.Events("refused").size(), 1u) << "ann's refused mail waits 60 s";
  EXPECT_EQ(server.Events("data").size(), 1u) << server.Log();
  EXPECT_EQ(notificationRows().size(), 1u);
  EXPECT_TRUE(Logged("Could not send pressure alarm mail:"));

  // The hold-back covers the kind, not the other kinds.
  s.isPressureAlarm = false;
  s.isPressureWarning = true;
  // The warning is tried at once and refused too, without waiting for the 60 seconds that hold the
  // alarm back.
  evaluate(s);
  EXPECT_EQ(server.Events("refused").size(), 2u);
}

TEST_F(EventNotificationsTest, InCloudModeOnlyUsersWhoMaySeeTheDeviceAreMailed) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  useMailServer(server);
  const auto mode = config::Mode;
  config::Mode = *config::mode::Parse("cloud");
  auto notify = [](models::User& u) { u.notifyPressureAlert = true; };
  addUser("admin@example.com", notify);  // an admin without locations
  auto super = addUser("super@example.com", [&](models::User& u) {
    notify(u);
    u.role = "super_admin";
  });
  auto s = sensor(nextMac());
  s.isPressureAlarm = true;
  evaluate(s);
  // Put back before the comparisons, since the mode is process-wide. A failed wait inside evaluate
  // does not skip this line, as its ASSERT returns from evaluate alone.
  config::Mode = mode;
  EXPECT_EQ(recipients(server), std::vector<std::string>{"super@example.com"});
  EXPECT_EQ(notificationRows(), std::vector<std::string>{"alarm sensor " + std::to_string(super.id)});
}

}  // namespace
}  // namespace core::jobs
