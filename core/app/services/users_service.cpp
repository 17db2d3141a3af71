/*
 * Answers the requests that list, show, create, change and delete users, and those by which users
 * handle their own account. Hooks set in the constructor check the session and the right, and for
 * requests that name a user they load the record into request.Meta, where the action picks it up.
 * Actions that change data decode the body, apply it to the user in memory, validate, store and
 * then reply. Settings mail comes last, so it cannot hold back the answer.
 */
#include "core/app/services/users_service.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/location_rights.h"
#include "core/app/models/smtp_config.h"
#include "core/app/models/user.h"
#include "core/app/models/user_store.h"
#include "core/app/services/admin_hooks.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/core_service.h"
#include "core/app/services/parameters/auth_params.h"
#include "core/app/services/parameters/user_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/user_payload.h"
#include "core/config/config.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// Key in request.Meta that findUser() writes and foundUser() reads; both must use it with the type
// models::User.
constexpr const char* kFoundUser = "user";

bool digitsOnly(const std::string& s) {
  // The parameter is unsigned char because isdigit() is undefined for negative values, which a
  // plain char can hold. An empty string is refused, and so are "+5" and "-1".
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c); });
}

// Assignments are kept in cloud mode only.
std::optional<std::vector<uint64_t>> assignedLocations(const std::vector<uint64_t>& locations) {
  // No value outside cloud mode, which differs from an empty list: in cloud mode an empty list is
  // passed on as it is.
  if (!config::Mode.Cloud()) return std::nullopt;
  return locations;
}

// Mails the user the notifications now switched on, when they changed and
// a mail server is configured. Runs after the reply; failures are only logged.
void sendSettingsNotification(const models::User& user, const std::vector<std::string>& previous) {
  auto current = user.NotificationSettings();
  // Nothing is sent when all notifications are off, so switching the last one off is silent.
  // create() passes an empty `previous`, so a new user with any notification on passes this check.
  if (current.empty() || current == previous) return;
  auto smtp = models::FetchSMTPConfig();
  if (!smtp.status || smtp.record.host.empty()) return;
  if (auto sent = InstalledAdminHooks().sendUserSettingsMail(user, current); !sent) {
    log::Error("Could not send settings mail: {}", sent.message());
  }
}

