/*
 * Gives each activated session an entry and an MQTT client, and matches core's answers to the
 * entry by the client's raw handle. activateSession lists the entry and publishes the login;
 * loginAnswer takes the stored callback, asks for the locations and completes the activation;
 * locationAnswer adds scopes and raises a version number. allowBrowseNode compares that version
 * with its own cached one, so most checks need no mutex. An entry must be listed before its login
 * is published, and its client stopped before it is freed.
 */
#include "session/authentications.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "mirror/json_payload.h"
#include "server/endpoints.h"

namespace varrow {

namespace {

using namespace opcua;

constexpr int kKeepAliveSeconds = 60;
// A double holds each whole number up to this limit exactly, so the later cast to an integer loses
// nothing.
constexpr double kMaxLocationId = 999999999;  // nine digits

// Building the text through cJSON escapes quotes and control characters in the user name and
// password. If printing fails, the result is an empty string.
std::string loginPayload(const UserIdentity& identity) {
    Json root(cJSON_CreateObject());
    cJSON* body = cJSON_AddObjectToObject(root.get(), "body");
    cJSON_AddStringToObject(body, "email", identity.userName.c_str());
    cJSON_AddStringToObject(body, "password", identity.password.c_str());
    cJSON_AddStringToObject(body, "platform", "opcua");
    char* text = cJSON_PrintUnformatted(root.get());
    std::string payload = text ? text : "";
    if (text) {
        // The password does not linger in freed memory.
        std::memset(text, 0, payload.size());
        cJSON_free(text);
    }
    return payload;
}

// The location query needs no credentials: core knows the session by its client id.
constexpr const char* kLocationQuery = R"({"body":{}})";

// Tested before any client is made, so a token of another type or policy, or one with an empty
// name or password, causes no broker traffic.
bool acceptedIdentity(const UserIdentity& identity) {
    return identity.decoded && identity.type == UserTokenType::UserName && identity.policyId == kUsernamePolicy &&
           !identity.userName.empty() && !identity.password.empty();
}

unsigned sessionHash(const NodeId& id) { return static_cast<unsigned>(NodeIdHash{}(id)); }

}  // namespace

Authentications::Authentications(BrokerAddress broker, const ClientIdFormat& clientIds, Logger& log,
                                 void* mqttUserdata, MqttCallbacks callbacks)
    : broker_(std::move(broker)), clientIds_(clientIds), log_(log), mqttUserdata_(mqttUserdata),
      callbacks_(callbacks) {}

// Stops the clients while the mutex and the list still exist, since their network threads use both
// in the answer handlers.
Authentications::~Authentications() {
    for (auto& entry : authentications) releaseClient(*entry);
}

// Once the client is moved out, findByClient no longer matches the entry, so a late answer is
// treated as one for an unknown session. A second call finds null and returns, which lets
// closeSession follow a reactivation that already released the client. A missing connection is no
// error here, as the broker may have gone first.
void Authentications::releaseClient(AuthenticationEntry& entry) {
    std::unique_ptr<MqttClient> client;
    {
        std::lock_guard lock(authenticationListMutex);
        client = std::move(entry.client);
    }
    if (!client) return;
    int rc = client->disconnect();
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        logf(log_, LogLevel::Error, LogCategory::Userland, "mqtt disconnect error: %d", rc);
    }
}

// The client goes first because its thread may still be using the entry. Erasing then frees the
// entry, so the pointer passed in is dead afterwards.
void Authentications::removeEntry(AuthenticationEntry* entry) {
    releaseClient(*entry);
    std::lock_guard lock(authenticationListMutex);
    authentications.remove_if([&](const auto& e) { return e.get() == entry; });
}

// Released entries hold a null client and are passed over.
AuthenticationEntry* Authentications::findByClient(mosquitto* client) {
    for (auto& e : authentications) {
        if (e->client && e->client->handle() == client) return e.get();
    }
    return nullptr;
}

