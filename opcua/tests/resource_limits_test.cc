// Clients that hold resources without logging in: idle connections, channels
// that never open, unactivated sessions (per channel, per peer and in all),
// unfinished messages; and the rules of activating a session from another
// channel. Over raw sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "hello_flood.h"
#include "live_server.h"
#include "opcua/node_ids.h"

namespace opcua {
namespace {

using testing::eventually;
using testing::LiveServer;
using testing::RawClient;

// Accepts anonymous tokens and user names with the password "pw"; records
// which identity contexts were ended.
class RecordingAccess : public AccessControl {
public:
    StatusCode activateSession(const NodeId&, const UserIdentity& identity, void*& context, const ActivationDone&) override {
        if (identity.type == UserTokenType::UserName && identity.password != "pw") return status::BadUserAccessDenied;
        context = reinterpret_cast<void*>(++activations);
        return status::Good;
    }
    void closeSession(const NodeId&, void* context) override {
        ended.push_back(reinterpret_cast<std::intptr_t>(context));
    }
    bool allowBrowseNode(const NodeId&, void*, const NodeId&, void*) override { return true; }

    // Written by the server thread; read by the test only after a reply.
    std::atomic<std::intptr_t> activations{0};
    std::vector<std::intptr_t> ended;
};

ServerConfig baseConfig(AccessControl& access) {
    ServerConfig c;
    c.accessControl = &access;
    c.endpoints = standardEndpoints(
        {}, {{"anonymous", UserTokenType::Anonymous}, {"username", UserTokenType::UserName}}, false);
    return c;
}

StatusCode errorCode(const std::string& chunk) {
    if (chunk.substr(0, 4) != "ERRF") return status::Good;
    Decoder d(std::string_view(chunk).substr(kHeaderSize), DecodeLimits{});
    return d.u32();
}

class Limits : public ::testing::Test {
protected:
    // Starts the server with `config` as the test has set it.
    void start() {
        server = std::make_unique<LiveServer>(config);
        ASSERT_NE(server->port, 0);
        port = server->port;
    }

