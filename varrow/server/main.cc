// varrow: the OPC UA server of the plant. Serves locations, tools and sensors
// mirrored from the broker's state topics, logs its users in through core and
// turns the tools' methods into press-mode requests.
//
// Threads: the main thread runs the start-up and then serves OPC UA with the
// server's other serving threads (the core count, at most 4, in all:
// requests, access-control hooks, method callbacks; see opcua/server.h); the
// main MQTT client and every session's MQTT client have a network thread
// each; one thread takes the stop signals. Lock order: the server's state
// lock, then the address-space lock, then authenticationListMutex.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mirror/mirror.h"
#include "model/kyv_system.h"
#include "mqtt/callbacks.h"
#include "mqtt/mqtt_client.h"
#include "opcua/server.h"
#include "server/client_id.h"
#include "server/endpoints.h"
#include "server/exit_value.h"
#include "server/options.h"
#include "server/signals.h"
#include "session/authentications.h"
#include "session/press_mode.h"

namespace {

using namespace opcua;
using namespace varrow;

constexpr const char* kVersion = "1.0.0";
constexpr const char* kApplicationUri = "urn:open62541.server.application";
constexpr std::uint16_t kOpcUaPort = 4840;
constexpr int kKeepAliveSeconds = 60;
constexpr auto kShutdownDelay = std::chrono::milliseconds(5000);
constexpr std::uint32_t kOperationLimit = 10000;

std::atomic<bool> running{true};

void usage(Logger& log) {
    for (const auto& line : usageLines()) logf(log, LogLevel::Warning, LogCategory::Userland, "%s", line.c_str());
}

// The whole file; empty when it is missing, unreadable or empty.
std::string loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.bad() ? std::string() : bytes;
}

// The same, logging FATAL when the result is empty.
std::string loadRequired(const std::string& path, Logger& log) {
    std::string bytes = loadFile(path);
    if (bytes.empty()) logf(log, LogLevel::Fatal, LogCategory::Userland, "Unable to load file %s.", path.c_str());
    return bytes;
}

// OPCUA_PORT moves the endpoint off 4840, for tests beside another server.
std::uint16_t opcUaPort() {
    const char* text = std::getenv("OPCUA_PORT");
    int value = text ? std::atoi(text) : 0;
    return value > 0 && value < 65536 ? static_cast<std::uint16_t>(value) : kOpcUaPort;
}

// OPCUA_BIND_ADDRESS, an IPv4 address, keeps the endpoint to one interface
// (127.0.0.1: this machine only); every interface without it.
std::string opcUaBindAddress() {
    const char* text = std::getenv("OPCUA_BIND_ADDRESS");
    return text && *text ? text : "0.0.0.0";
}

ServerConfig serverConfig(const Options& o, std::string certificate, std::string key, AccessControl& access,
                          Logger& log) {
    ServerConfig c;
    c.port = opcUaPort();
    c.bindAddress = opcUaBindAddress();
    c.certificate = std::move(certificate);
    c.privateKey = std::move(key);
    c.certificateFolders = o.folders;
    c.endpoints = offeredEndpoints(o);
    c.limits = {kOperationLimit, kOperationLimit, kOperationLimit, kOperationLimit,
                kOperationLimit, kOperationLimit, kOperationLimit, kOperationLimit};
    c.timestampRule = o.enableTimestampCheck ? TimestampRule::Reject : TimestampRule::Warn;
    c.applicationUri = kApplicationUri;
    c.shutdownDelay = kShutdownDelay;
    c.activationTimeout = kLoginWait;
    c.accessControl = &access;
    c.logger = &log;
    return c;
}

