#pragma once
// The engine's items: locations order their tools, tools their sensors,
// press-mode states their press-mode tools. A tool's number is its 1-based
// place in its location's list, a sensor's its place in its tool's list; 0
// is none. Tools are never removed; a removed sensor or press-mode tool is
// replaced by the last of its list.
//
// Threads: any. Locks: each list has its own read/write lock, taken after
// the caches' locks and before gCacheItemMutex (notifying under it).

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vellit/service/observable.h"

namespace vellit {

// An ordered list of items under its own read/write lock.
template <class T>
class itemList_t {
 public:
  void Add(const std::shared_ptr<T>& item) {
    std::unique_lock lock(mu_);
    items_.push_back(item);
  }
  // Moves the last item into the removed one's place; false when absent.
  bool Remove(const std::shared_ptr<T>& item) {
    std::unique_lock lock(mu_);
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return false;
    if (it != items_.end() - 1) *it = std::move(items_.back());
    items_.pop_back();
    return true;
  }
  // The item of a 1-based number, or `none`.
  std::shared_ptr<T> ByNumber(int num, const std::shared_ptr<T>& none) const {
    std::shared_lock lock(mu_);
    if (num < 1 || static_cast<std::size_t>(num) > items_.size()) return none;
    return items_[static_cast<std::size_t>(num) - 1];
  }
  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }
  std::vector<std::shared_ptr<T>> Copy() const {
    std::shared_lock lock(mu_);
    return items_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<T>> items_;
};

class sensor_t : public eventCacheItem_t {
 public:
  using eventCacheItem_t::eventCacheItem_t;
};

class tool_t : public eventCacheItem_t {
 public:
  tool_t() = default;
  tool_t(std::string mac, std::string first) : eventCacheItem_t(std::move(first)), mac(std::move(mac)) {}
  void addSensor(const std::shared_ptr<sensor_t>& sensor);
  void removeSensor(const std::shared_ptr<sensor_t>& sensor);
  std::shared_ptr<sensor_t> getSensorByNum(int num) const;
  std::size_t SensorCount() const;

  const std::string mac;

 private:
  itemList_t<sensor_t> sensors_;
};

class location_t : public observable_t {
 public:
  void addTool(const std::shared_ptr<tool_t>& tool);
  std::shared_ptr<tool_t> getToolByNum(int num) const;
  int findToolByMac(const std::string& mac) const;
  std::size_t ToolCount() const;

 private:
  itemList_t<tool_t> tools_;
};

// The selection a coupler session leaves for the next one of its id.
struct sessionState_t {
  std::shared_ptr<location_t> pLocation;
  std::string locationId;
  std::shared_ptr<tool_t> pTool;
  int currentToolNum = 0;
  std::shared_ptr<sensor_t> pSensor;
  int currentSensorNum = 0;
  int currentCommand = 0;
};

class pressModeTool_t;

// The press-mode status of one gateway, its press-mode tools, and the saved
// selection of the last session of that gateway id.
class pressModeState_t : public eventCacheItem_t {
 public:
  using eventCacheItem_t::eventCacheItem_t;
  void addPressModeTool(const std::shared_ptr<pressModeTool_t>& tool);
  void removePressModeTool(const std::shared_ptr<pressModeTool_t>& tool);
  std::vector<std::shared_ptr<pressModeTool_t>> getPressModeTools() const;
  void SaveSessionState(std::shared_ptr<const sessionState_t> state);
  std::shared_ptr<const sessionState_t> LastSessionState() const;

 private:
  itemList_t<pressModeTool_t> tools_;
  mutable std::mutex stateMu_;
  std::shared_ptr<const sessionState_t> pLastSessionState_;
};

// The press mode of one tool at one gateway.
class pressModeTool_t : public eventCacheItem_t {
 public:
  pressModeTool_t(std::string mac, std::shared_ptr<pressModeState_t> state, std::string first)
      : eventCacheItem_t(std::move(first)), mac(std::move(mac)), state(std::move(state)) {}

  const std::string mac;
  const std::shared_ptr<pressModeState_t> state;
  // Cleared by each new message, set by the first session that evaluates it.
  std::atomic<bool> notChangedFlag{false};
  std::atomic<bool> isInPressMode{false};
};

// Stand for "none selected": in no cache, never notified.
extern const std::shared_ptr<location_t> gpInvalidLocation;
extern const std::shared_ptr<tool_t> gpInvalidTool;
extern const std::shared_ptr<sensor_t> gpInvalidSensor;

}  // namespace vellit