    RecordingAccess access;
    ServerConfig config = baseConfig(access);
    std::unique_ptr<LiveServer> server;
    std::uint16_t port = 0;
};

std::unique_ptr<RawClient> openedFrom(std::uint16_t port, const char* source) {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->connect(port, source));
    EXPECT_TRUE(c->openChannel()) << source;
    return c;
}

// Time-outs that a test waits out are long enough for the steps before them
// to finish on a loaded machine, and the waits for them longer still.
constexpr auto kShortTimeout = std::chrono::seconds(2);
constexpr auto kLongWait = std::chrono::seconds(20);

TEST_F(Limits, AChannelNotOpenedWithinTheHandshakeTimeoutIsClosed) {
    config.handshakeTimeout = kShortTimeout;  // the HEL is answered well before it
    config.servingThreads = 2;
    start();
    // Connections go to the loops in turn: the first one's loop runs the
    // time-outs, the second one's sleeps until told.
    for (const char* loop : {"on the loop that runs the time-outs", "on another loop"}) {
        SCOPED_TRACE(loop);
        RawClient idle;
        ASSERT_TRUE(idle.connect(port));
        idle.send(idle.hello());
        EXPECT_EQ(idle.receiveChunk().substr(0, 4), "ACKF");
        EXPECT_TRUE(idle.closedByServer(kLongWait)) << "HEL and then nothing";
    }
}

TEST_F(Limits, ConnectionsWithoutALoginMakeRoomLeastAdvancedFirst) {
    config.maxConnections = 4;
    config.maxConnectionsWithoutLoginPerClient = 2;
    // No connection or session here has its chance taken by the clock.
    config.handshakeTimeout = kLongWait;
    config.unactivatedSessionTimeout = kLongWait;
    start();
    // A logged-in connection does not count against its address's share.
    auto alice = openedFrom(port, "127.0.0.1");
    NodeId session = alice->logIn("alice");
    ASSERT_FALSE(session.isNull());
    RawClient helloOnly;
    ASSERT_TRUE(helloOnly.connect(port, "127.0.0.1"));
    helloOnly.send(helloOnly.hello());
    ASSERT_EQ(helloOnly.receiveChunk().substr(0, 4), "ACKF");
    auto opened = openedFrom(port, "127.0.0.1");

    // Past the share of its address, those under way stay and a new one
    // comes in beside them.
    RawClient silent;
    ASSERT_TRUE(silent.connect(port, "127.0.0.1"));
    EXPECT_FALSE(opened->createSession().isNull()) << "closed for a newer connection of its address";
    // Past the total, a newcomer is judged at its HEL: the least advanced
    // goes, where one still within its chance to send its HEL goes last.
    auto other = openedFrom(port, "127.0.0.2");
    EXPECT_EQ(errorCode(helloOnly.receiveChunk()), status::BadTcpNotEnoughResources);
    auto third = openedFrom(port, "127.0.0.3");
    EXPECT_TRUE(silent.closedByServer()) << "it had not even sent HEL";
    // With each further along than its HEL, the newcomer is closed.
    RawClient fourth;
    ASSERT_TRUE(fourth.connect(port, "127.0.0.4"));
    fourth.send(fourth.hello());
    EXPECT_EQ(errorCode(fourth.receiveChunk()), status::BadTcpNotEnoughResources);
    EXPECT_TRUE(fourth.closedByServer());
    for (RawClient* kept : {other.get(), third.get()}) EXPECT_FALSE(kept->createSession().isNull());
    const std::string read = RawClient::readBody({NodeId::num(0, id::Server_ServerStatus_State)});
    EXPECT_EQ(alice->request(encoding::ReadRequest, read, session).serviceResult, status::Good)
        << "the logged-in one stays";
    // With every connection logged in or further along, one is refused at once.
    RawClient fifth;
    ASSERT_TRUE(fifth.connect(port, "127.0.0.5"));
    EXPECT_EQ(errorCode(fifth.receiveChunk()), status::BadTcpNotEnoughResources) << "before it sent anything";
}

TEST_F(Limits, AConnectionWithoutALoginPastTheHandshakeTimeoutMakesRoomForItsAddress) {
    config.maxConnectionsWithoutLoginPerClient = 1;
    config.handshakeTimeout = kShortTimeout;  // the channel opens and the newcomer's HEL is answered well before it
    start();
    auto idle = openedFrom(port, "127.0.0.1");
    RawClient newer;
    ASSERT_TRUE(newer.connect(port, "127.0.0.1"));
    newer.send(newer.hello());
    EXPECT_EQ(newer.receiveChunk().substr(0, 4), "ACKF");
    EXPECT_FALSE(idle->createSession().isNull()) << "a channel under way stays beside a newer connection";
    EXPECT_TRUE(eventually([&] {
        RawClient knock;
        knock.connect(port, "127.0.0.1");
        knock.send(knock.hello());
        return idle->closedByServer(std::chrono::milliseconds(100));
    })) << "once it has had its chance, it makes room";
}

TEST_F(Limits, ALoginGetsInBesideAFloodFromItsOwnAddress) {
    // 25 connections from the user's own address that send HEL only, or
    // nothing, each connected again as soon as it is closed.
    using Sends = testing::HelloFlood::Sends;
    for (Sends sends : {Sends::Hello, Sends::Nothing}) {
        SCOPED_TRACE(sends == Sends::Hello ? "HEL only" : "nothing");
        server.reset();
        start();
        testing::HelloFlood flood(port, {"127.0.0.1"}, 25, sends);
        for (int attempt = 0; attempt < 3; ++attempt) {
            RawClient user;
            ASSERT_TRUE(user.connect(port, "127.0.0.1"));
            EXPECT_TRUE(user.openChannel() && !user.logIn("alice").isNull()) << "attempt " << attempt;
        }
    }
}

TEST_F(Limits, WithEveryConnectionLoggedInANewOneGetsErrAndIsClosed) {
    config.maxConnections = 2;
    start();
    auto a = openedFrom(port, "127.0.0.1");
    auto b = openedFrom(port, "127.0.0.2");
    ASSERT_FALSE(a->logIn("alice").isNull() || b->logIn("bob").isNull());
    RawClient third;
    ASSERT_TRUE(third.connect(port, "127.0.0.3"));
    EXPECT_EQ(errorCode(third.receiveChunk()), status::BadTcpNotEnoughResources) << "all slots used";
    EXPECT_TRUE(third.closedByServer());
}

TEST_F(Limits, ConnectionsThatOnlySendHelloFromAFewHostsNeverKeepALoginOut) {
    // Four addresses of 25 connections each, each connected again once
    // closed: the default total, and a total they exceed.
    const std::vector<std::string> attackers = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"};
    for (std::size_t total : {config.maxConnections, std::size_t{20}}) {
        SCOPED_TRACE(total);
        server.reset();
        config.maxConnections = total;
        start();
        testing::HelloFlood flood(port, attackers, 25);
        for (int attempt = 0; attempt < 3; ++attempt) {
            RawClient user;
            ASSERT_TRUE(user.connect(port, "127.0.2.1"));
            EXPECT_TRUE(user.openChannel() && !user.logIn("alice").isNull()) << "attempt " << attempt;
        }
    }
}

TEST_F(Limits, ConnectionsThatOnlySendHelloFromMoreAddressesThanTheTotalNeverKeepALoginOut) {
    // One connection from each of 120 addresses, past the total of 100,
    // each connected again as soon as it is closed.
    std::vector<std::string> attackers;
    for (int i = 1; i <= 120; ++i) attackers.push_back("127.0.1." + std::to_string(i));
    start();
    testing::HelloFlood flood(port, attackers, 1);
    int in = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        RawClient user;
        bool loggedIn = user.connect(port, "127.0.2.1") && user.openChannel() && !user.logIn("alice").isNull();
        in += loggedIn;
    }
    EXPECT_GE(in, 9) << "logins of 10";
}

