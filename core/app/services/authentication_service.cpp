#include "core/app/services/authentication_service.h"

#include <span>

#include <nlohmann/json.hpp>

#include "core/app/helpers/process_stop.h"
#include "core/app/helpers/signature.h"
#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/password_checks.h"
#include "core/app/models/reset_token.h"
#include "core/app/models/session.h"
#include "core/app/models/user.h"
#include "core/app/services/account_back_off.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/fieldbus_session.h"
#include "core/app/services/login_throttle.h"
#include "core/app/services/parameters/auth_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/reset_account.h"
#include "core/app/views/login.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/gateway/gateway.h"
#include "core/lib/log/log.h"
#include "shared/mqtt_client/task_condition.h"

namespace core::services {
namespace {

// Longer texts are no token: sessions' tokens have 36 bytes.
constexpr std::size_t kTokenBytes = 64;

// A text under `key` of the body, when it is one.
std::optional<std::string> bodyText(const Message& request, const char* key) {
  auto it = request.Body.find(key);
  if (it == request.Body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The user with the address; none when there is none, an error when the
// database could not be asked.
Result<std::optional<models::User>> userByEmail(const std::string& email) {
  auto q = models::UsersQuery();
  q.Where(R"("email" = ?)", {models::values::Encode(email)}).Limit(1);
  auto found = models::FindUsers(q);
  if (!found) return Error{found.message()};
  if (found->empty()) return std::optional<models::User>();
  return std::optional<models::User>(std::move(found->front()));
}

Status clearSessions(const std::string& clientId) {
  auto q = models::SessionsQuery();
  return models::DeleteSessions(models::ByClientID(q, clientId));
}

void endFieldbusSessionOf(const std::string& clientId) {
  if (fieldbus::AuthEnabled() && fieldbus::IsFieldbusSession(clientId)) fieldbus::SetFieldbusSession("", "");
}

class authenticationService final : public coreService {
 public:
  explicit authenticationService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate(), {"logout"});
  }

  void Register() override {
    for (const auto& r : routes()) Subscribe(r.filter, {r.name, bind(r.run)});
  }
  void Deregister() override {
    for (const auto& r : routes()) Unsubscribe(r.filter);
  }

 private:
  using Run = void (authenticationService::*)(const ApiTopic&, Message&, Message&);
  struct Route {
    const char* name;
    std::string filter;
    Run run;
  };

  static std::span<const Route> routes() {
    static const Route kRoutes[] = {
        {"login", topic("login"), &authenticationService::login},
        {"relogin", topic("relogin"), &authenticationService::relogin},
        {"logout", topic("logout"), &authenticationService::logout},
        {"disconnect", topic("disconnect"), &authenticationService::disconnect},
        {"resetToken", resetTopic("show"), &authenticationService::resetToken},
        {"verifyResetKey", resetTopic("verify"), &authenticationService::verifyResetKey},
        {"useResetKey", resetTopic("use"), &authenticationService::useResetKey},
    };
    return kRoutes;
  }
  static std::string topic(const char* action) { return mqtt_api::RequestTopic("core", "auth", action).String(); }
  static std::string resetTopic(const char* action) {
    return mqtt_api::RequestTopic("core", "auth/reset", action).String();
  }
  ActionFunc bind(Run run) {
    return [this, run](const ApiTopic& t, Message& request, Message& reply) { (this->*run)(t, request, reply); };
  }

  // Decodes and validates a body; replies and answers none when it is bad.
  template <typename P>
  std::optional<P> params(const ApiTopic& t, Message& request, Message& reply) {
    auto p = DecodedBody<P>(*this, t, request, reply);
    if (!p) return std::nullopt;
    if (auto errors = parameters::Validate(*p); !errors.empty()) {
      publishValidationError(t, request, errors);
      return std::nullopt;
    }
    return p;
  }

  // Deletes the client's sessions; false once it answered `failure`
  // because it could not.
  bool endSessions(const ApiTopic& t, Message& reply, const char* failure) {
    auto cleared = clearSessions(t.ClientId);
    if (!cleared) PublishServerError(t, reply, failure, cleared);
    return cleared.ok();
  }

  // A new session of `user` for the topic's client, whose earlier one is
  // ended.
  void startSession(const ApiTopic& t, Message& reply, const models::User& user, std::optional<std::string> platform,
                    const char* failure) {
    auto session = models::GenerateSession(t.ClientId, user, std::move(platform));
    if (!session.Save()) return PublishServerError(t, reply, failure);
    reply.Body = views::Login(session, user);
    PublishResponse(t, reply);
  }

  void login(const ApiTopic& t, Message& request, Message& reply) {
    request.Meta[meta::kI18n] = i18n::Translator("en");
    auto p = params<parameters::LoginParams>(t, request, reply);
    if (!p) return;
    // The guessing client backs off; the account only slows down, so that
    // its owner still gets in while others guess at it. Whatever the
    // outcome, the client's earlier session ends first: a refused login
    // leaves the client logged out.
    constexpr const char* kFailure = "Could not create session";
    const std::string byClient = "client:" + t.ClientId;
    if (Logins().Blocked(byClient)) {
      if (!endSessions(t, reply, kFailure)) return;
      log::Notice("Too many failed logins from client '{}': refused without a password check", t.ClientId);
      return PublishError(t, reply, "busy", "Too many failed logins from this client, try again later");
    }
    auto user = userByEmail(p->Email);
    const bool known = user && knownClientOf(*user, t.ClientId);
    if (!endSessions(t, reply, kFailure)) return;
    if (!known && !awaitAccountTurn(p->Email, t.ClientId)) {
      return PublishError(t, reply, "busy", "Too many failed logins for this account, try again shortly");
    }
    if (fieldbus::AuthEnabled() && fieldbus::AuthenticateFieldbus(p->Email, p->Password)) {
      Accounts().Succeeded(p->Email);
      Logins().Succeeded(byClient);
      fieldbus::SetFieldbusSession(t.ClientId, p->Platform);
      models::User fieldbusUser;
      fieldbusUser.email = p->Email;
      fieldbusUser.role = "fieldbus";
      fieldbusUser.locale = "en";
      reply.Body = views::EthercatLogin(fieldbusUser);
      return PublishResponse(t, reply);
    }
    if (!user) return PublishServerError(t, reply, "Could not look up the user", user.status());
    if (!*user) return refuseNobody(t, reply, *p);
    using Check = models::User::PasswordCheck;
    Check check = (*user)->CheckPassword(p->Password, t.ClientId);
    if (check == Check::kBusy) return PublishError(t, reply, "busy", "Too many logins at once, try again");
    if (check != Check::kMatch) return refuseCredentials(t, reply, p->Email);
    Accounts().Succeeded(p->Email);
    Logins().Succeeded(byClient);
    models::PasswordWork().Forgive(t.ClientId);
    std::optional<std::string> platform;
    if (!p->Platform.empty()) platform = p->Platform;
    startSession(t, reply, **user, std::move(platform), kFailure);
  }

  // A client id that holds a session of the user (any, as the device
  // cookie of this login) and has failed no login since is not held behind
  // the account's back-off. The broker lets a client publish requests only
  // under its own client id, and whoever connects under the owner's id acts
  // with the owner's live session anyway; its first failure ends the
  // exemption until the next success, so an impostor gets one check outside
  // the turns per login of the owner, and the client's own throttle still
  // holds.
  static bool knownClientOf(const std::optional<models::User>& user, const std::string& clientId) {
    if (!user || !Logins().Clean("client:" + clientId)) return false;
    auto q = models::SessionsQuery();
    models::ByClientID(q, clientId).Where(R"("user_id" = ?)", {models::values::Encode(user->id)}).Limit(1);
    auto found = models::FindSessions(q);
    return found && !found->empty();
  }

  // Waits for the account's turn while it backs off; false when that is too
  // far away or the client waits for a turn already (logged), when no
  // further wait is admitted, or when the process stops meanwhile.
  static bool awaitAccountTurn(const std::string& email, const std::string& clientId) {
    auto turn = Accounts().Turn(email, clientId);
    if (!turn) {
      log::Notice("Login for {} from client '{}' refused without a password check: the account backs off", email,
                  clientId);
      return false;
    }
    const auto now = AccountBackOff::Clock::now();
    if (*turn <= now) return true;
    log::Debug("Login for {} from client '{}' waits {} ms for the account's turn", email, clientId,
               std::chrono::duration_cast<std::chrono::milliseconds>(*turn - now).count());
    return awaitUntil(*turn);
  }

  static void failed(const std::string& email, const std::string& clientId) {
    accountFailed(email);
    Logins().Failed("client:" + clientId);
  }

  void refuseCredentials(const ApiTopic& t, Message& reply, const std::string& email) {
    failed(email, t.ClientId);
    PublishError(t, reply, "unauthorized", "Invalid credentials");
  }

  // An unknown e-mail is answered as late as a password check would be, so
  // the time tells nothing, but takes no password worker, and its wait holds
  // neither a request worker nor a fiber: the refusal is a task posted for
  // later. So a flood of unknown e-mails over many client ids cannot crowd
  // out the checks of real accounts.
  void refuseNobody(const ApiTopic& t, Message& reply, const parameters::LoginParams& p) {
    // Its hash waits for a password worker inside the static's guard, which
    // is tied to the thread: the wait keeps it, so that another task on
    // this worker cannot block on the guard while this one is suspended.
    static const models::User kNobody = [] {
      const mqtt_client::TaskPool::KeepThread keep;
      return models::NewUser("", "no user has this password");
    }();
    auto typical = models::PasswordWork().TypicalRun();
    // Before any check has run, this one measures.
    if (!typical) {
      if (kNobody.CheckPassword(p.Password, t.ClientId) == models::User::PasswordCheck::kBusy) {
        return PublishError(t, reply, "busy", "Too many logins at once, try again");
      }
      return refuseCredentials(t, reply, p.Email);
    }
    const auto due = std::chrono::steady_clock::now() + *typical;
    auto refuse = [self = shared_from_this(), t, reply, email = p.Email]() mutable {
      failed(email, t.ClientId);
      self->PublishError(t, reply, "unauthorized", "Invalid credentials");
    };
    if (Client().Tasks().PostAt(due, t.ClientId, refuse)) return;
    // Too many held already: this one waits in its task; past the pool's
    // caps on waits too, it is answered "busy" at once, not "unauthorized"
    // early, which would tell that the e-mail is unknown.
    if (awaitUntil(due)) return refuse();
    PublishError(t, reply, "busy", kTooManyRequests);
  }

  // Only waiting, until `until` or the process stops (false; false at once
  // when no further wait is admitted): the client's other requests go on
  // meanwhile.
  static bool awaitUntil(std::chrono::steady_clock::time_point until) {
    return mqtt_client::SleepUntil(until, helpers::ProcessStopToken());
  }

  static void accountFailed(const std::string& email) {
    const std::size_t failures = Accounts().Failed(email);
    if (failures == AccountBackOff::kFreeFailures) {
      log::Warning("{} failed logins for {}: its password checks are spaced out from now on", failures, email);
    } else if (failures > AccountBackOff::kFreeFailures && failures % 100 == 0) {
      log::Warning("{} failed logins for {} within {} minutes", failures, email,
                   std::chrono::duration_cast<std::chrono::minutes>(AccountBackOff::kWindow).count());
    }
  }

  void relogin(const ApiTopic& t, Message& request, Message& reply) {
    auto token = bodyText(request, "token");
    if (!token || token->empty() || token->size() > kTokenBytes) {
      return PublishError(t, reply, "bad_request", "Could not read token");
    }
    auto q = models::SessionsQuery();
    auto found = models::FirstSession(models::ByToken(q, *token));
    // An expired session is not resumed, whatever its state.
    if (!found || found->expiresAt <= models::Now()) return PublishError(t, reply, "unauthorized", "Invalid token");
    constexpr const char* kFailure = "Could not resume session";
    if (!endSessions(t, reply, kFailure)) return;
    startSession(t, reply, found->GetUser(), found->platform, kFailure);
  }

  void logout(const ApiTopic& t, Message&, Message& reply) {
    if (!endSessions(t, reply, "Could not end the session")) return;
    endFieldbusSessionOf(t.ClientId);
    PublishResponse(t, reply);
  }

  void disconnect(const ApiTopic& t, Message&, Message&) {
    log::Info("Client '{}' disconnected. Deactivating session (if present).", t.ClientId);
    auto q = models::SessionsQuery();
    auto st = models::ByClientID(q, t.ClientId).Update(R"("active" = ?)", {models::values::Encode(false)});
    if (auto done = models::DB().Exec(st.sql, st.params); !done) log::Error("Could not deactivate session: {}", done.message());
    endFieldbusSessionOf(t.ClientId);
    if (auto cleaned = models::CleanupSessions(); !cleaned) log::Error("Could not clean up sessions: {}", cleaned.message());
  }

  void resetToken(const ApiTopic& t, Message&, Message& reply) {
    auto token = models::ResetToken(gateway::DeviceIdentifier());
    if (!token.status) {
      return PublishServerError(t, reply, "Could not fetch reset token", token.status);
    }
    reply.Body = Json{{"token", token.token}};
    PublishResponse(t, reply);
  }

  void verifyResetKey(const ApiTopic& t, Message& request, Message& reply) {
    auto key = bodyText(request, "key");
    if (!key) return PublishError(t, reply, "bad_request", "Could not parse key");
    if (auto ok = models::VerifyResetKey(*key); !ok) {
      return PublishError(t, reply, "bad_request", "Invalid key: " + ok.message());
    }
    PublishResponse(t, reply);
  }

  void useResetKey(const ApiTopic& t, Message& request, Message& reply) {
    request.Meta[meta::kI18n] = i18n::Translator("de");
    auto p = params<parameters::ResetUserParams>(t, request, reply);
    if (!p) return;
    if (auto ok = models::VerifyResetKey(p->Key); !ok) {
      return PublishError(t, reply, "bad_request", "Invalid key: " + ok.message());
    }
    auto found = userByEmail(p->Email);
    if (!found) return PublishServerError(t, reply, "Could not look up the user", found.status());
    models::User user;
    if (*found) {
      user = std::move(**found);
    } else {
      user.email = p->Email;
      user.locale = "de";
      user.pressureUnit = "bar";
      user.temperatureUnit = "celsius";
    }
    user.role = "super_admin";
    if (auto errors = user.ValidateWithPassword(p->Password, p->ConfirmPassword); !errors.empty()) {
      return publishValidationError(t, request, errors);
    }
    // Never stored without a hash: a failed hashing is the server's fault.
    if (auto hashed = user.SetPassword(p->Password); !hashed) {
      return PublishServerError(t, reply, "Could not hash the password", hashed);
    }
    auto stored = StoreResetAccount(user, helpers::ParseSignature(p->Key).content);
    if (!stored && stored.message() == kTokenGone) {
      return PublishError(t, reply, "bad_request", "Invalid key: " + stored.message());
    }
    if (!stored) {
      log::Error("Could not store the reset account: {}", stored.message());
      return PublishServerError(t, reply, "An error occurred while saving user");
    }
    PublishResponse(t, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> AuthenticationService(mqtt_client::Client& client) {
  return std::make_shared<authenticationService>(client);
}

}  // namespace core::services
