/*
 * Writes a record given as column and value pairs and hands back the stored row through RETURNING,
 * so the caller refills its record from what the database holds. SaveRow tries an UPDATE when the
 * key is set and goes on to an INSERT when the key is zero or the caller allows it; ChangeRow runs
 * assignments written by its caller. ReadRow then carries a returned row back column by column.
 * The writing functions take the first column as the key.
 */
#include "record.h"

#include "core/app/models/schema_tables.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

std::string returning(const std::vector<ColumnValue>& row) {
  std::string out = " RETURNING ";
  for (size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + QuoteName(row[i].column);
  return out;
}

Result<Rows> update(Db& db, std::string_view table, const std::vector<ColumnValue>& row) {
  std::string sql = "UPDATE " + QuoteName(table) + " SET ";
  Params params;
  // Starts at 1 because the key belongs in the WHERE clause only. Numbers come from the parameter
  // count, not from `i`, so a skipped column leaves no gap.
  for (size_t i = 1; i < row.size(); ++i) {
    // A record read without its creation time keeps the stored one.
    if (row[i].column == "created_at" && row[i].zero) continue;
    params.push_back(row[i].value);
    sql += (params.size() > 1 ? ", " : "") + QuoteName(row[i].column) + " = $" + std::to_string(params.size());
  }
  params.push_back(row[0].value);
  sql += " WHERE " + QuoteName(row[0].column) + " = $" + std::to_string(params.size()) + returning(row);
  return db.Exec(sql, params);
}

Result<Rows> insert(Db& db, const TableDef* def, std::string_view table, const std::vector<ColumnValue>& row) {
  std::string names, placeholders;
  Params params;
  for (size_t i = 0; i < row.size(); ++i) {
    const ColumnDef* c = def ? def->Find(row[i].column) : nullptr;
    // An unset key is left out so that the database assigns it. Another zero value is left out
    // only when the column is known to have a DEFAULT; otherwise it is written as it is.
    bool leftToDefault = row[i].zero && (i == 0 || (c && c->HasDefault()));
    if (leftToDefault) continue;
    params.push_back(row[i].value);
    names += (names.empty() ? "" : ", ") + QuoteName(row[i].column);
    placeholders += (placeholders.empty() ? "$" : ", $") + std::to_string(params.size());
  }
  // SQL has no empty column list, so a row with every column left out needs DEFAULT VALUES.
  std::string sql = "INSERT INTO " + QuoteName(table) +
                    (names.empty() ? " DEFAULT VALUES" : " (" + names + ") VALUES (" + placeholders + ")") +
                    returning(row);
  return db.Exec(sql, params);
}

}  // namespace

Result<Rows> SaveRow(Db& db, std::string_view table, std::vector<ColumnValue> row, WhenGone gone) {
  if (row.empty()) return Error{"record without columns"};
  Time now = Now();
  for (auto& c : row)
    if (c.column == "updated_at") c.value = values::Encode(now), c.zero = false;
  if (!row[0].zero) {
    auto updated = update(db, table, row);
    // A database error ends here too: only an UPDATE that ran and matched no row may lead to an
    // insert.
    if (!updated || updated->affected > 0) return updated;
    if (gone == WhenGone::kNotFound) return Error{kRecordNotFound};
  }
  // Stamped only after the update, which relies on a zero `created_at` to keep the stored time.
  // Sharing `now` makes both times equal on a first insert.
  for (auto& c : row)
    if (c.column == "created_at" && c.zero) c.value = values::Encode(now), c.zero = false;
  return insert(db, FindTable(table), table, row);
}

Result<Rows> ChangeRow(Db& db, std::string_view table, const std::vector<std::string_view>& columns, Value key,
                       std::string_view assignments, Params params) {
  // The assignments already use $1 and up, so further values are appended behind them: with one
  // parameter given, `updated_at` becomes $2 and the key $3.
  std::string sql = "UPDATE " + QuoteName(table) + " SET " + std::string(assignments);
  std::string names;
  for (auto column : columns) {
    names += (names.empty() ? "" : ", ") + QuoteName(column);
    if (column == "updated_at") {
      params.push_back(values::Encode(Now()));
      sql += R"(, "updated_at" = $)" + std::to_string(params.size());
    }
  }
  params.push_back(std::move(key));
  sql += " WHERE " + QuoteName(columns.at(0)) + " = $" + std::to_string(params.size()) + " RETURNING " + names;
  return db.Exec(sql, params);
}

// Values are found by column name, so the order of the result's columns does not matter. When a
// later column fails, the earlier ones have already been passed to `set`.
Status ReadRow(const Rows& rows, size_t index, const std::vector<std::string_view>& columns,
               const std::function<bool(size_t, const Value&)>& set) {
  if (index >= rows.rows.size()) return Error{"no row returned"};
  for (size_t i = 0; i < columns.size(); ++i) {
    int at = rows.Column(columns[i]);
    if (at < 0) return Error{"missing column " + std::string(columns[i])};
    if (!set(i, rows.rows.at(index)[static_cast<size_t>(at)]))
      return Error{"cannot read column " + std::string(columns[i])};
  }
  return {};
}

void WarnSkippedRow(std::string_view table, const std::string& reason) {
  log::Warning("Skipped a row of {}: {}", table, reason);
}

}  // namespace core::models
