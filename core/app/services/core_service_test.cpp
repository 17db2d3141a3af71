/*
 * Checks the hooks and error replies of coreService from the outside, by sending requests to a
 * small service and comparing whole replies. Each test gives serve a list of hooks, which are
 * installed in order ahead of one action; by default that action echoes what the hooks left in
 * Meta. A request sent with echo thus shows either the collected Meta or the refusal of the first
 * hook that failed. Users, sessions, gateways and the mode are set up beforehand, since the hooks
 * look them up while the request runs.
 */
#include "core/app/services/core_service.h"

#include <gtest/gtest.h>

#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/app/services/auth_test_support.h"
#include "core/app/services/fieldbus_session.h"
#include "core/app/services/request_meta.h"
#include "core/config/i18n/i18n.h"

namespace core::services {
namespace {

using test::Json;

// A service of the test's own resource whose actions answer what the hooks
// left in the meta.
class hookedService : public coreService {
 public:
  using coreService::coreService;
  // Has to be filled before the service is started, because Register subscribes what it finds
  // here.
  std::vector<std::pair<std::string, Action>> routes;
  void Register() override {
    for (const auto& [filter, action] : routes) Subscribe(filter, action);
  }
  void Deregister() override {}
};

// Copies just the entries that are present. Comparing the whole object therefore also proves that
// a field such as cloudUserID was not set.
Json metaOf(const Message& request) {
  Json out = Json::object();
  if (const auto* id = meta::Get<uint64_t>(request, meta::kUserID)) out["userID"] = *id;
  if (const auto* u = meta::Get<models::User>(request, meta::kCurrentUser)) {
    out["email"] = u->email;
    out["role"] = u->role;
  }
  if (const auto* l = meta::Get<std::string>(request, meta::kLocale)) out["locale"] = *l;
  if (const auto* p = meta::Get<std::string>(request, meta::kPlatform)) out["platform"] = *p;
  if (const auto* c = meta::Get<uint64_t>(request, meta::kCloudUserID)) out["cloudUserID"] = *c;
  // The translator is stored as a pointer, so its locale is echoed in place of the object. This
  // can differ from the user's locale.
  if (const auto* t = meta::Get<const i18n::I18n*>(request, meta::kI18n); t && *t) out["i18n"] = (*t)->Locale();
  return out;
}

class HooksTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns here without ending this function, so it
    // is checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // A name of its own keeps this test's topics apart from those of other tests.
    resource_ = core::test::UniqueName("hooks");
  }

  // Installs `hooks` in order before the action `echo` on the test's resource.
  void serve(std::vector<ActionHook (*)(coreService&)> hooks, ActionFunc action = nullptr) {
    // Each call replaces the service, so a test can serve several hook lists one after another.
    service_ = std::make_shared<hookedService>(client());
    // The hooks are made from the new service because they keep a pointer to it; hooks made from
    // the previous one would point to the wrong object.
    for (auto make : hooks) service_->BeforeAction(make(*service_));
    if (!action) {
      // Captures a plain pointer: the action is stored in the service's own routes, and a shared
      // pointer there would keep the service alive for good.
      action = [s = service_.get()](const ApiTopic& t, Message& request, Message& reply) {
        reply.Body = metaOf(request);
        s->PublishResponse(t, reply);
      };
    }
    // Each "+" matches one topic level. The last one stands for the action, so "show", "remove"
    // and "anything" all reach the same handler while the hooks still see the name sent.
    service_->routes = {{"+/+/req/core/" + resource_ + "/+", {"echo", action}}};
    Start(*service_);
  }
  Json echo(const std::string& clientId, uint64_t envelopeUser = 0, const std::string& action = "echo") {
    return ask(clientId, resource_ + "/" + action, Json::object(), envelopeUser);
  }

  // Gives the member function the plain function pointer type that serve takes.
  static ActionHook authenticate(coreService& s) { return s.authenticate(); }

  std::string resource_;
  std::shared_ptr<hookedService> service_;
};

// The same reply stands for an unknown client, an inactive or expired session and a system user
// not admitted in the current mode.
const Json kNoSession = {{"status", "unauthorized"}, {"body", {{"errors", "No active session found"}}}};

