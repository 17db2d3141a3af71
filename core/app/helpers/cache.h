#pragma once
// The process cache: values of any type under text keys, kept for the life of
// the process (no expiry, no removal, no limit). Settings read for every mail
// decision live here; the code that changes such a setting writes it through.
//
// Threads: any thread, at any time; each key is read and written atomically,
// with no order between different keys.

#include <any>
#include <optional>
#include <string>
#include <string_view>

namespace core::helpers {

// Stores value under key, replacing an older one. Logs "Caching: <key>" at DEBUG.
void Cache(std::string key, std::any value);

// The value under key (a copy), or nullopt. A hit logs "Cache hit: <key>" at DEBUG.
std::optional<std::any> LoadCached(std::string_view key);

}  // namespace core::helpers
