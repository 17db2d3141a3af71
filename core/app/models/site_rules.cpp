#include "site_rules.h"

#include <algorithm>
#include <regex>

#include "core/app/models/connect.h"

namespace core::models::validation {
namespace {

const std::regex kIdentifier("^[a-z0-9][a-z0-9_-]{0,62}$");
constexpr std::string_view kReserved[] = {"local", "vellit", "proxy", "core_services"};

}  // namespace

void CheckUnique(i18n::ValidationErrors& errors, const std::string& key, Query same, uint64_t ownId) {
  if (errors.count(key)) return;
  auto st = same.OrderBy(R"("id")").Limit(1).Select({"id"});
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows) {
    errors[key] = std::string(kRuleUnchecked);
    return;
  }
  if (!rows->rows.empty() && rows->rows[0][0] != std::to_string(ownId))
    errors[key] = i18n::CodedError{"validation_uniqueness", "is already taken", {}};
}

void CheckExists(i18n::ValidationErrors& errors, const std::string& key, std::string_view table, uint64_t id) {
  if (errors.count(key)) return;
  auto st = Query(table).Where(R"("id" = ?)", {std::to_string(id)}).SelectSql("count(*)");
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows || rows->rows.empty()) {
    errors[key] = std::string(kRuleUnchecked);
    return;
  }
  if (rows->rows[0][0] == "0") errors[key] = i18n::CodedError{"validation_missing", "does not exist", {}};
}

void CheckIdentifierFormat(i18n::ValidationErrors& errors, const std::string& key, std::string_view identifier) {
  if (errors.count(key) || identifier.empty()) return;
  bool reserved = std::find(std::begin(kReserved), std::end(kReserved), identifier) != std::end(kReserved);
  if (reserved || !std::regex_match(identifier.begin(), identifier.end(), kIdentifier))
    errors[key] = i18n::CodedError{"validation_format", "has an invalid format", {}};
}

}  // namespace core::models::validation