TEST_F(HooksTest, ASessionAdmitsOnlyItsOwnClientWhileActiveAndUnexpired) {
  serve({authenticate});
  auto user = makeUser("ann@example.com", "password1", "default", "en");
  makeSession(user, "client-a", "opcua");
  auto admitted = echo("client-a");
  EXPECT_EQ(admitted, (Json{{"status", "ok"},
                            {"body",
                             {{"userID", user.id},
                              {"email", "ann@example.com"},
                              {"role", "default"},
                              {"locale", "en"},
                              {"platform", "opcua"},
                              {"i18n", "en"}}}}));
  // The user has a session, but under another client id: the session belongs to the client, not to
  // the user at large.
  EXPECT_EQ(echo("client-b"), kNoSession);

  makeSession(user, "inactive");
  // Each session is made valid and then spoiled in one column, so the refusal can come from that
  // column alone.
  exec(R"(UPDATE "sessions" SET "active" = false WHERE "client_id" = 'inactive')");
  makeSession(user, "expired");
  exec(R"(UPDATE "sessions" SET "expires_at" = now() - interval '1 second' WHERE "client_id" = 'expired')");
  EXPECT_EQ(echo("inactive"), kNoSession);
  EXPECT_EQ(echo("expired"), kNoSession);
}

TEST_F(HooksTest, ASessionWithoutPlatformLeavesNoneAndAnUnknownLocaleGetsTheGermanTranslator) {
  serve({authenticate});
  auto user = makeUser("fr@example.com", "password1", "admin", "fr");
  makeSession(user, "client-fr");
  auto body = echo("client-fr")["body"];
  // The session was made without a platform, so the key is missing and not an empty string.
  EXPECT_FALSE(body.contains("platform"));
  EXPECT_EQ(body["locale"], "fr");
  // The user's locale stays "fr" while the translator falls back to German: the two Meta entries
  // are independent.
  EXPECT_EQ(body["i18n"], "de");
}

TEST_F(HooksTest, SystemUsersByModeAndClientId) {
  serve({authenticate});
  auto site = models::test::MakeLocation("hall", models::test::MakeFactory("plant").id);
  // The gateway has to exist for the cloud case of "gw-1" to be admitted. "gw-unknown" has no
  // record and is refused in the same mode.
  models::test::MakeGateway("gw-1", site.id);
  struct Case {
    const char* mode;
    const char* client;
    bool fieldbusConfigured;
    const char* recordedClient;  // the field-bus login, "" for none
    const char* recordedPlatform;
    Json expected;  // the echoed meta; null: refused
  };
  // The expected echo of the field-bus login. Its email is the configured user name, not the
  // client id, and its user id is 0.
  auto fieldbusUser = [](const char* platform) {
    return Json{{"userID", 0}, {"email", "fb-user"}, {"role", "fieldbus"}, {"locale", "en"}, {"platform", platform},
                {"i18n", "en"}};
  };
  // The rows change one condition at a time. The "fb-client" login is admitted in standalone and
  // slim mode, and refused when no password is configured, no login is recorded, another client
  // asks or the mode is cloud. An empty recorded platform is echoed as "fieldbus", while "opcua"
  // is kept.
  const Case cases[] = {
      {"slim", "proxy", false, "", "",
       {{"userID", 0}, {"email", "proxy"}, {"role", "fieldbus"}, {"locale", "en"}, {"platform", "cloud"},
        {"cloudUserID", 17}, {"i18n", "en"}}},
      {"standalone", "proxy", false, "", "", nullptr},
      {"cloud", "proxy", false, "", "", nullptr},
      {"cloud", "gw-1", false, "", "",
       {{"userID", 0}, {"email", "gw-1"}, {"role", "fieldbus"}, {"locale", "en"}, {"platform", ""}, {"i18n", "en"}}},
      {"cloud", "gw-unknown", false, "", "", nullptr},
      {"standalone", "gw-1", false, "", "", nullptr},
      {"cloud", "vellit", false, "", "",
       {{"userID", 0}, {"email", "vellit"}, {"role", "fieldbus"}, {"locale", "en"}, {"platform", "fieldbus"},
        {"i18n", "en"}}},
      {"standalone", "vellit", false, "", "", nullptr},
      {"slim", "vellit", false, "", "", nullptr},
      {"standalone", "fb-client", true, "fb-client", "", fieldbusUser("fieldbus")},
      {"slim", "fb-client", true, "fb-client", "opcua", fieldbusUser("opcua")},
      {"standalone", "fb-other", true, "fb-client", "", nullptr},
      {"standalone", "fb-client", true, "", "", nullptr},
      {"standalone", "fb-client", false, "fb-client", "", nullptr},
      {"cloud", "fb-client", true, "fb-client", "", nullptr},
  };
  for (const auto& c : cases) {
    // Mode, credentials and recorded login outlive a single case, so each round sets all of them
    // and none depends on the order of the rows.
    setMode(c.mode);
    config::Env.App.FieldbusUsername = "fb-user";
    config::Env.App.FieldbusPassword = c.fieldbusConfigured ? "fb-secret" : "";
    fieldbus::SetFieldbusSession(c.recordedClient, c.recordedPlatform);
    // All cases send envelope user 17, yet only "proxy" in slim mode echoes it as cloudUserID; for
    // the others it must leave no trace.
    auto reply = echo(c.client, 17);
    auto expected = c.expected.is_null() ? kNoSession : Json{{"status", "ok"}, {"body", c.expected}};
    EXPECT_EQ(reply, expected) << c.mode << " " << c.client;
  }
}

