// Logged-in clients that hold sessions: the share of one user (its oldest
// session goes for a new one), the cap of one secure channel, and the
// granted session time-out. Over raw sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "eventually.h"
#include "live_server.h"
#include "opcua/node_ids.h"

namespace opcua {
namespace {

using testing::LiveServer;
using testing::RawClient;

// Accepts every user with the password "pw"; records whose identities ended.
class UserAccess : public AccessControl {
public:
    // Each accepted activation gets the next number as its context, starting at 1, so a test can
    // tell from `ended` exactly which login was closed. A wrong password returns before the count
    // moves and uses up no number.
    StatusCode activateSession(const NodeId&, const UserIdentity& identity, void*& context,
                               const ActivationDone&) override {
        if (identity.password != "pw") return status::BadUserAccessDenied;
        context = reinterpret_cast<void*>(++activations);
        return status::Good;
    }
    // Runs on the server's side while a test may be polling `endedNow`, hence the lock around the
    // vector.
    void closeSession(const NodeId&, void* context) override {
        std::lock_guard guard(mutex);
        ended.push_back(reinterpret_cast<std::intptr_t>(context));
    }
    bool allowBrowseNode(const NodeId&, void*, const NodeId&, void*) override { return true; }

    // Returns a copy made under the lock, so the caller can compare it while further sessions end.
    std::vector<std::intptr_t> endedNow() {
        std::lock_guard guard(mutex);
        return ended;
    }

    std::atomic<std::intptr_t> activations{0};
    // Guards `ended` only; `activations` is atomic and needs no lock.
    std::mutex mutex;
    std::vector<std::intptr_t> ended;
};

// What a Read of the server's state on the session answers.
StatusCode readOn(RawClient& client, const NodeId& token) {
    return client.request(encoding::ReadRequest, RawClient::readBody({NodeId::num(0, id::Server_ServerStatus_State)}),
                          token)
        .serviceResult;
}

// Member order matters: `access` comes before `config`, which stores its address, and `server`
// comes last so that it is destroyed first, while both are still there. Tests change `config`
// before `start`, which hands it to the server.
class SessionLimits : public ::testing::Test {
protected:
    void start() {
        server = std::make_unique<LiveServer>(config);
        ASSERT_NE(server->port, 0);
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // A client that failed to connect is therefore still returned, with the failure recorded.
    std::unique_ptr<RawClient> opened() {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(server->port));
        EXPECT_TRUE(c->openChannel());
        return c;
    }

    UserAccess access;
    ServerConfig config = [this] {
        ServerConfig c;
        c.accessControl = &access;
        return c;
    }();
    std::unique_ptr<LiveServer> server;
};

// All logins share one channel, so the closing is due to the user's share and not to a lost
// connection. They are numbered in order: mallory 1 and 2, alice 3, then mallory 4, which pushes
// out number 1.
TEST_F(SessionLimits, ANewSessionOfAUserPastItsShareClosesThatUsersOldest) {
    config.maxSessionsPerUser = 2;
    start();
    auto client = opened();
    NodeId first = client->logIn("mallory");
    NodeId second = client->logIn("mallory");
    NodeId other = client->logIn("alice");
    ASSERT_FALSE(first.isNull() || second.isNull() || other.isNull());
    EXPECT_TRUE(access.endedNow().empty());

    NodeId third = client->logIn("mallory");
    ASSERT_FALSE(third.isNull()) << "the newest always gets in";
    EXPECT_EQ(readOn(*client, first), status::BadSessionIdInvalid) << "the oldest of mallory's went";
    EXPECT_EQ(access.endedNow(), std::vector<std::intptr_t>{1}) << "with its identity (and what it held)";
    for (const NodeId& kept : {second, third, other}) EXPECT_EQ(readOn(*client, kept), status::Good);

    // Looping logins of one account never take the other accounts' slots.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(client->logIn("mallory").isNull());
    EXPECT_EQ(readOn(*client, other), status::Good);
    // A second session for alice just fits her share of two, however often mallory has logged in.
    EXPECT_FALSE(client->logIn("alice").isNull());
}

// The cap is applied at activation: carol's session can be created on the full channel but not
// activated. Activating bob's again adds no session to the count, so it passes even at the cap.
TEST_F(SessionLimits, AChannelHoldsAtMostItsCapOfActivatedSessions) {
    config.maxSessionsPerChannel = 2;
    start();
    auto client = opened();
    ASSERT_FALSE(client->logIn("alice").isNull());
    NodeId bob = client->logIn("bob");
    ASSERT_FALSE(bob.isNull());
    NodeId carol = client->createSession();
    EXPECT_EQ(client->activate(carol, "carol", "pw"), status::BadTooManySessions);
    EXPECT_EQ(client->activate(bob, "bob", "pw"), status::Good) << "a session on it may activate again";
    EXPECT_FALSE(opened()->logIn("carol").isNull()) << "another channel has room";
}

// The expected values put the range at 10000 to 600000 ms: an hour is cut to 600000, 1 is raised
// to 10000 and 30000 is granted as asked. Infinities land on the nearer bound.
TEST_F(SessionLimits, TheGrantedSessionTimeoutIsBoundedAndNamedInTheReply) {
    struct Case {
        double requested;
        double granted;
    };
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // Not a number asks for nothing in particular: the least, as below the range.
    const Case cases[] = {{3600000, 600000}, {1, 10000},         {30000, 30000},
                          {kInfinity, 600000}, {-kInfinity, 10000}, {std::numeric_limits<double>::quiet_NaN(), 10000}};
    start();
    auto client = opened();
    const std::string read = RawClient::readBody({NodeId::num(0, id::Server_ServerStatus_State)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // Starts as an error, so that a call that never sets it cannot pass as Good.
        StatusCode result = status::BadInternalError;
        auto created = client->createSessionReply(&result, c.requested);
        EXPECT_EQ(result, status::Good);
        EXPECT_EQ(created.revisedTimeoutMs, c.granted);
        ASSERT_EQ(client->activate(created.authenticationToken, "alice", "pw"), status::Good);
        // Read within the same turn, because every turn logs alice in once more and a later login
        // may close an earlier session of hers.
        EXPECT_EQ(client->request(encoding::ReadRequest, read, created.authenticationToken).serviceResult, status::Good)
            << "the session serves";
    }
}

TEST_F(SessionLimits, AnAbandonedSessionGoesAtItsTimeout) {
    // Without lowering the minimum, the 300 ms requested below would be raised to it and the
    // session would outlast the wait.
    config.minSessionTimeoutMs = 300;
    start();
    // Declared outside the block because the token is needed after the client that held it is
    // gone.
    NodeId abandoned;
    {
        auto gone = opened();
        abandoned = gone->createSessionReply(nullptr, 300).authenticationToken;
        ASSERT_EQ(gone->activate(abandoned, "mallory", "pw"), status::Good);
    }
    // The first client has been destroyed by now, yet its activated session lives on until the
    // time-out. The wait polls for the end of identity 1 instead of sleeping a fixed time, and
    // only then is the session expected to be unknown.
    auto client = opened();
    EXPECT_TRUE(testing::eventually([&] { return access.endedNow() == std::vector<std::intptr_t>{1}; }));
    EXPECT_EQ(readOn(*client, abandoned), status::BadSessionIdInvalid);
}

}  // namespace
}  // namespace opcua
