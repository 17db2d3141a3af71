// An idle server sleeps: no serving loop wakes on a clock of its own while
// nothing comes in, whether no client is there or one sits logged in.
// Counted as the loops' voluntary context switches (each poll() that sleeps
// and returns is one) over a while of waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "live_server.h"
#include "thread_switches.h"

namespace opcua {
namespace {

using testing::LiveServer;
using testing::RawClient;

// The voluntary context switches of this process's serving loops so far.
std::uint64_t servingLoopSwitches() { return testing::voluntarySwitches("opcua-serve-"); }

TEST(IdleTest, ServingLoopsSleepWhileNothingComesIn) {
    testing::AllowAll access;
    ServerConfig config;
    config.accessControl = &access;
    config.servingThreads = 3;
    LiveServer server(config);
    ASSERT_NE(server.port, 0);
    auto client = std::make_unique<RawClient>();
    ASSERT_TRUE(client->connect(server.port));
    ASSERT_TRUE(client->openChannel());
    ASSERT_FALSE(client->logIn("alice").isNull());

    for (const char* phase : {"a client logged in", "the client gone, its session left"}) {
        SCOPED_TRACE(phase);
        std::uint64_t before = servingLoopSwitches();
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the span counted, not a wait for anything
        // Three loops polling every 50 ms woke some 180 times in it; the
        // first loop's look at its stop flag once a second is 3 (and the
        // client's going a few).
        EXPECT_LT(servingLoopSwitches() - before, 20u);
        client.reset();
    }
}

}  // namespace
}  // namespace opcua
