#pragma once
// Conversions of the state topics' JSON values into member values. Pure
// functions, callable from any thread.

#include <cstdint>
#include <string_view>

#include "opcua/types.h"

namespace varrow {

// "YYYY-MM-DDThh:mm:ss[.fff]..." read as UTC (a zone offset and the fraction
// are ignored; fields out of range roll over), in seconds since 1970; -1 when
// the six fields cannot be read.
std::int64_t parseiso8601utc(std::string_view text);

// Six groups of one or two hex digits separated by ':' as a big-endian 48-bit
// number; -1 (all bits set as UInt64) for anything else.
std::int64_t mac2int(std::string_view text);

// A JSON number truncated toward zero, clamped to 32 bits, its low 16 bits
// read as a signed number.
std::int16_t toInt16(double number);

// Seconds since 1970 as a DateTime (100-ns ticks since 1601).
opcua::DateTime unixSecondsToDateTime(std::int64_t seconds);

}  // namespace varrow
