/*
 * Answers the MQTT request that gives a virtual tool a new name. The constructor registers the
 * hooks in the order they depend on: who asks, whether they may, and which row is meant. The
 * lookup hook puts the row into the request's Meta; update() takes it from there, lays the decoded
 * body over a copy, validates it and saves. The database comes before the live store, so a refused
 * save leaves the live name as it was.
 */
#include "core/app/services/virtual_tools_service.h"

#include <charconv>

#include "core/app/data_store/devices.h"
#include "core/app/models/db.h"
#include "core/app/models/virtual_tool.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/parameters/sensor_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"

namespace core::services {
namespace {

// A models::VirtualTool row.
constexpr const char* kFoundTool = "tool";

// The record number of a segment of decimal digits only.
std::optional<uint64_t> recordNumber(const std::string& segment) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), id);
  // Parsing stops at the first character that is no digit, so "0xA" gives 0 with end at the 'x'
  // and fails the last test. A value past 64 bits sets ec instead of wrapping round:
  // 18446744073709551626, which is 2^64 + 10, does not become 10.
  if (segment.empty() || ec != std::errc{} || end != segment.data() + segment.size()) return std::nullopt;
  return id;
}

class virtualToolsService final : public coreService {
 public:
  explicit virtualToolsService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
    BeforeAction(findTool());
  }
  void Register() override { SubscribeRoutes<virtualToolsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<virtualToolsService>(*this, routes()); }

 private:
  static std::span<const Route<virtualToolsService>> routes() {
    // Static because the returned span only points at the table. Register and Deregister both read
    // it, so what is subscribed is also what is unsubscribed.
    static const Route<virtualToolsService> kRoutes[] = {
        {"update", CoreRequestFilter("virtual_tools/+", "update"), &virtualToolsService::update},
    };
    return kRoutes;
  }

  static std::string segmentOf(const ApiTopic& topic) { return topic.Resource.size() > 1 ? topic.Resource[1] : ""; }

  // Also the answer to a rename of a row deleted since the lookup.
  void publishNotFound(const ApiTopic& topic, Message& reply) {
    PublishError(topic, reply, "not_found", "Could not find virtual tool " + segmentOf(topic));
  }

  ActionHook findTool() {
    return [this](const ApiTopic& topic, Message& request, Message& reply) {
      auto id = recordNumber(segmentOf(topic));
      auto tool = id ? models::FindVirtualTool(*id) : std::nullopt;
      if (!tool) {
        publishNotFound(topic, reply);
        return false;
      }
      // update() asks for this entry as a models::VirtualTool, so key and type have to change in
      // both places.
      request.Meta[kFoundTool] = std::move(*tool);
      return true;
    };
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    const auto* found = meta::Get<models::VirtualTool>(request, kFoundTool);
    auto params = DecodedBody<parameters::VirtualToolParams>(*this, topic, request, reply);
    if (!found || !params) return;
    models::VirtualTool tool = *found;
    parameters::Apply(*params, tool);
    if (auto errors = tool.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    // The name alone: the sensor count is the assignments' to change.
    if (auto saved = models::RenameVirtualTool(tool); !saved) {
      if (saved.message() == models::kRecordNotFound) return publishNotFound(topic, reply);
      return PublishServerError(topic, reply, "Error saving virtual tool", saved);
    }
    // The live record keeps its state (switched on or off, sensors) and takes the name.
    if (auto live = data_store::FindTool(tool.Identifier())) {
      // Reached only when the live store has the tool; otherwise the new name is in the row alone.
      live->name = tool.name;
      data_store::StoreTool(std::move(*live));
    }
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> VirtualToolsService(mqtt_client::Client& client) {
  return std::make_shared<virtualToolsService>(client);
}

}  // namespace core::services
