/*
 * Multiplies a sensor's pressure by a force per bar that is worked out from its stored assignment
 * and then kept in a sharded map. The two assignment writes go to the database first and then
 * raise the entry's generation, which both forgets the factor and tells a lookup still under way
 * not to store what it read.
 */
#include "core/lib/gas_springs/force.h"

#include <cstdint>

#include "core/app/helpers/sharded_map.h"
#include "core/app/models/sensor_gas_spring.h"
#include "core/lib/gas_springs/catalogue.h"

namespace core::gas_springs {
namespace {

struct Factor {
  uint64_t generation = 0;  // raised by every write of the sensor's assignment
  bool known = false;
  std::optional<double> perBar{};
};

helpers::ShardedMap<Factor> factors;

std::optional<double> readFactor(const std::string& sensorMac) {
  models::SensorGasSpring row = models::FindSensorGasSpring(sensorMac);
  if (row.id == 0) return std::nullopt;
  if (!row.springIdentifier.empty()) {
    const auto& springs = *Table("de").values;
    auto spring = springs.find(row.springIdentifier);
    if (spring == springs.end()) return std::nullopt;
    return spring->second.Force(1);
  }
  if (!UsableDiameter(row.diameter)) return std::nullopt;
  double r = row.diameter / 2;
  return kPi * r * r / 100;
}

void dropFactor(const std::string& sensorMac) {
  // known and perBar fall back to their defaults, so the next lookup reads the row again; a first
  // drop stores 1 because a missing entry counts as 0.
  factors.Upsert(sensorMac, [](const Factor* old) { return Factor{old ? old->generation + 1 : 1}; });
}

}  // namespace

bool UsableDiameter(double diameter) { return diameter > 0 && diameter <= kMaxDiameter; }

std::optional<double> CurrentForce(const std::string& sensorMac, double pressure) {
  auto cached = factors.Get(sensorMac);
  if (cached && cached->known) return cached->perBar ? std::optional(*cached->perBar * pressure) : std::nullopt;
  const uint64_t generation = cached ? cached->generation : 0;
  std::optional<double> perBar = readFactor(sensorMac);
  // The generations are compared as the entry is stored: a lookup that started at 3 and finds 4
  // leaves the entry alone, though this call still answers with the factor it read.
  factors.Upsert(sensorMac, [&](const Factor* now) {
    const uint64_t current = now ? now->generation : 0;
    if (current != generation) return *now;  // written meanwhile: our row may be stale
    return Factor{generation, true, perBar};
  });
  return perBar ? std::optional(*perBar * pressure) : std::nullopt;
}

Status SetSensorGasSpring(const std::string& sensorMac, const std::string& articleNumber, double diameter) {
  Status st = models::SetSensorGasSpring(sensorMac, articleNumber, diameter);
  // Dropped after a failed write too; the cost is another row read.
  dropFactor(sensorMac);
  return st;
}

Status UnsetSensorGasSpring(const std::string& sensorMac) {
  Status st = models::RemoveSensorGasSpring(sensorMac);
  dropFactor(sensorMac);
  return st;
}

}  // namespace core::gas_springs
