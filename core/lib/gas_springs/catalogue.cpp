/*
 * Turns a semicolon-separated file into one gas spring table per language. Row 0 holds the keys,
 * row 1 the units, the next nine rows the labels by language, and the springs follow. The first
 * call of Table parses the file under a lock and keeps the result for the life of the process, so
 * UseCatalogueFile has an effect only before that call. GasSpring and GasSpringTable then compute
 * and format from the stored texts.
 */
#include "core/lib/gas_springs/catalogue.h"

#include <csv.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/app/helpers/files.h"
#include "core/lib/log/log.h"

namespace core::gas_springs {
namespace {

// The order is that of the label rows: "de" is row 2, "tr" row 10. A language added here needs its
// row in the file and moves kFirstSpringRow, which is 2 + 9 = 11.
constexpr std::string_view kLanguages[] = {"de", "en", "fr", "it", "es", "zh", "cs", "pl", "tr"};
constexpr std::size_t kFirstLabelRow = 2;  // counted from 0
constexpr std::size_t kFirstSpringRow = 11;

using Rows = std::vector<std::vector<std::string>>;

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct CsvReader {
  Rows rows;
  std::vector<std::string> row;

  // The parser hands over one field at a time through a plain C callback; `self` brings the reader
  // back.
  static void field(void* text, std::size_t size, void* self) {
    static_cast<CsvReader*>(self)->row.emplace_back(static_cast<const char*>(text), size);
  }
  static void end(int, void* self) {
    auto* r = static_cast<CsvReader*>(self);
    r->rows.push_back(std::move(r->row));
    // A moved-from vector has no guaranteed content, so it is emptied before the next record.
    r->row.clear();
  }
};

// Quotes inside fields are taken as they come; blanks are kept.
Result<Rows> readCsv(std::string_view text) {
  csv_parser parser{};
  if (csv_init(&parser, 0) != 0) return Error{"CSV reader unavailable"};
  csv_set_delim(&parser, ';');
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  CsvReader reader;
  bool ok = csv_parse(&parser, text.data(), text.size(), CsvReader::field, CsvReader::end, &reader) == text.size();
  // Delivers the last record when the text does not end with a line end.
  ok = ok && csv_fini(&parser, CsvReader::field, CsvReader::end, &reader) == 0;
  std::string why = ok ? "" : csv_strerror(csv_error(&parser));
  csv_free(&parser);
  if (!ok) return Error{why};
  // Later code indexes each row by the key's column without a check of its own, and this makes
  // that valid. The number counts records, so a line break inside quotes shifts it from the line
  // in an editor.
  for (std::size_t i = 1; i < reader.rows.size(); ++i) {
    if (reader.rows[i].size() != reader.rows[0].size())
      return Error{"record on line " + std::to_string(i + 1) + ": wrong number of fields"};
  }
  return std::move(reader.rows);
}

// `row` needs at least as many fields as `keys`. For a repeated key the last column wins.
std::map<std::string, std::string> rowByKey(const std::vector<std::string>& keys, const std::vector<std::string>& row) {
  std::map<std::string, std::string> out;
  for (std::size_t j = 0; j < keys.size(); ++j) out[keys[j]] = row[j];
  return out;
}

struct ProcessCatalogue {
  std::mutex mu;
  bool loaded = false;
  std::string path = "resources/gas_springs.temp.csv";
  Catalogue tables;