TEST_F(Limits, UnactivatedSessionsAreCappedPerChannelAndLiveShortly) {
    config.maxUnactivatedSessionsPerChannel = 2;
    config.unactivatedSessionTimeout = kShortTimeout;  // the third is refused while the first two live
    start();
    auto c = openedFrom(port, "127.0.0.1");
    StatusCode s = status::Good;
    EXPECT_FALSE(c->createSession(&s).isNull());
    EXPECT_FALSE(c->createSession(&s).isNull());
    c->createSession(&s);
    EXPECT_EQ(s, status::BadTooManySessions);
    EXPECT_TRUE(eventually([&] {
        c->createSession(&s);
        return s == status::Good;
    })) << "the unactivated sessions expire";
}

TEST_F(Limits, UnactivatedSessionsEndWithTheirChannel) {
    config.maxSessions = 2;
    config.unactivatedSessionTimeout = std::chrono::minutes(1);  // longer than the wait below
    start();
    auto first = openedFrom(port, "127.0.0.1");
    first->createSession();
    first->createSession();
    auto second = openedFrom(port, "127.0.0.1");
    StatusCode s = status::Good;
    second->createSession(&s);
    EXPECT_EQ(s, status::BadTooManySessions);
    first.reset();
    EXPECT_TRUE(eventually([&] {
        second->createSession(&s);
        return s == status::Good;
    }));
}

TEST_F(Limits, UnactivatedSessionsFillingEveryConnectionOfTwoPeersLeaveRoomForALogin) {
    start();
    std::vector<std::unique_ptr<RawClient>> channels;
    std::vector<std::vector<NodeId>> sessions;  // per channel, oldest first
    int refused = 0;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        for (std::size_t i = 0; i < config.maxConnectionsWithoutLoginPerClient; ++i) {
            channels.push_back(openedFrom(port, source));
            sessions.emplace_back();
            for (std::size_t k = 0; k < config.maxUnactivatedSessionsPerChannel; ++k) {
                StatusCode s = status::Good;
                sessions.back().push_back(channels.back()->createSession(&s));
                refused += s != status::Good;
            }
        }
    }
    EXPECT_EQ(refused, 0) << "a new one pushes out its peer's oldest";
    EXPECT_FALSE(openedFrom(port, "127.0.0.1")->logIn("alice").isNull()) << "a user gets in during the attack";

    const std::size_t perPeer = config.maxConnectionsWithoutLoginPerClient;
    EXPECT_EQ(channels.front()->activate(sessions.front().front(), "mallory", "pw"), status::BadSessionIdInvalid)
        << "the oldest went";
    for (std::size_t last : {perPeer - 1, 2 * perPeer - 1}) {
        EXPECT_EQ(channels[last]->activate(sessions[last].back(), "mallory", "pw"), status::Good)
            << "each peer's newest stayed";
    }
}

