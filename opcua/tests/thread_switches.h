#pragma once
// How often threads of this process slept and woke: the voluntary context
// switches of the threads whose name begins with a prefix (each wait that
// sleeps and returns is one).

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace opcua::testing {

inline std::uint64_t voluntarySwitches(const std::string& namePrefix) {
    std::uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        if (name.rfind(namePrefix, 0) != 0) continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
        }
    }
    ::closedir(tasks);
    return total;
}

}  // namespace opcua::testing
