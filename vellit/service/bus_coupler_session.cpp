/*
 * Runs the life of a coupler session from outside its worker: Start restores the saved selection
 * and launches the thread, OnPublish stores requests and wakes it, and CloseSession stops it and
 * unlinks the listeners. Requests pass through the requested fields under mu_, followed by a
 * notify. saveState writes the snapshot that Start reads.
 */
#include "vellit/service/bus_coupler_session.h"

#include <charconv>
#include <climits>

#include "vellit/service/engine.h"
#include "vellit/service/log.h"
#include "vellit/service/msg_parser.h"

namespace vellit {
namespace {

const std::string kP = kCouplerTopicPrefix;

}  // namespace

// One leading plus is removed because from_chars doesn't accept it.
int ParseCouplerNumber(const std::string& payload) {
  std::string_view text(payload);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return 0;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must reach the end of the text, so "12x" and "5 " give 0. This is tested before the
  // range, so digits too large but followed by a letter give 0 as well.
  if (end != text.data() + text.size()) return 0;
  if (ec == std::errc::result_out_of_range) return text.front() == '-' ? INT_MIN : INT_MAX;
  if (ec != std::errc()) return 0;
  // 3000000000 fits into long long but not into int and becomes 2147483647.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

busCouplerSession_t::busCouplerSession_t(engine_t& engine, std::string couplerId,
                                         std::shared_ptr<mqttProxy::Publisher> publisher)
    : id(std::move(couplerId)), engine_(engine), publisher_(std::move(publisher)) {}

// Destroying a std::thread that is still joinable ends the program, so a worker that CloseSession
// has not joined is stopped here.
busCouplerSession_t::~busCouplerSession_t() {
  if (worker_.joinable()) {
    stopWorkerAndWaitUntilFinished();
    worker_.join();
  }
}

void busCouplerSession_t::Start() {
  pGatewayLocation = engine_.getCacheItem("gateways/" + id + "/location");
  pGatewayLocation->addListener(cGatewayLocation);
  pPressModeState = engine_.getPressModeState("gateways/" + id + "/press_mode_status");
  pPressModeState->addListener(cPressModeState);
  // Current and requested values are set together; otherwise the requests would stay at 0 beside a
  // restored selection.
  if (auto saved = pPressModeState->LastSessionState()) {
    std::lock_guard lock(mu_);
    if (saved->pLocation != gpInvalidLocation) {
      locationId = saved->locationId;
      pLocation = saved->pLocation;
      pLocation->addListener(cLocation);
    }
    if (saved->pTool != gpInvalidTool) {
      currentToolNum = requestedToolNum_ = saved->currentToolNum;
      pTool = saved->pTool;
      pTool->addListener(cTool);
    }
    if (saved->pSensor != gpInvalidSensor) {
      currentSensorNum = requestedSensorNum_ = saved->currentSensorNum;
      pSensor = saved->pSensor;
      pSensor->addListener(cSensor);
    }
    currentCommand = requestedCommand_ = saved->currentCommand;
    cCmdFromBusCoupler->Notify();
  }
  // Started last: the fields written above without the lock are then visible to the new thread.
  worker_ = std::thread([this] { worker(); });
}

// Only the latest number of each kind is kept, so one that arrives before the worker looks
// replaces the previous one.
void busCouplerSession_t::OnPublish(const std::string& topic, const std::string& payload) {
  int* requested = nullptr;
  if (topic == kP + "tx/active_tool") requested = &requestedToolNum_;
  if (topic == kP + "tx/active_sensor") requested = &requestedSensorNum_;
  if (topic == kP + "tx/command") requested = &requestedCommand_;
  if (requested == nullptr) {
    Log("ToDo engine.OnPublish handle: ", topic);
    return;
  }
  std::lock_guard lock(mu_);
  if (isClosing_) return;
  *requested = ParseCouplerNumber(payload);
  cCmdFromBusCoupler->Notify();
}

void busCouplerSession_t::onCloudMqttConnected() {
  std::lock_guard lock(mu_);
  if (isClosing_) return;
  // The task captures the engine and a copy of the id, not the session, which may be gone when it
  // runs.
  engine_.RunTask([&engine = engine_, id = id] {
    engine.Cloud().Publish("gateways/" + id, 0, true, gatewayHelloString(""));
  });
  // currentCommand is atomic because the worker changes it while this call may come from another
  // thread.
  if (currentCommand == 1) {
    Log(id, "onCloudMqttConnected && currentCommand == 1");
    refireCommandAsCloudReconnected_ = true;
  }
  // Also retries a press-mode request that could not be sent.
  cCmdFromBusCoupler->Notify();
}

void busCouplerSession_t::stopWorkerAndWaitUntilFinished() {
  {
    // mu_ is released before the wait below, since closing() needs it and a worker blocked there
    // could never end.
    std::lock_guard lock(mu_);
    isClosing_ = true;
  }
  cDone->Notify();
  std::unique_lock lock(endMu_);
  // Waits without joining, so several callers can wait; only the session joins.
  while (!endChanged_.wait_for(lock, std::chrono::seconds(1), [&] { return workerEnded_; })) {
  }
}

// Needs an earlier Start, which sets the two pointers and the worker that is waited for.
void busCouplerSession_t::CloseSession() {
  engine_.BusCouplers().doUnregisterSession(*this);
  engine_.RunTask([&engine = engine_, id = id] {
    engine.Cloud().Publish("gateways/" + id, 0, true, gatewayHelloString("UnregisterSession"));
  });
  stopWorkerAndWaitUntilFinished();
  if (worker_.joinable()) worker_.join();
  // The listeners are removed only after the join, because until then the worker may still relink
  // them.
  pGatewayLocation->removeAndCloseListener(cGatewayLocation);
  pPressModeState->removeAndCloseListener(cPressModeState);
  cCmdFromBusCoupler->Close();
  pLocation->removeAndCloseListener(cLocation);
  pTool->removeAndCloseListener(cTool);
  pSensor->removeAndCloseListener(cSensor);
}

// Takes mu_, which is not recursive, so the caller must not hold it.
bool busCouplerSession_t::closing() {
  std::lock_guard lock(mu_);
  return isClosing_;
}

void busCouplerSession_t::saveState() {
  auto state = std::make_shared<sessionState_t>();
  state->pLocation = pLocation;
  state->locationId = locationId;
  // Number 0 means nothing is selected, so the invalid item is saved even if pTool still points to
  // a tool, and Start then leaves the tool unselected.
  state->pTool = currentToolNum != 0 ? pTool : gpInvalidTool;
  state->currentToolNum = currentToolNum;
  state->pSensor = currentSensorNum != 0 ? pSensor : gpInvalidSensor;
  state->currentSensorNum = currentSensorNum;
  state->currentCommand = currentCommand;
  pPressModeState->SaveSessionState(std::move(state));
}

}  // namespace vellit
