/*
 * Saves tools to table `tools` and loads them again through one column mapping, so both directions
 * agree on columns and types. Saving checks the identifier before any statement runs; loading
 * returns the rows ordered by MAC address.
 */
#include "tool_backup.h"

#include "core/app/models/column_as.h"
#include "core/app/models/connect.h"
#include "core/app/models/mac_address.h"

namespace core::models {
namespace {

// ColAs names the column's type where it differs from the field's: rssi is an int8_t in the tool
// and an int32_t in the table. The sensor list has no column, so it is not restored with the tool.
const Mapping<Tool> kTools{"tools",
                           {Col<Tool, std::string>("mac_address", &Tool::macAddress),
                            ColAs<int64_t>("serial_number", &Tool::serialNumber),
                            ColAs<int32_t>("sensor_count", &Tool::sensorCount),
                            Col("name", &Tool::name),
                            Col<Tool, double>("battery", &Tool::battery),
                            ColAs<int32_t, Tool, int8_t>("rssi", &Tool::rssi),
                            Col("action", &Tool::action),
                            Col<Tool, std::string>("timestamp", &Tool::timestamp),
                            Col("is_battery_warning", &Tool::isBatteryWarning),
                            Col("measure", &Tool::measure),
                            Col("active", &Tool::active),
                            Col("lock", &Tool::lock),
                            Col("is_backup", &Tool::isBackup),
                            Col<Tool, std::string>("gateway_id", &Tool::gatewayID),
                            Col("virtual", &Tool::isVirtual)}};

}  // namespace

Status SaveToolBackup(Tool& tool) {
  if (!IsMacAddress(tool.macAddress)) return Error{"not a MAC address: " + tool.macAddress};
  return Upsert(DB(), kTools, tool);
}

Result<std::vector<Tool>> LoadToolBackups() {
  auto tools = Find(DB(), kTools, Query("tools").OrderBy(R"("mac_address")"));
  if (!tools) return tools;
  // Set whatever the row held, since a tool may have been saved with is_backup false.
  for (auto& t : *tools) t.isBackup = true;
  return tools;
}

}  // namespace core::models
