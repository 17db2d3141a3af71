#include "sensor_gas_spring.h"

#include "core/app/models/connect.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/record.h"

namespace core::models {
namespace {

const Mapping<SensorGasSpring> kSensorGasSprings{
    "sensor_gas_springs",
    {Col("id", &SensorGasSpring::ID), Col("sensor_identifier", &SensorGasSpring::SensorIdentifier),
     Col("spring_identifier", &SensorGasSpring::SpringIdentifier), Col("diameter", &SensorGasSpring::Diameter),
     Col("created_at", &SensorGasSpring::CreatedAt), Col("updated_at", &SensorGasSpring::UpdatedAt)}};

Query bySensor(const std::string& sensorMac) {
  Query q("sensor_gas_springs");
  q.Where(R"("sensor_identifier" = ?)", {sensorMac}).OrderBy(R"("id")");
  return q;
}

}  // namespace

SensorGasSpring FindSensorGasSpring(const std::string& sensorMac) {
  if (!IsMacAddress(sensorMac)) return {};
  auto row = First(DB(), kSensorGasSprings, bySensor(sensorMac));
  return row ? std::move(*row) : SensorGasSpring{};
}

Status SetSensorGasSpring(const std::string& sensorMac, const std::string& springIdentifier, double diameter) {
  if (!IsMacAddress(sensorMac)) return Error{"not a MAC address: " + sensorMac};
  SensorGasSpring row = FindSensorGasSpring(sensorMac);
  row.SensorIdentifier = sensorMac;
  row.SpringIdentifier = springIdentifier;
  row.Diameter = diameter;
  return Save(DB(), kSensorGasSprings, row);
}

void RemoveSensorGasSpring(const std::string& sensorMac) {
  if (!IsMacAddress(sensorMac)) return;
  auto st = bySensor(sensorMac).Delete();
  (void)DB().Exec(st.sql, st.params);
}

}  // namespace core::models
