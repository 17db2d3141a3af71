/*
 * Holds the tables, columns and foreign keys of the database as fixed data and finds them by name.
 * makeTables builds the list on the first call of Tables; FindTable and TableDef::Find then search
 * it in list order and return pointers into it. ForeignKeyDef::Name derives a constraint's name
 * from its definition alone, so the same key has the same name at every start. The views point at
 * string literals and the list is handed out as const, so both stay valid while the program runs.
 */
#include "schema_tables.h"

#include <cctype>

namespace core::models {
namespace {

constexpr std::string_view kId = "id";
// bigserial makes PostgreSQL create a sequence, use it as the default and add NOT NULL, so no
// constraints are written here.
constexpr ColumnDef kIdColumn{"id", "bigserial", ""};
// Nullable and without a default: an INSERT that leaves the time out stores NULL. With the two NOT
// NULL forms below, the same INSERT fails.
constexpr ColumnDef kCreatedAt{"created_at", "timestamp with time zone", ""};
constexpr ColumnDef kUpdatedAt{"updated_at", "timestamp with time zone", ""};
constexpr ColumnDef kCreatedAtNotNull{"created_at", "timestamp with time zone", "NOT NULL"};
constexpr ColumnDef kUpdatedAtNotNull{"updated_at", "timestamp with time zone", "NOT NULL"};

// Deleting the referenced row deletes the rows that point at it. The last two values are the
// delete rule, then the update rule; both are plain text, so the compiler would not notice a swap.
constexpr ForeignKeyDef cascadeTo(std::string_view column, std::string_view table) {
  return {column, table, "id", "CASCADE", "CASCADE"};
}
// On a delete PostgreSQL tries to set the column to NULL. The columns that use this below are NOT
// NULL, so the delete fails and the referenced row stays while a row points at it.
constexpr ForeignKeyDef nullifyTo(std::string_view column, std::string_view table) {
  return {column, table, "id", "SET NULL", "CASCADE"};
}

// The order matters: a foreign key can only be created when its target exists, so users comes
// before sessions, and factories before locations before gateways. A new table goes after the
// tables it refers to. Write DEFAULT in capitals, because ColumnDef::HasDefault searches for
// exactly that word. The key column of tools has no constraints of its own; being the primary key
// makes it NOT NULL.
std::vector<TableDef> makeTables() {
  return {
      {"users", kId,
       {kIdColumn,
        {"email", "text", "NOT NULL UNIQUE"},
        {"hashed_password", "text", "NOT NULL"},
        {"role", "text", "NOT NULL"},
        {"locale", "varchar(8)", "NOT NULL DEFAULT 'en'"},
        {"pressure_unit", "varchar(16)", "NOT NULL DEFAULT 'bar'"},
        {"temperature_unit", "varchar(16)", "NOT NULL DEFAULT 'celsius'"},
        {"notify_temperature_alert", "boolean", "DEFAULT false"},
        {"notify_temperature_warning", "boolean", "DEFAULT false"},
        {"notify_pressure_alert", "boolean", "DEFAULT false"},
        {"notify_pressure_warning", "boolean", "DEFAULT false"},
        {"notify_battery_warning", "boolean", "DEFAULT false"},
        {"notify_forecast", "boolean", "DEFAULT false"},
        kCreatedAt, kUpdatedAt},
       {}},
      {"graphs", kId,
       {kIdColumn,
        {"type", "text", "NOT NULL DEFAULT 'sensor'"},
        {"sensor_identifier", "text", ""},
        {"tool_identifier", "text", "NOT NULL"},
        {"thresholds", "text", ""},
        {"start", "text", ""},
        {"end", "text", ""},
        {"grafana_id", "bigint", "NOT NULL DEFAULT 0"},
        {"url", "text", "NOT NULL"},
        {"user_id", "integer", ""},
        {"regenerate", "boolean", "NOT NULL DEFAULT false"},
        kCreatedAt, kUpdatedAt},
       {}},
      {"settings", kId, {kIdColumn, {"key", "text", "NOT NULL"}, {"value", "text", ""}, kCreatedAt, kUpdatedAt}, {}},
      {"sensor_forecasts", kId,
       {kIdColumn,
        {"values", "text", ""},
        {"sensor_identifier", "text", ""},
        {"last_successful", "boolean", "DEFAULT true"},
        kCreatedAt, kUpdatedAt},
       {}},
      {"sensor_options", kId,
       {kIdColumn,
        {"sensor_identifier", "text", "NOT NULL UNIQUE"},
        {"max_pressure_warning", "numeric", ""},
        kCreatedAt, kUpdatedAt},
       {}},
      {"factories", kId,
       {kIdColumn,
        {"name", "text", "NOT NULL UNIQUE"},
        {"city", "text", ""},
        {"country", "text", ""},
        kCreatedAtNotNull, kUpdatedAtNotNull},
       {}},
      {"tools", "mac_address",
       {{"mac_address", "text", ""},
        {"serial_number", "bigint", ""},
        {"sensor_count", "integer", ""},
        {"name", "text", ""},
        {"battery", "numeric", ""},
        {"rssi", "integer", ""},
        {"action", "text", ""},
        {"timestamp", "text", ""},
        {"is_battery_warning", "boolean", ""},
        {"measure", "boolean", ""},
        {"active", "boolean", ""},
        {"lock", "boolean", ""},
        {"is_backup", "boolean", ""},
        {"gateway_id", "text", ""},
        {"virtual", "boolean", ""}},
       {}},
      {"virtual_tools", kId,
       {kIdColumn,
        {"name", "text", "NOT NULL"},
        {"sensor_count", "integer", "NOT NULL DEFAULT 0"},
        kCreatedAtNotNull, kUpdatedAtNotNull},
       {}},
      {"sensor_gas_springs", kId,
       {kIdColumn,
        {"sensor_identifier", "text", "UNIQUE"},
        {"spring_identifier", "text", ""},
        {"diameter", "numeric", ""},
        kCreatedAt, kUpdatedAt},
       {}},
      {"sessions", kId,
       {kIdColumn,
        {"token", "text", "NOT NULL UNIQUE"},
        {"client_id", "text", "NOT NULL UNIQUE"},
        {"active", "boolean", "NOT NULL DEFAULT true"},
        {"platform", "text", ""},
        {"user_id", "integer", ""},
        {"expires_at", "timestamp with time zone", ""},
        kCreatedAt, kUpdatedAt},
       {cascadeTo("user_id", "users")}},
      {"notifications", kId,
       {kIdColumn,
        {"type", "text", ""},
        {"reference_type", "text", ""},
        {"reference_identifier", "text", ""},
        {"user_id", "integer", ""},
        kCreatedAt, kUpdatedAt},
       {cascadeTo("user_id", "users")}},
      {"locations", kId,
       {kIdColumn, {"name", "text", "NOT NULL"}, {"factory_id", "integer", "NOT NULL"}, kCreatedAtNotNull,
        kUpdatedAtNotNull},
       {cascadeTo("factory_id", "factories")}},
      {"gateways", kId,
       {kIdColumn,
        {"identifier", "text", "NOT NULL UNIQUE"},
        {"name", "text", "NOT NULL"},
        {"is_repeater", "boolean", "NOT NULL"},
        {"psk", "text", "NOT NULL DEFAULT ''"},
        {"location_id", "integer", "NOT NULL"},
        kCreatedAtNotNull, kUpdatedAtNotNull},
       {nullifyTo("location_id", "locations")}},
      {"fieldbus_couplers", kId,
       {kIdColumn,
        {"identifier", "text", "NOT NULL UNIQUE"},
        {"name", "text", "NOT NULL"},
        {"location_id", "integer", "NOT NULL"},
        kCreatedAtNotNull, kUpdatedAtNotNull},
       {nullifyTo("location_id", "locations")}},
      {"user_locations", kId,
       {kIdColumn, {"location_id", "integer", "NOT NULL"}, {"user_id", "integer", "NOT NULL"}, kCreatedAtNotNull,
        kUpdatedAtNotNull},
       {cascadeTo("location_id", "locations"), cascadeTo("user_id", "users")}},
  };
}

}  // namespace

// For table sessions and column user_id the joined text is "sessions_user_id_users(id)_foreign",
// and the result is "sessions_user_id_users_id_foreign". PostgreSQL cuts identifiers at 63 bytes,
// so a longer name would be stored shortened and no longer equal this one.
std::string ForeignKeyDef::Name(std::string_view table) const {
  std::string joined = std::string(table) + "_" + std::string(column) + "_" + std::string(refTable) + "(" +
                       std::string(refColumn) + ")_foreign";
  std::string out;
  for (char c : joined) {
    // The cast is needed because isalnum is undefined for a negative char. An underscore also
    // takes the else branches, so ")_" ends up as one underscore.
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += c;
    else if (out.empty() || out.back() != '_')
      out += '_';
  }
  return out;
}

// Compares exactly, including case; nullptr when the table has no such column.
const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

const std::vector<TableDef>& Tables() {
  // A local static is built once even when several threads make the first call together.
  static const std::vector<TableDef> tables = makeTables();
  return tables;
}

const TableDef* FindTable(std::string_view name) {
  for (const auto& t : Tables())
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace core::models
