/*
 * Maps users to their table, saves and loads them, checks their rights and builds queries on them.
 * A caller starts with UsersQuery, passes it through scopes such as NotifyOn and
 * NotificationRecipient, which change that query and return it, and runs it with FindUsers. The
 * table kSwitches ties each notification to its column, its settings name and its member, and
 * serves both the query scope and the list of switched-on names.
 */
#include "user.h"

#include <fmt/format.h>

#include "core/app/models/abilities.h"
#include "core/app/models/connect.h"
#include "core/app/models/save_errors.h"
#include "core/app/models/user_mapping.h"

namespace core::models {
namespace {

// A Notify value without an entry in kSwitches would make NotifyOn add no condition, leaving the
// query open to users with the switch off.
struct Switch {
  Notify which;
  std::string_view column;
  std::string_view name;  // as NotificationSettings lists it
  bool User::*member;
};

// In the order NotificationSettings lists them.
constexpr Switch kSwitches[] = {
    {Notify::PressureAlert, "notify_pressure_alert", "pressure_alarm", &User::notifyPressureAlert},
    {Notify::PressureWarning, "notify_pressure_warning", "pressure_warning", &User::notifyPressureWarning},
    {Notify::TemperatureAlert, "notify_temperature_alert", "temperature_alarm", &User::notifyTemperatureAlert},
    {Notify::TemperatureWarning, "notify_temperature_warning", "temperature_warning", &User::notifyTemperatureWarning},
    {Notify::BatteryWarning, "notify_battery_warning", "battery_warning", &User::notifyBatteryWarning},
    {Notify::Forecast, "notify_forecast", "forecast", &User::notifyForecast},
};

constexpr size_t kIdentifierBytes = 14;

}  // namespace

// Built once, on the first call, and shared from then on. The position of a column matters:
// user_store.cpp reads the returned column i into field i of this list.
const Mapping<User>& UserMapping() {
  static const Mapping<User> m{"users",
                               {Col("id", &User::id),
                                Col("email", &User::email),
                                Col("hashed_password", &User::hashedPassword),
                                Col("role", &User::role),
                                Col("locale", &User::locale),
                                Col("pressure_unit", &User::pressureUnit),
                                Col("temperature_unit", &User::temperatureUnit),
                                Col("notify_temperature_alert", &User::notifyTemperatureAlert),
                                Col("notify_temperature_warning", &User::notifyTemperatureWarning),
                                Col("notify_pressure_alert", &User::notifyPressureAlert),
                                Col("notify_pressure_warning", &User::notifyPressureWarning),
                                Col("notify_battery_warning", &User::notifyBatteryWarning),
                                Col("notify_forecast", &User::notifyForecast),
                                Col("created_at", &User::createdAt),
                                Col("updated_at", &User::updatedAt)}};
  return m;
}

bool User::Save() {
  Status s = models::Save(DB(), UserMapping(), *this);
  // An empty list stands for success, so both outcomes pass through HandleDbErrors and its answer
  // is the result.
  return HandleDbErrors("user", s ? std::vector<std::string>{} : std::vector<std::string>{s.message()});
}

bool User::Can(std::string_view action, std::string_view resource) const { return Authorized(role, action, resource); }

Status User::MustBeAbleTo(std::string_view action, std::string_view resource) const {
  if (Can(action, resource)) return {};
  return Error{fmt::format("user cannot {} {}", action, resource)};
}

// The id comes first and so survives the cut: with id 12, "12#" takes three bytes and at most
// eleven bytes of the email follow. A shorter text stays whole.
std::string User::Identifier() const { return fmt::format("{}#{}", id, email).substr(0, kIdentifierBytes); }

std::vector<std::string> User::NotificationSettings() const {
  std::vector<std::string> on;
  for (const auto& s : kSwitches)
    if (this->*s.member) on.emplace_back(s.name);
  return on;
}

Query User::QueryLocations() const {
  Query q("locations");
  if (role == "super_admin") return q;
  // The inner join keeps only locations with an assignment row, so a user without assignments gets
  // no locations at all.
  q.Join(R"(INNER JOIN "user_locations" ON "user_locations"."location_id" = "locations"."id")")
      .Where(R"("user_locations"."user_id" = ?)", {values::Encode(id)});
  return q;
}

Query UsersQuery() { return Query("users"); }

Query& NotifyOn(Query& users, Notify which) {
  for (const auto& s : kSwitches)
    if (s.which == which) users.Where(R"("users".)" + QuoteName(s.column) + " = true");
  return users;
}

Query& NotificationRecipient(Query& users, std::string_view kind, std::string_view referenceType,
                             std::string_view device, std::chrono::seconds coolDown, Time now) {
  // The conditions on kind and device belong to the join, not to WHERE: a user without such a
  // notification then still yields a row, with NULLs, and passes by the "id IS NULL" test. In
  // WHERE they would drop exactly those users. With a coolDown of 3600 seconds, a row updated 3700
  // seconds before `now` passes, while one updated 3500 or exactly 3600 seconds before does not.
  return users
      .Join(R"(LEFT OUTER JOIN "notifications" ON "notifications"."user_id" = "users"."id")"
            R"( AND "notifications"."type" = ? AND "notifications"."reference_type" = ?)"
            R"( AND "notifications"."reference_identifier" = ?)",
            {std::string(kind), std::string(referenceType), std::string(device)})
      .Where(R"("notifications"."id" IS NULL OR "notifications"."updated_at" < ?)", {values::Encode(now - coolDown)});
}

Result<std::vector<User>> FindUsers(const Query& users) { return Find(DB(), UserMapping(), users); }

Result<User> FindUser(uint64_t id) {
  Query q = UsersQuery();
  return First(DB(), UserMapping(), q.Where(R"("users"."id" = ?)", {values::Encode(id)}));
}

}  // namespace core::models
