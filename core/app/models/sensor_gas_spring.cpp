/*
 * Keeps the gas spring assigned to a sensor, found by the sensor's MAC address. Each public call
 * turns away text that is not a MAC address before a statement is run, and all three then work
 * through the same query by sensor.
 */
#include "sensor_gas_spring.h"

#include "core/app/models/connect.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/record.h"

namespace core::models {
namespace {

const Mapping<SensorGasSpring> kSensorGasSprings{
    "sensor_gas_springs",
    {Col("id", &SensorGasSpring::id), Col("sensor_identifier", &SensorGasSpring::sensorIdentifier),
     Col("spring_identifier", &SensorGasSpring::springIdentifier), Col("diameter", &SensorGasSpring::diameter),
     Col("created_at", &SensorGasSpring::createdAt), Col("updated_at", &SensorGasSpring::updatedAt)}};

// Ordering by id makes the choice of First repeatable should a sensor ever have several rows.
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
  // The present row is read first so that its id reaches Upsert and the row is updated; an empty
  // row, with id 0, stands for a new one.
  SensorGasSpring row = FindSensorGasSpring(sensorMac);
  row.sensorIdentifier = sensorMac;
  row.springIdentifier = springIdentifier;
  row.diameter = diameter;
  return Upsert(DB(), kSensorGasSprings, row);
}

Status RemoveSensorGasSpring(const std::string& sensorMac) {
  if (!IsMacAddress(sensorMac)) return Error{"not a MAC address: " + sensorMac};
  auto st = bySensor(sensorMac).Delete();
  return DB().Exec(st.sql, st.params).status();
}

}  // namespace core::models
