// Ended sessions give their memory back to the system: many small sessions
// with monitored items, left to time out, and the process's resident memory
// afterwards. Over raw sockets, with the server in this process.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "live_server.h"
#include "opcua/node_ids.h"
#include "raw_subscriptions.h"

namespace opcua {
namespace {

using testing::LiveServer;
using testing::RawClient;

// Accepts every identity; counts the sessions that ended.
class CountingAccess : public AccessControl {
public:
    StatusCode activateSession(const NodeId&, const UserIdentity&, void*&, const ActivationDone&) override {
        return status::Good;
    }
    void closeSession(const NodeId&, void*) override {
        std::lock_guard guard(mutex);
        ++ended;
    }
    bool allowBrowseNode(const NodeId&, void*, const NodeId&, void*) override { return true; }

    std::size_t endedNow() {
        std::lock_guard guard(mutex);
        return ended;
    }

private:
    std::mutex mutex;
    std::size_t ended = 0;
};

// The process's resident memory in KiB, from /proc/self/status.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = false;  // a sanitizer's allocator keeps what it likes
#else
constexpr bool kOwnAllocator = true;
#endif

TEST(SessionMemory, SmallSessionsThatTimeOutGiveTheirMemoryBack) {
    if (!kOwnAllocator) GTEST_SKIP() << "the allocator is the sanitizer's";
    constexpr int kSessions = 20;
    constexpr int kItemsPerSession = 4000;
    constexpr int kItemsPerCall = 1000;
    // Long enough that the first sessions still live when the last are made
    // on a loaded machine.
    constexpr double kSessionTimeoutMs = 10000;
    CountingAccess access;
    ServerConfig config;
    config.accessControl = &access;
    config.minSessionTimeoutMs = kSessionTimeoutMs;
    LiveServer server(config);
    ASSERT_NE(server.port, 0);
    const long before = residentKiB();
    long peak = before;
    {
        // Each session a channel of its own, left without a CloseSession.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kSessions; ++i) {
            auto client = std::make_unique<RawClient>();
            ASSERT_TRUE(client->connect(server.port) && client->openChannel());
            NodeId token = client->createSessionReply(nullptr, kSessionTimeoutMs).authenticationToken;
            ASSERT_EQ(client->activate(token, "user", "pw"), status::Good);
            // A slow publishing interval and a value that does not change:
            // the items hold memory, not the loop.
            std::uint32_t subscription = testing::subscribe(*client, token, 10000, 100, 10);
            ASSERT_NE(subscription, 0u);
            std::vector<StatusCode> results;
            for (int done = 0; done < kItemsPerSession; done += kItemsPerCall) {
                testing::createItemsOn(*client, token, subscription, kItemsPerCall, {}, &results);
            }
            ASSERT_EQ(std::count(results.begin(), results.end(), status::Good), kItemsPerSession);
            clients.push_back(std::move(client));
            peak = std::max(peak, residentKiB());
        }
    }
    ASSERT_GT(peak - before, 20 * 1024) << "the items take room";
    ASSERT_TRUE(testing::eventually([&] { return access.endedNow() == kSessions; }, std::chrono::seconds(90)));
    // Most of what they held goes back (the first timed-out sessions' trim
    // may come before the last ones end: waited for, not timed).
    EXPECT_TRUE(testing::eventually([&] { return residentKiB() - before < (peak - before) / 2; }))
        << "before " << before << " KiB, peak " << peak << " KiB, now " << residentKiB() << " KiB";
}

}  // namespace
}  // namespace opcua
