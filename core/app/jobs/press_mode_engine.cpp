/*
 * Adapts the tool services' press-mode interface to the functions of this layer: starting and
 * ending go to the press-mode jobs, while switching and keeping devices active go to
 * device_status. The adapter holds no state, and InstallPressModeEngine gives the services one
 * shared instance.
 */
#include "core/app/jobs/press_mode_engine.h"

#include <memory>

#include "core/app/device_status/device_status.h"
#include "core/app/jobs/press_mode.h"
#include "core/app/services/press_mode_engine.h"

namespace core::jobs {
namespace {

class Engine final : public services::PressModeEngine {
 public:
  Status EnablePressMode(const models::Tool& tool, const std::string& initiatedVia, uint64_t initiatedBy,
                         const std::string& gateway) override {
    // The jobs:: qualifier is needed: the bare name would find this method itself. The Status
    // returned is a default one, whatever the start did.
    jobs::EnablePressMode(tool, initiatedVia, initiatedBy, gateway);
    return Status();
  }
  void DisablePressMode(const std::string& tool) override { jobs::DisablePressMode(tool); }
  Status ToggleTool(const std::string& tool, bool activate, uint64_t userID, const std::string& platform) override {
    return device_status::ToggleTool(tool, activate, userID, platform);
  }
  Status ToggleSensor(const std::string& sensor, bool activate, uint64_t userID,
                      const std::string& platform) override {
    return device_status::ToggleSensor(sensor, activate, userID, platform);
  }
  mqtt_api::Json ToggleDevices(const std::string& tool, bool activate, uint64_t userID, const std::string& platform,
                               bool pressModeContext, int tries, const services::ToggleProgress& progress) override {
    // A try count of zero or less becomes one, because the cast would turn -1 into a huge unsigned
    // number; 6 stays 6.
    auto switched = device_status::ToggleDevices(tool, activate, userID, platform, pressModeContext,
                                                 tries > 0 ? static_cast<unsigned>(tries) : 1u, progress);
    // Starting from an object makes an empty result {} rather than null.
    mqtt_api::Json out = mqtt_api::Json::object();
    for (const auto& [device, ok] : switched) out[device] = ok;
    return out;
  }
  void KeepPressModeActivated(const std::string& tool, uint64_t userID, const std::string& platform) override {
    device_status::KeepPressModeActivated(tool, userID, platform);
  }
};

}  // namespace

void InstallPressModeEngine() { services::SetPressModeEngine(std::make_shared<Engine>()); }

}  // namespace core::jobs