class usersService final : public coreService {
 public:
  explicit usersService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
    // The names are those in the first column of routes(). The other actions carry no user id in
    // their topic, so the lookup is not asked for there.
    BeforeAction(findUser(), {"show", "update", "delete"});
  }
  // Register() and Deregister() walk the same table, so a route added there is subscribed and
  // unsubscribed alike.
  void Register() override { SubscribeRoutes<usersService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<usersService>(*this, routes()); }

 private:
  using Self = usersService;

  static std::span<const Route<Self>> routes() {
    // Static because the returned span only points at the array, which must outlive the call. The
    // "delete" action maps to remove() since `delete` is a C++ keyword.
    static const Route<Self> kRoutes[] = {
        {"index", CoreRequestFilter("users", "show"), &Self::index},
        {"show", CoreRequestFilter("users/+", "show"), &Self::show},
        {"create", CoreRequestFilter("users", "create"), &Self::create},
        {"update", CoreRequestFilter("users/+", "update"), &Self::update},
        {"delete", CoreRequestFilter("users/+", "delete"), &Self::remove},
        {"self", CoreRequestFilter("users", "show_self"), &Self::self},
        {"updateSelf", CoreRequestFilter("users", "update_self"), &Self::updateSelf},
        {"changePassword", CoreRequestFilter("users", "change_password"), &Self::changePassword},
    };
    return kRoutes;
  }

  ActionHook findUser() {
    return [this](const ApiTopic& topic, Message& request, Message& reply) {
      // The id is the second part of the resource: "users/12" gives "12". A topic without it gives
      // an empty string, which digitsOnly() refuses.
      const std::string segment = topic.Resource.size() > 1 ? topic.Resource[1] : std::string();
      uint64_t id = 0;
      std::optional<models::User> found;
      // The digit check comes first so that signs and blanks never reach Decode(). A segment
      // refused by either, or one for which FindUser() returns nothing, gets the same "not_found"
      // with the segment as it was sent.
      if (digitsOnly(segment) && models::values::Decode(segment, id)) {
        if (auto user = models::FindUser(id)) found = std::move(*user);
      }
      if (!found) {
        publishNotFound(topic, reply, segment);
        return false;
      }
      // Stored by value, so an action edits this request's own copy and the database changes only
      // when the action stores it.
      request.Meta[kFoundUser] = std::move(*found);
      return true;
    };
  }

  void publishNotFound(const ApiTopic& topic, Message& reply, const std::string& id) {
    PublishError(topic, reply, "not_found", fmt::format("Could not find user {}", id));
  }

  // Returns a reference into request.Meta, so changes made through it remain there. It throws
  // std::bad_any_cast when findUser() has not run for the request.
  static models::User& foundUser(Message& request) { return std::any_cast<models::User&>(request.Meta[kFoundUser]); }
  static models::User& caller(Message& request) {
    return std::any_cast<models::User&>(request.Meta[meta::kCurrentUser]);
  }

  void replyUser(const ApiTopic& topic, Message& reply, const models::User& user, bool withLocations = false) {
    reply.Body = Json{{"user", UserPayload(user, withLocations)}};
    PublishResponse(topic, reply);
  }

  void index(const ApiTopic& topic, Message&, Message& reply) {
    auto q = models::UsersQuery();
    // The id breaks ties between users created at the same moment, which keeps the order the same
    // from one request to the next.
    auto users = models::FindUsers(q.OrderBy(R"("created_at", "id")"));
    if (!users) return PublishServerError(topic, reply, "Could not fetch users", users.status());
    Json list = Json::array();
    for (const auto& u : *users) list.push_back(UserPayload(u));
    reply.Body = Json{{"users", std::move(list)}};
    PublishResponse(topic, reply);
  }

  void show(const ApiTopic& topic, Message& request, Message& reply) {
    auto& user = foundUser(request);
    // The linked locations are fetched separately and put into the record before the reply, which
    // is the one here that asks for them to be included.
    auto ids = models::LinkedLocationIDs(user.id);
    if (!ids) return PublishServerError(topic, reply, "Could not fetch user locations", ids.status());
    user.locationIDs = std::move(*ids);
    replyUser(topic, reply, user, true);
  }

  void self(const ApiTopic& topic, Message& request, Message& reply) { replyUser(topic, reply, caller(request)); }

  void create(const ApiTopic& topic, Message& request, Message& reply) {
    auto p = DecodedBody<parameters::UserParams>(*this, topic, request, reply);
    if (!p) return;
    models::User user;
    parameters::Apply(*p, user);
    // The password stands in as its own confirmation, since this action compares it with no second
    // entry; changePassword() passes both. Validation needs the plain text, so it comes before
    // SetPassword().
    if (auto errors = user.ValidateWithPassword(p->Password, p->Password); !errors.empty()) {
      return publishValidationError(topic, request, errors);
    }
    if (auto hashed = user.SetPassword(p->Password); !hashed) {
      return PublishServerError(topic, reply, models::kSaveUserFailed, hashed);
    }
    if (auto stored = models::InsertUser(user, assignedLocations(p->Locations)); !stored) {
      return PublishServerError(topic, reply, Json(stored.message()));
    }
    replyUser(topic, reply, user);
    // The empty list means that no notification was on before.
    sendSettingsNotification(user, {});
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    auto p = DecodedBody<parameters::EditUserParams>(*this, topic, request, reply);
    if (!p) return;
    auto& user = foundUser(request);
    // Taken before Apply(), which changes the user in place; afterwards the old settings could no
    // longer be compared.
    const auto previous = user.NotificationSettings();
    parameters::Apply(*p, user);
    if (auto errors = user.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    auto stored = models::UpdateUser(user, assignedLocations(p->Locations));
    // The user existed when findUser() ran but can be deleted before this write. The message text
    // is compared to tell that case from other failures, which become "server_error".
    if (!stored && stored.message() == models::kRecordNotFound) {
      return publishNotFound(topic, reply, std::to_string(user.id));
    }
    if (!stored) return PublishServerError(topic, reply, Json(stored.message()));
    // The call can succeed and still report that the change was refused for the last admin, so
    // this has to be checked before the success reply.
    if (*stored == models::AdminGuard::kLastAdmin) {
      // Get() returns a pointer to the stored value, which is a pointer itself, so both are
      // tested. Without a translator the message key is sent as the text.
      const auto* const* i18n = meta::Get<const i18n::I18n*>(request, meta::kI18n);
      std::string message = i18n && *i18n ? (*i18n)->T("models.errors.last_admin") : "models.errors.last_admin";
      return PublishError(topic, reply, "bad_request", Json{{"role", message}});
    }
    replyUser(topic, reply, user);
    sendSettingsNotification(user, previous);
  }

  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    auto deleted = models::DeleteUser(foundUser(request).id);
    if (!deleted) return PublishServerError(topic, reply, "Could not delete user", deleted.status());
    // As in update(), a successful call may carry this refusal, so a true `deleted` alone does not
    // mean that the user is gone.
    if (*deleted == models::AdminGuard::kLastAdmin) {
      return PublishError(topic, reply, "not_deletable", "Cannot delete last Gateway-Admin");
    }
    PublishResponse(topic, reply);
  }

  void updateSelf(const ApiTopic& topic, Message& request, Message& reply) {
    auto p = DecodedBody<parameters::EditSelfParams>(*this, topic, request, reply);
    if (!p) return;
    // The record comes from the session and not from the topic, so callers can change no one but
    // themselves.
    auto& user = caller(request);
    const auto previous = user.NotificationSettings();
    parameters::Apply(*p, user);
    if (auto errors = user.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    // Unlike update(), this call takes no locations and gives no last-admin answer. The cause of a
    // failure goes to the log, and the client gets a general text.
    if (auto saved = models::UpdateOwnProfile(user); !saved) {
      log::Error("Could not save user: {}", saved.message());
      return PublishServerError(topic, reply, Json("An error occurred while saving user"));
    }
    replyUser(topic, reply, user);
    sendSettingsNotification(user, previous);
  }

  void changePassword(const ApiTopic& topic, Message& request, Message& reply) {
    auto p = DecodedBody<parameters::ChangePasswordParams>(*this, topic, request, reply);
    if (!p) return;
    auto& user = caller(request);
    // Both entries are passed on here, so validation can compare them. It runs before the password
    // is hashed and stored, so a refused one leaves the stored password as it was.
    if (auto errors = user.ValidateWithPassword(p->Password, p->ConfirmPassword); !errors.empty()) {
      return publishValidationError(topic, request, errors);
    }
    if (auto hashed = user.SetPassword(p->Password); !hashed) {
      return PublishServerError(topic, reply, "An error occurred while saving user", hashed);
    }
    if (auto saved = models::UpdatePassword(user); !saved) {
      log::Error("Could not save user: {}", saved.message());
      return PublishServerError(topic, reply, Json("An error occurred while saving user"));
    }
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> UsersService(mqtt_client::Client& client) {
  // The class is hidden in the unnamed namespace, so other source files get the service through
  // this function, as its base type.
  return std::make_shared<usersService>(client);
}

}  // namespace core::services
