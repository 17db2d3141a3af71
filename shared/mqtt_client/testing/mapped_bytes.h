#pragma once
// Tests' reading of the calling process's address space, for the tests that
// limit it just above what is mapped (RLIMIT_AS).

#include <cstddef>
#include <fstream>
#include <string>

namespace core::test {

// The process's address space, in bytes; 0 when unreadable.
inline std::size_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) << 10;
  }
  return 0;
}

}  // namespace core::test