  // The reference outlives the lock. That holds because `tables` is not changed again once
  // `loaded` is set.
  const Catalogue& get() {
    std::lock_guard lock(mu);
    if (!loaded) {
      auto parsed = ParseCatalogue(helpers::FileContent(path));
      if (parsed) {
        tables = std::move(*parsed);
      } else {
        log::Error("Could not load gas springs table: {}", parsed.message());
      }
      // Set after a failure too: the error is logged once, and later calls get the empty catalogue
      // without another try.
      loaded = true;
    }
    return tables;
  }
};

ProcessCatalogue& processCatalogue() {
  // Created on first use; the language makes this initialisation thread-safe.
  static ProcessCatalogue catalogue;
  return catalogue;
}

}  // namespace

std::optional<std::string> GasSpring::ArticleNumber() const {
  auto it = values.find("artnr");
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<double> GasSpring::Radius() const {
  auto it = values.find("kolben-druck-flaeche");
  if (it == values.end() || it->second.empty()) return std::nullopt;
  std::string text = it->second;
  // The file may use a decimal comma: "20,5" becomes 20.5 and gives 10.25.
  std::replace(text.begin(), text.end(), ',', '.');
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number, so "20 mm" gives none instead of 10.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value / 2;
}

std::optional<double> GasSpring::Force(double pressure) const {
  auto r = Radius();
  if (!r) return std::nullopt;
  // With a pressure of 150 and a radius of 10 this is 150 * kPi * 100 / 100, or 150 * kPi.
  return pressure * kPi * *r * *r / 100;
}

std::string GasSpring::DisplayValue(const std::string& value, const std::string& unit) {
  return unit.empty() ? value : value + " " + unit;
}

std::vector<std::string> GasSpringTable::Identifiers() const {
  std::vector<std::string> out;
  for (const auto& [id, unused] : *values) out.push_back(id);
  return out;
}

// An unknown article gives no table. A key without a label appears under its own name, and a value
// without a unit stands alone. If two keys share a label, the later key in sorted order wins.
std::optional<std::map<std::string, std::string>> GasSpringTable::DisplayTable(const std::string& articleNumber) const {
  auto spring = values->find(articleNumber);
  if (spring == values->end()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : spring->second.values) {
    auto unit = units.find(key);
    auto label = labels.find(key);
    out[label == labels.end() ? key : label->second] =
        GasSpring::DisplayValue(value, unit == units.end() ? "" : unit->second);
  }
  return out;
}

Result<Catalogue> ParseCatalogue(std::string_view csv) {
  auto rows = readCsv(csv);
  if (!rows) return Error{rows.message()};
  // Exactly 11 rows are enough: the tables then have labels and units but no springs.
  if (rows->size() < kFirstSpringRow) return Error{"not enough CSV content"};
  const auto& keys = (*rows)[0];
  std::vector<std::string> trimmedKeys;
  for (const auto& k : keys) trimmedKeys.push_back(trim(k));

  // One map shared by the tables of all languages; only the labels differ between them.
  auto springs = std::make_shared<std::map<std::string, GasSpring>>();
  // A row without an article number is logged and skipped, and the rest still load. A repeated
  // number replaces the earlier spring.
  for (std::size_t i = kFirstSpringRow; i < rows->size(); ++i) {
    GasSpring spring;
    for (std::size_t j = 0; j < keys.size(); ++j) spring.values[trimmedKeys[j]] = trim((*rows)[i][j]);
    auto article = spring.ArticleNumber();
    if (!article) {
      // Counted among the spring rows from 0, plus 2.
      log::Warning("Unexpected format of gas springs CSV line {}", i - kFirstSpringRow + 2);
      continue;
    }
    (*springs)[*article] = std::move(spring);
  }

  Catalogue out;
  auto units = rowByKey(keys, (*rows)[1]);
  for (std::size_t l = 0; l < std::size(kLanguages); ++l) {
    out[std::string(kLanguages[l])] = {rowByKey(keys, (*rows)[kFirstLabelRow + l]), units, springs};
  }
  return out;
}

const GasSpringTable& Table(std::string_view language) {
  // Static, so that the returned reference stays valid for an unknown language or a failed load.
  static const GasSpringTable kEmpty;
  const Catalogue& catalogue = processCatalogue().get();
  auto it = catalogue.find(std::string(language));
  return it == catalogue.end() ? kEmpty : it->second;
}

void UseCatalogueFile(std::string path) {
  auto& catalogue = processCatalogue();
  std::lock_guard lock(catalogue.mu);
  catalogue.path = std::move(path);
}

}  // namespace core::gas_springs
