/*
 * Translates a method call on a tool object into one MQTT publish. The callback identifies the
 * method, applies the browse permission, reads the tool's display name for the topic, and sends
 * the payload on the session's own client.
 */
#include "session/press_mode.h"

#include <cjson/cJSON.h>

#include <string>

#include "model/kyv_system.h"

namespace varrow {

namespace {

using namespace opcua;

constexpr std::size_t kMaxTopic = 219;

}  // namespace

// With true and gw1 the result is {"body": {"activate": true , "gateway": "gw1" }}; with an empty
// gateway the second member is left out, as it is when cJSON cannot print the name.
std::string pressModePayload(bool activate, const std::string& gateway) {
    std::string body = activate ? R"({"body": {"activate": true )" : R"({"body": {"activate": false )";
    if (!gateway.empty()) {
        // The name came from the broker: cJSON writes it as a valid string.
        cJSON* text = cJSON_CreateString(gateway.c_str());
        char* printed = text ? cJSON_PrintUnformatted(text) : nullptr;
        if (printed) body += std::string(R"(, "gateway": )") + printed + " ";
        cJSON_free(printed);
        cJSON_Delete(text);
    }
    return body + "}}";
}

StatusCode onMethodNodeCallBack(AddressSpace& space, Mirror& mirror, Authentications& authentications,
                                const MethodCall& call) {
    // The flag both selects the method and becomes the value sent, so any id other than these two
    // must be turned away here.
    const bool activate = call.methodId == NodeId::num(kModelNamespace, model::activate);
    if (!activate && call.methodId != NodeId::num(kModelNamespace, model::deactivate)) {
        return status::BadCommunicationError;
    }
    // A tool of a location the session may not see is not there for it.
    if (!authentications.allowBrowseNode(call.sessionId, call.sessionContext, call.objectId, call.objectContext)) {
        return status::BadNodeIdUnknown;
    }
    std::string tool;
    {
        // The block ends the address-space lock before the client is fetched and the request is
        // sent.
        auto g = space.lock();
        DataValue name = space.readAttribute(g, call.objectId, AttributeId::DisplayName);
        // The emptiness test must come before items[0], and get_if yields null for a value of
        // another type.
        if (const auto* text = name.value.items.empty() ? nullptr : std::get_if<LocalizedText>(&name.value.items[0])) {
            tool = text->text;
        }
    }
    MqttClient* client = authentications.clientOf(call.sessionContext);
    if (!client) return status::BadCommunicationError;
    std::string topic = client->clientId() + "/opcua/req/core/tools/" + tool + "/set_press_mode";
    if (topic.size() > kMaxTopic) topic.resize(kMaxTopic);
    const std::string payload = pressModePayload(activate, mirror.gatewayOf(call.objectId));
    // Good means only that the client accepted the message for sending.
    return client->publish(topic, payload) == MOSQ_ERR_SUCCESS ? status::Good : status::BadCommunicationError;
}

}  // namespace varrow
