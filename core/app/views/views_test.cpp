/*
 * Checks two time formats across several zones and the exact text of two login payloads. The time
 * tests share one helper that switches the process's zone for each case, while the login tests
 * blank out the changing time before comparing.
 */
#include "core/app/views/login.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/views/gateway_time.h"

namespace core::views {
namespace {

using namespace std::chrono;

// Runs the test body in one time zone, and restores the process's zone.
class InZone {
 public:
  explicit InZone(const char* zone) {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~InZone() {
    // An empty saved_ stands for a TZ that was unset or empty; both end up unset.
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

struct ZoneCase {
  const char* zone;
  nanoseconds fraction;
  const char* text;
};

// 2024-03-05 13:07:09 UTC plus each case's fraction, written in its zone.
template <typename Format, std::size_t N>
void expectInZones(Format format, const ZoneCase (&cases)[N]) {
  // The nine-digit case needs a system clock that counts nanoseconds; a coarser one would lose
  // digits in the cast below.
  const auto at = sys_days{2024y / March / 5} + 13h + 7min + 9s;
  for (const auto& c : cases) {
    InZone zone(c.zone);
    EXPECT_EQ(format(time_point_cast<system_clock::duration>(at + c.fraction)), c.text) << c.zone;
  }
}

TEST(LocalTime, LocalZoneWithUpToNineFractionDigits) {
  // Trailing zeros are dropped, so 500000000 ns becomes ".5", and a zero fraction loses its point
  // too. St. John's is three and a half hours behind, which turns 13:07 into 09:37.
  const ZoneCase cases[] = {
      {"UTC", 0ns, "2024-03-05T13:07:09Z"},
      {"UTC", 123456789ns, "2024-03-05T13:07:09.123456789Z"},
      {"UTC", 500000000ns, "2024-03-05T13:07:09.5Z"},
      {"Europe/Berlin", 1000ns, "2024-03-05T14:07:09.000001+01:00"},
      {"America/St_Johns", 0ns, "2024-03-05T09:37:09-03:30"},
  };
  expectInZones(LocalTime, cases);
}

TEST(StateTopicTime, MillisecondsCutAndACompactZone) {
  // 999999999 ns gives ".999" and does not round up to the next second; 400000 ns is under a
  // millisecond and leaves no fraction.
  const ZoneCase cases[] = {
      {"Europe/Berlin", 0ns, "2024-03-05T14:07:09+0100"},
      {"Europe/Berlin", 120000000ns, "2024-03-05T14:07:09.12+0100"},
      {"UTC", 999999999ns, "2024-03-05T13:07:09.999+0000"},
      {"UTC", 400000ns, "2024-03-05T13:07:09+0000"},
      {"America/St_Johns", 1000000ns, "2024-03-05T09:37:09.001-0330"},
  };
  expectInZones(StateTopicTime, cases);
}

// The payload text with its time replaced, to compare byte for byte.
std::string golden(nlohmann::ordered_json payload) {
  // Checked before the overwrite, which would otherwise hide a missing time or one of another
  // type.
  EXPECT_TRUE(payload["gatewayTime"].is_string());
  payload["gatewayTime"] = "T";
  return payload.dump();
}

TEST(LoginPayloads, KeysInOrderFromTheSessionAndTheUser) {
  models::User user;
  user.id = 12;
  user.email = "ann@example.com";
  user.role = "admin";
  user.locale = "de";
  user.pressureUnit = "psi";
  user.temperatureUnit = "fahrenheit";
  // Set so that the comparison fails if the hash ever reaches the payload.
  user.hashedPassword = "$2a$10$secret";
  models::Session session;
  session.token = "6f1c5f4e-8d0b-4a3e-9b62-0d5f1e2a7c11";
  EXPECT_EQ(golden(Login(session, user)),
            R"({"userID":12,"email":"ann@example.com","role":"admin","locale":"de","pressureUnit":"psi",)"
            R"("temperatureUnit":"fahrenheit","token":"6f1c5f4e-8d0b-4a3e-9b62-0d5f1e2a7c11","gatewayTime":"T"})");

  // No id is set, which gives userID 0. The role is set but is not part of this payload.
  models::User fieldbus;
  fieldbus.email = "ethercat";
  fieldbus.role = "fieldbus";
  fieldbus.locale = "en";
  EXPECT_EQ(golden(EthercatLogin(fieldbus)), R"({"userID":0,"email":"ethercat","locale":"en","gatewayTime":"T"})");
}

}  // namespace
}  // namespace core::views
