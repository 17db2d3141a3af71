/*
 * Text is first split into records by libcsv, with the width of each record checked against the
 * header, and then read in a layout chosen from the header's first cell. Both layout readers index
 * records by header positions without bounds checks, so they may run only on what readRecords has
 * accepted. The stream overload gathers its input and hands it to the text overload, which decides
 * on the size.
 */
#include "core/lib/graph_csv/graph_csv.h"

#include <csv.h>

#include <iterator>
#include <vector>

#include "core/app/helpers/timestamp.h"
#include "core/lib/log/log.h"

namespace core::graph_csv {
namespace {

using Record = std::vector<std::string>;

constexpr const char* kUnknownFormat = "unknown data format";

// libcsv's callbacks fill this through the user pointer: field adds a cell to current, and end
// moves the finished record into all.
struct Records {
  std::vector<Record> all;
  Record current;
  std::string error;

  static void field(void* data, size_t size, void* user) {
    static_cast<Records*>(user)->current.emplace_back(static_cast<const char*>(data), size);
  }
  static void end(int, void* user) {
    auto* r = static_cast<Records*>(user);
    // Only the first mismatch is kept. The record is not yet in all, hence the + 1: with just the
    // header stored, a bad record is "record 2".
    if (r->error.empty() && !r->all.empty() && r->current.size() != r->all.front().size()) {
      r->error = "record " + std::to_string(r->all.size() + 1) + ": wrong number of fields";
    }
    r->all.push_back(std::move(r->current));
    r->current.clear();
  }
};

Result<std::vector<Record>> readRecords(std::string_view text) {
  csv_parser parser{};
  if (csv_init(&parser, 0) != 0) return Error{"CSV reader unavailable"};  // lenient: no CSV_STRICT
  csv_set_delim(&parser, ';');
  csv_set_space_func(&parser, [](unsigned char) { return 0; });  // blanks belong to the cell
  Records records;
  bool ok = csv_parse(&parser, text.data(), text.size(), Records::field, Records::end, &records) == text.size();
  // A last line without a newline is still pending in the parser; csv_fini delivers it through the
  // same callbacks.
  ok = ok && csv_fini(&parser, Records::field, Records::end, &records) == 0;
  std::string why = ok ? "" : csv_strerror(csv_error(&parser));
  csv_free(&parser);
  if (!ok) return Error{why};
  if (!records.error.empty()) return Error{records.error};
  return std::move(records.all);
}

bool contains(const std::string& cell, std::string_view part) { return cell.find(part) != std::string::npos; }

std::optional<std::string> millis(const std::string& time) {
  auto ms = helpers::TimestampToMillis(time);
  if (!ms) {
    log::Warning("Could not add point to graph: {}", ms.message());
    return std::nullopt;
  }
  return std::to_string(*ms);
}

Result<Series> parseRows(const std::vector<Record>& records) {
  const Record& header = records.front();
  std::optional<std::size_t> timeColumn, valueColumn;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (!timeColumn && contains(header[i], "Time")) timeColumn = i;
    if (!valueColumn && contains(header[i], "Value")) valueColumn = i;
  }
  if (!timeColumn || !valueColumn) return Error{kUnknownFormat};
  Series series;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const Record& record = records[r];
    // The series is created before the null check, so a name whose values are all null still
    // appears, without points.
    auto& points = series[record.front()];
    const std::string& value = record[*valueColumn];
    if (contains(value, "null")) continue;
    if (auto time = millis(record[*timeColumn])) points.emplace_back(value, *time);
  }
  return series;
}

Result<Series> parseColumns(const std::vector<Record>& records) {
  const Record& header = records.front();
  Series series;
  // Columns without a usable cell keep an empty series; equal names share one.
  for (std::size_t i = 1; i < header.size(); ++i) series[header[i]];
  for (std::size_t r = 1; r < records.size(); ++r) {
    const Record& record = records[r];
    auto time = millis(record.front());
    if (!time) continue;
    for (std::size_t i = 1; i < record.size(); ++i) {
      if (!contains(record[i], "null")) series[header[i]].emplace_back(record[i], *time);
    }
  }
  return series;
}

}  // namespace

Result<Series> Parse(std::string_view text) {
  if (text.size() > kMaxCsvBytes) return Error{"the upload is larger than " + std::to_string(kMaxCsvBytes) + " bytes"};
  auto records = readRecords(text);
  if (!records) return Error{records.message()};
  if (records->empty() || records->front().empty()) return Error{kUnknownFormat};
  const std::string& first = records->front().front();
  // "Series" is tested first, so a first cell such as "Time Series" selects the row layout.
  if (contains(first, "Series")) return parseRows(*records);
  if (contains(first, "Time")) return parseColumns(*records);
  return Error{kUnknownFormat};
}

Result<Series> Parse(std::istream& in) {
  std::string text;
  char buffer[65536];
  // The last, short read fails but has a count, and its bytes still belong to the text. Breaking
  // past the cap bounds the memory used, and the text overload then refuses.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxCsvBytes) break;
  }
  return Parse(text);
}

}  // namespace core::graph_csv
