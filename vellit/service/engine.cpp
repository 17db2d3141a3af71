/*
 * Turns core's broker events into cached items and gives each connecting coupler a session. An
 * event looks up its item by topic, or creates it and links it to its parent, and then passes the
 * payload on to the item. Empty payloads remove sensors and press-mode tools, while tools,
 * locations and press-mode states stay cached. Corrected hellos are posted to the task thread, so
 * the event that decided on them does not wait for the link.
 */
#include "vellit/service/engine.h"

#include <sstream>
#include <thread>

#include "vellit/service/bus_coupler_session.h"
#include "vellit/service/log.h"
#include "vellit/service/msg_parser.h"

namespace vellit {
namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keys a and b give `[a b]`; no keys give `[]`.
std::string keysLine(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
  return out + "]";
}

}  // namespace

engine_t::engine_t() = default;

// Posted tasks capture `this`, so they are stopped before the members are destroyed.
engine_t::~engine_t() { StopTasks(); }

void engine_t::SetCloudLink(mqttCloud::CloudLink_i* link) { cloud_ = link; }

mqttCloud::CloudLink_i& engine_t::Cloud() const { return *cloud_.load(); }

void engine_t::RunTask(std::function<void()> task) { tasks_.Post(std::move(task)); }

void engine_t::StopTasks() { tasks_.Stop(); }

void engine_t::countEvent() {
  ++evtCount;
  tsLastEvent = nowNs();
}

std::shared_ptr<location_t> engine_t::getLocation(const std::string& locationId) {
  return locationCache.getOrCreateItem(locationId);
}

// Reached when a sensor turns up before its tool: the tool is created with an empty first message
// and takes its place in the location then.
std::shared_ptr<tool_t> engine_t::getTool(const std::string& toolTopic) {
  return toolCache.getOrCreateItem(toolTopic, [this](const std::string& key) { return doCreateTool_1(key, ""); });
}

std::shared_ptr<pressModeState_t> engine_t::getPressModeState(const std::string& statusTopic) {
  return pressModeStates.getOrCreateItem(statusTopic);
}

std::shared_ptr<eventCacheItem_t> engine_t::getCacheItem(const std::string& gatewayLocationTopic) {
  return evtCache.getOrCreateItem(gatewayLocationTopic);
}

std::shared_ptr<tool_t> engine_t::doCreateTool_1(const std::string& topic, const std::string& first) {
  const auto [locationId, mac] = GetLocationAndToolMacFromTopic(topic);
  auto location = getLocation(locationId);
  auto tool = std::make_shared<tool_t>(mac, first);
  location->addTool(tool);
  return tool;
}

// Runs as a creator of sensorCache and may in turn create the tool and its location, which is why
// those caches come later in the lock order.
std::shared_ptr<sensor_t> engine_t::doCreateSensor_1(const std::string& topic, const std::string& first) {
  auto tool = getTool(GetToolTopicFromSensorTopic(topic));
  auto sensor = std::make_shared<sensor_t>(first);
  tool->addSensor(sensor);
  return sensor;
}

std::shared_ptr<pressModeTool_t> engine_t::doCreatePressModeTool_1(const std::string& topic, const std::string& first) {
  const auto [gatewayId, mac] = GetGatewayIdAndToolMacFromPressModeToolTopic(topic);
  // Rebuilds the topic under which status events are cached, so tools and status meet in one item:
  // `gateways/g/press_mode/T1` leads to `gateways/g/press_mode_status`.
  auto state = getPressModeState("gateways/" + gatewayId + "/press_mode_status");
  auto tool = std::make_shared<pressModeTool_t>(mac, state, first);
  state->addPressModeTool(tool);
  return tool;
}

void engine_t::OnCloudMqttConnected() {
  // Every sensor known so far must come back retained, or it has vanished
  // while we were away; the first live sensor message closes the sweep.
  const auto known = sensorCache.Keys();
  // Replaces a sweep that is still open, so a second reconnection starts again from the full list
  // of known sensors.
  cleanupSensorsSet.emplace(known.begin(), known.end());
  Log("sweep opened len=", known.size());
  busCouplers.onCloudMqttConnected();
}

void engine_t::OnToolDataEvent(const std::string& topic, const std::string& payload) {
  countEvent();
  auto tool = toolCache.getOrCreateItem(topic, [&](const std::string& key) { return doCreateTool_1(key, payload); });
  tool->notifyMsg(payload);
}

void engine_t::OnSensorDataEvent(const std::string& topic, const std::string& payload, bool retained) {
  countEvent();
  if (retained) {
    // A retained message shows that core still has the sensor, so it is taken off the list of
    // those to remove.
    if (cleanupSensorsSet) cleanupSensorsSet->erase(topic);
  } else if (cleanupSensorsSet) {
    // With S1, S2 and S3 known and S1 and S3 back, S2 is left. Each leftover is treated as if core
    // had sent an empty payload for it, before the live message is handled, so that a new sensor
    // is not numbered behind vanished ones.
    const auto left = std::move(*cleanupSensorsSet);
    cleanupSensorsSet.reset();
    Log("first not retained OnSensorDataEvent len=", left.size());
    for (const auto& vanished : left) handleSensor(vanished, "");
  }
  handleSensor(topic, payload);
}

