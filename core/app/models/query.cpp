/*
 * Collects SQL fragments with their values and joins them into one numbered statement. The builder
 * methods only store a fragment and return the same object, so calls chain in any order; the const
 * methods assemble a new Statement from what is stored. A value is appended together with its
 * text, which keeps each number paired with its place in the parameter list.
 */
#include "query.h"

namespace core::models {
namespace {

// Appends `sql` with each "?" replaced by the next "$n".
void appendNumbered(std::string& out, std::string_view sql, Params& all, const Params& own) {
  size_t next = 0;
  for (char c : sql) {
    // With two values already in `all`, "a = ? OR b = ?" and two own values become "a = $3 OR b =
    // $4". A "?" after the last own value is copied unchanged.
    if (c == '?' && next < own.size()) {
      all.push_back(own[next++]);
      out += "$" + std::to_string(all.size());
    } else {
      out += c;
    }
  }
}

}  // namespace

Query::Query(std::string_view table) : table_(table) {}

Query& Query::Join(std::string_view sql, Params params) {
  joins_.push_back({std::string(sql), std::move(params)});
  return *this;
}

Query& Query::Where(std::string_view sql, Params params) {
  conditions_.push_back({std::string(sql), std::move(params)});
  return *this;
}

Query& Query::OrderBy(std::string_view sql) {
  order_ = sql;
  return *this;
}

Query& Query::Limit(std::size_t n) {
  limit_ = n;
  return *this;
}

void Query::appendConditions(std::string& sql, Params& params) const {
  for (size_t i = 0; i < conditions_.size(); ++i) {
    // The parentheses keep an OR inside its condition: "a OR b" and "c" give "WHERE (a OR b) AND
    // (c)".
    sql += i ? " AND (" : " WHERE (";
    appendNumbered(sql, conditions_[i].sql, params, conditions_[i].params);
    sql += ")";
  }
}

Statement Query::Select(const std::vector<std::string_view>& columns) const {
  std::string list;
  // The table name before each column keeps it unambiguous when a joined table has a column of the
  // same name.
  for (auto c : columns) list += (list.empty() ? "" : ", ") + QuoteName(table_) + "." + QuoteName(c);
  return SelectSql(list);
}

Statement Query::SelectSql(std::string_view expressions) const {
  Statement s{"SELECT " + std::string(expressions) + " FROM " + QuoteName(table_), {}};
  for (const auto& j : joins_) {
    s.sql += " ";
    appendNumbered(s.sql, j.sql, s.params, j.params);
  }
  appendConditions(s.sql, s.params);
  if (!order_.empty()) s.sql += " ORDER BY " + order_;
  // Zero stands for no limit, so Limit(0) returns every matching row.
  if (limit_) s.sql += " LIMIT " + std::to_string(limit_);
  return s;
}

// Without conditions the statement covers the whole table; a stored order or limit is ignored.
Statement Query::Delete() const {
  Statement s{"DELETE FROM " + QuoteName(table_), {}};
  appendConditions(s.sql, s.params);
  return s;
}

Statement Query::Update(std::string_view setSql, Params params) const {
  Statement s{"UPDATE " + QuoteName(table_) + " SET ", {}};
  appendNumbered(s.sql, setSql, s.params, params);
  appendConditions(s.sql, s.params);
  return s;
}

}  // namespace core::models
