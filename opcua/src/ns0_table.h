#pragma once
// The generated namespace 0 tables (gen/out/ns0_table.cc).

#include <cstddef>
#include <cstdint>

namespace opcua::ns0 {

struct Ns0Node {
    std::uint32_t id;
    std::uint8_t nodeClass;
    const char* browseName;
    const char* displayName;  // null: same as the browse name
    std::uint32_t dataType;
    std::int8_t valueRank;
    std::uint8_t accessLevel;
    std::uint8_t eventNotifier;
    std::uint8_t flags;       // kAbstract | kSymmetric | kExecutable
    const char* inverseName;  // null: none
};

inline constexpr std::uint8_t kAbstract = 1;
inline constexpr std::uint8_t kSymmetric = 2;
inline constexpr std::uint8_t kExecutable = 4;

// Forward references; the loader adds the inverse side.
struct Ns0Reference {
    std::uint32_t source;
    std::uint32_t type;
    std::uint32_t target;
};

extern const Ns0Node kNodes[];
extern const std::size_t kNodeCount;
extern const Ns0Reference kReferences[];
extern const std::size_t kReferenceCount;

}  // namespace opcua::ns0
