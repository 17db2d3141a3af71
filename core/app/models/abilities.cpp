#include "abilities.h"

#include <algorithm>

namespace core::models {

const Abilities& DefaultAbilities() {
  static const Abilities a{
      {"tools", {"show", "activate", "set_press_mode"}},
      {"tool_configs", {"show"}},
      {"sensors", {"activate", "show"}},
      {"sensor_configs", {"show"}},
      {"gas_spring", {"show"}},
      {"gas_springs", {"show"}},
      {"users", {"show", "change_password", "show_self", "update_self"}},
      {"gateway_name", {"show"}},
      {"data_viewer", {"show", "update"}},
      {"factories", {"show"}},
      {"locations", {"show"}},
      {"gateways", {"show"}},
      {"fieldbus_couplers", {"show"}},
  };
  return a;
}

const Abilities& ToolsAdminAbilities() {
  static const Abilities a{
      {"tools", {"firmware_update", "remove"}},
      {"tool_configs", {"update", "add_sensors", "remove_sensors"}},
      {"coordinates", {"update"}},
      {"toolImages", {"update"}},
      {"sensors", {"assign", "remove", "delete_timeseries", "factory_reset", "firmware_update"}},
      {"sensor_configs", {"update"}},
      {"gas_spring", {"update", "delete"}},
      {"press_mode_filters", {"show", "update"}},
      {"virtual_tools", {"create", "update"}},
  };
  return a;
}

const Abilities& GatewayAdminAbilities() {
  static const Abilities a{
      {"users", {"create", "update", "delete"}},
      {"gateway_name", {"update"}},
      {"factories", {"create", "update", "delete"}},
      {"locations", {"create", "update", "delete"}},
      {"gateways", {"create", "update", "delete"}},
      {"fieldbus_couplers", {"create", "update", "delete"}},
      {"smtp_config", {"show", "update"}},
      {"mqtt_proxy_broker", {"show", "update"}},
      {"mail_cooldowns", {"show", "update"}},
      {"mail_free_text", {"show", "update"}},
      {"gateway_update", {"otp", "start"}},
      {"remote_update", {"show", "otp", "upload"}},
      {"opcua", {"otp", "update"}},
      {"fieldbus", {"show", "update"}},
      {"certificates", {"renew"}},
      {"cloud_mode", {"enable", "disable"}},
  };
  return a;
}

const Abilities& FieldbusAbilities() {
  static const Abilities a{
      {"tools", {"activate", "set_press_mode"}},
      {"sensors", {"activate"}},
      {"remote_update", {"download"}},
  };
  return a;
}

namespace {

struct RoleTables {
  std::string_view role;
  std::vector<const Abilities*> tables;
};

const std::vector<RoleTables>& roles() {
  static const std::vector<RoleTables> r{
      {"default", {&DefaultAbilities()}},
      {"admin", {&DefaultAbilities(), &ToolsAdminAbilities()}},
      {"super_admin", {&DefaultAbilities(), &ToolsAdminAbilities(), &GatewayAdminAbilities()}},
      {"fieldbus", {&FieldbusAbilities()}},
  };
  return r;
}

}  // namespace

bool Authorized(std::string_view role, std::string_view action, std::string_view resource) {
  for (const auto& r : roles()) {
    if (r.role != role) continue;
    for (const Abilities* t : r.tables) {
      auto it = t->find(resource);
      if (it != t->end() && std::find(it->second.begin(), it->second.end(), action) != it->second.end()) return true;
    }
  }
  return false;
}

}  // namespace core::models
