/*
 * Decides whether a client id belongs to a built-in user and builds that user on the spot.
 * authenticateSystemUser walks kRows, skips the rows whose inMode does not fit the configured
 * mode, and asks the others in turn through their Admit function; an empty optional passes the
 * client on to the next row.
 */
#include "core/app/services/system_users.h"

#include "core/app/models/site.h"
#include "core/app/services/fieldbus_session.h"
#include "core/config/config.h"

namespace core::services {
namespace {

using Admit = std::optional<SystemUser> (*)(const std::string& clientId, const mqtt_api::Message& request);

SystemUser systemUser(std::string email, std::string platform, std::optional<uint64_t> cloudUser = {}) {
  models::User u;
  u.email = std::move(email);
  u.role = "fieldbus";
  u.locale = "en";
  return {std::move(u), std::move(platform), cloudUser};
}

// Only this row passes on a cloud user, taken from the request itself.
std::optional<SystemUser> cloudProxy(const std::string& clientId, const mqtt_api::Message& request) {
  if (clientId != "proxy") return std::nullopt;
  return systemUser("proxy", "cloud", request.UserID);
}

// The client id only finds the recorded session; the user's email is the configured username, not
// the id.
std::optional<SystemUser> fieldbusClient(const std::string& clientId, const mqtt_api::Message&) {
  if (!fieldbus::AuthEnabled()) return std::nullopt;
  auto platform = fieldbus::SessionPlatform(clientId);
  if (!platform) return std::nullopt;
  return systemUser(config::Env.App.FieldbusUsername, *platform);
}

// Runs before couplerProxy in cloud mode, so a gateway registered under the coupler's id is
// admitted here, with an empty platform.
std::optional<SystemUser> gatewayProxy(const std::string& clientId, const mqtt_api::Message&) {
  if (!models::FindGateway(clientId)) return std::nullopt;
  return systemUser(clientId, "");
}

std::optional<SystemUser> couplerProxy(const std::string& clientId, const mqtt_api::Message&) {
  if (clientId != "vellit") return std::nullopt;
  return systemUser("vellit", "fieldbus");
}

struct Row {
  bool (*inMode)(const config::mode&);
  Admit admit;
};

// Checked in this order; the first that admits the client wins.
const Row kRows[] = {
    {[](const config::mode& m) { return m.Slim(); }, cloudProxy},
    {[](const config::mode& m) { return !m.Cloud(); }, fieldbusClient},
    {[](const config::mode& m) { return m.Cloud(); }, gatewayProxy},
    {[](const config::mode& m) { return m.Cloud(); }, couplerProxy},
};

}  // namespace

std::optional<SystemUser> authenticateSystemUser(const mqtt_api::ApiTopic& topic, const mqtt_api::Message& request) {
  for (const auto& row : kRows) {
    if (!row.inMode(config::Mode)) continue;
    if (auto user = row.admit(topic.ClientId, request)) return user;
  }
  return std::nullopt;
}

}  // namespace core::services