// Until the entry is listed, a plain return is enough to clean up, because the unique pointers
// drop the entry and the client. After that, a failure has to go through removeEntry. A failure
// reported by the return value leaves sessionContext untouched.
StatusCode Authentications::activateSession(const NodeId& sessionId, const UserIdentity& identity,
                                            void*& sessionContext, const ActivationDone& done) {
    logf(log_, LogLevel::Info, LogCategory::Session, "activateSessionMqtt: sessionHash=%u", sessionHash(sessionId));
    if (!acceptedIdentity(identity)) return status::BadIdentityTokenInvalid;

    // A session activated anew keeps its client id: its earlier client goes
    // first, so that the broker never sees two clients under one id.
    std::vector<AuthenticationEntry*> earlier;
    {
        std::lock_guard lock(authenticationListMutex);
        for (auto& e : authentications) {
            if (e->sessionId == sessionId) earlier.push_back(e.get());
        }
    }
    // Done outside the mutex, which the stopping client's thread may be waiting for. The pointers
    // stay valid because network threads never erase entries. The old entries remain listed,
    // without a client.
    for (AuthenticationEntry* e : earlier) releaseClient(*e);

    auto entry = std::make_unique<AuthenticationEntry>();
    entry->sessionId = sessionId;
    entry->clientId = clientIds_.buildMqttClientId(sessionId);
    auto client = MqttClient::create(entry->clientId, mqttUserdata_, callbacks_);
    if (!client) return status::BadServiceUnsupported;
    int rc = client->connect(broker_, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        logf(log_, LogLevel::Error, LogCategory::Userland, "mqtt connect error: %d", rc);
        return status::BadNotConnected;
    }
    rc = client->startLoop();
    if (rc != MOSQ_ERR_SUCCESS) {
        logf(log_, LogLevel::Error, LogCategory::Userland, "mqtt loop start error: %d", rc);
        return status::BadServiceUnsupported;
    }
    // Subscribed before the request goes out, so that the answer cannot arrive with nobody
    // listening.
    rc = client->subscribe(entry->clientId + "/opcua/res/core/auth/login");
    if (rc != MOSQ_ERR_SUCCESS) {
        logf(log_, LogLevel::Error, LogCategory::Userland, "mqtt subscribe error: %d", rc);
        return status::BadServiceUnsupported;
    }
    std::string login = loginPayload(identity);
    // Plain pointers are kept because both unique pointers are empty after the moves below.
    AuthenticationEntry* e = entry.get();
    MqttClient* c = client.get();
    {
        // The answer can arrive on the network thread before publish even returns, so the callback
        // and the entry must be findable by then.
        std::lock_guard lock(authenticationListMutex);
        e->client = std::move(client);
        e->loginDone = done;
        authentications.push_front(std::move(entry));
    }
    rc = c->publish(e->clientId + "/opcua/req/core/auth/login", login);
    std::fill(login.begin(), login.end(), '\0');
    if (rc != MOSQ_ERR_SUCCESS) {
        logf(log_, LogLevel::Error, LogCategory::Userland, "mqtt publish error: %d", rc);
        removeEntry(e);
        return status::BadServiceUnsupported;
    }
    // From here the server hands the entry back to closeSession, whatever the outcome.
    sessionContext = e;
    return status::GoodCompletesAsynchronously;
}

void Authentications::closeSession(const NodeId& sessionId, void* sessionContext) {
    logf(log_, LogLevel::Info, LogCategory::Session, "closeSessionMqtt: sessionHash=%u", sessionHash(sessionId));
    // The context is null when no activation got as far as setting it.
    if (sessionContext) removeEntry(static_cast<AuthenticationEntry*>(sessionContext));
}

// A node without a context belongs to no location and is visible even to a session without an
// entry. For any other node a missing entry means no.
bool Authentications::allowBrowseNode(const NodeId&, void* sessionContext, const NodeId&, void* nodeContext) {
    if (!nodeContext) return true;
    auto* entry = static_cast<AuthenticationEntry*>(sessionContext);
    if (!entry) return false;
    // The table is rebuilt only when an answer changed the list.
    if (entry->permittedVersion.load(std::memory_order_acquire) != entry->cachedVersion) {
        // The mutex keeps a location answer from inserting into the vector during the walk. Scopes
        // with indexes 2 and 5 give a table of six cells, true at 2 and 5 only.
        std::lock_guard lock(authenticationListMutex);
        entry->cachedPermitted.clear();
        for (const LocationScope* scope : entry->permittedLocations) {
            if (scope->index >= entry->cachedPermitted.size()) entry->cachedPermitted.resize(scope->index + 1);
            entry->cachedPermitted[scope->index] = true;
        }
        // Read again under the mutex, so that an answer that slipped in after the first check is
        // counted as included. Relaxed order is enough here, since the version is raised under the
        // same mutex.
        entry->cachedVersion = entry->permittedVersion.load(std::memory_order_relaxed);
    }
    std::size_t index = static_cast<const LocationScope*>(nodeContext)->index;
    // The table ends at the highest permitted index, so anything beyond it is refused.
    return index < entry->cachedPermitted.size() && entry->cachedPermitted[index];
}

