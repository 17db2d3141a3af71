#include "site_rules.h"

#include <algorithm>

#include "core/app/models/connect.h"
#include "core/lib/log/log.h"

namespace core::models::validation {
namespace {

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 1 to 63 lower-case letters, digits, '_' and '-', starting with a letter or
// digit; checked in one pass, on a fixed stack.
bool isIdentifier(std::string_view v) {
  return !v.empty() && v.size() <= 63 && isLowerOrDigit(v.front()) &&
         std::all_of(v.begin(), v.end(), [](char c) { return isLowerOrDigit(c) || c == '_' || c == '-'; });
}

constexpr std::size_t kKeyDigits = 64;

// The own gateway's name, the programs' fixed client ids and every broker
// account (deploy/mosquitto/passwords.template): a gateway logs in under its
// identifier, so one named after an account would get that account's rights,
// and the broker keeps a program's client id for that program's account.
constexpr std::string_view kReserved[] = {"local",  "core_services", "core_proxy", "core_successor", "opcua",
                                          "core",   "vellit",        "proxy",      "ui",             "varrow",
                                          "telegraf"};

// A rule whose statement failed: the field's error, and the cause for the log.
void unchecked(i18n::ValidationErrors& errors, const std::string& key, const std::string& cause) {
  log::Error("Could not check '{}': {}", key, cause);
  errors[key] = std::string(kRuleUnchecked);
}

}  // namespace

void CheckUnique(i18n::ValidationErrors& errors, const std::string& key, Query same, uint64_t ownId) {
  if (errors.count(key)) return;
  auto st = same.OrderBy(R"("id")").Limit(1).Select({"id"});
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows) return unchecked(errors, key, rows.message());
  if (!rows->rows.empty() && rows->rows[0][0] != std::to_string(ownId))
    errors[key] = i18n::CodedError{"validation_uniqueness", "is already taken", {}};
}

void CheckExists(i18n::ValidationErrors& errors, const std::string& key, std::string_view table, uint64_t id) {
  if (errors.count(key)) return;
  auto st = Query(table).Where(R"("id" = ?)", {std::to_string(id)}).SelectSql("count(*)");
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows) return unchecked(errors, key, rows.message());
  if (rows->rows.empty()) return unchecked(errors, key, "no count");
  if (rows->rows[0][0] == "0") errors[key] = i18n::CodedError{"validation_missing", "does not exist", {}};
}

void CheckIdentifierFormat(i18n::ValidationErrors& errors, const std::string& key, std::string_view identifier) {
  if (errors.count(key) || identifier.empty()) return;
  if (!UsableIdentifier(identifier)) errors[key] = i18n::CodedError{"validation_format", "has an invalid format", {}};
}

bool UsableIdentifier(std::string_view identifier) {
  bool reserved = std::find(std::begin(kReserved), std::end(kReserved), identifier) != std::end(kReserved);
  return !reserved && isIdentifier(identifier);
}

bool UsableKey(std::string_view key) {
  return key.empty() || (key.size() == kKeyDigits && std::all_of(key.begin(), key.end(), isHexDigit));
}

}  // namespace core::models::validation
