// The loads of clients that log in and then take what they can, for the
// attack benchmark (scripts/bench attack), on the layer's codec:
//
//   opcua_attack_client sessions --port N --user U --password P --policy ID --seconds S
//     one connection making and activating sessions as fast as the server
//     answers; prints "SESSIONS <activated> <refused>".
//   opcua_attack_client items --port N --user U --password P --policy ID --seconds S [--session-timeout MS]
//     one session (asking for a time-out of MS, default 60,000): 10
//     subscriptions of 50,000 monitored items each on the server's current
//     time (a new value at every sample) with queues of 100, never
//     publishing; prints "ITEMS <created> <refused>" once they are asked
//     for, then holds them S seconds and leaves without closing.
//   opcua_attack_client login --port N --user U --password P --policy ID
//     one login; prints "LOGIN <milliseconds> <ok|failed>".
//
// Single-threaded; exits 1 when the server cannot be reached.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "live_server.h"
#include "opcua/node_ids.h"
#include "raw_subscriptions.h"
#include "user_login.h"

namespace {

using namespace opcua;
using opcua::testing::RawClient;
using Clock = std::chrono::steady_clock;

constexpr int kSubscriptions = 10;
constexpr int kItemsPerSubscription = 50000;
constexpr int kItemsPerCall = 1000;  // one chunk: the raw client does not split messages
constexpr std::uint32_t kQueueSize = 100;
constexpr double kPublishingIntervalMs = 50;

struct Settings {
    std::string mode;
    std::uint16_t port = 0;
    std::string user, password, policy = "username";
    double seconds = 10;
    double sessionTimeoutMs = 60000;
};

bool connected(RawClient& client, const Settings& s) { return client.connect(s.port) && client.openChannel(); }

int loopSessions(const Settings& s) {
    RawClient client;
    if (!connected(client, s)) return 1;
    long activated = 0, refused = 0;
    auto end = Clock::now() + std::chrono::duration<double>(s.seconds);
    while (Clock::now() < end) {
        if (testing::logInUser(client, s.user, s.password, s.policy).authenticationToken.isNull()) ++refused;
        else ++activated;
    }
    std::printf("SESSIONS %ld %ld\n", activated, refused);
    return 0;
}

int holdItems(const Settings& s) {
    RawClient client;
    if (!connected(client, s)) return 1;
    NodeId token = testing::logInUser(client, s.user, s.password, s.policy, s.sessionTimeoutMs).authenticationToken;
    if (token.isNull()) return 1;
    long created = 0, refused = 0;
    for (int sub = 0; sub < kSubscriptions; ++sub) {
        // The lifetime outlives the silence: the subscription stays.
        std::uint32_t id = testing::subscribe(client, token, kPublishingIntervalMs, 100000, 10000);
        const testing::ItemSpec spec{NodeId::num(0, id::Server_ServerStatus_CurrentTime), kQueueSize};
        for (int done = 0; done < kItemsPerSubscription; done += kItemsPerCall) {
            std::vector<StatusCode> results;
            testing::createItemsOn(client, token, id, kItemsPerCall, spec, &results);
            long good = std::count(results.begin(), results.end(), status::Good);
            created += good;
            refused += kItemsPerCall - good;
        }
    }
    std::printf("ITEMS %ld %ld\n", created, refused);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    return 0;  // no CloseSession: the session is left behind
}

int timeLogin(const Settings& s) {
    auto start = Clock::now();
    RawClient client;
    bool ok = connected(client, s) && !testing::logInUser(client, s.user, s.password, s.policy).authenticationToken.isNull();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("LOGIN %.1f %s\n", ms, ok ? "ok" : "failed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (argc > 1) s.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--port") s.port = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "--user") s.user = value;
        else if (key == "--password") s.password = value;
        else if (key == "--policy") s.policy = value;
        else if (key == "--seconds") s.seconds = std::stod(value);
        else if (key == "--session-timeout") s.sessionTimeoutMs = std::stod(value);
    }
    if (s.port == 0) return 2;
    if (s.mode == "sessions") return loopSessions(s);
    if (s.mode == "items") return holdItems(s);
    if (s.mode == "login") return timeLogin(s);
    std::fprintf(stderr, "usage: opcua_attack_client sessions|items|login --port N --user U --password P ...\n");
    return 2;
}