// Creates, updates or removes: an empty payload for an unknown topic is dropped, so that a removal
// never creates a sensor.
void engine_t::handleSensor(const std::string& topic, const std::string& payload) {
  auto sensor = sensorCache.getItemOrNil(topic);
  if (!sensor && payload.empty()) {
    Log("ignore empty ", topic);
    return;
  }
  if (!sensor) {
    sensor = sensorCache.getOrCreateItem(topic, [&](const std::string& key) { return doCreateSensor_1(key, payload); });
  } else if (payload.empty()) {
    Log("remove Sensor ", topic);
    // The local pointer keeps the sensor alive once the cache and the tool have let go of it.
    sensorCache.removeItem(topic);
    getTool(GetToolTopicFromSensorTopic(topic))->removeSensor(sensor);
  }
  // Runs after a removal too: sessions still listening to the sensor learn from the empty message
  // that it is gone.
  sensor->notifyMsg(payload);
}

void engine_t::OnGatewayLocationEvent(const std::string& topic, const std::string& payload) {
  countEvent();
  getCacheItem(topic)->notifyMsg(payload);
}

void engine_t::OnPressModeStatusEvent(const std::string& topic, const std::string& payload) {
  countEvent();
  getPressModeState(topic)->notifyMsg(payload);
}

void engine_t::OnPressModeToolEvent(const std::string& topic, const std::string& payload) {
  countEvent();
  auto item = pressModeTools.getItemOrNil(topic);
  if (!payload.empty()) {
    if (!item) {
      item = pressModeTools.getOrCreateItem(
          topic, [&](const std::string& key) { return doCreatePressModeTool_1(key, payload); });
    }
    item->SetLastMsg(payload);
    item->notify();
    item->notChangedFlag = false;
    // The gateway's state is signalled as well, so a listener on the state alone also learns of a
    // change in one of its tools.
    item->state->notify();
  } else if (item) {
    // Unlike a sensor, the removed tool is not passed the empty message here; it just leaves the
    // cache and its state's list.
    pressModeTools.removeItem(topic);
    item->state->removePressModeTool(item);
  }
}

void engine_t::OnGatewayHello(const std::string& topic, const std::string& payload) {
  countEvent();
  const auto hello = parseGatewayHello(topic, payload);
  if (!hello.isCoupler) return;
  // The sessions held here decide what is true. Connected without a session is answered with a
  // reason, a session without connected is answered with an empty reason, and when both agree
  // nothing is sent.
  const bool hasSession = busCouplers.getSession(hello.gatewayId) != nullptr;
  std::string reason;
  if (!hasSession && hello.connected) {
    Log("OnGatewayHello ", hello.gatewayId, "set ConnectionLost");
    reason = "missingSession";
  } else if (hasSession && !hello.connected) {
    Log("OnGatewayHello ", hello.gatewayId, "set Connected");
  } else {
    return;
  }
  // Copies id and reason, because the task may run after this call has returned.
  RunTask([this, id = hello.gatewayId, reason] {
    Cloud().Publish("gateways/" + id, 0, true, gatewayHelloString(reason));
  });
}

core::Result<bool> engine_t::AskCoreIfBusCouplerIdIsAllowed(const std::string& couplerId) {
  return Cloud().AskCoreIfBusCouplerIdIsAllowed(couplerId);
}

std::shared_ptr<mqttProxy::Session_i> engine_t::CreateSession(const std::string& couplerId,
                                                              std::shared_ptr<mqttProxy::Publisher> publisher) {
  auto session = std::make_shared<busCouplerSession_t>(*this, couplerId, std::move(publisher));
  // Registering comes first, so lookups find the new session while the old one is being wound
  // down.
  if (auto old = busCouplers.doRegisterSession(session)) {
    Log("close existing connection ", couplerId);
    // The order matters: the old worker ends, the pause passes, the old connection closes, and
    // then the new session starts. The calling connection's task is held up meanwhile, by default
    // for at least two seconds.
    old->stopWorkerAndWaitUntilFinished();
    std::this_thread::sleep_for(takeoverPause);
    old->Publisher().Close();
  }
  session->Start();
  return session;
}

std::string engine_t::StatusReport() const {
  // Without an event so far the timestamp is 0 and this difference means nothing; the report
  // prints `never` instead. The lists are read one after another, so events arriving meanwhile can
  // make them differ slightly.
  const auto sinceLast = std::chrono::nanoseconds(nowNs() - tsLastEvent.load());
  std::ostringstream out;
  out << "busCouplers=" << keysLine(busCouplers.Keys()) << "\n"
      << "location=" << keysLine(locationCache.Keys()) << "\n"
      << "tools=" << keysLine(toolCache.Keys()) << "\n"
      << "sensors=" << keysLine(sensorCache.Keys()) << "\n"
      << "evtCache=" << keysLine(evtCache.Keys()) << "\n"
      << "pressModeStates=" << keysLine(pressModeStates.Keys()) << "\n"
      << "pressModeTools=" << keysLine(pressModeTools.Keys()) << "\n"
      << "evtCount=" << evtCount.load() << " "
      << (tsLastEvent.load() == 0 ? std::string("never")
                                  : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(sinceLast).count()) + "ms ago")
      << "\n";
  return out.str();
}

}  // namespace vellit
