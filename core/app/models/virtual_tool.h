#pragma once
// Virtual tools: tools that exist only in table `virtual_tools` and group
// sensors. Elsewhere a virtual tool is a tool whose MAC is "11:11:11" and
// its record number as six upper-case hex digits in pairs. Records are
// values; database calls run in the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/models/device.h"
#include "core/app/models/device_config.h"
#include "core/app/models/values.h"
#include "core/config/i18n/validation_errors.h"

namespace core::models {

inline constexpr std::string_view kVirtualToolPrefix = "11:11:11";

struct VirtualTool final : Toolable {
  uint64_t id = 0;
  std::string name{};
  std::string timestamp{};  // not stored
  bool isVirtual = false;     // not stored
  std::string gatewayID{};  // not stored
  int32_t sensorCount = 0;
  bool active = false;  // not stored: every virtual tool is off after a restart
  Time createdAt{};
  Time updatedAt{};

  // "11:11:11:00:00:0A" for record 10; from record 16777216 on the last
  // group has more than two digits.
  std::string Identifier() const override;
  std::string DeviceType() const override { return "tool"; }
  bool IsVirtual() const override { return true; }
  std::optional<VirtualTool> GetVirtualTool() const override { return *this; }
  std::string GatewayIdentifier() const { return gatewayID; }
  Result<TimePoint> ReceivedAt() const { return ParseTimestamp(timestamp); }

  // "name" required, 1 to 256 bytes.
  i18n::ValidationErrors Validate() const;
  // Marks the record virtual and relayed by this installation's device.
  void EnsureVirtual(std::string_view deviceIdentity);
  // Name and the configurations the live store holds for its sensors.
  FullToolConfig FullConfig() const;
  // The stored count up, or down but not below 0, in one statement; the
  // record then holds the stored row. kRecordNotFound when it is gone.
  Status IncrementSensorCount();
  Status DecrementSensorCount();

 private:
  Status changeSensorCount(int by);
};

// The record number in a virtual tool's identifier, prefix not checked:
// colons removed, the first six characters skipped, the rest read as hex
// (either case). 0 when nothing or no hex number remains.
uint64_t VirtualToolID(std::string_view identifier);

// None when there is no such row or the read fails.
std::optional<VirtualTool> FindVirtualTool(uint64_t id);
std::optional<VirtualTool> VirtualToolByIdentifier(std::string_view identifier);
// Every row, in record-number order.
Result<std::vector<VirtualTool>> AllVirtualTools();
// Insert when new, else update; kRecordNotFound when the row was deleted.
Status SaveVirtualTool(VirtualTool& tool);
// Stores the record's name only (the count stays as stored); the record
// then holds the stored row. kRecordNotFound when the row was deleted.
Status RenameVirtualTool(VirtualTool& tool);
// Deletes the row of the record number (none is no error).
Status DeleteVirtualTool(uint64_t id);

// JSON towards users, keys as a tool's (`name`, `ts`, `virtual`, `gateway`,
// `SCnt`, `ACTIVE`).
std::string ToJson(const VirtualTool& tool);

}  // namespace core::models
