/*
 * Keeps the ordered lists behind locations, tools and press-mode states and announces their
 * changes. Each change goes into the list first and is announced after the list's lock is
 * released, so an observer that reads back finds it. Lookups by number fall back to the shared
 * invalid items instead of null.
 */
#include "vellit/service/items.h"

namespace vellit {

const std::shared_ptr<location_t> gpInvalidLocation = std::make_shared<location_t>();
const std::shared_ptr<tool_t> gpInvalidTool = std::make_shared<tool_t>();
const std::shared_ptr<sensor_t> gpInvalidSensor = std::make_shared<sensor_t>();

void tool_t::addSensor(const std::shared_ptr<sensor_t>& sensor) {
  sensors_.Add(sensor);
  notify();
}

void tool_t::removeSensor(const std::shared_ptr<sensor_t>& sensor) {
  // Removing an absent sensor notifies nobody. Numbers can shift: with sensors 1, 2, 3, removing
  // the first makes the former 3 the new 1.
  if (sensors_.Remove(sensor)) notify();
}

std::shared_ptr<sensor_t> tool_t::getSensorByNum(int num) const { return sensors_.ByNumber(num, gpInvalidSensor); }

std::size_t tool_t::SensorCount() const { return sensors_.Size(); }

void location_t::addTool(const std::shared_ptr<tool_t>& tool) {
  tools_.Add(tool);
  notify();
}

std::shared_ptr<tool_t> location_t::getToolByNum(int num) const { return tools_.ByNumber(num, gpInvalidTool); }

int location_t::findToolByMac(const std::string& mac) const {
  // Searches a copy, so the list's lock is not held during the comparisons. The first match wins;
  // index 0 gives number 1.
  const auto tools = tools_.Copy();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i]->mac == mac) return static_cast<int>(i + 1);
  }
  return 0;
}

std::size_t location_t::ToolCount() const { return tools_.Size(); }

void pressModeState_t::addPressModeTool(const std::shared_ptr<pressModeTool_t>& tool) {
  tools_.Add(tool);
  notify();
}

void pressModeState_t::removePressModeTool(const std::shared_ptr<pressModeTool_t>& tool) {
  if (tools_.Remove(tool)) notify();
}

std::vector<std::shared_ptr<pressModeTool_t>> pressModeState_t::getPressModeTools() const { return tools_.Copy(); }

void pressModeState_t::SaveSessionState(std::shared_ptr<const sessionState_t> state) {
  // Only the pointer changes hands under the lock; a reader keeps the snapshot it already took.
  std::lock_guard lock(stateMu_);
  pLastSessionState_ = std::move(state);
}

std::shared_ptr<const sessionState_t> pressModeState_t::LastSessionState() const {
  std::lock_guard lock(stateMu_);
  return pLastSessionState_;
}

}  // namespace vellit
