#pragma once
// SIGINT and SIGTERM, taken by a thread of their own instead of a handler, so
// that nothing runs in signal context. The first signal logs and clears
// `running`; a second one logs and ends the process with status 1.
//
// blockStopSignals() must run on the main thread before any other thread
// starts (threads inherit the mask). The watcher is owned by its creator and
// stops when destroyed; until then it sleeps on a signalfd and an eventfd
// that its destructor writes.

#include <atomic>
#include <thread>

#include "opcua/log.h"

namespace varrow {

void blockStopSignals();

class StopSignalWatcher {
public:
    // `running` and `log` must outlive the watcher.
    StopSignalWatcher(std::atomic<bool>& running, opcua::Logger& log);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

private:
    void watch();

    std::atomic<bool>& running_;
    opcua::Logger& log_;
    int signals_;
    int wake_;
    std::thread thread_;
};

}  // namespace varrow
