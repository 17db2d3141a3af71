#pragma once
// Index ranges of Read ("1", "2:4", "0:1,3" for a character range of an
// array of strings): their syntax and how they cut a value.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "opcua/types.h"

namespace opcua {

struct IndexRange {
    struct Bounds {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
    };
    std::vector<Bounds> dimensions;
};

// Empty when the text breaks the syntax (then BadIndexRangeInvalid).
std::optional<IndexRange> parseIndexRange(std::string_view text);
// Cuts `value` to the range; BadIndexRangeNoData when the range selects
// nothing of it or does not fit its shape.
StatusCode applyIndexRange(const IndexRange& range, Variant& value);

}  // namespace opcua
