#pragma once
// Lower-case hexadecimal text of bytes and back. Stateless; any thread.

#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::models {

std::string HexEncode(std::string_view bytes);
// Either case; an odd length or a non-hex character is an error.
Result<std::string> HexDecode(std::string_view hex);

}  // namespace core::models
