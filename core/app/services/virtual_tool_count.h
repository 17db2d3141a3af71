#pragma once
// A virtual tool's sensor count after a sensor joined or left it: the
// stored count goes up or down by one (never below 0) and the live store
// gets the stored record, with the on/off state the live tool had. A failed
// save is logged and the live record updated all the same, unless the row
// is gone. Any thread.

#include "core/app/models/device.h"

namespace core::services {

// `by` is +1 or -1; a tool without a virtual-tool row is left alone.
void ChangeVirtualToolCount(const models::Toolable& tool, int by);

}  // namespace core::services
