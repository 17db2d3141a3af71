#include "core/app/services/virtual_tool_count.h"

#include "core/app/data_store/devices.h"
#include "core/app/models/db.h"
#include "core/app/models/virtual_tool.h"
#include "core/lib/gateway/gateway.h"
#include "core/lib/log/log.h"

namespace core::services {

void ChangeVirtualToolCount(const models::Toolable& tool, int by) {
  auto record = tool.GetVirtualTool();
  if (!record) return;
  Status saved = by > 0 ? record->IncrementSensorCount() : record->DecrementSensorCount();
  if (!saved) log::Warning("Could not save sensor count of virtual tool '{}': {}", record->Identifier(), saved.message());
  // A deleted virtual tool does not come back into the live store.
  if (saved.message() == models::kRecordNotFound) return;
  // The row does not keep the on/off state; the live tool does.
  if (auto live = data_store::FindTool(record->Identifier())) record->active = live->active;
  data_store::StoreVirtualTool(*record, gateway::DeviceIdentifier());
}

}  // namespace core::services
