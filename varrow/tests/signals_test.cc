// The stop-signal watcher sleeps until a signal comes, then clears `running`.
// A program of its own: the signal goes to the whole process, so no thread
// may be running that does not block it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "eventually.h"
#include "model_fixture.h"
#include "server/signals.h"

namespace varrow {
namespace {

// The voluntary context switches of the watcher thread so far; each wait
// that sleeps and returns is one.
std::uint64_t watcherSwitches() {
    std::uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        if (name != "varrow-signals") continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
        }
    }
    ::closedir(tasks);
    return total;
}

TEST(StopSignalWatcherTest, SleepsUntilTheFirstSignalWhichClearsRunning) {
    blockStopSignals();
    RecordingLogger log;
    std::atomic<bool> running{true};
    StopSignalWatcher watcher(running, log);
    std::uint64_t before = watcherSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the span counted, not a wait for anything
    // A watcher looking at a stop flag five times a second woke some 10 times in it.
    EXPECT_LT(watcherSwitches() - before, 3u);
    EXPECT_TRUE(running);

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(opcua::testing::eventually([&] { return !running.load(); }));
    EXPECT_TRUE(opcua::testing::eventually([&] { return log.saw("received ctrl-c"); }));
}

TEST(StopSignalWatcherTest, ItsOwnStopEndsTheWaitWithoutASignal) {
    blockStopSignals();
    RecordingLogger log;
    std::atomic<bool> running{true};
    { StopSignalWatcher watcher(running, log); }  // returns only once the thread has ended
    EXPECT_TRUE(running);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace varrow
