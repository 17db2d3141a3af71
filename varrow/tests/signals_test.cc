// The stop-signal watcher sleeps until a signal comes, then clears `running`.
// A program of its own: the signal goes to the whole process, so no thread
// may be running that does not block it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "eventually.h"
#include "model_fixture.h"
#include "server/signals.h"
#include "thread_switches.h"

namespace varrow {
namespace {

std::uint64_t watcherSwitches() { return opcua::testing::voluntarySwitches("varrow-signals"); }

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
