#include "session/press_mode.h"

#include "model/kyv_system.h"

namespace varrow {

namespace {

using namespace opcua;

constexpr std::size_t kMaxTopic = 219;
constexpr const char* kActivate = R"({"body": {"activate": true }})";
constexpr const char* kDeactivate = R"({"body": {"activate": false }})";

}  // namespace

StatusCode onMethodNodeCallBack(AddressSpace& space, Authentications& authentications, const MethodCall& call) {
    const char* payload = nullptr;
    if (call.methodId == NodeId::num(kModelNamespace, model::activate)) payload = kActivate;
    if (call.methodId == NodeId::num(kModelNamespace, model::deactivate)) payload = kDeactivate;
    if (!payload) return status::BadCommunicationError;
    // A tool of a location the session may not see is not there for it.
    if (!authentications.allowBrowseNode(call.sessionId, call.sessionContext, call.objectId, call.objectContext)) {
        return status::BadNodeIdUnknown;
    }
    std::string tool;
    {
        auto g = space.lock();
        DataValue name = space.readAttribute(g, call.objectId, AttributeId::DisplayName);
        if (const auto* text = name.value.items.empty() ? nullptr : std::get_if<LocalizedText>(&name.value.items[0])) {
            tool = text->text;
        }
    }
    MqttClient* client = authentications.clientOf(call.sessionContext);
    if (!client) return status::BadCommunicationError;
    std::string topic = client->clientId() + "/opcua/req/core/tools/" + tool + "/set_press_mode";
    if (topic.size() > kMaxTopic) topic.resize(kMaxTopic);
    return client->publish(topic, payload) == MOSQ_ERR_SUCCESS ? status::Good : status::BadCommunicationError;
}

}  // namespace varrow
