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

// A battery warning at or below this voltage, whatever the device reports.
inline constexpr double kBatteryWarningVolts = 3.0;

// What tools and sensors share: identity, the last packet's relay and
// receive time, and the battery.
struct LiveDevice : Device {
  std::string macAddress{};  // from the topic
  std::string timestamp{};   // receive time, RFC 3339
  std::string gatewayID{};   // relaying gateway; "local" for the installation's own
  int8_t rssi = 0;
  double battery = 0;

  std::string Identifier() const override { return macAddress; }
  void SetIdentifier(std::string mac) { macAddress = std::move(mac); }
  std::string GatewayIdentifier() const override { return gatewayID; }
  int8_t Signal() const override { return rssi; }
  Result<TimePoint> ReceivedAt() const override;
  Result<Duration> PacketAge() const override;
  bool Alive() const;
  bool AliveAt(TimePoint now) const;
  // At or below kBatteryWarningVolts, whatever the device reports.
  bool HasBatteryWarning() const;

 protected:
  ~LiveDevice() = default;
};

struct Sensor;

struct Tool final : LiveDevice, Toolable {
  uint32_t serialNumber = 0;  // 0: known only from its sensors
  uint8_t sensorCount = 0;
  std::string name{};
  std::string action{};  // "LogInActive": the log-in after a key-switch request
  bool isBatteryWarning = false;
  bool measure = false;
  bool active = false;
  bool lock = false;
  std::optional<std::vector<Sensor>> sensors{};  // filled by GetSensors
  bool isBackup = false;
  bool isVirtual = false;

  std::string Identifier() const override { return macAddress; }
  std::string DeviceType() const override { return "tool"; }

  // The live sensors indexed under the tool, looked up once per copy.
  const std::vector<Sensor>& GetSensors();
  // The sensor, and whether it exists and belongs to this tool.
  std::pair<Sensor, bool> FindSensor(const std::string& sensorMac) const;
  // A real module: a serial number and not virtual.
  bool Exists() const;
  bool IsVirtual() const override;
  bool InPressMode() const;
  bool LoginActive() const { return action == "LogInActive"; }
  struct SensorSummary {
    bool warning = false;
    bool alarm = false;
    bool dead = false;
    bool operator==(const SensorSummary&) const = default;
  };
  // Over the tool's sensors: any warning flag, any alarm flag, and dead when
  // fewer sensors than SensorCount are known or one is not alive.
  SensorSummary HasSensorWarnOrAlarm(TimePoint now = std::chrono::system_clock::now());
  uint64_t VirtualToolID() const;
  std::optional<VirtualTool> GetVirtualTool() const override;
};

struct Sensor final : LiveDevice {
  uint32_t serialNumber = 0;
  int8_t sensorID = 0;
  bool measure = false;
  bool active = false;
  bool lock = false;
  double temperature = 0;
  double pressure = 0;
  std::string measuredAt{};  // by the sensor's own clock
  bool isPressureAlarm = false;
  bool isPressureWarning = false;
  bool isTemperatureAlarm = false;
  bool isTemperatureWarning = false;
  bool isBatteryWarning = false;
  std::optional<std::string> toolIdentifier{};  // absent: no tool
  std::optional<models::Tool> tool{};           // cached by GetTool

  std::string DeviceType() const override { return "sensor"; }

  bool HasTool() const { return toolIdentifier.has_value(); }
  std::optional<Tool> GetTool();
  void SetTool(const std::optional<Tool>& tool);
  // The sensor's options row, read on every call; none on no row or error.
  std::optional<SensorOptions> Options() const;

  bool StateOK() const;
  bool StateWarning() const;
  bool StateAlarm() const;
  bool InPressMode() const;
  bool HasMaxPressureWarning() const;
  double RoundPressure() const;
  double RoundTemperature() const;
};

// Gateway JSON (keys `SNr`, `SCnt`, ...); decoding refuses numbers the
// field cannot hold exactly.
std::string ToJson(const Tool& tool);
std::string ToJson(const Sensor& sensor);
Status FromJson(std::string_view json, Tool& tool);
Status FromJson(std::string_view json, Sensor& sensor);

}  // namespace core::models
