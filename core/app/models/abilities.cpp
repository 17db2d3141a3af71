/*
 * Answers whether a role may perform an action on a resource, using two constant tables: the
 * rights matrix and the list of matrix columns each role uses. On first use the matrix's
 * comma-separated texts are split into four maps, which the accessor functions and the check share
 * and which do not change afterwards. A check finds the role, walks its columns in order and stops
 * at the first that lists the action. Whatever is not listed is refused, so a new right needs a
 * matrix entry in a column the role uses.
 */
#include "abilities.h"

#include <algorithm>
#include <array>

namespace core::models {
namespace {

// These values index the actions of a matrix row, the flags of a role and the built maps. Their
// order must match the column order of both tables below, and kTables must stay last because it is
// the column count.
enum Table { kDefault, kToolsAdmin, kGatewayAdmin, kFieldbus, kTables };

struct Row {
  std::string_view resource;
  std::array<std::string_view, kTables> actions;  // comma-separated, by table
};

// The rights matrix: one line per resource, one column per ability table.
// clang-format off
constexpr Row kMatrix[] = {
    // resource             DefaultAbilities                                 ToolsAdminAbilities                                                 GatewayAdminAbilities       FieldbusAbilities
    {"tools",               {"show, activate, set_press_mode",               "firmware_update, remove",                                          "",                         "activate, set_press_mode"}},
    {"tool_configs",        {"show",                                         "update, add_sensors, remove_sensors",                              "",                         ""}},
    {"coordinates",         {"",                                             "update",                                                           "",                         ""}},
    {"toolImages",          {"",                                             "update",                                                           "",                         ""}},
    {"sensors",             {"activate, show",                               "assign, remove, delete_timeseries, factory_reset, firmware_update", "",                         "activate"}},
    {"sensor_configs",      {"show",                                         "update",                                                           "",                         ""}},
    {"gas_spring",          {"show",                                         "update, delete",                                                   "",                         ""}},
    {"gas_springs",         {"show",                                         "",                                                                 "",                         ""}},
    {"press_mode_filters",  {"",                                             "show, update",                                                     "",                         ""}},
    {"virtual_tools",       {"",                                             "create, update",                                                   "",                         ""}},
    {"users",               {"show, change_password, show_self, update_self", "",                                                                "create, update, delete",   ""}},
    {"gateway_name",        {"show",                                         "",                                                                 "update",                   ""}},
    {"data_viewer",         {"show, update",                                 "",                                                                 "",                         ""}},
    {"factories",           {"show",                                         "",                                                                 "create, update, delete",   ""}},
    {"locations",           {"show",                                         "",                                                                 "create, update, delete",   ""}},
    {"gateways",            {"show",                                         "",                                                                 "create, update, delete",   ""}},
    {"fieldbus_couplers",   {"show",                                         "",                                                                 "create, update, delete",   ""}},
    {"smtp_config",         {"",                                             "",                                                                 "show, update",             ""}},
    {"mqtt_proxy_broker",   {"",                                             "",                                                                 "show, update",             ""}},
    {"mail_cooldowns",      {"",                                             "",                                                                 "show, update",             ""}},
    {"mail_free_text",      {"",                                             "",                                                                 "show, update",             ""}},
    {"gateway_update",      {"",                                             "",                                                                 "otp, start",               ""}},
    {"remote_update",       {"",                                             "",                                                                 "show, otp, upload",        "download"}},
    {"opcua",               {"",                                             "",                                                                 "otp, update",              ""}},
    {"fieldbus",            {"",                                             "",                                                                 "show, update",             ""}},
    {"certificates",        {"",                                             "",                                                                 "renew",                    ""}},
    {"cloud_mode",          {"",                                             "",                                                                 "enable, disable",          ""}},
};
// clang-format on

// A role's rights are the union of its tables.
struct RoleTables {
  std::string_view role;
  // Indexed by Table. "fieldbus" is the one role without the default column, so it gets none of
  // the default rights: it may activate tools but not show them.
  std::array<bool, kTables> uses;
};

// clang-format off
constexpr RoleTables kRoles[] = {
    // role          Default ToolsAdmin GatewayAdmin Fieldbus
    {"default",     {true,   false,     false,       false}},
    {"admin",       {true,   true,      false,       false}},
    {"super_admin", {true,   true,      true,        false}},
    {"fieldbus",    {false,  false,     false,       true}},
};
// clang-format on

std::vector<std::string> split(std::string_view list) {
  // Cuts at each comma and drops leading spaces, so "otp, start" gives "otp" and "start". Spaces
  // before a comma are kept and would become part of the action's name, so the matrix must not
  // contain them. Empty items are skipped.
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Without a comma, `comma` is npos and substr returns the rest of the list. The break below
    // must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// An empty cell gets no entry at all, so a missing key means no rights. In the gateway admin
// column "tools" is absent, while "users" maps to "create", "update" and "delete".
Abilities column(Table t) {
  Abilities out;
  for (const auto& row : kMatrix)
    if (!row.actions[t].empty()) out[std::string(row.resource)] = split(row.actions[t]);
  return out;
}

const Abilities& table(Table t) {
  // All four maps are built together on the first call. Initialisation of a local static runs once
  // even when several threads arrive at the same time, and later calls only read. The returned
  // references stay valid until the program ends. The braces list the columns in Table order, as
  // `t` is used directly as the index.
  static const std::array<Abilities, kTables> tables{column(kDefault), column(kToolsAdmin), column(kGatewayAdmin),
                                                     column(kFieldbus)};
  return tables[t];
}

}  // namespace

const Abilities& DefaultAbilities() { return table(kDefault); }
const Abilities& ToolsAdminAbilities() { return table(kToolsAdmin); }
const Abilities& GatewayAdminAbilities() { return table(kGatewayAdmin); }
const Abilities& FieldbusAbilities() { return table(kFieldbus); }

// Names are compared exactly, letter case included. For "admin", "update" and "tool_configs", the
// default column lists just "show", so the search goes on to the tools admin column, finds
// "update" there and returns true.
bool Authorized(std::string_view role, std::string_view action, std::string_view resource) {
  for (const auto& r : kRoles) {
    if (r.role != role) continue;
    for (int t = 0; t < kTables; ++t) {
      if (!r.uses[t]) continue;
      const Abilities& a = table(static_cast<Table>(t));
      // The map's std::less<> comparator lets find take the string_view as it is, without building
      // a std::string for each lookup.
      auto it = a.find(resource);
      if (it != a.end() && std::find(it->second.begin(), it->second.end(), action) != it->second.end()) return true;
    }
  }
  // Reached alike for an unknown role, an unknown resource and an action not listed, so callers
  // cannot tell these cases apart.
  return false;
}

}  // namespace core::models