TEST_F(Limits, PastTheTotalOfUnactivatedSessionsTheOldestOfAllGoes) {
    config.maxUnactivatedSessionsPerClient = 2;
    config.maxUnactivatedSessions = 3;
    start();
    auto a = openedFrom(port, "127.0.0.2");
    auto b = openedFrom(port, "127.0.0.3");
    auto c = openedFrom(port, "127.0.0.4");
    NodeId a1 = a->createSession(), a2 = a->createSession(), b1 = b->createSession();
    NodeId c1 = c->createSession();
    ASSERT_FALSE(a1.isNull() || a2.isNull() || b1.isNull() || c1.isNull());
    EXPECT_EQ(a->activate(a1, "mallory", "pw"), status::BadSessionIdInvalid) << "the oldest of all went";
    // An activated session no longer counts: three unactivated ones fit again.
    ASSERT_EQ(a->activate(a2, "alice", "pw"), status::Good);
    NodeId c2 = c->createSession();
    EXPECT_EQ(b->activate(b1, "mallory", "pw"), status::Good);
    EXPECT_EQ(c->activate(c1, "mallory", "pw"), status::Good);
    EXPECT_EQ(c->activate(c2, "mallory", "pw"), status::Good);
}

// Channels that call CreateSession as fast as they are answered and never
// activate, each on a thread of its own until destroyed.
class SessionChurn {
public:
    SessionChurn(std::uint16_t port, const std::vector<std::string>& addresses, int channelsPerAddress) {
        for (const auto& from : addresses) {
            for (int i = 0; i < channelsPerAddress; ++i) {
                std::shared_ptr<RawClient> channel = openedFrom(port, from.c_str());
                threads_.emplace_back([this, channel] {
                    while (!stop_) {
                        StatusCode s = status::Good;
                        channel->createSession(&s);
                        if (s == status::Good) ++created_;
                    }
                });
            }
        }
    }
    ~SessionChurn() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    SessionChurn(const SessionChurn&) = delete;
    SessionChurn& operator=(const SessionChurn&) = delete;

