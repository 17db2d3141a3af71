#pragma once
// The generated table of status code names (gen/out/status_names.cc).

#include <cstddef>
#include <cstdint>

namespace opcua {

struct StatusName {
    std::uint32_t code;
    const char* name;
};

extern const StatusName kStatusNames[];
extern const std::size_t kStatusNameCount;

}  // namespace opcua
