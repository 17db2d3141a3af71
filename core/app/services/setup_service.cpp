/*
 * Answers two requests from the broker: whether the first user may still be created, and its
 * creation. Both start from the user count, so setup closes once a user is stored. A creation
 * fills defaults into the body, decodes it into a user, sets the role, validates, hashes the
 * password and inserts the row, in that order. A step that fails publishes its answer and ends the
 * request.
 */
#include "core/app/services/setup_service.h"

#include <algorithm>
#include <cctype>

#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/user.h"
#include "core/app/models/user_store.h"
#include "core/app/services/admin_hooks.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/parameters/user_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/user_payload.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

constexpr const char* kRefused = "you may not create an initial user";

// What the first user gets where the body says nothing.
const std::pair<const char*, const char*> kDefaults[] = {
    {"locale", "de"}, {"pressureUnit", "bar"}, {"temperatureUnit", "celsius"}};

// Different lengths compare unequal, so "Locale" matches "locale" but not "locales". The bytes are
// taken as unsigned char because tolower is undefined for negative values.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Keys are matched to fields without regard to case, so "Locale" counts.
bool hasKey(const Json& body, std::string_view key) {
  return std::ranges::any_of(body.items(), [&](const auto& item) { return equalIgnoringCase(item.key(), key); });
}

// True while no user is stored; a failed count is logged and answers false.
bool canCreateInitialUser() {
  auto rows = models::DB().Exec(R"(SELECT count(*) FROM "users")");
  if (!rows) {
    log::Error("Could not count users: {}", rows.message());
    return false;
  }
  // The count is compared as text: "0" opens setup, "1" closes it.
  return rows->rows.at(0).at(0) == models::Value{"0"};
}

class setupService final : public coreService {
 public:
  using coreService::coreService;
  void Register() override { SubscribeRoutes<setupService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<setupService>(*this, routes()); }

 private:
  using Self = setupService;

  static std::span<const Route<Self>> routes() {
    static const Route<Self> kRoutes[] = {
        {"check", CoreRequestFilter("setup", "check"), &Self::check},
        {"createInitialUser", CoreRequestFilter("users/initial", "create"), &Self::createInitialUser},
    };
    return kRoutes;
  }

  void check(const ApiTopic& topic, Message&, Message& reply) {
    reply.Body = Json{{"active", canCreateInitialUser()}};
    PublishResponse(topic, reply);
  }

  void createInitialUser(const ApiTopic& topic, Message& request, Message& reply) {
    if (!canCreateInitialUser()) return PublishError(topic, reply, "forbidden", kRefused);
    // Validation errors are published from the request, so the German translator has to be in its
    // meta before that.
    request.Meta[meta::kI18n] = i18n::Translator("de");
    if (request.Body.is_object()) {
      // Only absent keys are filled: {"Locale": "en"} gets no second "locale", and an empty value
      // stays for the validation to refuse.
      for (const auto& [key, value] : kDefaults)
        if (!hasKey(request.Body, key)) request.Body[key] = value;
    }
    auto p = DecodedBody<parameters::InitialUserParams>(*this, topic, request, reply);
    if (!p) return;
    models::User user;
    parameters::Apply(*p, user);
    // Set after Apply, so nothing taken from the body can replace it.
    user.role = "super_admin";
    if (auto errors = user.ValidateWithPassword(p->Password, p->ConfirmPassword); !errors.empty()) {
      return publishValidationError(topic, request, errors);
    }
    if (auto hashed = user.SetPassword(p->Password); !hashed) {
      return PublishServerError(topic, reply, "Error saving user", hashed);
    }
    // The insert can still answer false when another creation stored its user after the count
    // above; that is refused like a closed setup.
    auto stored = models::InsertInitialUser(user);
    if (!stored) return PublishServerError(topic, reply, "Error saving user", stored.status());
    if (!*stored) return PublishError(topic, reply, "forbidden", kRefused);
    reply.Body = Json{{"user", UserPayload(user)}};
    PublishResponse(topic, reply);
    // The user is stored and answered by now, so a failed clear is only logged.
    if (auto cleared = InstalledAdminHooks().clearTimeseries(); !cleared) {
      log::Warning("Could not clear victoria timeseries: {}", cleared.message());
    }
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> SetupService(mqtt_client::Client& client) {
  return std::make_shared<setupService>(client);
}

}  // namespace core::services
