#include "virtual_tool.h"

#include <charconv>

#include <fmt/format.h>

#include "core/app/models/connect.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/record.h"
#include "core/app/models/validation.h"

namespace core::models {
namespace {

const Mapping<VirtualTool> kVirtualTools{
    "virtual_tools",
    {Col("id", &VirtualTool::ID), Col("name", &VirtualTool::Name), Col("sensor_count", &VirtualTool::SensorCount),
     Col("created_at", &VirtualTool::CreatedAt), Col("updated_at", &VirtualTool::UpdatedAt)}};

const device_json::Table<VirtualTool> kKeys{
    {"name", "", &VirtualTool::Name},       {"ts", "", &VirtualTool::Timestamp},
    {"virtual", "", &VirtualTool::Virtual}, {"gateway", "", &VirtualTool::GatewayID},
    {"SCnt", "", &VirtualTool::SensorCount}, {"ACTIVE", "", &VirtualTool::Active},
};

}  // namespace

std::string VirtualTool::Identifier() const {
  std::string digits = fmt::format("{:06X}", ID);
  return fmt::format("{}:{}:{}:{}", kVirtualToolPrefix, digits.substr(0, 2), digits.substr(2, 2), digits.substr(4));
}

i18n::ValidationErrors VirtualTool::Validate() const {
  i18n::ValidationErrors errors;
  validation::Check(errors, "name", Name, {validation::Required(), validation::Length(1, 256)});
  return errors;
}

void VirtualTool::EnsureVirtual(std::string_view deviceIdentity) {
  Virtual = true;
  GatewayID = deviceIdentity;
}

FullToolConfig VirtualTool::FullConfig() const {
  FullToolConfig full;
  full.Config.Name = Name;
  for (const auto& c : GetSensorConfigs(Identifier()))
    full.Sensors.push_back({c.SerialNumber, c.SensorID, c.Name, c.XPos, c.YPos, c.UpdatedAt, c.UpdatedBy,
                            c.PressureWarning, c.PressureAlarm, c.TemperatureWarning});
  return full;
}

Status VirtualTool::IncrementSensorCount() {
  ++SensorCount;
  return SaveVirtualTool(*this);
}

Status VirtualTool::DecrementSensorCount() {
  if (SensorCount > 0) --SensorCount;
  return SaveVirtualTool(*this);
}

uint64_t VirtualToolID(std::string_view identifier) {
  std::string digits;
  for (char c : identifier)
    if (c != ':') digits += c;
  if (digits.size() <= 6) return 0;
  uint64_t id = 0;
  const char* first = digits.data() + 6;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(first, last, id, 16);
  return ec == std::errc() && end == last ? id : 0;
}

std::optional<VirtualTool> FindVirtualTool(uint64_t id) {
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

std::string ToJson(const VirtualTool& tool) { return device_json::Encode(kKeys, tool, device_json::Keys::kUser); }

}  // namespace core::models
