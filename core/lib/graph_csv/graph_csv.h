#pragma once
// The CSV text a user uploads for the data viewer, read into named series
// of [value, epoch milliseconds] points. Fields are separated by ";",
// quoting is lenient, empty lines are skipped and every record has as many
// fields as the first. Two layouts:
//   rows:    a header whose first field holds "Series", with a "Time" and a
//            "Value" column; one point per record, series named by field 1;
//   columns: a header whose first field holds "Time"; every further column
//            is a series, one point per cell.
// Times are RFC 3339; a bad time loses its point (rows) or record
// (columns) with a WARNING; a cell holding "null" (that case) adds nothing.
// Values are kept as the text of the cell: the dashboard checks them.
// Stateless; any thread.

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "core/app/models/forecast.h"
#include "shared/result/result.h"

namespace core::graph_csv {

using Series = std::map<std::string, models::ForecastArr>;

inline constexpr std::size_t kMaxCsvBytes = 8 << 20;

// "unknown data format" for an empty text or an unknown header; the
// reader's error for a record of another width; larger texts are refused.
Result<Series> Parse(std::istream& in);
Result<Series> Parse(std::string_view text);

}  // namespace core::graph_csv
