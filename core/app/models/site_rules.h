#pragma once
// Validation rules that read the database, shared by the site records, and
// the rule for identifiers that enter MQTT topics and the broker's key file.
// Each runs its statement in the calling thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app/models/query.h"
#include "core/config/i18n/validation_errors.h"

namespace core::models::validation {

// Fails ("validation_uniqueness") when the first row of `same` by id is
// another record than `ownId`; a new record (id 0) fails on any row.
void CheckUnique(i18n::ValidationErrors& errors, const std::string& key, Query same, uint64_t ownId);
// Fails ("validation_missing") when `table` has no row with this id.
void CheckExists(i18n::ValidationErrors& errors, const std::string& key, std::string_view table, uint64_t id);
// Gateway and coupler identifiers, after lower-casing and ":" to "-":
// ^[a-z0-9][a-z0-9_-]{0,62}$, neither "local" nor a program's fixed client id
// ("core_services", "core_proxy", "core_successor", "opcua") nor a broker
// account's name; else
// "validation_format".
void CheckIdentifierFormat(i18n::ValidationErrors& errors, const std::string& key, std::string_view identifier);

// The same rule for an identifier read back from the database, which may
// have been written past it: false also when it is empty.
bool UsableIdentifier(std::string_view identifier);
// A gateway's stored key: empty (none made yet) or 64 lower-case hex digits.
bool UsableKey(std::string_view key);

// A check of the rules above that could not be read: its error text.
inline constexpr const char* kRuleUnchecked = "could not be checked";

}  // namespace core::models::validation
