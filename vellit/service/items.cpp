#include "vellit/service/items.h"

#include <algorithm>
#include <mutex>

namespace vellit {
namespace {

// Moves the last entry into the removed one's place; false when absent.
template <class T>
bool removeByMovingLast(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it == list.end()) return false;
  if (it != list.end() - 1) *it = std::move(list.back());
  list.pop_back();
  return true;
}

template <class T>
std::shared_ptr<T> byNumber(const std::vector<std::shared_ptr<T>>& list, int num, const std::shared_ptr<T>& none) {
  if (num < 1 || static_cast<std::size_t>(num) > list.size()) return none;
  return list[static_cast<std::size_t>(num) - 1];
}

}  // namespace

const std::shared_ptr<location_t> gpInvalidLocation = std::make_shared<location_t>();
const std::shared_ptr<tool_t> gpInvalidTool = std::make_shared<tool_t>();
const std::shared_ptr<sensor_t> gpInvalidSensor = std::make_shared<sensor_t>();

void tool_t::addSensor(const std::shared_ptr<sensor_t>& sensor) {
  {
    std::unique_lock lock(mu_);
    sensors_.push_back(sensor);
  }
  notify();
}

void tool_t::removeSensor(const std::shared_ptr<sensor_t>& sensor) {
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    removed = removeByMovingLast(sensors_, sensor);
  }
  if (removed) notify();
}

std::shared_ptr<sensor_t> tool_t::getSensorByNum(int num) const {
  std::shared_lock lock(mu_);
  return byNumber(sensors_, num, gpInvalidSensor);
}

std::size_t tool_t::SensorCount() const {
  std::shared_lock lock(mu_);
  return sensors_.size();
}

void location_t::addTool(const std::shared_ptr<tool_t>& tool) {
  {
    std::unique_lock lock(mu_);
    tools_.push_back(tool);
  }
  notify();
}

std::shared_ptr<tool_t> location_t::getToolByNum(int num) const {
  std::shared_lock lock(mu_);
  return byNumber(tools_, num, gpInvalidTool);
}

int location_t::findToolByMac(const std::string& mac) const {
  std::shared_lock lock(mu_);
  for (std::size_t i = 0; i < tools_.size(); ++i) {
    if (tools_[i]->mac == mac) return static_cast<int>(i + 1);
  }
  return 0;
}

std::size_t location_t::ToolCount() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

void pressModeState_t::addPressModeTool(const std::shared_ptr<pressModeTool_t>& tool) {
  {
    std::unique_lock lock(mu_);
    tools_.push_back(tool);
  }
  notify();
}

void pressModeState_t::removePressModeTool(const std::shared_ptr<pressModeTool_t>& tool) {
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    removed = removeByMovingLast(tools_, tool);
  }
  if (removed) notify();
}

std::vector<std::shared_ptr<pressModeTool_t>> pressModeState_t::getPressModeTools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

void pressModeState_t::SaveSessionState(std::shared_ptr<const sessionState_t> state) {
  std::unique_lock lock(mu_);
  pLastSessionState_ = std::move(state);
}

std::shared_ptr<const sessionState_t> pressModeState_t::LastSessionState() const {
  std::shared_lock lock(mu_);
  return pLastSessionState_;
}

}  // namespace vellit
