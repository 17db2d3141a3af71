#pragma once
// A live store for the models' tests: plain maps behind the seven device
// lookups. Making one points the lookups at it; the destructor unsets them.
// One per test, used from the test's thread.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/app/models/device_lookups.h"

namespace core::models::test {

struct FakeLiveStore {
  std::map<std::string, Tool> tools;
  std::map<std::string, Sensor> sensors;                      // indexed under their toolIdentifier
  std::map<std::string, SensorConfig> sensorConfigs;          // by sensor MAC
  std::map<std::string, std::vector<Relay>> relays;           // by device MAC
  std::set<std::string> pressModes;                           // tool MACs
  int relayWalks = 0;

  FakeLiveStore();
  ~FakeLiveStore();
  FakeLiveStore(const FakeLiveStore&) = delete;
  FakeLiveStore& operator=(const FakeLiveStore&) = delete;

  // Stores a sensor under tool `toolMac` ("" for none).
  void AddSensor(Sensor s, const std::string& toolMac);
};

}  // namespace core::models::test
