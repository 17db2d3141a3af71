#include "core/app/data_store/site_source.h"

#include "core/app/models/connect.h"
#include "core/app/models/db.h"

namespace core::data_store {
namespace {

// Row values of integer columns arrive as text.
Result<uint64_t> number(const models::Value& v) {
  if (!v) return uint64_t{0};
  try {
    return static_cast<uint64_t>(std::stoull(*v));
  } catch (const std::exception&) {
    return Error{"not a record number: " + *v};
  }
}

Result<std::optional<uint64_t>> gatewayLocation(const std::string& gateway) {
  auto rows = models::DB().Exec(R"(SELECT "location_id" FROM "gateways" WHERE "identifier" = $1 ORDER BY "id" LIMIT 1)",
                                {gateway});
  if (!rows) return Error{rows.message()};
  if (rows->rows.empty()) return std::optional<uint64_t>{};
  auto id = number(rows->rows[0][0]);
  if (!id) return Error{id.message()};
  return std::optional<uint64_t>{*id};
}

Result<std::vector<std::pair<std::string, uint64_t>>> gatewayLocations() {
  auto rows = models::DB().Exec(R"(SELECT "identifier", "location_id" FROM "gateways")");
  if (!rows) return Error{rows.message()};
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& row : rows->rows) {
    auto id = number(row[1]);
    if (!id) return Error{id.message()};
    out.emplace_back(row[0].value_or(""), *id);
  }
  return out;
}

Result<bool> couplerRegistered(const std::string& coupler) {
  auto rows = models::DB().Exec(R"(SELECT 1 FROM "fieldbus_couplers" WHERE "identifier" = $1 LIMIT 1)", {coupler});
  if (!rows) return Error{rows.message()};
  return !rows->rows.empty();
}

SiteSource current = DatabaseSiteSource();

}  // namespace

SiteSource DatabaseSiteSource() { return {gatewayLocation, gatewayLocations, couplerRegistered}; }

void SetSiteSource(SiteSource source) { current = std::move(source); }

const SiteSource& Sites() { return current; }

}  // namespace core::data_store
