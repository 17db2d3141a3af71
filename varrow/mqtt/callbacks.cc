/*
 * Routes what libmosquitto reports on its network threads. A message is parsed as JSON first, then
 * its topic decides the receiver: state topics go to the mirror, login and location answers to the
 * authentications. The shared MqttContext arrives as userdata, and its pointers must be set before
 * a message that needs them comes in.
 */
#include "mqtt/callbacks.h"

#include <string>
#include <string_view>
#include <vector>

#include "mirror/json_payload.h"
#include "session/authentications.h"

namespace varrow {

namespace {

using namespace opcua;

const char* const kStateFilters[] = {"evt2/locations/+/tools/+", "evt2/locations/+/tools/+/sensors/+"};

// Splits at each slash and keeps empty levels. "evt2/locations/7/tools/9" gives five levels, with
// "7" at index 2 and "9" at index 4. For the last level slash is npos, and substr cuts the
// oversized count at the end of the topic.
std::vector<std::string> levelsOf(std::string_view topic) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = topic.find('/', start);
        levels.emplace_back(topic.substr(start, slash - start));
        if (slash == std::string_view::npos) return levels;
        start = slash + 1;
    }
}

// A topic or filter the library rejects as malformed counts as no match.
bool matches(const char* filter, const char* topic) {
    bool result = false;
    return mosquitto_topic_matches_sub(filter, topic, &result) == MOSQ_ERR_SUCCESS && result;
}

MqttContext& contextOf(void* userdata) { return *static_cast<MqttContext*>(userdata); }

}  // namespace

void message_callback(mosquitto* client, void* userdata, const mosquitto_message* message) {
    MqttContext& context = contextOf(userdata);
    // The payload has no terminating zero to rely on, so its length comes from payloadlen; an
    // empty message gives an empty view.
    std::string_view payload(static_cast<const char*>(message->payload),
                             message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
    ParsedPayload parsed = parsePayload(payload);
    if (!parsed.ok) {
        logf(*context.log, LogLevel::Fatal, LogCategory::Session, "mqtt cannot parse message payload");
        return;
    }
    const char* topic = message->topic;
    const cJSON* json = parsed.json.get();
    // "+" stands for exactly one level, so a sensor topic, with two levels more, fails here and
    // reaches the next branch.
    if (matches("evt2/locations/+/tools/+", topic)) {
        auto levels = levelsOf(topic);
        context.mirror->toolState(levels[2], levels[4], json);
    } else if (matches("evt2/locations/+/tools/+/sensors/+", topic)) {
        auto levels = levelsOf(topic);
        context.mirror->processSensorMessage(levels[2], levels[4], levels[6], json);
    } else if (matches("+/opcua/res/core/auth/login", topic)) {
        // The client is passed along because the answer belongs to the session that owns this
        // connection.
        context.authentications->loginAnswer(client, json);
    } else if (matches("+/opcua/res/core/locations/show", topic)) {
        if (json) context.authentications->locationAnswer(client, json);
    }
}

void mosq_on_connect(mosquitto* client, void* userdata, int code) {
    Logger& log = *contextOf(userdata).log;
    logf(log, LogLevel::Info, LogCategory::Userland, "mosq_on_connect err=%d - %s", code, mosquitto_connack_string(code));
    if (code != 0) {
        logf(log, LogLevel::Error, LogCategory::Userland, "mosq_on_connect err=%d - %s", code,
             mosquitto_connack_string(code));
        return;
    }
    // The session is clean: both filters again on every connection.
    for (const char* filter : kStateFilters) {
        int rc = mosquitto_subscribe(client, nullptr, filter, 0);
        // A failed subscription is logged and the loop goes on, so one filter can work without the
        // other.
        if (rc != MOSQ_ERR_SUCCESS) {
            logf(log, LogLevel::Error, LogCategory::Userland, "mqtt subscribe error: %d - %s", rc,
                 mosquitto_strerror(rc));
        }
    }
}

void mosq_on_disconnect(mosquitto*, void* userdata, int reason) {
    logf(*contextOf(userdata).log, LogLevel::Error, LogCategory::Userland, "mosq_on_disconnect err=%d - %s", reason,
         mosquitto_strerror(reason));
}

void mqtt_log_callback(mosquitto*, void* userdata, int level, const char* text) {
    LogLevel mapped;
    if (level == MOSQ_LOG_INFO || level == MOSQ_LOG_NOTICE) {
        mapped = LogLevel::Info;
    } else if (level == MOSQ_LOG_WARNING) {
        mapped = LogLevel::Warning;
    } else if (level == MOSQ_LOG_ERR) {
        mapped = LogLevel::Error;
    } else {
        // Debug, subscribe and other remaining levels are dropped.
        return;
    }
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    logf(*contextOf(userdata).log, mapped, LogCategory::Userland, "%s", text);
}

}  // namespace varrow
