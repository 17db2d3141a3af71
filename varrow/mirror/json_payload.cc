/*
 * Gates a payload in order of cost: its size, then a linear scan of its nesting, and only then the
 * cJSON parse, whose recursion is thereby bounded.
 */
#include "mirror/json_payload.h"

namespace varrow {

namespace {

// Deepest nesting of arrays and objects, strings skipped; cut off past the cap.
int nestingOf(std::string_view text) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
        else if (c == '}' || c == ']') --depth;
        // One level past the cap settles the answer, so the rest need not be scanned.
        if (deepest > kMaxPayloadNesting) break;
    }
    return deepest;
}

}  // namespace

ParsedPayload parsePayload(std::string_view payload) {
    if (payload.empty()) return {true, nullptr};
    if (payload.size() > kMaxPayloadBytes || nestingOf(payload) > kMaxPayloadNesting) return {};
    const char* end = nullptr;
    // The view need not be null-terminated, so the length is passed and no terminator is demanded;
    // the end pointer then exposes anything left after the value.
    Json json(cJSON_ParseWithLengthOpts(payload.data(), payload.size(), &end, false));
    if (!json || end != payload.data() + payload.size()) return {};
    return {true, std::move(json)};
}

}  // namespace varrow
