#include <algorithm>

#include "opcua/status.h"
#include "status_table.h"

namespace opcua {

std::string_view statusName(StatusCode code) {
    // The table is sorted by code; the info bits do not change the name.
    std::uint32_t key = code & 0xFFFF0000u;
    const StatusName* end = kStatusNames + kStatusNameCount;
    const StatusName* it =
        std::lower_bound(kStatusNames, end, key, [](const StatusName& s, std::uint32_t k) { return s.code < k; });
    return it != end && it->code == key ? it->name : "Unknown";
}

}  // namespace opcua
