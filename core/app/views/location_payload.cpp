/*
 * Turns database rows into locations for clients. kColumns ties each column name to the member it
 * fills; readRow walks that table for one row and returns the payload or an error with the
 * column's name. LocationsIndex collects the good rows, so a bad row costs only itself.
 */
#include "core/app/views/location_payload.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app/models/values.h"
#include "core/lib/log/log.h"

namespace core::views {
namespace {

using Set = std::function<bool(LocationPayload&, const models::Value&)>;

template <typename T>
Set into(T LocationPayload::*member) {
  // The callers spell out T: &LocationPayload::id is a pointer to a member of the base
  // models::Location, which converts to the parameter type but from which T could not be deduced.
  return [member](LocationPayload& p, const models::Value& v) { return models::values::Decode(v, p.*member); };
}

struct Column {
  const char* name;
  Set set;
  bool required;
};

const Column kColumns[] = {
    {"id", into<uint64_t>(&LocationPayload::id), true},
    {"name", into<std::string>(&LocationPayload::name), true},
    {"factory_id", into<uint64_t>(&LocationPayload::factoryID), true},
    {"created_at", into<models::Time>(&LocationPayload::createdAt), false},
    {"updated_at", into<models::Time>(&LocationPayload::updatedAt), false},
    {"factory_name", into<std::string>(&LocationPayload::factoryName), true},
    {"permitted", into<bool>(&LocationPayload::permitted), true},
};

Result<LocationPayload> readRow(const models::Rows& rows, const std::vector<models::Value>& row) {
  LocationPayload p;
  for (const auto& c : kColumns) {
    // Found by name, so the query may order its columns freely; without created_at or updated_at
    // the member keeps its default.
    int at = rows.Column(c.name);
    if (at < 0) {
      if (c.required) return Error{std::string("missing column ") + c.name};
      continue;
    }
    if (!c.set(p, row.at(static_cast<size_t>(at)))) return Error{std::string("cannot read column ") + c.name};
  }
  return p;
}

}  // namespace

nlohmann::ordered_json LocationPayload::ToJson() const {
  // createdAt and updatedAt are read from the row but not written out.
  return {{"id", id}, {"name", name}, {"factoryID", factoryID}, {"permitted", permitted}, {"factoryName", factoryName}};
}

std::vector<LocationPayload> LocationsIndex(const models::Rows& rows, bool permitAll) {
  std::vector<LocationPayload> out;
  for (const auto& row : rows.rows) {
    auto p = readRow(rows, row);
    if (!p) {
      log::Error("Could not parse DB location: {}", p.message());
      continue;
    }
    // Overrides the value just read. The permitted column is required even so: a query without it
    // yields no payloads at all.
    if (permitAll) p->permitted = true;
    out.push_back(std::move(*p));
  }
  return out;
}

nlohmann::ordered_json ToJson(const std::vector<LocationPayload>& locations) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& l : locations) out.push_back(l.ToJson());
  return out;
}

}  // namespace core::views
