#include "core/app/press_mode_io/press_mode_io.h"

#include "core/app/data_store/press_modes.h"

namespace core::press_mode_io {
namespace {

void markActivating(const std::string& toolMac, bool activating) {
  data_store::UpdatePressMode(toolMac, [activating](models::PressMode pm) {
    pm.activating = activating;
    return pm;
  });
}

}  // namespace

void NotifyPressModeActivating(const std::string& toolMac) { markActivating(toolMac, true); }

void NotifyPressModeActivated(const std::string& toolMac) { markActivating(toolMac, false); }

}  // namespace core::press_mode_io
