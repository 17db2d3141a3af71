#pragma once
// MQTT payloads as JSON: checked for size and nesting before cJSON sees them,
// and accepted only when the value ends exactly at the payload's end.

#include <cjson/cJSON.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace varrow {

inline constexpr std::size_t kMaxPayloadBytes = 256 * 1024;
inline constexpr int kMaxPayloadNesting = 32;

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

struct ParsedPayload {
    bool ok = false;  // false: not exactly one JSON value within the caps
    Json json;        // null for an empty payload (which is ok)
};

ParsedPayload parsePayload(std::string_view payload);

}  // namespace varrow
