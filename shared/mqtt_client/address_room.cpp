/*
 * Probes for free address space by mapping a block and unmapping it at once; where no limit is set
 * or it cannot be read, the answer is true without a probe.
 */
#include "shared/mqtt_client/address_room.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>

namespace core::mqtt_client {

bool AddressRoomLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // A 512 MiB limit gives a 64 MiB probe; from 1 GiB up it stays at 128 MiB.
  const std::size_t room = std::min<std::size_t>(kRoomBytes, limit.rlim_cur / 8);
  void* probe = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, room);
  return true;
}

}  // namespace core::mqtt_client
