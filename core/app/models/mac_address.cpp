/*
 * Checks the length first and then each character by its place, so text before or after an address
 * makes it fail.
 */
#include "mac_address.h"

#include <cctype>

namespace core::models {

bool IsMacAddress(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Indexes 2, 5, 8, 11 and 14 hold the colons.
    bool colonPlace = i % 3 == 2;
    if (colonPlace ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace core::models
