#include <fmt/format.h>

#include "core/app/models/connect.h"
#include "core/app/models/device_json.h"
#include "core/app/models/site_mapping.h"
#include "core/app/models/site_rules.h"

namespace core::models {
namespace {

// Said without the identifier itself, which may hold a line break.
std::string unusableIdentifier(uint64_t id) {
  return fmt::format("{} has an identifier that cannot stand in a topic or a key line", id);
}

template <typename R>
std::optional<R> first(const Mapping<R>& m, std::string_view column, const std::string& value) {
  auto row = First(DB(), m, Query(m.table).Where(QuoteName(column) + " = ?", {value}).OrderBy(R"("id")"));
  if (!row) return std::nullopt;
  return std::move(*row);
}

Status deleteById(std::string_view table, uint64_t id) {
  auto st = Query(table).Where(R"("id" = ?)", {std::to_string(id)}).Delete();
  auto done = DB().Exec(st.sql, st.params);
  return done.status();
}

const device_json::Table<Factory> kFactoryKeys{
    {"id", "", &Factory::id},
    {"name", "", &Factory::name},
    {"city", "", &Factory::city},
    {"country", "", &Factory::country},
};
const device_json::Table<Location> kLocationKeys{
    {"id", "", &Location::id},
    {"name", "", &Location::name},
    {"factoryID", "", &Location::factoryID},
};
const device_json::Table<Gateway> kGatewayKeys{
    {"id", "", &Gateway::id},
    {"identifier", "", &Gateway::identifier},
    {"name", "", &Gateway::name},
    {"isRepeater", "", &Gateway::isRepeater},
    {"locationID", "", &Gateway::locationID},
};
const device_json::Table<FieldbusCoupler> kCouplerKeys{
    {"id", "", &FieldbusCoupler::id},
    {"identifier", "", &FieldbusCoupler::identifier},
    {"name", "", &FieldbusCoupler::name},
    {"locationID", "", &FieldbusCoupler::locationID},
};

}  // namespace

const Mapping<Factory>& FactoryMapping() {
  static const Mapping<Factory> m{"factories",
                                  {Col("id", &Factory::id), Col("name", &Factory::name), Col("city", &Factory::city),
                                   Col("country", &Factory::country), Col("created_at", &Factory::createdAt),
                                   Col("updated_at", &Factory::updatedAt)}};
  return m;
}

const Mapping<Location>& LocationMapping() {
  static const Mapping<Location> m{"locations",
                                   {Col("id", &Location::id), Col("name", &Location::name),
                                    Col("factory_id", &Location::factoryID), Col("created_at", &Location::createdAt),
                                    Col("updated_at", &Location::updatedAt)}};
  return m;
}

const Mapping<Gateway>& GatewayMapping() {
  static const Mapping<Gateway> m{
      "gateways",
      {Col("id", &Gateway::id), Col("identifier", &Gateway::identifier), Col("name", &Gateway::name),
       Col("is_repeater", &Gateway::isRepeater), Col("psk", &Gateway::psk), Col("location_id", &Gateway::locationID),
       Col("created_at", &Gateway::createdAt), Col("updated_at", &Gateway::updatedAt)},
      [](const Gateway& g) {
        if (!validation::UsableIdentifier(g.identifier)) return unusableIdentifier(g.id);
        return validation::UsableKey(g.psk) ? std::string() : fmt::format("{} has a malformed key", g.id);
      }};
  return m;
}

const Mapping<FieldbusCoupler>& FieldbusCouplerMapping() {
  static const Mapping<FieldbusCoupler> m{
      "fieldbus_couplers",
      {Col("id", &FieldbusCoupler::id), Col("identifier", &FieldbusCoupler::identifier),
       Col("name", &FieldbusCoupler::name), Col("location_id", &FieldbusCoupler::locationID),
       Col("created_at", &FieldbusCoupler::createdAt), Col("updated_at", &FieldbusCoupler::updatedAt)},
      [](const FieldbusCoupler& c) {
        return validation::UsableIdentifier(c.identifier) ? std::string() : unusableIdentifier(c.id);
      }};
  return m;
}

Status SaveFactory(Factory& f) { return Save(DB(), FactoryMapping(), f); }
Status SaveLocation(Location& l) { return Save(DB(), LocationMapping(), l); }
Status SaveGateway(Gateway& g) { return Save(DB(), GatewayMapping(), g); }
Status SaveFieldbusCoupler(FieldbusCoupler& c) { return Save(DB(), FieldbusCouplerMapping(), c); }

std::optional<Factory> FindFactory(uint64_t id) { return first(FactoryMapping(), "id", std::to_string(id)); }
std::optional<Location> FindLocation(uint64_t id) { return first(LocationMapping(), "id", std::to_string(id)); }
std::optional<Gateway> FindGateway(const std::string& identifier) {
  return first(GatewayMapping(), "identifier", identifier);
}
std::optional<FieldbusCoupler> FindFieldbusCoupler(const std::string& identifier) {
  return first(FieldbusCouplerMapping(), "identifier", identifier);
}

Result<std::vector<Gateway>> AllGateways() { return Find(DB(), GatewayMapping(), Query("gateways")); }
Result<std::vector<FieldbusCoupler>> AllFieldbusCouplers() {
  return Find(DB(), FieldbusCouplerMapping(), Query("fieldbus_couplers"));
}

Result<std::vector<Factory>> FindFactories(const Query& q) { return Find(DB(), FactoryMapping(), q); }
Result<std::vector<Location>> FindLocations(const Query& q) { return Find(DB(), LocationMapping(), q); }

Status DeleteFactory(uint64_t id) { return deleteById("factories", id); }
Status DeleteLocation(uint64_t id) { return deleteById("locations", id); }

namespace {

// The guarded delete of one row ($1 its id): `lock` takes the row's lock
// (and those of rows that go with it), `held` asks whether devices keep it.
// An insert naming a locked row waits for the end of the transaction, and
// each statement here sees what was stored before it began.
Result<bool> deleteWithoutDevices(std::string_view table, uint64_t id, const std::vector<std::string_view>& locks,
                                  std::string_view held) {
  const Params params{std::to_string(id)};
  bool deleted = false;
  Status done = DB().InTransaction([&](Transaction& t) -> Status {
    for (auto lock : locks) {
      auto locked = t.Exec(lock, params);
      if (!locked) return locked.status();
      if (lock == locks.front() && locked->rows.empty()) return Error{kRecordNotFound};
    }
    auto devices = t.Exec(held, params);
    if (!devices) return devices.status();
    bool kept = true;
    if (devices->rows.empty() || !values::Decode(devices->rows[0].at(0), kept) || kept) return Status();
    auto removed = t.Exec("DELETE FROM " + QuoteName(table) + R"( WHERE "id" = $1)", params);
    deleted = removed.ok();
    return removed.status();
  });
  if (!done) return Error{done.message()};
  return deleted;
}

}  // namespace

Result<bool> DeleteFactoryWithoutDevices(uint64_t id) {
  return deleteWithoutDevices(
      "factories", id,
      {R"(SELECT "id" FROM "factories" WHERE "id" = $1 FOR UPDATE)",
       R"(SELECT "id" FROM "locations" WHERE "factory_id" = $1 FOR UPDATE)"},
      R"(SELECT EXISTS (SELECT 1 FROM "gateways" JOIN "locations" ON "locations"."id" = "gateways"."location_id"
                        WHERE "locations"."factory_id" = $1)
             OR EXISTS (SELECT 1 FROM "fieldbus_couplers"
                        JOIN "locations" ON "locations"."id" = "fieldbus_couplers"."location_id"
                        WHERE "locations"."factory_id" = $1))");
}

Result<bool> DeleteLocationWithoutDevices(uint64_t id) {
  return deleteWithoutDevices(
      "locations", id, {R"(SELECT "id" FROM "locations" WHERE "id" = $1 FOR UPDATE)"},
      R"(SELECT EXISTS (SELECT 1 FROM "gateways" WHERE "location_id" = $1)
             OR EXISTS (SELECT 1 FROM "fieldbus_couplers" WHERE "location_id" = $1))");
}

ImageFile Factory::Image() const { return {kFactoryImageFolder, "factory_" + std::to_string(id)}; }

std::string ToJson(const Factory& f) { return device_json::Encode(kFactoryKeys, f, device_json::Keys::kUser); }
std::string ToJson(const Location& l) { return device_json::Encode(kLocationKeys, l, device_json::Keys::kUser); }
std::string ToJson(const Gateway& g) { return device_json::Encode(kGatewayKeys, g, device_json::Keys::kUser); }
std::string ToJson(const FieldbusCoupler& c) {
  return device_json::Encode(kCouplerKeys, c, device_json::Keys::kUser);
}

}  // namespace core::models
