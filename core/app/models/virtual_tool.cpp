/*
 * Keeps virtual tools in their table and translates between a row's number and the MAC-like
 * identifier used elsewhere. Identifier and VirtualToolID are inverses, and a lookup by identifier
 * goes through the number. The sensor count and the name are changed by single-column updates
 * instead of a full save, so parallel changes to different columns do not overwrite each other.
 */
#include "virtual_tool.h"

#include <charconv>

#include <fmt/format.h>

#include "core/app/models/connect.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/record.h"
#include "core/app/models/validation.h"

namespace core::models {
namespace {

// Fields not listed here, such as active and gatewayID, keep their defaults in a record read from
// the table.
const Mapping<VirtualTool> kVirtualTools{
    "virtual_tools",
    {Col("id", &VirtualTool::id), Col("name", &VirtualTool::name), Col("sensor_count", &VirtualTool::sensorCount),
     Col("created_at", &VirtualTool::createdAt), Col("updated_at", &VirtualTool::updatedAt)}};

const device_json::Table<VirtualTool> kVirtualToolKeys{
    {"name", "", &VirtualTool::name},       {"ts", "", &VirtualTool::timestamp},
    {"virtual", "", &VirtualTool::isVirtual}, {"gateway", "", &VirtualTool::gatewayID},
    {"SCnt", "", &VirtualTool::sensorCount}, {"ACTIVE", "", &VirtualTool::active},
};

}  // namespace

std::string VirtualTool::Identifier() const {
  std::string digits = fmt::format("{:06X}", id);
  // The last group takes all remaining digits, so nothing is lost above six: 16777216 is 1000000
  // in hex and ends in "10:00:000".
  return fmt::format("{}:{}:{}:{}", kVirtualToolPrefix, digits.substr(0, 2), digits.substr(2, 2), digits.substr(4));
}

i18n::ValidationErrors VirtualTool::Validate() const {
  i18n::ValidationErrors errors;
  validation::Check(errors, "name", name, {validation::Required(), validation::Length(1, 256)});
  return errors;
}

void VirtualTool::EnsureVirtual(std::string_view deviceIdentity) {
  isVirtual = true;
  gatewayID = deviceIdentity;
}

FullToolConfig VirtualTool::FullConfig() const {
  FullToolConfig full;
  full.config.name = name;
  // The initializer is positional, so its order must follow the fields of the sensor element type.
  for (const auto& c : GetSensorConfigs(Identifier()))
    full.sensors.push_back({c.serialNumber, c.sensorID, c.name, c.xPos, c.yPos, c.updatedAt, c.updatedBy,
                            c.pressureWarning, c.pressureAlarm, c.temperatureWarning});
  return full;
}

Status VirtualTool::IncrementSensorCount() { return changeSensorCount(+1); }

Status VirtualTool::DecrementSensorCount() { return changeSensorCount(-1); }

// In the database: two sensors joining at once count two.
Status VirtualTool::changeSensorCount(int by) {
  // The sum is made from the stored count, not from this record's sensorCount, which may be out of
  // date. GREATEST turns 0 - 1 into 0.
  return Change(DB(), kVirtualTools, *this, R"("sensor_count" = GREATEST("sensor_count" + $1, 0))",
                {std::to_string(by)});
}

uint64_t VirtualToolID(std::string_view identifier) {
  std::string digits;
  for (char c : identifier)
    if (c != ':') digits += c;
  // At least one digit must follow the prefix, which also keeps the pointer below within the text.
  if (digits.size() <= 6) return 0;
  uint64_t id = 0;
  const char* first = digits.data() + 6;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(first, last, id, 16);
  // "11:11:11:00:12:34" leaves "001234", which is 4660. A stray character, a minus sign or a
  // number beyond 64 bits gives 0.
  return ec == std::errc() && end == last ? id : 0;
}

std::optional<VirtualTool> FindVirtualTool(uint64_t id) {
  // 0 is what VirtualToolID returns for unusable text, so such identifiers end here without a
  // query.
  if (id == 0) return std::nullopt;
  auto row = First(DB(), kVirtualTools, Query("virtual_tools").Where(R"("id" = ?)", {std::to_string(id)}));
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::optional<VirtualTool> VirtualToolByIdentifier(std::string_view identifier) {
  return FindVirtualTool(VirtualToolID(identifier));
}

Result<std::vector<VirtualTool>> AllVirtualTools() {
  return Find(DB(), kVirtualTools, Query("virtual_tools").OrderBy(R"("id")"));
}

Status SaveVirtualTool(VirtualTool& tool) { return Save(DB(), kVirtualTools, tool); }

Status RenameVirtualTool(VirtualTool& tool) {
  // Writing the whole record here would put back an old sensor count.
  return Change(DB(), kVirtualTools, tool, R"("name" = $1)", {tool.name});
}

Status DeleteVirtualTool(uint64_t id) {
  auto st = Query("virtual_tools").Where(R"("id" = ?)", {std::to_string(id)}).Delete();
  return DB().Exec(st.sql, st.params).status();
}

std::string ToJson(const VirtualTool& tool) { return device_json::Encode(kVirtualToolKeys, tool, device_json::Keys::kUser); }

}  // namespace core::models
