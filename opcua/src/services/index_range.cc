/*
 * Turns index range text into inclusive bounds per dimension and cuts a variant to them in place.
 * Parsing looks at syntax alone; whether the range fits is known only once there is a value, so
 * the two steps fail with different status codes. Arrays and single texts share the same clipping
 * rule.
 */
#include "services/index_range.h"

#include <algorithm>
#include <charconv>

namespace opcua {

namespace {

// Ten digits are enough for 4294967295; a larger ten-digit number fails in from_chars, and a sign,
// space or trailing character is refused too.
std::optional<std::uint32_t> indexNumber(std::string_view text) {
    std::uint32_t v = 0;
    if (text.empty() || text.size() > 10) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "2:4" gives {2, 4} and "3" gives {3, 3}, but "3:3" and "4:2" are refused because a written range
// must ascend.
std::optional<IndexRange::Bounds> bounds(std::string_view text) {
    std::size_t colon = text.find(':');
    auto first = indexNumber(text.substr(0, colon));
    if (!first) return std::nullopt;
    if (colon == std::string_view::npos) return IndexRange::Bounds{*first, *first};
    auto last = indexNumber(text.substr(colon + 1));
    if (!last || *last <= *first) return std::nullopt;
    return IndexRange::Bounds{*first, *last};
}

bool isText(BuiltIn type) { return type == BuiltIn::String || type == BuiltIn::ByteString; }

// The part of `size` elements that `b` selects; false when none.
bool clip(const IndexRange::Bounds& b, std::size_t size, std::size_t& from, std::size_t& count) {
    // An empty value also ends here, so size - 1 below cannot wrap. The end is clipped: "2:9" on 5
    // elements gives from 2 and count 3.
    if (b.first >= size) return false;
    from = b.first;
    count = std::min<std::size_t>(b.last, size - 1) - from + 1;
    return true;
}

bool cutText(const IndexRange::Bounds& b, std::string& text) {
    std::size_t from = 0;
    std::size_t count = 0;
    if (!clip(b, text.size(), from, count)) return false;
    text = text.substr(from, count);
    return true;
}

}  // namespace

std::optional<IndexRange> parseIndexRange(std::string_view text) {
    IndexRange range;
    constexpr std::size_t kMaxDimensions = 8;
    while (true) {
        std::size_t comma = text.find(',');
        auto b = bounds(text.substr(0, comma));
        // A trailing comma leaves an empty last part, which bounds refuses; a ninth dimension is
        // refused as well.
        if (!b || range.dimensions.size() == kMaxDimensions) return std::nullopt;
        range.dimensions.push_back(*b);
        if (comma == std::string_view::npos) return range;
        text.remove_prefix(comma + 1);
    }
}

StatusCode applyIndexRange(const IndexRange& range, Variant& value) {
    const auto& dims = range.dimensions;
    bool oneDimensional = value.isArray && value.dimensions.size() <= 1;
    if (!value.isArray && isText(value.type) && dims.size() == 1) {
        auto& text = std::get<std::string>(value.items[0]);
        return cutText(dims[0], text) ? status::Good : status::BadIndexRangeNoData;
    }
    // A second dimension is accepted only to cut the texts inside an array.
    if (!oneDimensional || dims.empty() || dims.size() > 2 || (dims.size() == 2 && !isText(value.type))) {
        return status::BadIndexRangeNoData;
    }
    std::size_t from = 0;
    std::size_t count = 0;
    if (!clip(dims[0], value.items.size(), from, count)) return status::BadIndexRangeNoData;
    auto begin = value.items.begin() + static_cast<std::ptrdiff_t>(from);
    value.items = std::vector<Variant::Item>(begin, begin + static_cast<std::ptrdiff_t>(count));
    value.dimensions.clear();
    if (dims.size() == 2) {
        for (auto& item : value.items) {
            // One text too short fails the whole range with the array already cut, so the caller
            // must drop the value on a bad status.
            if (!cutText(dims[1], std::get<std::string>(item))) return status::BadIndexRangeNoData;
        }
    }
    return status::Good;
}

}  // namespace opcua
