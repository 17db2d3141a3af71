/*
 * Turns SIGINT and SIGTERM into readable data on a descriptor, which one watcher thread polls
 * together with an eventfd. The signals must be blocked first, or they take their default action
 * instead of queuing for the signalfd. The shared running flag also tells a first signal from a
 * second, and the destructor ends the poll through the eventfd.
 */
#include "server/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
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

int openSignalFd() {
    sigset_t set = stopSignals();
    return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The thread is the last member initialised, so it starts with both descriptors and both
// references already set.
StopSignalWatcher::StopSignalWatcher(std::atomic<bool>& running, opcua::Logger& log)
    : running_(running),
      log_(log),
      signals_(openSignalFd()),
      wake_(eventfd(0, EFD_CLOEXEC)),
      thread_([this] { watch(); }) {
    ::pthread_setname_np(thread_.native_handle(), "varrow-signals");
    if (signals_ < 0 || wake_ < 0) {
        opcua::logf(log_, opcua::LogLevel::Error, opcua::LogCategory::Userland, "stop signals not watched: errno %d",
                    errno);
    }
}

// The join comes before the closes: the watcher would otherwise still poll descriptor numbers that
// the process may have reused.
StopSignalWatcher::~StopSignalWatcher() {
    if (wake_ >= 0) {
        // Only a full counter fails a write, and a full counter wakes the watcher as well.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
    }
    thread_.join();
    if (signals_ >= 0) close(signals_);
    if (wake_ >= 0) close(wake_);
}

void StopSignalWatcher::watch() {
    // Without the eventfd nothing could end the wait, so the watcher does not start.
    if (wake_ < 0) return;
    // poll skips a negative descriptor, so with no signalfd the thread just waits for the eventfd.
    pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info;
        if (read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        opcua::logf(log_, opcua::LogLevel::Info, opcua::LogCategory::Userland, "received ctrl-c");
        // exchange returns the old value: true for the first signal, false once the flag is
        // already cleared, by whichever thread.
        if (!running_.exchange(false)) {
            opcua::logf(log_, opcua::LogLevel::Error, opcua::LogCategory::Userland,
                        "received ctrl-c twice -> force exit");
            // Skips static destructors and exit handlers, which could hang on threads that are
            // still running.
            _exit(1);
        }
    }
}

}  // namespace varrow
