#pragma once
// The live device records as the gateways report them: `Tool` (a tool's
// radio module; also the row of the `tools` backup table) and `Sensor` (a
// gas-spring sensor), with the rules every other part applies to them.
//
// Records are values: the live store keeps one per device and hands out
// copies; a reader may cache lookups in its copy (a sensor's tool, a tool's
// sensors) without touching the store. Lookups go through the device lookups
// (device_lookups.h), which must be set before the first method runs. The
// alarm and warning flags are taken as the device reports them.
// A record is used by one thread at a time; the lookups are thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/models/device_time.h"

namespace core::models {

struct SensorOptions;
struct VirtualTool;

// Tools and sensors, as rights checks and notification records see them.
class Device {
 public:
  virtual std::string DeviceType() const = 0;
  virtual std::string GatewayIdentifier() const = 0;
  virtual std::string Identifier() const = 0;
  // Now minus ReceivedAt, or the parse error of `ts`.
  virtual Result<Duration> PacketAge() const = 0;
  // `ts` as RFC 3339, or the parse error.
  virtual Result<TimePoint> ReceivedAt() const = 0;
  virtual int8_t Signal() const = 0;

 protected:
  ~Device() = default;
};

// Tools and virtual tools.
class Toolable {
 public:
  virtual std::string DeviceType() const = 0;
  virtual std::optional<VirtualTool> GetVirtualTool() const = 0;
  virtual std::string Identifier() const = 0;
  virtual bool IsVirtual() const = 0;

 protected:
  ~Toolable() = default;
};

struct Sensor;

struct Tool final : Device, Toolable {
  std::string MacAddress{};  // from the topic
  uint32_t SerialNumber = 0;  // 0: known only from its sensors
  uint8_t SensorCount = 0;
  std::string Name{};
  double Battery = 0;
  int8_t RSSI = 0;
  std::string Action{};  // "LogInActive": the log-in after a key-switch request
  std::string Timestamp{};
  bool IsBatteryWarning = false;
  bool Measure = false;
  bool Active = false;
  bool Lock = false;
  std::optional<std::vector<Sensor>> Sensors{};  // filled by GetSensors
  bool IsBackup = false;
  std::string GatewayID{};
  bool Virtual = false;

  std::string Identifier() const override { return MacAddress; }
  void SetIdentifier(std::string mac) { MacAddress = std::move(mac); }
  std::string DeviceType() const override { return "tool"; }
  std::string GatewayIdentifier() const override { return GatewayID; }
  int8_t Signal() const override { return RSSI; }
  Result<TimePoint> ReceivedAt() const override;
  Result<Duration> PacketAge() const override;
  bool Alive() const;
  bool AliveAt(TimePoint now) const;

  // The live sensors indexed under the tool, looked up once per copy.
  const std::vector<Sensor>& GetSensors();
  // The sensor, and whether it exists and belongs to this tool.
  std::pair<Sensor, bool> FindSensor(const std::string& sensorMac) const;
  // A real module: a serial number and not virtual.
  bool Exists() const;
  bool IsVirtual() const override;
  bool InPressMode() const;
  bool LoginActive() const { return Action == "LogInActive"; }
  bool HasBatteryWarning() const;
  struct SensorSummary {
    bool warning = false;
    bool alarm = false;
    bool dead = false;
    bool operator==(const SensorSummary&) const = default;
  };
  // Over the tool's sensors: any warning flag, any alarm flag, and dead when
  // fewer sensors than SensorCount are known or one is not alive.
  SensorSummary HasSensorWarnOrAlarm(TimePoint now);
  uint64_t VirtualToolID() const;
  std::optional<VirtualTool> GetVirtualTool() const override;
};

struct Sensor final : Device {
  std::string MacAddress{};
  uint32_t SerialNumber = 0;
  int8_t SensorID = 0;
  bool Measure = false;
  bool Active = false;
  bool Lock = false;
  double Temperature = 0;
  double Pressure = 0;
  double Battery = 0;
  int8_t RSSI = 0;
  std::string MeasuredAt{};
  std::string Timestamp{};
  std::string GatewayID{};
  bool IsPressureAlarm = false;
  bool IsPressureWarning = false;
  bool IsTemperatureAlarm = false;
  bool IsTemperatureWarning = false;
  bool IsBatteryWarning = false;
  std::optional<std::string> ToolIdentifier{};  // absent: no tool
  std::optional<models::Tool> Tool{};           // cached by GetTool

  std::string Identifier() const override { return MacAddress; }
  void SetIdentifier(std::string mac) { MacAddress = std::move(mac); }
  std::string DeviceType() const override { return "sensor"; }
  std::string GatewayIdentifier() const override { return GatewayID; }
  int8_t Signal() const override { return RSSI; }
  Result<TimePoint> ReceivedAt() const override;
  Result<Duration> PacketAge() const override;
  bool Alive() const;
  bool AliveAt(TimePoint now) const;

  bool HasTool() const { return ToolIdentifier.has_value(); }
  std::optional<models::Tool> GetTool();
  void SetTool(const std::optional<models::Tool>& tool);
  // The sensor's options row, read on every call; none on no row or error.
  std::optional<SensorOptions> Options() const;

  bool StateOK() const;
  bool StateWarning() const;
  bool StateAlarm() const;
  bool InPressMode() const;
  bool HasBatteryWarning() const;
  bool HasMaxPressureWarning() const;
  double RoundPressure() const;
  double RoundTemperature() const;
};

// A battery warning at or below this voltage, whatever the device reports.
inline constexpr double kBatteryWarningVolts = 3.0;

// Gateway JSON (keys `SNr`, `SCnt`, ...); decoding refuses numbers the
// field cannot hold exactly.
std::string ToJson(const Tool& tool);
std::string ToJson(const Sensor& sensor);
Status FromJson(std::string_view json, Tool& tool);
Status FromJson(std::string_view json, Sensor& sensor);

}  // namespace core::models
