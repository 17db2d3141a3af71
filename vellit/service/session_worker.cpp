// The worker of a coupler session: wakes on the items it is linked to and on
// the coupler's requests, and sends the coupler what has changed.
#include <atomic>

#include "vellit/service/bus_coupler_session.h"
#include "vellit/service/engine.h"
#include "vellit/service/log.h"
#include "vellit/service/msg_parser.h"

namespace vellit {
namespace {

std::atomic<std::uint32_t> gWorkerCount{0};
// Time-out of each wait, so that a lost signal never stalls a worker.
constexpr std::chrono::milliseconds kWorkerWait{1000};

}  // namespace

// Runs the session until closing() holds or cDone is signalled. The fields it uses without mu_,
// such as the current numbers and txCache, rely on this one thread handling every event in turn.
void busCouplerSession_t::worker() {
  const std::uint32_t number = ++gWorkerCount;
  Log("start worker", number, id);
  engine_.Cloud().Publish("gateways/" + id, 0, true, gatewayHelloString(""));
  worker_onToolInfoChanged();
  worker_onSensorInfoChanged();
  // A restored selection is shown at once; the coupler cannot know it otherwise.
  sendNumber("rx/info/active_tool", currentToolNum);
  sendNumber("rx/info/active_sensor", currentSensorNum);
  sendNumber("rx/info/command", currentCommand);

  // The position in this list is the case number in the switch below, with index 6 handled by
  // default. A new channel needs its place in both.
  const std::vector<signal_t*> channels = {cDone.get(), cCmdFromBusCoupler.get(), cGatewayLocation.get(),
                                           cLocation.get(), cTool.get(), cSensor.get(), cPressModeState.get()};
  std::size_t next = 0;
  while (!closing()) {
    const int ready = waitAny(channels, next, kWorkerWait);
    if (ready < 0) {
      // A press mode request that could not be sent brings no signal of its own, so the time-out
      // drives the retry.
      if (pressModeUnsent_) worker_checkRequestedCommand();
      continue;
    }
    // The search starts behind the signal just served, so a busy channel cannot starve the others.
    next = static_cast<std::size_t>(ready) + 1;
    switch (ready) {
      case 0:
        break;
      case 1:
        worker_onCmdFromBusCoupler();
        break;
      case 2:
        worker_onLocationId(pGatewayLocation->LastMsg());
        break;
      case 3:
        worker_onLocationInfoChanged();
        break;
      case 4:
        worker_onToolInfoChanged();
        break;
      case 5:
        worker_onSensorInfoChanged();
        break;
      default:
        worker_onPressModeStateChanged();
        break;
    }
    // The break in case 0 leaves only the switch; this one leaves the loop.
    if (ready == 0) break;
  }
  saveState();
  {
    // Announced after saveState, so whoever waits for workerEnded_ finds the state saved.
    // Notifying under endMu_ keeps a waiter from going on before the call is over.
    std::lock_guard lock(endMu_);
    workerEnded_ = true;
    endChanged_.notify_all();
  }
  Log("end worker", number, id);
}

// Sends a value only if it differs from the last one sent on that topic. The first failed send
// ends the session: it marks it closing, wakes the loop through cDone and closes the publisher.
core::Status busCouplerSession_t::worker_sendPublish(const std::string& suffix, const std::string& payload) {
  const std::string topic = kCouplerTopicPrefix + suffix;
  if (auto it = txCache.find(topic); it != txCache.end() && it->second == payload) return {};
  auto st = publisher_->SendPublish(topic, payload);
  if (st) {
    // Cached only after success, so txCache holds what was really handed to the publisher.
    txCache[topic] = payload;
    return st;
  }
  Log("error writing to", id, st.message());
  {
    std::lock_guard lock(mu_);
    isClosing_ = true;
  }
  cDone->Notify();
  publisher_->Close();
  return st;
}

core::Status busCouplerSession_t::sendNumber(const std::string& suffix, long long value) {
  return worker_sendPublish(suffix, std::to_string(value));
}

// Moves the listener from the linked item to the new one. The closing test and the swap share one
// hold of mu_, so no link is made once isClosing_ is set. On false nothing has changed.
// addListener signals the listener, so the loop handles the new item once more later.
template <class T>
bool busCouplerSession_t::worker_updateListenerLinking(std::shared_ptr<T>& link, const std::shared_ptr<T>& item,
                                                       const std::shared_ptr<signal_t>& listener) {
  std::lock_guard lock(mu_);
  if (isClosing_) return false;
  link->removeListener(listener);
  link = item;
  link->addListener(listener);
  return true;
}

void busCouplerSession_t::worker_onCmdFromBusCoupler() {
  // The order matters: the sensor is looked up in the tool chosen here, and the command acts on
  // that tool.
  worker_checkRequestedToolNum();
  worker_checkRequestedSensorNum();
  worker_checkRequestedCommand();
}

void busCouplerSession_t::worker_checkRequestedToolNum() {
  int requested = 0;
  {
    // Copied out so that mu_ is free again for worker_updateListenerLinking and
    // worker_sendPublish, which lock it themselves.
    std::lock_guard lock(mu_);
    requested = requestedToolNum_;
  }
  if (requested == currentToolNum) return;
  // A change from tool 2 to tool 3 shows the coupler 2, 0, 3. If tool 3 is not found, it stays at
  // 0.
  sendNumber("rx/info/active_tool", 0);
  Log(id, "requestedToolNum=", requested, currentToolNum);
  auto tool = pLocation->getToolByNum(requested);
  if (tool == gpInvalidTool && pTool == gpInvalidTool) return;  // stays pending
  if (!worker_updateListenerLinking(pTool, tool, cTool)) return;
  if (currentSensorNum != 0) {
    // worker_invalidateCurrentNumAsParentChanged: look the sensor up anew in the new tool.
    currentSensorNum = 0;
    cCmdFromBusCoupler->Notify();
  }
  // For a missing tool 5 this becomes 0, so request and current number still differ and the next
  // change of the location looks again. Set before worker_onToolInfoChanged, which picks its tool
  // by this number.
  currentToolNum = tool == gpInvalidTool ? 0 : requested;
  worker_onToolInfoChanged();
  sendNumber("rx/info/active_tool", currentToolNum);
  Log(id, "-l[", locationId, "]-tool[", currentToolNum, "]", pTool->mac);
}

void busCouplerSession_t::worker_checkRequestedSensorNum() {
  int requested = 0;
  {
    std::lock_guard lock(mu_);
    requested = requestedSensorNum_;
  }
  if (requested == currentSensorNum) return;
  sendNumber("rx/info/active_sensor", 0);
  // After a change of location the number is 0 while pTool still links the old tool, so the number
  // decides which tool is asked.
  auto tool = currentToolNum != 0 ? pTool : gpInvalidTool;
  auto sensor = tool->getSensorByNum(requested);
  if (sensor == gpInvalidSensor && pSensor == gpInvalidSensor) return;
  if (!worker_updateListenerLinking(pSensor, sensor, cSensor)) return;
  // Must be set before worker_onSensorInfoChanged, which sends an empty broadcast while the number
  // is 0.
  currentSensorNum = sensor == gpInvalidSensor ? 0 : requested;
  worker_onSensorInfoChanged();
  sendNumber("rx/info/active_sensor", currentSensorNum);
}

void busCouplerSession_t::worker_checkRequestedCommand() {
  int requested = 0;
  {
    std::lock_guard lock(mu_);
    requested = requestedCommand_;
    // A handled command is normally skipped; the refire flag lets it through one more time and is
    // cleared under the same lock.
    if (requested == currentCommand && !refireCommandAsCloudReconnected_) return;
    refireCommandAsCloudReconnected_ = false;
  }
  if (requested == 0) {
    currentCommand = 0;
    pressModeUnsent_ = false;
  } else if (requested == 1) {
    // Starts as success, so having no tool to stop counts as done. One failed stop is kept even if
    // later ones succeed, and the retry then asks for all of them again.
    core::Status sent;
    // Command 1 has two meanings: with no active tool it stops every tool listed in the press mode
    // state, otherwise it starts press mode on the active tool.
    if (currentToolNum == 0) {
      for (const auto& t : pPressModeState->getPressModeTools()) {
        Log("stop PressMode ", t->mac);
        if (auto st = engine_.Cloud().RequestPressMode(id, t->mac, false); !st) sent = st;
      }
    } else if (pTool == gpInvalidTool) {
      Log("oops RequestPressMode gpInvalidTool currentToolNum=", currentToolNum);
    } else {
      Log("RequestPressMode ", pTool->mac);
      sent = engine_.Cloud().RequestPressMode(id, pTool->mac, true);
    }
    // Unsent, the command stays unhandled and is tried again.
    pressModeUnsent_ = !sent;
    if (sent) currentCommand = 1;
  } else {
    // currentCommand keeps its old value, which is reported back to the coupler.
    Log("ignore unknown requestedCommand", requested);
  }
  sendNumber("rx/info/command", currentCommand);
}

void busCouplerSession_t::worker_onLocationId(const std::string& msg) {
  if (msg.empty()) return;
  const std::string newId = ParseLocationId(msg);
  if (newId == locationId) return;
  if (!worker_updateListenerLinking(pLocation, engine_.getLocation(newId), cLocation)) return;
  locationId = newId;
  // Zeroing forces a new lookup: with tool 2 requested and shown, the numbers would match and the
  // old location's tool would stay linked.
  for (int* shown : {&currentToolNum, &currentSensorNum}) {
    if (*shown != 0) {
      *shown = 0;
      cCmdFromBusCoupler->Notify();
    }
  }
  worker_onCmdFromBusCoupler();
}

void busCouplerSession_t::worker_onLocationInfoChanged() {
  sendNumber("rx/info/number_of_tools", static_cast<long long>(pLocation->ToolCount()));
  // A requested tool that was missing before may be in the changed location.
  worker_checkRequestedToolNum();
}

void busCouplerSession_t::worker_onToolInfoChanged() {
  auto tool = currentToolNum != 0 ? pTool : gpInvalidTool;
  sendNumber("rx/info/number_of_sensors", static_cast<long long>(tool->SensorCount()));
  // The parser hands over full topics, while worker_sendPublish adds the prefix itself, so it is
  // cut off here.
  auto send = [this](const std::string& topic, const std::string& payload) {
    return worker_sendPublish(topic.substr(std::string(kCouplerTopicPrefix).size()), payload);
  };
  if (!ParseAndPublishToolBroadcast(tool->LastMsg(), send)) return;
  worker_checkRequestedSensorNum();
}

void busCouplerSession_t::worker_onSensorInfoChanged() {
  auto send = [this](const std::string& topic, const std::string& payload) {
    return worker_sendPublish(topic.substr(std::string(kCouplerTopicPrefix).size()), payload);
  };
  // pSensor may still link an earlier sensor, so its message must not be shown while the number is
  // 0.
  if (currentSensorNum == 0) {
    ParseAndPublishSensorBroadcast("", send);
    return;
  }
  const std::string msg = pSensor->LastMsg();
  if (!msg.empty()) {
    ParseAndPublishSensorBroadcast(msg, send);
    return;
  }
  // The shown sensor was removed: look the requested number up anew.
  currentSensorNum = 0;
  sendNumber("rx/info/active_sensor", 0);
  worker_checkRequestedSensorNum();
}

void busCouplerSession_t::worker_onPressModeStateChanged() {
  const auto status = ParsePressModeState(pPressModeState->LastMsg());
  sendNumber("rx/info/tool_state", status.bits);
  if (status.isEmptyObject) engine_.Cloud().Publish("gateways/" + id + "/press_mode_status", 0, true, "");
  int monitored = 0;
  for (const auto& t : pPressModeState->getPressModeTools()) {
    const std::string msg = t->LastMsg();
    if (msg.empty()) {
      Log("Opps len==0 ignore PressModeTool=", t->mac);
      continue;
    }
    // Parses a message once per change: a set flag means isInPressMode still holds, and exchange
    // tests and sets it in one step.
    if (!t->notChangedFlag.exchange(true)) {
      std::string error;
      auto object = ParseJsonObject(msg, &error);
      if (!object) Log("invalid Json PressModeTool=", t->mac, error);
      // An object with members counts as press mode; {} and invalid JSON do not, and their topic
      // gets an empty payload.
      t->isInPressMode = object && !object->empty();
      if (!t->isInPressMode) {
        engine_.Cloud().Publish("gateways/" + id + "/press_mode/" + t->mac, 0, true, "");
        continue;
      }
    }
    // The first tool in press mode that this location knows wins; a result of 0 lets the search go
    // on.
    if (monitored == 0 && t->isInPressMode) monitored = pLocation->findToolByMac(t->mac);
  }
  sendNumber("rx/info/monitored_tool", monitored);
}

}  // namespace vellit
