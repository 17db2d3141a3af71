#pragma once
// Series deletion in the VictoriaMetrics store, at "http://<victoria_host>:8428".
// The collector files every key of a time-series topic as the metric
// `mqtt_consumer_<key>` labelled `mqtt` with the topic; a sensor's series
// are those of its current topic. Stateless; any thread.

#include <string>

#include "core/app/models/device.h"
#include "shared/result/result.h"

namespace core::victoria {

// "ts/tools/<tool>/sensors/<mac>", the tool "00:00:00:00:00:00" for a
// sensor without tool.
std::string SensorTopic(const models::Sensor& sensor);

// The series selectors.
std::string AllSeriesSelector();
std::string SensorSeriesSelector(const std::string& topic);

// Deletes every series of the store.
Status ClearTimeseries();
// Deletes the series of the sensor's current topic; refused before any
// request when the sensor's or its tool's identifier is not a MAC address.
Status DeleteSensorData(const models::Sensor& sensor);

// One GET of `path` (path and query) at the store: the body, or the
// transport error, or for a status outside 200..299 the status line.
Result<std::string> Get(const std::string& path);

}  // namespace core::victoria
