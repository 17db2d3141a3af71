#pragma once
// How a record type maps onto its table: one line per stored field, naming
// the column and the member (see users' and sessions' definitions). Save
// and Find work for every mapped record.
//
// Save: with the key set, update every column; when no row has the key (it
// was deleted), store nothing and answer kRecordNotFound, so that a delete
// stays done. With the key unset, insert. An insert leaves out each field
// whose column has a DEFAULT and which holds its zero value, and reads the
// stored row back, so the record then carries the database's defaults and
// its new id. `updated_at` is set on every save, `created_at` when first
// stored.
//
// Upsert: Save, but a record whose key no row has is inserted with it: for
// records written by a key of their own whatever was stored before (a tool
// by its MAC address, a setting, a sensor's options and gas spring).
//
// Mappings are built once and only read afterwards; any thread may use them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/models/db.h"
#include "core/app/models/query.h"
#include "core/app/models/values.h"
#include "shared/result/result.h"

namespace core::models {

template <typename R>
struct Field {
  std::string_view column;
  std::function<Value(const R&)> get;
  std::function<bool(R&, const Value&)> set;
  std::function<bool(const R&)> zero;
};

template <typename R, typename T>
Field<R> Col(std::string_view column, T R::*member) {
  return {column, [member](const R& r) { return values::Encode(r.*member); },
          [member](R& r, const Value& v) { return values::Decode(v, r.*member); },
          [member](const R& r) { return values::IsZero(r.*member); }};
}

// The first field is the key.
template <typename R>
struct Mapping {
  std::string_view table;
  std::vector<Field<R>> fields;
  // Why a stored row must not be used (it was written past the rules, e.g.
  // straight into the database); empty when it may. Find skips such rows.
  std::function<std::string(const R&)> unusable = nullptr;

  std::vector<std::string_view> Columns() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields) out.push_back(f.column);
    return out;
  }
};

struct ColumnValue {
  std::string_view column;
  Value value;
  bool zero;
};

// What a save with its key set does when no row has the key.
enum class WhenGone { kNotFound, kInsert };

// The non-template part of Save and Upsert: the stored row, all given columns.
Result<Rows> SaveRow(Db& db, std::string_view table, std::vector<ColumnValue> row, WhenGone gone);
// The non-template part of Change: `assignments` over the parameters $1...
// of `params`, `updated_at` stamped, on the row whose key is `key`.
Result<Rows> ChangeRow(Db& db, std::string_view table, const std::vector<std::string_view>& columns, Value key,
                       std::string_view assignments, Params params);
// Fills `set(column index, value)` from one row; an error names the column.
Status ReadRow(const Rows& rows, size_t index, const std::vector<std::string_view>& columns,
               const std::function<bool(size_t, const Value&)>& set);
// Logs a row that Find skips, at WARNING.
void WarnSkippedRow(std::string_view table, const std::string& reason);

template <typename R>
Status SaveRecord(Db& db, const Mapping<R>& m, R& record, WhenGone gone) {
  std::vector<ColumnValue> row;
  for (const auto& f : m.fields) row.push_back({f.column, f.get(record), f.zero(record)});
  auto stored = SaveRow(db, m.table, std::move(row), gone);
  if (!stored) return stored.status();
  return ReadRow(*stored, 0, m.Columns(), [&](size_t i, const Value& v) { return m.fields[i].set(record, v); });
}

template <typename R>
Status Save(Db& db, const Mapping<R>& m, R& record) {
  return SaveRecord(db, m, record, WhenGone::kNotFound);
}

template <typename R>
Status Upsert(Db& db, const Mapping<R>& m, R& record) {
  return SaveRecord(db, m, record, WhenGone::kInsert);
}

// Change: only the columns `assignments` names ("\"count\" = \"count\" + $1"),
// in one statement on the row of the record's key, so that changes of other
// columns meanwhile are kept; the record then holds the stored row.
// kRecordNotFound when no row has the key.
template <typename R>
Status Change(Db& db, const Mapping<R>& m, R& record, std::string_view assignments, Params params) {
  auto stored = ChangeRow(db, m.table, m.Columns(), m.fields[0].get(record), assignments, std::move(params));
  if (!stored) return stored.status();
  if (stored->rows.empty()) return Error{kRecordNotFound};
  return ReadRow(*stored, 0, m.Columns(), [&](size_t i, const Value& v) { return m.fields[i].set(record, v); });
}

template <typename R>
Result<std::vector<R>> Find(Db& db, const Mapping<R>& m, const Query& q) {
  auto st = q.Select(m.Columns());
  auto rows = db.Exec(st.sql, st.params);
  if (!rows) return Error{rows.message()};
  std::vector<R> out;
  out.reserve(rows->rows.size());
  for (size_t r = 0; r < rows->rows.size(); ++r) {
    R record{};
    auto read = ReadRow(*rows, r, m.Columns(), [&](size_t i, const Value& v) { return m.fields[i].set(record, v); });
    if (!read) return Error{read.message()};
    if (m.unusable) {
      if (std::string why = m.unusable(record); !why.empty()) {
        WarnSkippedRow(m.table, why);
        continue;
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

template <typename R>
Result<R> First(Db& db, const Mapping<R>& m, Query q) {
  auto found = Find(db, m, q.Limit(1));
  if (!found) return Error{found.message()};
  if (found->empty()) return Error{kRecordNotFound};
  return std::move(found->front());
}

}  // namespace core::models
