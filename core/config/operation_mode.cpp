/*
 * One table, kFields, drives both directions: encode walks it to build the JSON object and decode
 * walks it to fill the record, so a key added there is read and written alike. Loading runs
 * ReadJSONFile and then decode; writing makes the folder, runs encode and hands the object to
 * WriteSecretJSONFile. The JSON type is the ordered one, so the table's order is the file's order.
 */
#include "core/config/operation_mode.h"

#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/app/helpers/json_helpers/json_file.h"
#include "core/config/config.h"

namespace core::config {
namespace {

using Json = nlohmann::ordered_json;
using Member = std::variant<std::string OperationMode::*, std::uint64_t OperationMode::*>;

// Ties a JSON key to a pointer to its member; the variant's alternative carries the member's type
// into std::visit.
struct Field {
  const char* key;
  Member member;
};

// In the order the file lists them.
const std::array kFields{
    Field{"mode", &OperationMode::Mode},
    Field{"cloudAddress", &OperationMode::CloudAddress},
    Field{"gatewayID", &OperationMode::GatewayID},
    Field{"locationID", &OperationMode::LocationID},
    Field{"certCSR", &OperationMode::CertCSR},
    Field{"certKEY", &OperationMode::CertKEY},
    Field{"certCRT", &OperationMode::CertCRT},
    Field{"rootCaCRT", &OperationMode::RootCaCRT},
    Field{"psk", &OperationMode::PSK},
};

template <typename T>
bool fits(const Json& j) {
  if constexpr (std::is_same_v<T, std::string>) {
    return j.is_string();
  } else {
    // Only non-negative integers pass: 7 does, but -1 and 1.5 are refused here because get would
    // convert them silently.
    return j.is_number_unsigned();
  }
}

Json encode(const OperationMode& m) {
  Json j = Json::object();
  for (const Field& f : kFields) {
    std::visit(
        [&](auto member) {
          const auto& value = m.*member;
          // An empty record thus encodes as {"mode":""}; a dropped LocationID of 0 reads back as 0
          // from the member's default.
          if (value != std::remove_cvref_t<decltype(value)>{} || std::string_view(f.key) == "mode") j[f.key] = value;
        },
        f.member);
  }
  return j;
}

// A null member counts as absent, as does a key the record does not have.
Result<OperationMode> decode(const Json& j) {
  if (!j.is_object()) return Error{"operating-mode file: not a JSON object"};
  OperationMode m;
  for (const Field& f : kFields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    // The first key of a wrong type ends decoding, and the partly filled record is discarded.
    bool ok = std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(m.*member)>;
          if (!fits<T>(*it)) return false;
          m.*member = it->template get<T>();
          return true;
        },
        f.member);
    if (!ok) return Error{std::string("operating-mode file: key \"") + f.key + "\" has the wrong type"};
  }
  return m;
}

}  // namespace

Result<OperationMode> loadOperationMode(const std::filesystem::path& root) {
  Result<Json> j = json_helpers::ReadJSONFile(root / kModeFile);
  if (!j) return Error{j.message()};
  return decode(*j);
}

nlohmann::ordered_json ToJson(const OperationMode& m) { return encode(m); }

OperationMode SlimMode(const std::string& gatewayID, std::uint64_t locationID, const std::string& psk) {
  return {.Mode = "slim", .CloudAddress = Env.Cloud.Address, .GatewayID = gatewayID, .LocationID = locationID,
          .PSK = psk};
}

// A fresh installation may not have its data folder yet.
Status WriteOperationMode(const OperationMode& m, const std::filesystem::path& root) {
  std::filesystem::path file = root / kModeFile;
  std::error_code error;
  // A folder that already exists sets no error.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return Error{"could not create " + file.parent_path().string() + ": " + error.message()};
  return json_helpers::WriteSecretJSONFile(file, encode(m));
}

}  // namespace core::config
