/*
 * Keeps the handlers for stored devices, configurations and press-mode triggers in file-wide lists
 * and calls them when the matching Notify function runs. Tool and configuration handlers are
 * grouped under an event name, while sensor and press-mode handlers sit in one plain list each.
 * Adding appends to a list and notifying walks it on the caller's thread, so a Notify call returns
 * only after its last handler has. No lock guards the lists, so adding must be finished before
 * another thread notifies.
 */
#include "core/app/data_store/listeners.h"

#include <map>
#include <string>
#include <vector>

namespace core::data_store {
namespace {

// std::less<> lets find compare a string_view with the stored keys directly, so a notification
// builds no std::string.
template <typename Handler>
using ByEvent = std::map<std::string, std::vector<Handler>, std::less<>>;

ByEvent<ToolEventHandler> toolEventListeners;
std::vector<SensorEventHandler> sensorEventListeners;
ByEvent<ToolConfigEventHandler> toolConfigEventListeners;
ByEvent<SensorConfigEventHandler> sensorConfigEventListeners;
std::vector<PressModeTriggerHandler> pressModeTriggerListeners;

template <typename Handler, typename... Args>
void callAll(const std::vector<Handler>& handlers, const Args&... args) {
  for (const auto& h : handlers) h(args...);
}

template <typename Handler, typename... Args>
void callEvent(const ByEvent<Handler>& lists, std::string_view event, const Args&... args) {
  // An event nobody registered for is skipped; find, unlike operator[], adds no empty list, so
  // notifying leaves the map unchanged.
  if (auto it = lists.find(event); it != lists.end()) callAll(it->second, args...);
}

}  // namespace

void AddToolEventListener(std::string_view event, ToolEventHandler handler) {
  toolEventListeners[std::string(event)].push_back(std::move(handler));
}

void AddSensorEventListener(SensorEventHandler handler) { sensorEventListeners.push_back(std::move(handler)); }

void AddToolConfigEventListener(std::string_view event, ToolConfigEventHandler handler) {
  toolConfigEventListeners[std::string(event)].push_back(std::move(handler));
}

void AddSensorConfigEventListener(std::string_view event, SensorConfigEventHandler handler) {
  sensorConfigEventListeners[std::string(event)].push_back(std::move(handler));
}

void AddPressModeTriggerListener(PressModeTriggerHandler handler) {
  pressModeTriggerListeners.push_back(std::move(handler));
}

void NotifyTool(std::string_view event, const models::Tool& tool) { callEvent(toolEventListeners, event, tool); }

void NotifySensor(const models::Sensor& sensor) { callAll(sensorEventListeners, sensor); }

void NotifyToolConfig(std::string_view event, const models::ToolConfig& config) {
  callEvent(toolConfigEventListeners, event, config);
}

void NotifySensorConfig(std::string_view event, const models::SensorConfig& config) {
  callEvent(sensorConfigEventListeners, event, config);
}

void NotifyPressModeTrigger(const std::optional<models::Tool>& tool, const PressModeTrigger& trigger) {
  callAll(pressModeTriggerListeners, tool, trigger);
}

}  // namespace core::data_store
