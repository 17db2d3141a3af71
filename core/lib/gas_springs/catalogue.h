#pragma once
// The gas-spring catalogue: a ";"-separated file of springs with the labels
// of its columns in nine languages, read once per process from
// "resources/gas_springs.temp.csv" (relative to the working directory).
//
// Layout, by row: 1 the column keys ("artnr" the article number,
// "kolben-druck-flaeche" the piston value forces come from); 2 each
// column's unit (empty for none); 3 to 11 the labels in "de", "en", "fr",
// "it", "es", "zh", "cs", "pl", "tr"; from 12 on one spring per row. Every
// row has as many fields as the first.
//
// Threads: the first use loads under a lock; afterwards the tables are only
// read, by any thread. Tables are values sharing one immutable spring map.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result/result.h"

namespace core::gas_springs {

inline constexpr double kPi = 3.141592653589793;

// One spring: column key -> value, both trimmed.
struct GasSpring {
  std::map<std::string, std::string> values;

  // The "artnr" value, when present and not empty.
  std::optional<std::string> ArticleNumber() const;
  // "kolben-druck-flaeche" (decimal comma allowed) halved; none when the
  // column is missing or not a number.
  std::optional<double> Radius() const;
  // pressure (bar) x pi x radius^2 / 100; none without a radius.
  std::optional<double> Force(double pressure) const;
  // The value, then a blank and the unit when there is one.
  static std::string DisplayValue(const std::string& value, const std::string& unit);
};

struct GasSpringTable {
  std::map<std::string, std::string> labels;  // column key -> label in one language
  std::map<std::string, std::string> units;   // column key -> unit
  std::shared_ptr<const std::map<std::string, GasSpring>> values =
      std::make_shared<const std::map<std::string, GasSpring>>();  // by article number

  std::vector<std::string> Identifiers() const;
  // Label -> display value of each column; none for an unknown spring.
  std::optional<std::map<std::string, std::string>> DisplayTable(const std::string& articleNumber) const;
};

// Language code -> table.
using Catalogue = std::map<std::string, GasSpringTable>;

// Parses a catalogue text: an error for broken CSV or fewer than 11 rows
// ("not enough CSV content"). Spring rows without article number are
// skipped with a WARNING.
Result<Catalogue> ParseCatalogue(std::string_view csv);

// The table of a language from the process catalogue (loaded on first use;
// a failed load is logged at ERROR "Could not load gas springs table: ..."
// and leaves every table empty until the process restarts); an empty table
// for an unknown language.
// The reference stays valid for the life of the process.
const GasSpringTable& Table(std::string_view language);

// Tests: the file the process catalogue loads from; before its first use.
void UseCatalogueFile(std::string path);

}  // namespace core::gas_springs
