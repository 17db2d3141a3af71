#pragma once
// A JSON object of one text member, {"<key>":"<text>"}, made around the
// text itself: the event of a stored picture carries its megabytes of
// Base64 once, not as a JSON value and its dump besides. Stateless; any
// thread.

#include <string>
#include <string_view>

namespace core::views {

// Turns `text` into {"<key>":"<text>"} in its own buffer, byte for byte as
// the JSON library writes that object (compact), when neither text needs
// escaping: printable ASCII without quote and backslash, as Base64 is.
// False, `text` unchanged, otherwise; the caller writes the object then.
bool WrapInTextMember(std::string_view key, std::string& text);

}  // namespace core::views
