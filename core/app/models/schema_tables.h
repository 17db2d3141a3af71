#pragma once
// The tables of the database: columns with their SQL types and constraints,
// primary keys and named foreign keys, in the order in which they are
// created. Fixed data; any thread may read it.

#include <string>
#include <string_view>
#include <vector>

namespace core::models {

struct ColumnDef {
  std::string_view name;
  std::string_view type;         // SQL type, e.g. "varchar(8)"
  std::string_view constraints;  // e.g. "NOT NULL DEFAULT 'en'"; may be empty

  bool HasDefault() const { return constraints.find("DEFAULT") != std::string_view::npos; }
};

struct ForeignKeyDef {
  std::string_view column;
  std::string_view refTable;
  std::string_view refColumn;
  std::string_view onDelete;
  std::string_view onUpdate;

  // "<table>_<column>_<refTable>(<refColumn>)_foreign" with every run of
  // characters other than letters and digits made one underscore.
  std::string Name(std::string_view table) const;
};

struct TableDef {
  std::string_view name;
  std::string_view primaryKey;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreignKeys;  // added in this order

  const ColumnDef* Find(std::string_view column) const;
};

// Every table, in creation order.
const std::vector<TableDef>& Tables();
// nullptr for an unknown name.
const TableDef* FindTable(std::string_view name);

}  // namespace core::models
