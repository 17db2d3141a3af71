#pragma once
// One admitted, subscribed field-bus coupler: shows it the tools and sensors
// of its location as numbered topics, takes its selection and press-mode
// commands, and announces it to core as a virtual gateway.
//
// Threads: one worker task per session, started by Start and owned by the
// session; it alone changes the selection, the links and txCache. The
// connection's task calls OnPublish and finally CloseSession, which stops and
// joins the worker. onCloudMqttConnected and stopWorkerAndWaitUntilFinished
// may come from other tasks. Lock: mu_ guards isClosing, the relinking of
// listeners and the hand-over of requests; it is taken before
// gCacheItemMutex and never while a cache or list lock is held.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vellit/service/items.h"
#include "vellit/service/mqttProxy/interfaces.h"
#include "vellit/service/observable.h"

namespace vellit {

class engine_t;

class busCouplerSession_t : public mqttProxy::Session_i {
 public:
  busCouplerSession_t(engine_t& engine, std::string id, std::shared_ptr<mqttProxy::Publisher> publisher);
  ~busCouplerSession_t() override;

  // Links the gateway-location and press-mode-state listeners, restores the
  // saved selection and starts the worker.
  void Start();
  void CloseSession() override;
  void OnPublish(const std::string& topic, const std::string& payload) override;
  void onCloudMqttConnected();
  void stopWorkerAndWaitUntilFinished();
  mqttProxy::Publisher& Publisher() const { return *publisher_; }

  const std::string id;

 private:
  void worker();
  core::Status worker_sendPublish(const std::string& suffix, const std::string& payload);
  core::Status sendNumber(const std::string& suffix, long long value);
  template <class T>
  bool worker_updateListenerLinking(std::shared_ptr<T>& link, const std::shared_ptr<T>& item,
                                    const std::shared_ptr<signal_t>& listener);
  void worker_onCmdFromBusCoupler();
  void worker_checkRequestedToolNum();
  void worker_checkRequestedSensorNum();
  void worker_checkRequestedCommand();
  void worker_onLocationId(const std::string& msg);
  void worker_onLocationInfoChanged();
  void worker_onToolInfoChanged();
  void worker_onSensorInfoChanged();
  void worker_onPressModeStateChanged();
  void saveState();
  bool closing();
  std::shared_ptr<signal_t> makeSignal() const { return std::make_shared<signal_t>(waker_); }

  engine_t& engine_;
  const std::shared_ptr<mqttProxy::Publisher> publisher_;
  const std::shared_ptr<waker_t> waker_ = std::make_shared<waker_t>();

  std::mutex mu_;
  bool isClosing_ = false;
  int requestedCommand_ = 0;
  int requestedToolNum_ = 0;
  int requestedSensorNum_ = 0;
  bool refireCommandAsCloudReconnected_ = false;

  const std::shared_ptr<signal_t> cDone = makeSignal();
  const std::shared_ptr<signal_t> cCmdFromBusCoupler = makeSignal();
  const std::shared_ptr<signal_t> cGatewayLocation = makeSignal();
  const std::shared_ptr<signal_t> cLocation = makeSignal();
  const std::shared_ptr<signal_t> cTool = makeSignal();
  const std::shared_ptr<signal_t> cSensor = makeSignal();
  const std::shared_ptr<signal_t> cPressModeState = makeSignal();

  std::mutex endMu_;
  std::condition_variable endChanged_;
  bool workerEnded_ = false;  // cWorkerEnd

  // The worker's own; set up by Start before it runs.
  std::shared_ptr<eventCacheItem_t> pGatewayLocation;
  std::string locationId;
  std::shared_ptr<location_t> pLocation = gpInvalidLocation;
  std::atomic<int> currentCommand{0};
  bool pressModeUnsent_ = false;
  int currentToolNum = 0;
  std::shared_ptr<tool_t> pTool = gpInvalidTool;
  int currentSensorNum = 0;
  std::shared_ptr<sensor_t> pSensor = gpInvalidSensor;
  std::shared_ptr<pressModeState_t> pPressModeState;
  std::map<std::string, std::string> txCache;

  std::thread worker_;
};

// The coupler's payloads: a signed decimal integer, clamped to 32 bits; 0
// for anything else.
int ParseCouplerNumber(const std::string& payload);

}  // namespace vellit
