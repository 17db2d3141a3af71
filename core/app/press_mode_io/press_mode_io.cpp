/*
 * Sets and clears the activating mark inside the data store's update callback, which returns the
 * press mode unchanged when the generation or mark does not match.
 */
#include "core/app/press_mode_io/press_mode_io.h"

#include <atomic>

#include "core/app/data_store/press_modes.h"

namespace core::press_mode_io {

uint64_t NewMark() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

bool NotifyPressModeActivating(const std::string& toolMac, uint64_t generation, uint64_t mark) {
  // Stays false when the callback meets another generation or does not run.
  bool marked = false;
  data_store::UpdatePressMode(toolMac, [&](models::PressMode pm) {
    if (pm.generation != generation) return pm;
    pm.activating = true;
    pm.activatingMark = mark;
    marked = true;
    return pm;
  });
  return marked;
}

void NotifyPressModeActivated(const std::string& toolMac, uint64_t mark) {
  data_store::UpdatePressMode(toolMac, [mark](models::PressMode pm) {
    // A newer sequence has replaced the mark, so its activating state must stay.
    if (pm.activatingMark != mark) return pm;
    pm.activating = false;
    pm.activatingMark = 0;
    return pm;
  });
}

}  // namespace core::press_mode_io
