/*
 * Turns tool and sensor readings into JSON payloads and publishes them, leaving out quick repeats.
 * Tool() and Sensor() build a topic and a sample and pass both to step(), which finds the topic's
 * state, compares under its lock, publishes and remembers. The two free functions at the end share
 * one process-wide series, while a Timeseries built elsewhere has its own clock and memory.
 */
#include "core/app/broadcasts/timeseries.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "core/app/broadcasts/publish.h"
#include "core/app/data_store/configs.h"
#include "core/app/helpers/sharded_map.h"
#include "core/app/models/number_text.h"

namespace core::broadcasts {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kNoTool = "00:00:00:00:00:00";

// The compared values (a tool uses the first only) and the payload.
struct Sample {
  // Keeps a tool's padded values {u, 0, 0} from ever equalling a sensor's.
  bool sensor = false;
  std::array<double, 3> values{};
  std::string payload{};
};

// `mu` guards the other two fields. `last` is empty until the first publication, so a topic's
// first sample goes out.
struct TopicState {
  std::mutex mu;
  std::optional<Sample> last;
  TimePoint lastAt{};
};

std::string threshold(std::optional<float> value) { return value ? models::JsonNumber(*value) : "null"; }

Sample toolSample(const models::Tool& tool) {
  return {false, {tool.battery, 0, 0}, "{\"u\":" + models::JsonNumber(tool.battery) + "}"};
}

// The thresholds enter the payload but not the compared values: a changed threshold alone does not
// pass the filter and shows up with the next sample that does.
Sample sensorSample(const models::Sensor& sensor) {
  std::optional<float> tWarn, tAlarm, pWarn, pAlarm, pMaxWarn;
  if (auto config = data_store::FindSensorConfig(sensor.macAddress)) {
    tWarn = config->temperatureWarning;
    tAlarm = config->temperatureAlarm;
    pWarn = config->pressureWarning;
    pAlarm = config->pressureAlarm;
  }
  if (auto options = data_store::FindSensorOptions(sensor.macAddress)) pMaxWarn = options->maxPressureWarning;
  std::string payload = "{\"t\":" + models::JsonNumber(sensor.temperature) +
                        ",\"p\":" + models::JsonNumber(sensor.pressure) +
                        ",\"u\":" + models::JsonNumber(sensor.battery) + ",\"tWarn\":" + threshold(tWarn) +
                        ",\"tAlarm\":" + threshold(tAlarm) + ",\"pWarn\":" + threshold(pWarn) +
                        ",\"pAlarm\":" + threshold(pAlarm) + ",\"pMaxWarn\":" + threshold(pMaxWarn) + "}";
  return {true, {sensor.temperature, sensor.pressure, sensor.battery}, std::move(payload)};
}

}  // namespace

struct Timeseries::Topics {
  helpers::ShardedMap<std::shared_ptr<TopicState>> states;

  std::shared_ptr<TopicState> of(const std::string& topic) {
    if (auto found = states.Get(topic)) return *found;
    // Another thread may have added the topic since Get; keeping its state gives both threads the
    // same lock and the same memory.
    return states.Upsert(topic, [](const std::shared_ptr<TopicState>* old) {
      return old ? *old : std::make_shared<TopicState>();
    });
  }

  void step(const std::string& topic, Sample sample, TimePoint at) {
    auto state = of(topic);
    std::lock_guard lock(state->mu);
    const auto& last = state->last;
    // Time counts from the last published sample, since a dropped one leaves lastAt alone. With
    // equal values, 999 ms after it is dropped and 1000 ms is published.
    if (last && last->sensor == sample.sensor && last->values == sample.values &&
        state->lastAt + std::chrono::seconds(1) > at)
      return;
    BroadcastTimeseries(topic, sample.payload);
    // Moved only now, as the publication above still needs the payload.
    state->last = std::move(sample);
    state->lastAt = at;
  }
};

Timeseries::Timeseries(Now now) : now_(std::move(now)), topics_(std::make_unique<Topics>()) {}

// Defined here because unique_ptr can destroy Topics only where the type is complete.
Timeseries::~Timeseries() = default;

void Timeseries::Tool(const models::Tool& tool) {
  topics_->step("ts/tools/" + tool.macAddress, toolSample(tool), now_());
}

void Timeseries::Sensor(const models::Sensor& sensor) {
  auto at = now_();
  std::string tool = sensor.toolIdentifier ? *sensor.toolIdentifier : std::string(kNoTool);
  topics_->step("ts/tools/" + tool + "/sensors/" + sensor.macAddress, sensorSample(sensor), at);
}

namespace {

Timeseries& processSeries() {
  static Timeseries series;
  return series;
}

}  // namespace

void BroadcastToolTimeseries(const models::Tool& tool) { processSeries().Tool(tool); }

void BroadcastSensorTimeseries(const models::Sensor& sensor) { processSeries().Sensor(sensor); }

}  // namespace core::broadcasts
