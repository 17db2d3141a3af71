#pragma once
// The "activating" mark of a tool's press mode: set while its devices are
// being switched on, it becomes the gateway's `currentlyActivating` and the
// blinking blue light at the next status pass. Each switching sequence
// sets and clears its own mark, so a sequence that ends late leaves the
// mark of a newer one alone. Any thread; each call is one update of the
// stored press mode under its entry lock; a tool without a press mode is
// left alone.

#include <cstdint>
#include <string>

namespace core::press_mode_io {

// A number never handed out before (never 0): a press mode's generation or
// a sequence's mark.
uint64_t NewMark();

// Marks the press mode of generation `generation` as activating under
// `mark`; false, and nothing changed, when the tool's press mode is
// another one or none.
bool NotifyPressModeActivating(const std::string& toolMac, uint64_t generation, uint64_t mark);
// Clears the mark when it is still `mark`.
void NotifyPressModeActivated(const std::string& toolMac, uint64_t mark);

}  // namespace core::press_mode_io
