/*
 * Loads the catalogues of a directory into one shared set and answers lookups from it. SetupI18n
 * fills the set file by file and creates the translators only at the end; Translator then hands
 * out pointers into that map. A lookup goes from T through translate, which picks the text across
 * locales, to FillTemplate, and T turns any error into a warning plus the identifier.
 */
#include "core/config/i18n/i18n.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/config/i18n/message_template.h"
#include "core/lib/log/log.h"

namespace core::i18n {
namespace {

constexpr std::string_view kDefaultLocale = "de";
constexpr std::string_view kFirstFallback = "en";
constexpr std::string_view kValidationPrefix = "models.errors.";

// The map owns the translators, and adding entries does not move existing ones, so a pointer from
// Translator holds until clear(). std::less<> lets it be searched by string_view.
std::map<std::string, I18n, std::less<>> translators;

std::vector<std::filesystem::path> catalogueFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // With the error code, a directory that cannot be opened yields no files instead of throwing;
  // SetupI18n then fails for want of the default locale.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".yml" && entry.is_regular_file(error)) files.push_back(entry.path());
  }
  // Directory order is unspecified, and which file wins depends on order, so the names are sorted:
  // "de.extra.yml" comes before "de.yml".
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

// The result points into `set` and is valid only while the set lives unchanged.
const std::string* find(const CatalogueSet& set, std::string_view locale, std::string_view id) {
  auto catalogue = set.find(std::string(locale));
  if (catalogue == set.end()) return nullptr;
  auto text = catalogue->second.find(std::string(id));
  return text == catalogue->second.end() ? nullptr : &text->second;
}

}  // namespace

I18n::I18n(std::string locale, std::shared_ptr<const CatalogueSet> catalogues)
    : locale_(std::move(locale)), catalogues_(std::move(catalogues)) {}

Result<std::string> I18n::translate(std::string_view id, const Sub& data) const {
  const std::string* text = find(*catalogues_, locale_, id);
  if (!text) text = find(*catalogues_, kFirstFallback, id);
  // Last resort: the locales in map order, first hit wins. Own locale and English are tried again
  // here, harmlessly, as both have already missed.
  for (auto it = catalogues_->begin(); !text && it != catalogues_->end(); ++it) text = find(*catalogues_, it->first, id);
  if (!text) return Error{"message \"" + std::string(id) + "\" not found"};
  return FillTemplate(*text, data);
}

std::string I18n::T(std::string_view id, const Sub& data) const {
  Result<std::string> text = translate(id, data);
  if (text) return std::move(text).value();
  log::Warning("Translation missing: {}", text.message());
  return std::string(id);
}

ValidationErrors I18n::TranslateValidation(ValidationErrors errors) const {
  for (auto& [field, error] : errors) {
    auto* coded = std::get_if<CodedError>(&error);
    if (!coded) continue;
    std::string id = std::string(kValidationPrefix) + coded->code;
    std::string text = T(id, coded->params);
    // T gives back the identifier on failure, and that starts with the prefix; this is how a
    // failed lookup is noticed here.
    if (text.starts_with(kValidationPrefix)) log::Warning("TRANSLATE {}: {}", coded->code, coded->message);
    error = CodedError{coded->code, std::move(text), {}};
  }
  return errors;
}

Status SetupI18n(const std::filesystem::path& dir) {
  // Cleared before loading, so that an early return leaves no translator; pointers handed out
  // before dangle from here on.
  translators.clear();
  auto set = std::make_shared<CatalogueSet>();
  for (const std::filesystem::path& file : catalogueFiles(dir)) {
    Result<Messages> messages = LoadCatalogue(file);
    if (!messages) return Error{"could not load message catalogue " + messages.message()};
    // The locale's entry arises with its first message, so a file without messages adds no locale.
    for (auto& [id, text] : *messages) (*set)[LocaleOf(file)][id] = std::move(text);
  }
  if (!set->contains(std::string(kDefaultLocale))) {
    return Error{"no message catalogue for locale \"" + std::string(kDefaultLocale) + "\": " +
                 (dir / (std::string(kDefaultLocale) + ".yml")).string() + " is required"};
  }
  for (const auto& [locale, messages] : *set) translators.try_emplace(locale, locale, set);
  return {};
}

const I18n* Translator(std::string_view locale) {
  auto it = translators.find(locale);
  if (it == translators.end()) it = translators.find(kDefaultLocale);
  return it == translators.end() ? nullptr : &it->second;
}

}  // namespace core::i18n
