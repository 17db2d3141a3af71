/*
 * Brings the database up to the table definitions by adding what is absent: a whole table, or its
 * missing columns, and then its foreign keys. Nothing is dropped or altered in place, so a run on
 * a complete database changes nothing. A failed step is logged and counted while the remaining
 * ones still run, and UpdateSchema turns the count into its result.
 */
#include "schema.h"

#include <set>

#include "core/app/models/db.h"
#include "core/app/models/schema_tables.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

std::string columnSql(const ColumnDef& c) {
  std::string sql = QuoteName(c.name) + " " + std::string(c.type);
  if (!c.constraints.empty()) sql += " " + std::string(c.constraints);
  return sql;
}

// A table that does not exist gives an empty set, not an error; createOrExtend takes that as the
// sign to create it.
Result<std::set<std::string>> existingColumns(Db& db, const TableDef& t) {
  auto rows = db.Exec(
      "SELECT column_name FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = $1",
      {std::string(t.name)});
  if (!rows) return Error{rows.message()};
  std::set<std::string> names;
  for (const auto& r : rows->rows) names.insert(r[0].value_or(""));
  return names;
}

Status createTable(Db& db, const TableDef& t) {
  std::string sql = "CREATE TABLE " + QuoteName(t.name) + " (";
  for (const auto& c : t.columns) sql += columnSql(c) + ", ";
  sql += "PRIMARY KEY (" + QuoteName(t.primaryKey) + "))";
  return db.Exec(sql).status();
}

// Counts failed steps; each failure is logged once, where it happens.
struct Steps {
  // One cause can count several times: a table that cannot be created and has two foreign keys
  // adds three.
  size_t failed = 0;
  void check(const Status& s, std::string_view what, std::string_view name) {
    if (s) return;
    log::Error("Could not {} {}: {}", what, name, s.message());
    ++failed;
  }
};

void createOrExtend(Db& db, const TableDef& t, Steps& steps) {
  auto present = existingColumns(db, t);
  // Unknown columns must not pass for an absent table, so neither CREATE nor ALTER is tried.
  if (!present) return steps.check(present.status(), "read the columns of", t.name);
  if (present->empty()) return steps.check(createTable(db, t), "create table", t.name);
  for (const auto& c : t.columns) {
    // Only the name is compared; a present column keeps its type and constraints even where the
    // definition differs.
    if (present->count(std::string(c.name))) continue;
    steps.check(db.Exec("ALTER TABLE " + QuoteName(t.name) + " ADD COLUMN " + columnSql(c)).status(),
                "add column", std::string(t.name) + "." + std::string(c.name));
  }
}

Status addForeignKey(Db& db, const TableDef& t, const ForeignKeyDef& fk) {
  std::string name = fk.Name(t.name);
  // PostgreSQL has no IF NOT EXISTS for adding a constraint, so its name is looked up first,
  // within this table and schema.
  auto found = db.Exec(
      "SELECT 1 FROM pg_constraint c JOIN pg_class r ON r.oid = c.conrelid "
      "JOIN pg_namespace n ON n.oid = r.relnamespace "
      "WHERE c.contype = 'f' AND n.nspname = current_schema() AND r.relname = $1 AND c.conname = $2",
      {std::string(t.name), name});
  if (!found) return found.status();
  if (!found->rows.empty()) return {};
  return db
      .Exec("ALTER TABLE " + QuoteName(t.name) + " ADD CONSTRAINT " + QuoteName(name) + " FOREIGN KEY (" +
            QuoteName(fk.column) + ") REFERENCES " + QuoteName(fk.refTable) + "(" + QuoteName(fk.refColumn) +
            ") ON DELETE " + std::string(fk.onDelete) + " ON UPDATE " + std::string(fk.onUpdate))
      .status();
}

}  // namespace

Status UpdateSchema(Db& db) {
  Steps steps;
  for (const auto& t : Tables()) {
    createOrExtend(db, t, steps);
    // The referenced table must exist by now, so on an empty database Tables() has to list it
    // before the table that refers to it.
    for (const auto& fk : t.foreignKeys) steps.check(addForeignKey(db, t, fk), "add foreign key", fk.Name(t.name));
  }
  if (steps.failed) return Error{fmt::format("{} schema steps failed", steps.failed)};
  return {};
}

}  // namespace core::models
