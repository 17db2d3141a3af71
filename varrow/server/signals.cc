#include "server/signals.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace varrow {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

constexpr long kWatchSliceNs = 200'000'000;  // how soon the watcher sees its own stop

}  // namespace

void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::atomic<bool>& running, opcua::Logger& log)
    : running_(running), log_(log), thread_([this] { watch(); }) {}

StopSignalWatcher::~StopSignalWatcher() {
    stop_ = true;
    thread_.join();
}

void StopSignalWatcher::watch() {
    sigset_t set = stopSignals();
    timespec slice{0, kWatchSliceNs};
    while (!stop_) {
        if (sigtimedwait(&set, nullptr, &slice) < 0) continue;
        opcua::logf(log_, opcua::LogLevel::Info, opcua::LogCategory::Userland, "received ctrl-c");
        if (!running_.exchange(false)) {
            opcua::logf(log_, opcua::LogLevel::Error, opcua::LogCategory::Userland,
                        "received ctrl-c twice -> force exit");
            _exit(1);
        }
    }
}

}  // namespace varrow
