/*
 * Checks site records before a save and answers whether locations and factories may be deleted.
 * Each validator fills one error map, field by field, and the database rules skip a field that
 * already has an error, so the first failure stays. Deletability is read from the child rows and
 * goes upwards, a factory asking each location in turn until one refuses.
 */
#include "core/app/models/connect.h"
#include "core/app/models/site_mapping.h"
#include "core/app/models/site_rules.h"
#include "core/app/models/validation.h"

namespace core::models {
namespace {

using validation::Check;
using validation::Length;
using validation::Required;

// Id 0 means that nothing was chosen and is reported as required without asking the database.
void checkRequiredId(i18n::ValidationErrors& errors, const std::string& key, uint64_t id, std::string_view table) {
  if (id == 0)
    errors[key] = validation::RequiredError();
  else
    validation::CheckExists(errors, key, table, id);
}

// The column name becomes part of the statement and is quoted; the value is bound.
Query with(std::string_view table, std::string_view column, const std::string& value) {
  Query q(table);
  q.Where(QuoteName(column) + " = ?", {value});
  return q;
}

// The order decides which error shows: 64 valid letters give the length error, "Gw-1" the format
// error, and only a well-formed identifier is looked up for duplicates.
template <typename R>
void checkDevice(i18n::ValidationErrors& errors, const R& r, std::string_view table) {
  Check(errors, "identifier", r.identifier, {Required(), Length(1, 63)});
  validation::CheckIdentifierFormat(errors, "identifier", r.identifier);
  if (!r.identifier.empty())
    validation::CheckUnique(errors, "identifier", with(table, "identifier", r.identifier), r.id);
  Check(errors, "name", r.name, {Required(), Length(1, 256)});
  checkRequiredId(errors, "locationID", r.locationID, "locations");
}

template <typename R>
Result<std::vector<R>> childrenOf(const Mapping<R>& m, std::string_view column, uint64_t id) {
  return Find(DB(), m, with(m.table, column, std::to_string(id)).OrderBy(R"("id")"));
}

}  // namespace

i18n::ValidationErrors Factory::Validate() const {
  i18n::ValidationErrors errors;
  Check(errors, "name", name, {Required(), Length(1, 256)});
  // An empty name is already reported as required, so no statement is spent on it.
  if (!name.empty()) validation::CheckUnique(errors, "name", with("factories", "name", name), id);
  return errors;
}

i18n::ValidationErrors Location::Validate() const {
  i18n::ValidationErrors errors;
  Check(errors, "name", name, {Required(), Length(1, 256)});
  checkRequiredId(errors, "factoryID", factoryID, "factories");
  // Unique within its factory: with no such factory there is nothing to
  // compare, and an id past the column's range would fail the statement.
  if (!name.empty() && !errors.count("factoryID"))
    validation::CheckUnique(
        errors, "name", with("locations", "name", name).Where(R"("factory_id" = ?)", {std::to_string(factoryID)}), id);
  return errors;
}

i18n::ValidationErrors Gateway::Validate() const {
  i18n::ValidationErrors errors;
  checkDevice(errors, *this, "gateways");
  return errors;
}

i18n::ValidationErrors FieldbusCoupler::Validate() const {
  i18n::ValidationErrors errors;
  checkDevice(errors, *this, "fieldbus_couplers");
  return errors;
}

Result<std::vector<Location>> Factory::GetLocations() const { return childrenOf(LocationMapping(), "factory_id", id); }
Result<std::vector<Gateway>> Location::GetGateways() const { return childrenOf(GatewayMapping(), "location_id", id); }
Result<std::vector<FieldbusCoupler>> Location::GetCouplers() const {
  return childrenOf(FieldbusCouplerMapping(), "location_id", id);
}

bool Location::Deletable() const {
  auto gateways = GetGateways();
  auto couplers = GetCouplers();
  // A failed read counts as not deletable, so an unreachable database never makes a location look
  // empty.
  return gateways && couplers && gateways->empty() && couplers->empty();
}

bool Factory::Deletable() const {
  auto locations = GetLocations();
  if (!locations) return false;
  for (const auto& l : *locations)
    if (!l.Deletable()) return false;
  return true;
}

}  // namespace core::models
