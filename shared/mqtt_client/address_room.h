#pragma once
// Room left under an address-space limit (RLIMIT_AS), for what would take
// much of it: a fiber's stack, a new thread. A thread whose first
// allocation finds no room ends the process inside the allocator (its
// per-thread cache is never made), where a stack or a thread refused only
// refuses its work; so both stop while kRoomBytes (at most an eighth of the
// limit) is still free, and that much stays for the heap.
//
// Threads: any; takes no lock.

#include <cstddef>

namespace core::mqtt_client {

inline constexpr std::size_t kRoomBytes = std::size_t{128} << 20;

// True without a limit, or while the room can still be mapped (probed by
// mapping it for a moment).
bool AddressRoomLeft();

}  // namespace core::mqtt_client
