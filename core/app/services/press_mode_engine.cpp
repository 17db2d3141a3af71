/*
 * Keeps the one engine shared by the whole process behind a mutex, with a fallback that refuses to
 * switch anything. The fallback is created on the first read that finds no engine, so a caller of
 * CurrentPressModeEngine gets a usable object without a null check.
 */
#include "core/app/services/press_mode_engine.h"

#include <mutex>

#include "core/app/data_store/devices.h"

namespace core::services {
namespace {

class unavailableEngine final : public PressModeEngine {
 public:
  Status EnablePressMode(const models::Tool&, const std::string&, uint64_t, const std::string&) override {
    return Error{kEngineUnavailable};
  }
  void DisablePressMode(const std::string&) override {}
  Status ToggleTool(const std::string&, bool, uint64_t, const std::string&) override {
    return Error{kEngineUnavailable};
  }
  Status ToggleSensor(const std::string&, bool, uint64_t, const std::string&) override {
    return Error{kEngineUnavailable};
  }
  mqtt_api::Json ToggleDevices(const std::string& tool, bool, uint64_t, const std::string&, bool, int,
                               const ToggleProgress& progress) override {
    auto sensors = data_store::GetSensors(tool);
    const int total = static_cast<int>(sensors.size()) + 1;
    mqtt_api::Json result = {{"tool", false}};
    // Calling an empty std::function would throw, so the handler may be left out. With two sensors
    // the calls are (1, 3), (2, 3) and (3, 3).
    if (progress) progress(1, total);
    int n = 1;
    for (const auto& s : sensors) {
      result[s.macAddress] = false;
      if (progress) progress(++n, total);
    }
    return result;
  }
  void KeepPressModeActivated(const std::string&, uint64_t, const std::string&) override {}
};

std::mutex engineMu;
std::shared_ptr<PressModeEngine> installed;  // guarded by engineMu

}  // namespace

std::shared_ptr<PressModeEngine> UnavailablePressModeEngine() { return std::make_shared<unavailableEngine>(); }

void SetPressModeEngine(std::shared_ptr<PressModeEngine> engine) {
  std::lock_guard lock(engineMu);
  // A replaced engine with no other owner is destroyed here under the lock, so its destructor must
  // not call either accessor.
  installed = std::move(engine);
}

std::shared_ptr<PressModeEngine> CurrentPressModeEngine() {
  std::lock_guard lock(engineMu);
  if (!installed) installed = UnavailablePressModeEngine();
  return installed;
}

}  // namespace core::services
