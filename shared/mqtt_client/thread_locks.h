#pragma once
// Counts the locks tied to their thread that the calling thread holds: the
// C library's mutexes and read-write locks, under std::mutex, its timed and
// recursive kinds, std::shared_mutex and every library's own. The process's
// calls to lock and unlock them go through this count (the functions are
// defined here and hand on to the C library's, or a sanitizer's), so a
// suspending task pool sees a plain std::lock_guard held across a wait:
// another task on the same worker could take or free that lock meanwhile.
//
// Threads: each thread sees its own count. A lock taken by one thread and
// freed by another (not allowed for these kinds) would skew both counts.

namespace core::mqtt_client {

int HeldThreadLocks();

}  // namespace core::mqtt_client