    std::size_t created() const { return created_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> created_{0};
    std::vector<std::thread> threads_;
};

TEST_F(Limits, PastTheTotalALoginUnderWayIsNotClosedForAnotherChannelOfItsAddress) {
    config.maxUnactivatedSessions = 3;
    config.unactivatedSessionGrace = std::chrono::minutes(1);  // the steps below fit in it however slow
    start();
    auto user = openedFrom(port, "127.0.0.2");
    auto churn = openedFrom(port, "127.0.0.2");
    auto other = openedFrom(port, "127.0.0.3");
    NodeId u = user->createSession();
    NodeId o1 = other->createSession(), o2 = other->createSession();
    NodeId k = churn->createSession();
    ASSERT_FALSE(u.isNull() || o1.isNull() || o2.isNull() || k.isNull());
    EXPECT_EQ(user->activate(u, "alice", "pw"), status::Good);
    EXPECT_EQ(other->activate(o1, "mallory", "pw"), status::BadSessionIdInvalid) << "the crowded address's oldest went";
}

TEST_F(Limits, AChurnOfUnactivatedSessionsNeverClosesAUsersBeforeItsActivation) {
    start();
    std::vector<std::string> attackers;
    for (int i = 1; i <= 8; ++i) attackers.push_back("127.0.3." + std::to_string(i));
    SessionChurn churn(port, attackers, 3);
    ASSERT_TRUE(eventually([&] { return churn.created() > 200; })) << "the churn runs";
    // From an address of its own, and from one of the churning addresses on a channel of its own.
    for (const char* from : {"127.0.2.1", "127.0.3.1"}) {
        SCOPED_TRACE(from);
        auto user = openedFrom(port, from);
        for (int attempt = 0; attempt < 3; ++attempt) {
            NodeId session = user->createSession();
            ASSERT_FALSE(session.isNull()) << "attempt " << attempt;
            // A client that takes its time between the two, well within the grace.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(user->activate(session, "alice", "pw"), status::Good) << "attempt " << attempt;
        }
    }
}

TEST_F(Limits, SessionActivationFollowsTheChannelAndIdentityRules) {
    start();
    auto a = openedFrom(port, "127.0.0.1");
    auto b = openedFrom(port, "127.0.0.1");
    NodeId session = a->createSession();
    ASSERT_FALSE(session.isNull());
    EXPECT_EQ(b->activate(session, "alice", "pw"), status::BadSecureChannelIdInvalid) << "first activation elsewhere";
    ASSERT_EQ(a->activate(session, "alice", "pw"), status::Good);
    EXPECT_EQ(b->activate(session, "bob", "pw"), status::BadIdentityChangeNotSupported) << "taken over by another user";
    EXPECT_TRUE(access.ended.empty());
    ASSERT_EQ(b->activate(session, "alice", "pw"), status::Good) << "the same user moves the session";
    EXPECT_EQ(access.ended, std::vector<std::intptr_t>{1}) << "the first activation's identity ended";
    ASSERT_EQ(b->activate(session, "bob", "pw"), status::Good) << "a change of user on its own channel";
    EXPECT_EQ(access.ended, (std::vector<std::intptr_t>{1, 2}));
    EXPECT_EQ(b->activate(session, "bob", "wrong"), status::BadUserAccessDenied);
    EXPECT_EQ(access.ended.size(), 2u) << "a refused activation keeps the identity";
}

TEST_F(Limits, UnfinishedMessagesShareOneBudget) {
    config.maxPendingMessageBytes = 300000;
    config.maxMessageSizeBeforeActivation = 1 << 20;
    config.servingThreads = 2;
    start();
    // Each message fits the budget alone, the two together do not. The
    // channels are served by different loops, so which one takes the last
    // chunk that fits is up to their threads: the other one is refused.
    const std::string part(60000, 'x');
    std::vector<std::unique_ptr<RawClient>> channels;
    for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
        channels.push_back(openedFrom(port, source));
        for (int i = 0; i < 3; ++i) channels.back()->send(channels.back()->messageChunk('C', part));
    }
    std::size_t refused = 0;
    std::string reply;
    ASSERT_TRUE(eventually([&] {
        for (refused = 0; refused < channels.size(); ++refused) {
            reply = channels[refused]->receiveChunk(std::chrono::milliseconds(10));
            if (!reply.empty()) return true;
        }
        return false;
    })) << "neither was refused";
    EXPECT_EQ(errorCode(reply), status::BadTcpNotEnoughResources);
    EXPECT_TRUE(channels[refused]->closedByServer());
    RawClient& kept = *channels[1 - refused];
    kept.send(kept.messageChunk('F', part));
    EXPECT_EQ(kept.receiveChunk().substr(0, 4), "MSGF") << "the other's message was taken whole";
}

TEST_F(Limits, OnlySmallMessagesBeforeActivation) {
    config.maxMessageSizeBeforeActivation = 100000;
    start();
    const std::string part(60000, 'x');
    auto anonymous = openedFrom(port, "127.0.0.1");
    anonymous->send(anonymous->messageChunk('C', part));
    anonymous->send(anonymous->messageChunk('C', part));
    EXPECT_EQ(errorCode(anonymous->receiveChunk()), status::BadTcpMessageTooLarge);

    auto member = openedFrom(port, "127.0.0.1");
    NodeId session = member->createSession();
    ASSERT_EQ(member->activate(session), status::Good);
    member->send(member->messageChunk('C', part));
    member->send(member->messageChunk('C', part));
    member->send(member->messageChunk('F', part));
    EXPECT_EQ(member->receiveChunk().substr(0, 4), "MSGF") << "served, as a fault of the garbage body";
}

}  // namespace
}  // namespace opcua