TEST_F(HooksTest, RightsRefuseWithTheActionAndResource) {
  // A lambda without captures converts to the function pointer serve expects. This hook takes the
  // action from the topic, the next one fixes both parts, and the last takes both from the topic.
  ActionHook (*const tools)(coreService&) = [](coreService& s) { return s.authorizeResource("tools"); };
  ActionHook (*const users)(coreService&) = [](coreService& s) { return s.authorizeAction("show", "users"); };
  ActionHook (*const own)(coreService&) = [](coreService& s) { return s.authorize(); };
  auto user = makeUser("dee@example.com", "password1", "default");
  makeSession(user, "default-user");
  // "vellit" is admitted as a system user in cloud mode alone; in another mode its cases would end
  // as "unauthorized" before any right is checked.
  setMode("cloud");
  struct Case {
    ActionHook (*hook)(coreService&);
    const char* client;
    const char* action;
    std::string refusal;  // "" allowed
  };
  // The users rows send the action "anything" and are still judged by "show", which proves that
  // the topic's action plays no part there. The tools rows send different actions and get
  // different answers.
  const Case cases[] = {
      {tools, "default-user", "show", ""},
      {tools, "default-user", "remove", "user cannot remove tools"},
      {tools, "vellit", "activate", ""},
      {tools, "vellit", "show", "user cannot show tools"},
      {users, "vellit", "anything", "user cannot show users"},
      {users, "default-user", "anything", ""},
      // The first resource segment of the topic is this test's own, which no table names.
      {own, "default-user", "show", "user cannot show " + resource_},
  };
  for (const auto& c : cases) {
    // authenticate goes first, as the rights hook needs the current user.
    serve({authenticate, c.hook});
    auto reply = echo(c.client, 0, c.action);
    if (c.refusal.empty()) {
      EXPECT_EQ(reply["status"], "ok") << c.client << " " << c.action << reply.dump();
    } else {
      EXPECT_EQ(reply, (Json{{"status", "forbidden"}, {"body", {{"errors", c.refusal}}}})) << c.client;
    }
  }
}

