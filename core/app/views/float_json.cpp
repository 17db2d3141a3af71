#include "core/app/views/float_json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/app/models/number_text.h"

namespace core::views {

// The double nearest to the float's shortest decimal prints as that decimal:
// a text of at most nine digits is the shortest form of its double too.
// Whole numbers go as integers, which print without a trailing ".0".
nlohmann::ordered_json Float32(float v) {
  std::string text = models::JsonNumber(v);
  if (text == "null") return nullptr;
  double d = std::strtod(text.c_str(), nullptr);
  constexpr double kWholeLimit = 9007199254740992.0;  // 2^53: every integer below is exact
  if (std::trunc(d) == d && std::fabs(d) < kWholeLimit) return static_cast<int64_t>(d);
  return d;
}

}  // namespace core::views
