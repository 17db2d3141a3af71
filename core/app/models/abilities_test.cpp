// Every role against every resource and action of the ability matrix as it
// is documented for the product, absent pairs included.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/app/models/abilities.h"

namespace core::models {
namespace {

// resource | DefaultAbilities | ToolsAdminAbilities | GatewayAdminAbilities | FieldbusAbilities
constexpr const char* kMatrix = R"(
| tools | show, activate, set_press_mode | firmware_update, remove | | activate, set_press_mode |
| tool_configs | show | update, add_sensors, remove_sensors | | |
| coordinates | | update | | |
| toolImages | | update | | |
| sensors | activate, show | assign, remove, delete_timeseries, factory_reset, firmware_update | | activate |
| sensor_configs | show | update | | |
| gas_spring | show | update, delete | | |
| gas_springs | show | | | |
| press_mode_filters | | show, update | | |
| virtual_tools | | create, update | | |
| users | show, change_password, show_self, update_self | | create, update, delete | |
| gateway_name | show | | update | |
| data_viewer | show, update | | | |
| factories | show | | create, update, delete | |
| locations | show | | create, update, delete | |
| gateways | show | | create, update, delete | |
| fieldbus_couplers | show | | create, update, delete | |
| smtp_config | | | show, update | |
| mqtt_proxy_broker | | | show, update | |
| mail_cooldowns | | | show, update | |
| mail_free_text | | | show, update | |
| gateway_update | | | otp, start | |
| remote_update | | | show, otp, upload | download |
| opcua | | | otp, update | |
| fieldbus | | | show, update | |
| certificates | | | renew | |
| cloud_mode | | | enable, disable | |
)";

// The matrix's columns that make up each role.
const std::map<std::string, std::vector<int>> kRoles{
    {"default", {0}}, {"admin", {0, 1}}, {"super_admin", {0, 1, 2}}, {"fieldbus", {3}}, {"guest", {}}, {"", {}}};

// Strips spaces only. Text made of nothing but spaces has to be caught first, because substr
// throws when it is given npos as its start.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

struct Row {
  std::string resource;
  // Four sets in the order of the matrix's columns; kRoles refers to them by index, 0 to 3.
  std::vector<std::set<std::string>> columns;
};

std::vector<Row> parseMatrix() {
  std::vector<Row> rows;
  std::istringstream lines(kMatrix);
  for (std::string line; std::getline(lines, line);) {
    // The raw string begins with a line break, so its first line is empty.
    if (line.empty()) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar puts the resource at index 0 and the four columns at 1 to 4. The
    // bar at the end of the line adds no further cell.
    std::istringstream parts(line.substr(1));
    for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(trim(cell));
    Row row{cells.at(0), {}};
    for (size_t c = 1; c <= 4; ++c) {
      std::set<std::string> actions;
      // A line with too few cells makes at() throw, which fails the test instead of reading a
      // short row as one without rights.
      std::istringstream words(cells.at(c));
      for (std::string a; std::getline(words, a, ',');)
        if (!trim(a).empty()) actions.insert(trim(a));
      row.columns.push_back(actions);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(Abilities, EveryRoleResourceAndActionAsTheMatrixSays) {
  auto rows = parseMatrix();
  // If the parser lost rows, the loops below would check less and still pass.
  ASSERT_EQ(rows.size(), 27u);
  // Starts with an action that no row has, then collects those of all rows, so each resource is
  // also tried with actions that belong to others.
  std::set<std::string> actions{"unknown_action"};
  for (const auto& r : rows)
    for (const auto& c : r.columns) actions.insert(c.begin(), c.end());
  // Added after the count above. It needs four empty sets because the roles index its columns too.
  rows.push_back({"unknown_resource", {{}, {}, {}, {}}});
  for (const auto& [role, columns] : kRoles)
    for (const auto& r : rows)
      for (const auto& a : actions) {
        // Forms the union over the role's columns. For "admin" and "show" on "press_mode_filters",
        // column 0 lacks the action and column 1 has it, so true is expected. "guest" and the
        // empty role have no columns and expect false throughout.
        bool want = false;
        for (int c : columns) want = want || r.columns[static_cast<size_t>(c)].count(a);
        EXPECT_EQ(Authorized(role, a, r.resource), want) << "role '" << role << "' " << a << " " << r.resource;
      }
}

TEST(Abilities, NamesCompareExactly) {
  // The first two refusals differ from this granted right by one capital letter; the last spells
  // "toolImages", which an admin may update, in lower case.
  EXPECT_TRUE(Authorized("admin", "update", "tool_configs"));
  EXPECT_FALSE(Authorized("Admin", "update", "tool_configs"));
  EXPECT_FALSE(Authorized("admin", "Update", "tool_configs"));
  EXPECT_FALSE(Authorized("admin", "update", "toolimages"));
}

}  // namespace
}  // namespace core::models
