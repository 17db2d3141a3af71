#pragma once
// The live store's listener registry: who is told of each record it stores.
//
// The start-up registers every listener before the first broker connection;
// afterwards the lists are only read, without a lock. Listeners of one list
// are called one after the other in registration order, with a copy of the
// record just stored, in the store's task for that device (never on the
// broker client's delivery thread), after the record and its relay are
// stored. A listener may block or publish and wait: it delays only the
// device it was called for.

#include <functional>
#include <optional>
#include <string_view>

#include "core/app/data_store/press_mode_trigger.h"
#include "core/app/models/device.h"
#include "core/app/models/device_config.h"

namespace core::data_store {

inline constexpr std::string_view kToolReceived = "toolReceived";
inline constexpr std::string_view kToolConfigReceived = "toolConfigReceived";
inline constexpr std::string_view kSensorConfigReceived = "sensorConfigReceived";

using ToolEventHandler = std::function<void(const models::Tool&)>;
using SensorEventHandler = std::function<void(const models::Sensor&)>;
using ToolConfigEventHandler = std::function<void(const models::ToolConfig&)>;
using SensorConfigEventHandler = std::function<void(const models::SensorConfig&)>;
// The tool named by the request, when the store holds it, and the request.
using PressModeTriggerHandler =
    std::function<void(const std::optional<models::Tool>& tool, const PressModeTrigger& trigger)>;

void AddToolEventListener(std::string_view event, ToolEventHandler handler);
void AddSensorEventListener(SensorEventHandler handler);
void AddToolConfigEventListener(std::string_view event, ToolConfigEventHandler handler);
void AddSensorConfigEventListener(std::string_view event, SensorConfigEventHandler handler);
void AddPressModeTriggerListener(PressModeTriggerHandler handler);

// Called by the intakes.
void NotifyTool(std::string_view event, const models::Tool& tool);
void NotifySensor(const models::Sensor& sensor);
void NotifyToolConfig(std::string_view event, const models::ToolConfig& config);
void NotifySensorConfig(std::string_view event, const models::SensorConfig& config);
void NotifyPressModeTrigger(const std::optional<models::Tool>& tool, const PressModeTrigger& trigger);

}  // namespace core::data_store
