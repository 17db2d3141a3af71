/*
 * Looks up, lists and deletes gateway and coupler rows straight from the database. The look-ups by
 * identifier and the delete helper build a statement with Query, run it and turn a failed one into
 * an Error, while the look-ups by record number and the lists go through the record mappings. Raw
 * column values pass through one decoder, so a location or a count that is no number ends as an
 * error and not as 0. Deletion shares one helper that runs on the pool or inside a transaction, as
 * the caller's function decides.
 */
#include "core/app/models/connect.h"
#include "core/app/models/location_rights.h"
#include "core/app/models/site_mapping.h"
#include "core/app/models/site_rules.h"
#include "core/app/models/values.h"

namespace core::models {
namespace {

// The identifier is bound as a parameter and compared whole, so "GW-1" does not find "gw-1".
Query byIdentifier(std::string_view table, const std::string& identifier) {
  Query q(table);
  q.Where(R"("identifier" = ?)", {identifier});
  return q;
}

template <typename R>
std::optional<R> byID(const Mapping<R>& m, uint64_t id) {
  auto row = First(DB(), m, Query(m.table).Where(R"("id" = ?)", {std::to_string(id)}));
  if (!row) return std::nullopt;
  return std::move(*row);
}

// The id breaks ties, so rows stored with the same creation time keep one fixed order.
template <typename R>
Result<std::vector<R>> byCreation(const Mapping<R>& m) {
  return Find(DB(), m, Query(m.table).OrderBy(R"("created_at", "id")"));
}

// Runs the deletion of the row `id` of `table` with `exec` (the pool or a transaction).
template <typename Exec>
Status deleteRow(std::string_view table, uint64_t id, Exec&& exec) {
  auto st = Query(table).Where(R"("id" = ?)", {std::to_string(id)}).Delete();
  auto rows = exec(st.sql, st.params);
  if (!rows) return Error{rows.message()};
  // A DELETE that matches no row still succeeds as a statement; only the affected count tells that
  // the row was already gone.
  if (rows->affected == 0) return Error{kRecordNotFound};
  return Status();
}

Status deleteRow(std::string_view table, uint64_t id) {
  return deleteRow(table, id, [](const auto& sql, const Params& params) { return DB().Exec(sql, params); });
}

// NULL and undecodable text are refused here, since the initial 0 would otherwise pass for a real
// number.
Result<uint64_t> recordNumber(const Value& v) {
  uint64_t id = 0;
  if (!v || !values::Decode(v, id)) return Error{"not a record number: " + v.value_or("NULL")};
  return id;
}

}  // namespace

Result<std::optional<uint64_t>> GatewayLocationID(const std::string& identifier) {
  auto st = byIdentifier("gateways", identifier).OrderBy(R"("id")").Limit(1).Select({"location_id"});
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows) return Error{rows.message()};
  // No row is a successful answer holding an empty optional, which callers can tell from a failed
  // read.
  if (rows->rows.empty()) return std::optional<uint64_t>{};
  auto id = recordNumber(rows->rows[0][0]);
  if (!id) return Error{id.message()};
  return std::optional<uint64_t>{*id};
}

Result<std::vector<std::pair<std::string, uint64_t>>> GatewayLocationIDs() {
  auto st = Query("gateways").Select({"identifier", "location_id"});
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows) return Error{rows.message()};
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& row : rows->rows) {
    auto id = recordNumber(row[1]);
    // One unreadable location fails the whole list, whereas an unusable identifier below drops
    // only its own row.
    if (!id) return Error{id.message()};
    // A NULL identifier becomes empty text, which the check below refuses, so that row is skipped
    // with a warning too.
    std::string identifier = row[0].value_or("");
    if (!validation::UsableIdentifier(identifier)) {
      WarnSkippedRow("gateways", "a gateway of location " + std::to_string(*id) +
                                     " has an identifier that cannot stand in a topic or a key line");
      continue;
    }
    out.emplace_back(std::move(identifier), *id);
  }
  return out;
}

Result<bool> FieldbusCouplerRegistered(const std::string& identifier) {
  auto st = byIdentifier("fieldbus_couplers", identifier).SelectSql("count(*)");
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows) return Error{rows.message()};
  if (rows->rows.empty() || rows->rows[0].empty()) return Error{"count without a row"};
  auto count = recordNumber(rows->rows[0][0]);
  if (!count) return Error{count.message()};
  return *count > 0;
}

std::optional<Gateway> FindGatewayByID(uint64_t id) { return byID(GatewayMapping(), id); }
std::optional<FieldbusCoupler> FindFieldbusCouplerByID(uint64_t id) { return byID(FieldbusCouplerMapping(), id); }

Result<std::vector<Gateway>> GatewaysByCreation() { return byCreation(GatewayMapping()); }
Result<std::vector<FieldbusCoupler>> FieldbusCouplersByCreation() { return byCreation(FieldbusCouplerMapping()); }

Result<std::vector<Gateway>> GatewaysOfLocations(const std::vector<uint64_t>& locationIds) {
  Query q("gateways");
  return Find(DB(), GatewayMapping(), ByLocationIDs(q, locationIds));
}

Status DeleteGateway(const Gateway& g, const std::function<Status()>& alongside) {
  return DB().InTransaction([&](Transaction& tx) -> Status {
    auto exec = [&tx](const auto& sql, const Params& params) { return tx.Exec(sql, params); };
    // The row goes first, so alongside runs only when there was a row to delete; its failure is
    // returned to the transaction, which then keeps the row.
    if (Status deleted = deleteRow("gateways", g.id, exec); !deleted) return deleted;
    return alongside();
  });
}
Status DeleteFieldbusCoupler(const FieldbusCoupler& c) { return deleteRow("fieldbus_couplers", c.id); }

}  // namespace core::models
