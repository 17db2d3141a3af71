#pragma once
// The engine: vellit's memory of core's state, the last message of every
// state topic kept in caches of observable items, the numbering of tools per
// location and sensors per tool, and the coupler sessions. It is the core
// broker client's event handler and the coupler server's call-back.
//
// Threads and what they do here:
// - the broker client's delivery thread runs every On...Event and
//   OnCloudMqttConnected, one at a time; it alone writes lastMsg, creates
//   and removes items and owns the sweep set. It never waits on a session.
// - each coupler connection's task calls AskCoreIfBusCouplerIdIsAllowed and
//   CreateSession, and later OnPublish and CloseSession of its session.
// - one worker per coupler session (bus_coupler_session.h) reads the items,
//   relinks its listeners and writes to its coupler.
// - the engine's task thread runs short tasks (hellos, reconnection work)
//   in the order they were posted.
// - the console reads the caches for its status report.
// Signals carry no data, hold one pending signal at most and never block.
//
// Lock order, never the reverse: sensorCache, toolCache, locationCache
// (creators run under the lock of the cache that calls them); pressModeTools
// before pressModeStates; then an item's list lock; then gCacheItemMutex;
// waker and message mutexes are leaves. busCouplers' mutex, then a session's
// mutex, then gCacheItemMutex; a session's mutex is never taken while a
// cache or list lock is held.
//
// Lifetime: one engine for the process. SetCloudLink before the broker
// client delivers or a coupler connects; StopTasks before the link goes.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "shared/mqtt_client/task_pool.h"
#include "vellit/service/bus_couplers.h"
#include "vellit/service/items.h"
#include "vellit/service/mqttCloud/cloud_link.h"
#include "vellit/service/mqttCloud/event_handler.h"
#include "vellit/service/mqttProxy/interfaces.h"
#include "vellit/service/object_cache.h"

namespace vellit {

class engine_t : public mqttCloud::EventHandler_i, public mqttProxy::ProxyCallBack_i {
 public:
  engine_t();
  ~engine_t() override;
  engine_t(const engine_t&) = delete;
  engine_t& operator=(const engine_t&) = delete;

  void SetCloudLink(mqttCloud::CloudLink_i* link);
  mqttCloud::CloudLink_i& Cloud() const;
  // Runs `task` on the engine's task thread, after those posted before;
  // nothing after StopTasks.
  void RunTask(std::function<void()> task);
  void StopTasks();

  void OnCloudMqttConnected() override;
  void OnGatewayHello(const std::string& topic, const std::string& payload) override;
  void OnGatewayLocationEvent(const std::string& topic, const std::string& payload) override;
  void OnPressModeStatusEvent(const std::string& topic, const std::string& payload) override;
  void OnPressModeToolEvent(const std::string& topic, const std::string& payload) override;
  void OnSensorDataEvent(const std::string& topic, const std::string& payload, bool retained) override;
  void OnToolDataEvent(const std::string& topic, const std::string& payload) override;

  core::Result<bool> AskCoreIfBusCouplerIdIsAllowed(const std::string& couplerId) override;
  std::shared_ptr<mqttProxy::Session_i> CreateSession(const std::string& couplerId,
                                                      std::shared_ptr<mqttProxy::Publisher> publisher) override;

  std::shared_ptr<location_t> getLocation(const std::string& locationId);
  std::shared_ptr<tool_t> getTool(const std::string& toolTopic);
  std::shared_ptr<pressModeState_t> getPressModeState(const std::string& statusTopic);
  std::shared_ptr<eventCacheItem_t> getCacheItem(const std::string& gatewayLocationTopic);

  busCouplers_t& BusCouplers() { return busCouplers; }

  // The console's status lines.
  std::string StatusReport() const;

  // How long CreateSession waits after stopping an older session of the id.
  std::chrono::milliseconds takeoverPause{2000};

 private:
  void countEvent();
  void handleSensor(const std::string& topic, const std::string& payload);
  std::shared_ptr<tool_t> doCreateTool_1(const std::string& topic, const std::string& first);
  std::shared_ptr<sensor_t> doCreateSensor_1(const std::string& topic, const std::string& first);
  std::shared_ptr<pressModeTool_t> doCreatePressModeTool_1(const std::string& topic, const std::string& first);

  objectCache_t<location_t> locationCache{"location_t"};
  objectCache_t<sensor_t> sensorCache{"sensor_t"};
  std::optional<std::set<std::string>> cleanupSensorsSet;  // delivery thread only
  objectCache_t<tool_t> toolCache{"tool_t"};
  objectCache_t<eventCacheItem_t> evtCache{"eventCacheItem_t"};
  objectCache_t<pressModeTool_t> pressModeTools{"pressModeTool_t"};
  objectCache_t<pressModeState_t> pressModeStates{"pressModeState_t"};
  busCouplers_t busCouplers;
  std::atomic<std::uint32_t> evtCount{0};
  std::atomic<std::int64_t> tsLastEvent{0};  // steady clock, ns

  std::atomic<mqttCloud::CloudLink_i*> cloud_{nullptr};
  // One thread: hellos go out in the order they were decided.
  core::mqtt_client::TaskPool tasks_{1};
};

}  // namespace vellit
