#pragma once
// Reading and writing the JSON members of the settings stored as records.
// Internal to the settings records; nlohmann stays in their .cpp files.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app/models/secrets.h"
#include "shared/result/result.h"

namespace core::models::json_record {

// Reads member `key` into `out` when present and not null (an optional is
// reset by null); a member of another type throws nlohmann's type error.
template <typename T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}
template <typename T>
void Read(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null())
    out.reset();
  else
    out = it->get<T>();
}

template <typename T>
nlohmann::json Write(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A secret member sealed for storage, or opened after reading.
Status SealMember(std::optional<std::string>& v);
Status UnsealMember(std::optional<std::string>& v);

// Decodes `text` into `record` member by member through `read`; on an
// error the record keeps what was read so far.
template <typename R, typename F>
Status Decode(const std::string& text, R& record, F read) {
  try {
    read(nlohmann::json::parse(text), record);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  return {};
}

}  // namespace core::models::json_record