// Waits `delay`, in slices, unless a stop signal comes first.
void pause(std::chrono::seconds delay) {
    auto end = std::chrono::steady_clock::now() + delay;
    while (running && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Connects the main client, backing off from 1 s to 10 s between attempts,
// until it is connected or a stop signal comes.
bool connectMainClient(MqttClient& client, const BrokerAddress& broker, Logger& log) {
    std::chrono::seconds backoff{1};
    while (running) {
        logf(log, LogLevel::Info, LogCategory::Userland, "try connect MQTT %s,%d", broker.host.c_str(), broker.port);
        int rc = client.connect(broker, kKeepAliveSeconds);
        if (rc == MOSQ_ERR_SUCCESS) return true;
        logf(log, LogLevel::Error, LogCategory::Userland, "mqtt connect error: %d - %s", rc, mosquitto_strerror(rc));
        pause(backoff);
        backoff = std::min(backoff * 2, std::chrono::seconds(10));
    }
    return false;
}

std::unique_ptr<MqttClient> startMainClient(MqttContext& context, const BrokerAddress& broker, Logger& log) {
    auto client = MqttClient::create("opcua", &context, mainClientCallbacks());
    if (!client) {
        logf(log, LogLevel::Error, LogCategory::Userland, "mqtt no memory");
        return nullptr;
    }
    if (!connectMainClient(*client, broker, log)) return client;
    int rc = client->startLoop();
    if (rc != MOSQ_ERR_SUCCESS) {
        logf(log, LogLevel::Error, LogCategory::Userland, "mqtt loop start error: %d - %s", rc, mosquitto_strerror(rc));
        return nullptr;
    }
    return client;
}

StatusCode serve(const Options& options, std::string certificate, std::string key, const BrokerAddress& broker,
                 const std::string& programName, Logger& log) {
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) return status::BadServiceUnsupported;
    ClientIdFormat clientIds(programName, static_cast<int>(::getpid()));
    MqttContext context;
    context.log = &log;
    Authentications authentications(broker, clientIds, log, &context, sessionClientCallbacks());
    context.authentications = &authentications;

    auto created = Server::create(serverConfig(options, std::move(certificate), std::move(key), authentications, log));
    if (!created.ok()) {
        logf(log, LogLevel::Error, LogCategory::Server, "could not create the server: %s",
             std::string(statusName(created.status())).c_str());
        mosquitto_lib_cleanup();
        return created.status();
    }
    std::unique_ptr<Server> server = std::move(created.value());
    if (isBad(kyv_system(server->addressSpace()))) {
        logf(log, LogLevel::Error, LogCategory::Server, "Could not add the nodeset. Check previous output for any error.");
        mosquitto_lib_cleanup();
        return status::BadUnexpectedError;
    }
    Mirror mirror(server->addressSpace(), log);
    context.mirror = &mirror;
    authentications.attach(mirror);
    AddressSpace& space = server->addressSpace();
    for (std::uint32_t method : {model::activate, model::deactivate}) {
        server->setMethodCallback(NodeId::num(kModelNamespace, method), [&space, &mirror, &authentications](const MethodCall& call) {
            return onMethodNodeCallBack(space, mirror, authentications, call);
        });
    }

    auto mainClient = startMainClient(context, broker, log);
    StatusCode result = status::Good;
    auto port = server->listen();
    if (!port.ok()) {
        logf(log, LogLevel::Error, LogCategory::Server, "could not listen on %s:%u: %s", opcUaBindAddress().c_str(),
             opcUaPort(), std::string(statusName(port.status())).c_str());
        result = port.status();
    } else {
        result = server->run(running);
    }
    // The mirror's thread goes before the address space it writes.
    mainClient.reset();
    server.reset();
    mosquitto_lib_cleanup();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    blockStopSignals();
    ConsoleLogger log(LogLevel::Info);
    StopSignalWatcher watcher(running, log);
    std::printf("V%s git:%s\n", kVersion, VARROW_REVISION);

    BrokerAddress broker = brokerFromEnvironment();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    ParsedOptions parsed = parseOptions(arguments);
    if (parsed.outcome == ParseOutcome::Help) {
        usage(log);
        return 0;
    }
    if (arguments.empty()) {
        usage(log);
        return 1;
    }
    std::string certificate = loadRequired(arguments[0], log);
    if (certificate.empty()) return 1;
    if (arguments.size() < 2) {
        usage(log);
        return 1;
    }
    std::string key = loadRequired(arguments[1], log);
    if (key.empty()) return 1;
    if (parsed.outcome == ParseOutcome::Usage) {
        usage(log);
        return 1;
    }
    StatusCode result = serve(parsed.options, std::move(certificate), std::move(key), broker,
                              programFileName(argc > 0 ? argv[0] : "varrow"), log);
    return exitValue(result);
}
