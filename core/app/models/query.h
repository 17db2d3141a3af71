#pragma once
// A query on one table, narrowed step by step by scopes (joins, conditions,
// order) and turned into one parameterised statement. Conditions are SQL
// fragments written in the code with "?" where a value goes; the values
// travel as parameters. A plain value type; not shared between threads.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/models/db.h"

namespace core::models {

// SQL text with $1, $2, ... and the values for them.
struct Statement {
  std::string sql;
  Params params;
};

class Query {
 public:
  explicit Query(std::string_view table);

  Query& Join(std::string_view sql, Params params = {});
  Query& Where(std::string_view sql, Params params = {});  // conditions are ANDed
  Query& OrderBy(std::string_view sql);
  Query& Limit(std::size_t n);

  const std::string& Table() const { return table_; }

  // SELECT of the given columns of the query's table.
  Statement Select(const std::vector<std::string_view>& columns) const;
  // SELECT of an expression list written as SQL ("count(*)").
  Statement SelectSql(std::string_view expressions) const;
  // DELETE and UPDATE take the conditions only, never joins.
  Statement Delete() const;
  Statement Update(std::string_view setSql, Params params) const;

 private:
  struct Fragment {
    std::string sql;
    Params params;
  };
  void appendConditions(std::string& sql, Params& params) const;

  std::string table_;
  std::vector<Fragment> joins_;
  std::vector<Fragment> conditions_;
  std::string order_;
  std::size_t limit_ = 0;
};

}  // namespace core::models
