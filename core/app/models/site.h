#pragma once
// The sites of a cloud installation as a tree of records: factories, their
// locations, and each location's gateways and field-bus couplers. Records
// are plain values; every operation runs its statements in the calling
// thread, the database being the only synchronisation (uniqueness is
// checked before a save, and the UNIQUE columns catch a lost race).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/models/image_file.h"
#include "core/app/models/query.h"
#include "core/app/models/values.h"
#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::models {

struct Location;
struct Gateway;
struct FieldbusCoupler;

struct Factory {
  uint64_t id = 0;
  std::string name{};
  std::optional<std::string> city{};
  std::optional<std::string> country{};
  Time createdAt{};
  Time updatedAt{};

  // "name": required, 1 to 256 bytes, unique among factories.
  i18n::ValidationErrors Validate() const;
  Result<std::vector<Location>> GetLocations() const;
  // False when a location cannot be read or is not deletable.
  bool Deletable() const;
  // "data/factory_images/factory_<id>".
  ImageFile Image() const;
};

struct Location {
  uint64_t id = 0;
  std::string name{};
  uint64_t factoryID = 0;
  Time createdAt{};
  Time updatedAt{};

  // "name": required, 1 to 256 bytes, unique within its factory;
  // "factoryID": required, an existing factory.
  i18n::ValidationErrors Validate() const;
  Result<std::vector<Gateway>> GetGateways() const;
  Result<std::vector<FieldbusCoupler>> GetCouplers() const;
  // True only when it has neither gateways nor couplers, both read.
  bool Deletable() const;
};

struct Gateway {
  uint64_t id = 0;
  std::string identifier{};  // as in the topics gateways/<identifier>/...
  std::string name{};
  bool isRepeater = false;
  std::string psk{};  // the broker bridge's pre-shared key; never sent
  uint64_t locationID = 0;
  Time createdAt{};
  Time updatedAt{};

  // "identifier": required, 1 to 63 bytes, the identifier format, unique
  // among gateways; "name": required, 1 to 256 bytes; "locationID":
  // required, an existing location.
  i18n::ValidationErrors Validate() const;
};

struct FieldbusCoupler {
  uint64_t id = 0;
  std::string identifier{};
  std::string name{};
  uint64_t locationID = 0;
  Time createdAt{};
  Time updatedAt{};

  // The gateway's rules, unique among couplers.
  i18n::ValidationErrors Validate() const;
};

inline constexpr const char* kFactoryImageFolder = "data/factory_images";

// Insert when new, else update; kRecordNotFound when the row was deleted
// meanwhile, which is not stored again.
Status SaveFactory(Factory& f);
Status SaveLocation(Location& l);
Status SaveGateway(Gateway& g);
Status SaveFieldbusCoupler(FieldbusCoupler& c);

std::optional<Factory> FindFactory(uint64_t id);
std::optional<Location> FindLocation(uint64_t id);
// The row with exactly this identifier (the first by id); none when there
// is none or the read fails.
std::optional<Gateway> FindGateway(const std::string& identifier);
std::optional<FieldbusCoupler> FindFieldbusCoupler(const std::string& identifier);
// Every row, or the read's error.
Result<std::vector<Gateway>> AllGateways();
Result<std::vector<FieldbusCoupler>> AllFieldbusCouplers();
// The rows of a query on `factories` or `locations`, or the read's error.
Result<std::vector<Factory>> FindFactories(const Query& q);
Result<std::vector<Location>> FindLocations(const Query& q);

// Deleting a factory deletes its locations; deleting a location deletes its
// user links and leaves its gateways and couplers without one.
Status DeleteFactory(uint64_t id);
Status DeleteLocation(uint64_t id);
// The same, unless a gateway or coupler is in the location (in one of the
// factory's locations): true when deleted, false when kept for its devices,
// kRecordNotFound when the row is gone. One transaction under the rows'
// locks, so that a gateway or coupler stored meanwhile is either counted or
// refused (its location gone), never left without a location.
Result<bool> DeleteFactoryWithoutDevices(uint64_t id);
Result<bool> DeleteLocationWithoutDevices(uint64_t id);

// The registry as the live store and the coupler check read it; a failed
// read is an error, never an empty answer.
// The location of the gateway row with this identifier; none without a row.
Result<std::optional<uint64_t>> GatewayLocationID(const std::string& identifier);
// (identifier, location) of every gateway row.
Result<std::vector<std::pair<std::string, uint64_t>>> GatewayLocationIDs();
// Whether a coupler row has exactly this identifier (case-sensitive).
Result<bool> FieldbusCouplerRegistered(const std::string& identifier);

// By record number, as the administration topics name them; none on a
// missing row or a failed read.
std::optional<Gateway> FindGatewayByID(uint64_t id);
std::optional<FieldbusCoupler> FindFieldbusCouplerByID(uint64_t id);
// Oldest first.
Result<std::vector<Gateway>> GatewaysByCreation();
Result<std::vector<FieldbusCoupler>> FieldbusCouplersByCreation();
// The gateways of these locations, in the database's order.
Result<std::vector<Gateway>> GatewaysOfLocations(const std::vector<uint64_t>& locationIds);
// Deletes the row and runs `alongside` in the same transaction, before it
// commits: when `alongside` fails, the row stays.
Status DeleteGateway(const Gateway& g, const std::function<Status()>& alongside);
Status DeleteFieldbusCoupler(const FieldbusCoupler& c);

// JSON towards users.
std::string ToJson(const Factory& f);
std::string ToJson(const Location& l);
std::string ToJson(const Gateway& g);  // without the key
std::string ToJson(const FieldbusCoupler& c);

}  // namespace core::models
