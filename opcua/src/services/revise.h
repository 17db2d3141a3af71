#pragma once
// Durations a client asks for arrive as doubles, any of them NaN or
// infinite. Each is revised into the server's range before it is cast, as a
// cast of a value outside the target type's range is undefined.

#include <algorithm>
#include <cmath>

namespace opcua {

// `requested` clamped to [lo, hi]; NaN asks for nothing in particular and
// gets `lo`, as a request below the range does.
inline double revisedInto(double requested, double lo, double hi) {
    return std::isnan(requested) ? lo : std::clamp(requested, lo, hi);
}

}  // namespace opcua
