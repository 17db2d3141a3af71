#pragma once
// Logins of OPC UA sessions through core, and the locations each session may
// see. Every activation opens an MQTT client of the session's own (its client
// id is the session's identity towards core) and asks core to log the user
// in; the activation is answered later (the server bounds the wait at
// kLoginWait): when core accepts, that client's thread asks core for the
// user's locations and completes it; the permitted locations arrive later on
// the same thread.
//
// Threads:
//   the OPC UA server's serving threads: activateSession, closeSession,
//     allowBrowseNode, clientOf and permits (the AccessControl hooks and
//     method callbacks), one at a time under the server's exclusive state
//     lock; only allowBrowseNode also runs for Reads under its shared lock,
//     on several serving threads at once, each for its own sessions. Only
//     the hooks make and free entries and session clients.
//   session clients' network threads: loginAnswer (which completes the
//     activation), locationAnswer.
// Lock order: the address-space lock before authenticationListMutex (the
// location answer takes them one after the other, never nested the other
// way). Neither is held while a session client is stopped, since its thread
// may wait for either; the server's state lock is, which that thread never
// takes.

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirror/mirror.h"
#include "mqtt/broker_address.h"
#include "mqtt/mqtt_client.h"
#include "opcua/log.h"
#include "opcua/server.h"
#include "server/client_id.h"

namespace varrow {

inline constexpr std::chrono::seconds kLoginWait{10};

// One activation that reached the login request; the session context of an
// active session points at its entry.
struct AuthenticationEntry {
    opcua::NodeId sessionId;
    std::string clientId;
    // Guarded by authenticationListMutex.
    opcua::ActivationDone loginDone;  // empty once core has answered
    std::unique_ptr<MqttClient> client;  // null once released
    std::vector<const LocationScope*> permittedLocations;  // newest first
    std::atomic<std::uint64_t> permittedVersion{0};
    // allowBrowseNode's only: permittedLocations as a table by scope index.
    // One serving thread at a time uses an entry (the server's state lock
    // orders the others).
    std::uint64_t cachedVersion = ~std::uint64_t{0};
    std::vector<bool> cachedPermitted;
};

class Authentications : public opcua::AccessControl {
public:
    // Everything given must outlive this object; `mqttUserdata` and
    // `callbacks` are handed to every session client.
    Authentications(BrokerAddress broker, const ClientIdFormat& clientIds, opcua::Logger& log, void* mqttUserdata,
                    MqttCallbacks callbacks);
    // The mirror the location answers make their objects in (it stands on
    // the server's address space, which exists only after this object);
    // before any session can activate.
    void attach(Mirror& mirror) { mirror_ = &mirror; }
    ~Authentications() override;

    // GoodCompletesAsynchronously once the login request is out.
    opcua::StatusCode activateSession(const opcua::NodeId& sessionId, const opcua::UserIdentity& identity,
                                      void*& sessionContext, const opcua::ActivationDone& done) override;
    void closeSession(const opcua::NodeId& sessionId, void* sessionContext) override;
    bool allowBrowseNode(const opcua::NodeId& sessionId, void* sessionContext, const opcua::NodeId& node,
                         void* nodeContext) override;
    // The check takes at most authenticationListMutex, which comes after the
    // address-space lock, and never blocks on anything else.
    bool browseCheckUnderLock() const override { return true; }
    // The location scope in the node's context decides.
    bool browseDecidedByContext() const override { return true; }

    // Answers of core, on the receiving client's thread.
    void loginAnswer(mosquitto* client, const cJSON* json);
    void locationAnswer(mosquitto* client, const cJSON* json);

    // The session's MQTT client; null when it has none. Serving threads.
    MqttClient* clientOf(void* sessionContext);

private:
    AuthenticationEntry* findByClient(mosquitto* client);  // under the lock
    // Takes the entry's client out under the lock and stops it without.
    void releaseClient(AuthenticationEntry& entry);
    void removeEntry(AuthenticationEntry* entry);

    BrokerAddress broker_;
    const ClientIdFormat& clientIds_;
    Mirror* mirror_ = nullptr;
    opcua::Logger& log_;
    void* mqttUserdata_;
    MqttCallbacks callbacks_;

    std::mutex authenticationListMutex;
    std::list<std::unique_ptr<AuthenticationEntry>> authentications;  // newest first
};

}  // namespace varrow
