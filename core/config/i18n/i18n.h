#pragma once
// The message catalogues and the translators over them: the texts of mails
// and of validation messages, one translator per locale.
//
// SetupI18n loads the catalogues once at start, before other threads exist;
// afterwards translators are read-only and any thread may use them. A
// translator lives until the next SetupI18n (in practice: the process).

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/config/i18n/catalogue.h"
#include "core/config/i18n/sub.h"
#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::i18n {

// Locale to its messages.
using CatalogueSet = std::map<std::string, Messages>;

// A translator for one locale.
class I18n {
 public:
  I18n(std::string locale, std::shared_ptr<const CatalogueSet> catalogues);

  const std::string& Locale() const { return locale_; }

  // The text of `id` with its placeholders filled from `data`. A text missing
  // from this locale's catalogue comes from another that has it, English
  // first. When none has it, or it cannot be filled, logs WARNING
  // "Translation missing: ..." and returns the identifier.
  std::string T(std::string_view id, const Sub& data = {}) const;

  // Each coded error becomes the text of "models.errors.<code>" filled with
  // its parameters (a missing text: the identifier, and WARNING
  // "TRANSLATE <code>: <default message>"), keeping its code and dropping its
  // parameters. Plain error texts stay as they are.
  ValidationErrors TranslateValidation(ValidationErrors errors) const;

 private:
  Result<std::string> translate(std::string_view id, const Sub& data) const;

  std::string locale_;
  std::shared_ptr<const CatalogueSet> catalogues_;
};

inline constexpr const char* kCatalogueDir = "config/i18n";

// Loads every "*.yml" of `dir` in name order; texts of a later file of the
// same locale replace those of an earlier one with the same identifier. Fails,
// naming the file, when a file cannot be read or parsed, and when no catalogue
// for "de" was loaded (every translator falls back to it). After a failure no
// translator is loaded. Start-up ends with exit status 2 on an error.
Status SetupI18n(const std::filesystem::path& dir = kCatalogueDir);

// The translator of `locale`, else that of "de"; nullptr when neither is loaded.
const I18n* Translator(std::string_view locale);

}  // namespace core::i18n