// The pointer remains usable after the mutex is released because only the serialised hooks release
// a client.
MqttClient* Authentications::clientOf(void* sessionContext) {
    auto* entry = static_cast<AuthenticationEntry*>(sessionContext);
    if (!entry) return nullptr;
    std::lock_guard lock(authenticationListMutex);
    return entry->client.get();
}

// Anything but an object with the status "ok" counts as a refusal, including an empty payload or a
// status that is not a string. With several status members the last one decides.
void Authentications::loginAnswer(mosquitto* client, const cJSON* json) {
    bool accepted = false;
    if (cJSON_IsObject(json)) {
        for (const cJSON* item = json->child; item; item = item->next) {
            if (std::strcmp(item->string, "status") != 0) continue;
            const char* text = cJSON_IsString(item) ? item->valuestring : "";
            logf(log_, LogLevel::Info, LogCategory::Session, "authentication status: %s", text);
            accepted = std::strcmp(text, "ok") == 0;
        }
    }
    ActivationDone done;
    MqttClient* sessionClient = nullptr;
    std::string clientId;
    {
        std::lock_guard lock(authenticationListMutex);
        AuthenticationEntry* entry = findByClient(client);
        if (!entry) {
            logf(log_, LogLevel::Error, LogCategory::Session, "authentication message for unknown session");
            return;
        }
        // Emptying the callback under the mutex makes a repeated answer stop at the check below,
        // so an activation is completed once. The callback itself runs after the mutex is
        // released.
        done = std::exchange(entry->loginDone, {});
        // The entry and its client stay while this thread runs: releasing
        // the client waits for this thread to end.
        sessionClient = entry->client.get();
        clientId = entry->clientId;
    }
    if (!done) return;  // answered already
    if (!accepted) {
        done(status::BadUserAccessDenied);
        return;
    }
    int rc = sessionClient->subscribe(clientId + "/opcua/res/core/locations/show");
    if (rc != MOSQ_ERR_SUCCESS) {
        logf(log_, LogLevel::Error, LogCategory::Userland, "mqtt subscribe error: %d", rc);
        done(status::BadServiceUnsupported);
        return;
    }
    sessionClient->publish(clientId + "/opcua/req/core/locations/show", kLocationQuery);
    // Does not wait for the locations: until they arrive, allowBrowseNode refuses the nodes that
    // carry a location scope.
    done(status::Good);
}

// cJSON lookups accept null and return null, so a missing body or list ends at the array check.
void Authentications::locationAnswer(mosquitto* client, const cJSON* json) {
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(json, "body");
    const cJSON* locations = cJSON_GetObjectItemCaseSensitive(body, "locations");
    if (!cJSON_IsArray(locations) || !mirror_) return;
    for (const cJSON* element = locations->child; element; element = element->next) {
        if (!cJSON_IsObject(element)) continue;
        const cJSON* permitted = cJSON_GetObjectItemCaseSensitive(element, "permitted");
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(element, "id");
        bool allowed = cJSON_IsTrue(permitted) || (cJSON_IsNumber(permitted) && permitted->valuedouble != 0);
        // The -1 stands for a missing or non-numeric id and fails the range check. An id of 7
        // passes, while 7.5 differs from its floor and is skipped.
        double number = cJSON_IsNumber(id) ? id->valuedouble : -1;
        if (!allowed || !(number >= 0 && number <= kMaxLocationId) || number != std::floor(number)) continue;
        const LocationScope* scope = mirror_->applyLocation(static_cast<std::int64_t>(number), element);
        if (!scope) continue;
        // Taken per element and only after applyLocation, which must run without this mutex to
        // keep the lock order. The entry is looked up each time because the client may have been
        // released in between.
        std::lock_guard lock(authenticationListMutex);
        AuthenticationEntry* entry = findByClient(client);
        if (!entry) return;
        // A scope inserted twice does no harm, since both set the same table cell.
        entry->permittedLocations.insert(entry->permittedLocations.begin(), scope);
        // Raised after the insert; the release pairs with the acquire load in allowBrowseNode.
        entry->permittedVersion.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace varrow