TEST_F(HooksTest, DevicesAndLocationsOutsideTheUsersLocationsAreRefusedInCloudMode) {
  setMode("cloud");
  auto factory = models::test::MakeFactory("plant");
  auto mine = models::test::MakeLocation("mine", factory.id);
  auto other = models::test::MakeLocation("other", factory.id);
  models::test::MakeGateway("gw-mine", mine.id);
  models::test::MakeGateway("gw-other", other.id);
  auto user = makeUser("loc@example.com", "password1", "default");
  // Ties the user to "mine" alone, so "other" in the same factory shows that sharing a factory
  // gives no access.
  exec(R"(INSERT INTO "user_locations" ("user_id", "location_id", "created_at", "updated_at")
          VALUES ($1, $2, now(), now()))",
       {std::to_string(user.id), std::to_string(mine.id)});
  makeSession(user, "located");
  auto admin = makeUser("root@example.com", "password1", "super_admin");
  makeSession(admin, "root");

  models::test::FakeLiveStore store;
  auto now = std::chrono::system_clock::now();
  // The first two devices were heard 30 seconds ago, one by a gateway in each location. The third
  // was heard by the user's own gateway, but 11 minutes ago, which is too old to count. The fourth
  // address has no entry at all.
  store.relays["AA:00:00:00:00:01"] = {{"gw-mine", now - std::chrono::seconds(30), -60}};
  store.relays["AA:00:00:00:00:02"] = {{"gw-other", now - std::chrono::seconds(30), -60}};
  store.relays["AA:00:00:00:00:03"] = {{"gw-mine", now - std::chrono::minutes(11), -60}};

  // The device comes from a lookup hook, as the device services find it.
  static std::string device;
  // The variable is static so that a lambda without captures can read it; clearing it removes what
  // an earlier run of this test left.
  device.clear();
  // Leaves a sensor under the field name that authorizeDevice("sensor") reads, so it must stand
  // between authenticate and that hook.
  ActionHook (*const findSensor)(coreService&) = [](coreService&) -> ActionHook {
    return [](const ApiTopic&, Message& request, Message&) {
      models::Sensor s;
      s.macAddress = device;
      request.Meta["sensor"] = s;
      return true;
    };
  };
  ActionHook (*const bySensor)(coreService&) = [](coreService& s) { return s.authorizeDevice("sensor"); };
  serve({authenticate, findSensor, bySensor});
  struct Case {
    const char* client;
    const char* mac;
    bool allowed;
  };
  // The located user passes for the first address alone. The super admin passes for a device in a
  // location not assigned to it, and the system user for one that no gateway has heard.
  const Case cases[] = {
      {"located", "AA:00:00:00:00:01", true},  {"located", "AA:00:00:00:00:02", false},
      {"located", "AA:00:00:00:00:03", false}, {"located", "AA:00:00:00:00:04", false},
      {"root", "AA:00:00:00:00:02", true},     {"vellit", "AA:00:00:00:00:04", true},
  };
  for (const auto& c : cases) {
    device = c.mac;
    auto reply = echo(c.client);
    if (c.allowed) {
      EXPECT_EQ(reply["status"], "ok") << c.client << " " << c.mac;
    } else {
      EXPECT_EQ(reply, (Json{{"status", "forbidden"},
                             {"body", {{"errors", std::string("user not authorized for device ") + c.mac}}}}))
          << c.mac;
    }
  }

  // Here the address is fixed when the hook is made and no lookup hook is needed.
  ActionHook (*const byId)(coreService&) = [](coreService& s) { return s.authorizeDeviceID("AA:00:00:00:00:02"); };
  serve({authenticate, byId});
  EXPECT_EQ(echo("located")["body"]["errors"], "user not authorized for device AA:00:00:00:00:02");

  // Locations are checked inside the action, as the locations service does.
  static std::optional<models::Location> location;
  auto checkLocation = [this](const ApiTopic& t, Message& request, Message& reply) {
    // The hook is made and called inside the action. On false it has already replied, so a second
    // reply must not follow.
    if (!service_->authorizeLocation(location)(t, request, reply)) return;
    service_->PublishResponse(t, reply);
  };
  serve({authenticate}, checkLocation);
  // An empty text marks the allowed case. The missing location is refused too, with nothing
  // between the quotes.
  const std::pair<std::optional<models::Location>, std::string> locations[] = {
      {mine, ""}, {other, "user not authorized for location 'other'"}, {std::nullopt, "user not authorized for location ''"}};
  for (const auto& [l, refusal] : locations) {
    location = l;
    auto reply = echo("located");
    if (refusal.empty()) {
      EXPECT_EQ(reply["status"], "ok");
    } else {
      EXPECT_EQ(reply, (Json{{"status", "forbidden"}, {"body", {{"errors", refusal}}}}));
    }
  }
}

TEST_F(HooksTest, ReplyHelpersAnswerBusyAndTranslatedFieldErrors) {
  auto german = makeUser("de@example.com", "password1", "default", "de");
  makeSession(german, "german");
  static std::string failure;
  auto action = [this](const ApiTopic& t, Message& request, Message& reply) {
    // Marks the action's own reply: it shows up beside the "busy" and "server_error" texts, and
    // its absence later proves that the validation error went out in a fresh reply.
    reply.Body["partial"] = 1;
    if (failure == "validation") {
      return service_->publishValidationError(
          t, request, {{"name", i18n::CodedError{"validation_required", "cannot be blank", {}}}});
    }
    service_->PublishServerError(t, reply, Status(Error{failure}));
  };
  serve({authenticate}, action);
  // The same call gives two statuses: the busy text is recognised by its wording, while "disk
  // full" matches no special case and becomes "server_error".
  failure = kBusyError;
  EXPECT_EQ(echo("german"), (Json{{"status", "busy"}, {"body", {{"partial", 1}, {"errors", kBusyError}}}}));
  failure = "disk full";
  EXPECT_EQ(echo("german"), (Json{{"status", "server_error"}, {"body", {{"partial", 1}, {"errors", "disk full"}}}}));
  failure = "validation";
  auto reply = echo("german");
  EXPECT_EQ(reply["status"], "bad_request");
  ASSERT_TRUE(reply["body"].is_object());
  EXPECT_FALSE(reply["body"].contains("partial"));
  // The text is German because the session's user has the locale "de", from which authenticate
  // chose the translator.
  EXPECT_EQ(reply["body"]["errors"]["name"], "darf nicht leer sein") << reply.dump();
}

}  // namespace
}  // namespace core::services
