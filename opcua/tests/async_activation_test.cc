// Activations whose hook answers later: the loop serves other clients
// meanwhile, newer sessions do not push them out, and every context handed
// over comes back to closeSession once, whatever the outcome. Over raw
// sockets.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "live_server.h"

namespace opcua {
namespace {

using testing::LiveServer;
using testing::RawClient;

// Anonymous tokens are accepted at once; user names are held until the test
// finishes them through the kept ActivationDone.
class HoldingAccess : public AccessControl {
public:
    StatusCode activateSession(const NodeId&, const UserIdentity& identity, void*& context,
                               const ActivationDone& done) override {
        if (identity.type != UserTokenType::UserName) return status::Good;
        std::lock_guard lock(mutex);
        context = &held;
        pending.push_back(done);
        return status::GoodCompletesAsynchronously;
    }
    void closeSession(const NodeId&, void* context) override {
        std::lock_guard lock(mutex);
        if (context == &held) ++heldEnded;
    }
    bool allowBrowseNode(const NodeId&, void*, const NodeId&, void*) override { return true; }

    std::size_t heldCount() {
        std::lock_guard lock(mutex);
        return pending.size();
    }
    ActivationDone lastHeld() {
        std::lock_guard lock(mutex);
        return pending.back();
    }
    int endedCount() {
        std::lock_guard lock(mutex);
        return heldEnded;
    }

    std::mutex mutex;
    int held = 0;  // its address marks the held activations' context
    std::vector<ActivationDone> pending;
    int heldEnded = 0;
};

// A Read of no nodes: BadNothingToDo on an active session, BadSessionNotActivated otherwise.
StatusCode emptyRead(RawClient& c, const NodeId& session) {
    std::string body;
    Encoder e(body);
    e.f64(0);
    e.u32(0);
    e.arrayLength(0);
    return c.request(encoding::ReadRequest, body, session).serviceResult;
}

bool waitUntil(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class AsyncActivation : public ::testing::Test {
protected:
    void SetUp() override {
        config.accessControl = &access;
        config.endpoints = standardEndpoints(
            {}, {{"anonymous", UserTokenType::Anonymous}, {"username", UserTokenType::UserName}}, false);
    }
    void start() {
        server = std::make_unique<LiveServer>(config);
        ASSERT_NE(server->port, 0);
    }
    std::unique_ptr<RawClient> opened() {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(server->port));
        EXPECT_TRUE(c->openChannel());
        return c;
    }
    // A client of its own whose user-name activation the hook holds.
    struct Held {
        std::unique_ptr<RawClient> client;
        NodeId session;
        std::future<StatusCode> answer;
    };
    Held holdActivation() {
        Held h{opened(), {}, {}};
        h.session = h.client->createSession();
        std::size_t before = access.heldCount();
        h.answer = std::async(std::launch::async,
                              [c = h.client.get(), s = h.session] { return c->activate(s, "alice", "pw"); });
        EXPECT_TRUE(waitUntil([&] { return access.heldCount() > before; }));
        return h;
    }

    HoldingAccess access;
    ServerConfig config;
    std::unique_ptr<LiveServer> server;
};

TEST_F(AsyncActivation, OtherClientsAreServedWhileALoginIsHeldAndItCompletesLater) {
    start();
    Held slow = holdActivation();

    auto other = opened();
    NodeId otherSession = other->createSession();
    ASSERT_EQ(other->activate(otherSession), status::Good);
    EXPECT_EQ(emptyRead(*other, otherSession), status::BadNothingToDo);
    EXPECT_EQ(slow.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still held";

    access.lastHeld()(status::Good);
    EXPECT_EQ(slow.answer.get(), status::Good);
    EXPECT_EQ(emptyRead(*slow.client, slow.session), status::BadNothingToDo) << "active now";
    access.lastHeld()(status::BadUserAccessDenied);  // a second answer changes nothing
    EXPECT_EQ(emptyRead(*slow.client, slow.session), status::BadNothingToDo);
    EXPECT_EQ(access.endedCount(), 0);
}

TEST_F(AsyncActivation, ARefusedOrUnansweredLoginIsDeniedAndItsContextGivenBack) {
    config.activationTimeout = std::chrono::milliseconds(300);
    start();
    struct Case {
        const char* name;
        bool answer;  // false: the hook never answers
    };
    for (const Case& c : {Case{"refused", true}, Case{"unanswered", false}}) {
        SCOPED_TRACE(c.name);
        int endedBefore = access.endedCount();
        Held held = holdActivation();
        if (c.answer) access.lastHeld()(status::BadUserAccessDenied);
        EXPECT_EQ(held.answer.get(), status::BadUserAccessDenied);
        EXPECT_TRUE(waitUntil([&] { return access.endedCount() == endedBefore + 1; }));
        access.lastHeld()(status::Good);  // too late: ignored
        EXPECT_EQ(emptyRead(*held.client, held.session), status::BadSessionNotActivated);
    }
}

TEST_F(AsyncActivation, AHeldLoginIsNotPushedOutByNewerUnactivatedSessions) {
    config.maxUnactivatedSessionsPerClient = 1;
    start();
    Held held = holdActivation();
    StatusCode created = status::Good;
    opened()->createSession(&created);
    EXPECT_EQ(created, status::BadTooManySessions) << "the peer's one unactivated session is logging in";
    access.lastHeld()(status::Good);
    EXPECT_EQ(held.answer.get(), status::Good);
    EXPECT_FALSE(opened()->createSession().isNull());
}

TEST_F(AsyncActivation, ShutdownAnswersAHeldLoginAndGivesItsContextBack) {
    start();
    Held held = holdActivation();
    auto done = access.lastHeld();
    server.reset();
    EXPECT_NE(held.answer.get(), status::Good);
    EXPECT_EQ(access.endedCount(), 1);
    done(status::Good);  // after the server is gone: ignored
    EXPECT_EQ(access.endedCount(), 1);
}

TEST_F(AsyncActivation, ASecondActivationWhileOneIsHeldIsRefused) {
    start();
    Held held = holdActivation();
    auto second = opened();
    EXPECT_EQ(second->activate(held.session), status::BadInvalidState);
    access.lastHeld()(status::Good);
    EXPECT_EQ(held.answer.get(), status::Good);
}

}  // namespace
}  // namespace opcua
