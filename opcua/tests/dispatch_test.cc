// The service dispatcher: session rules, the time-stamp rule, operation
// limits and malformed bodies all end in the right ServiceFault.

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "opcua/encoding_ids.h"
#include "opcua/node_ids.h"

namespace opcua {
namespace {

using testing::CoreFixture;

// A Read of the server state's value, `nodes` times over.
std::string stateReadBody(std::size_t nodes) {
    // The fixed part takes 16 bytes: 8 for the maximum age, 4 for the time-stamp choice and 4 for
    // the count. With `nodes` 0 the body ends there and is still well formed.
    std::string body;
    Encoder e(body);
    e.f64(0);
    e.u32(0);  // source time stamps
    e.arrayLength(nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        e.nodeId(NodeId::num(0, id::Server_ServerStatus_State));
        e.u32(static_cast<std::uint32_t>(AttributeId::Value));
        e.nullString();
        e.qualifiedName({});
    }
    return body;
}

// The two parts of a reply that tell a served request from a fault; the numeric type id is enough,
// as the expected types are all in namespace 0.
struct Outcome {
    std::uint32_t type;
    StatusCode result;
};

// Decodes just the reply header. The handle must be the 7 that serve() puts in each request. An
// empty string, which serve() returns when there is no body behind the chunk headers, fails the
// decoder check here; the expectations don't stop the test, so the caller still compares what was
// read.
Outcome outcome(const std::string& reply) {
    Decoder d(reply, DecodeLimits{});
    auto h = CoreFixture::replyHeader(d);
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(h.requestHandle, 7u);
    return {h.type.numeric, h.serviceResult};
}

TEST(Dispatch, ServesAnActiveSessionAndFaultsEverythingElse) {
    CoreFixture f;
    NodeId active = f.activeSession();
    // Left unactivated on the fixture's own channel 1, so that activation is the one thing it
    // lacks; the next session is activated but belongs to channel 2.
    Session& idle = f.core.sessions.create(1, "127.0.0.1", std::chrono::hours(1), "not activated");
    Session& elsewhere = f.core.sessions.create(2, "127.0.0.1", std::chrono::hours(1), "other channel");
    elsewhere.activated = true;
    NodeId unknown = NodeId::str(0, "no such token");
    // The bodies are sized around the fixture's limit of 4 nodes per Read: 2 pass, 5 are one too
    // many. The truncated body keeps 20 bytes, the 16 of the fixed part and 4 more, though its
    // count promises two nodes. Twelve 0xFF bytes are three lengths of -1, which encode a null
    // string and two null arrays.
    struct Case {
        const char* name;
        std::uint32_t request;
        std::string body;
        NodeId token;
        Outcome expected;
    } cases[] = {
        {"read", encoding::ReadRequest, stateReadBody(2), active, {encoding::ReadResponse, status::Good}},
        {"unknown token", encoding::ReadRequest, stateReadBody(1), unknown, {encoding::ServiceFault, status::BadSessionIdInvalid}},
        {"not activated", encoding::ReadRequest, stateReadBody(1), idle.authenticationToken,
         {encoding::ServiceFault, status::BadSessionNotActivated}},
        {"other channel", encoding::ReadRequest, stateReadBody(1), elsewhere.authenticationToken,
         {encoding::ServiceFault, status::BadSecureChannelIdInvalid}},
        {"over the limit", encoding::ReadRequest, stateReadBody(5), active,
         {encoding::ServiceFault, status::BadTooManyOperations}},
        {"nothing to do", encoding::ReadRequest, stateReadBody(0), active, {encoding::ServiceFault, status::BadNothingToDo}},
        {"truncated", encoding::ReadRequest, stateReadBody(2).substr(0, 20), active,
         {encoding::ServiceFault, status::BadDecodingError}},
        {"unsupported service", 999, "", active, {encoding::ServiceFault, status::BadServiceUnsupported}},
        {"discovery without session", encoding::FindServersRequest, std::string(12, '\xFF'), unknown,
         {encoding::FindServersResponse, status::Good}},
    };
    // All cases share one fixture, so a fault must also leave the active session usable for the
    // cases after it.
    for (const auto& c : cases) {
        Outcome o = outcome(f.serve(c.request, c.body, c.token));
        EXPECT_EQ(o.type, c.expected.type) << c.name;
        EXPECT_EQ(o.result, c.expected.result) << c.name;
    }
}

TEST(Dispatch, TimestampRuleWarnsOrRejects) {
    CoreFixture warn(TimestampRule::Warn);
    EXPECT_EQ(outcome(warn.serve(encoding::ReadRequest, stateReadBody(1), warn.activeSession(), 0)).result, status::Good);
    CoreFixture reject(TimestampRule::Reject);
    EXPECT_EQ(outcome(reject.serve(encoding::ReadRequest, stateReadBody(1), reject.activeSession(), 0)).result,
              status::BadInvalidTimestamp);
    // The same fixture accepts 1, so the rule turns on the missing time stamp and not on how old
    // it is.
    EXPECT_EQ(outcome(reject.serve(encoding::ReadRequest, stateReadBody(1), reject.activeSession(), 1)).result, status::Good);
}

std::string createSessionBody() {
    std::string body;
    Encoder e(body);
    for (int i = 0; i < 2; ++i) e.nullString();  // application and product uri
    e.localizedText({});
    e.u32(1);  // client
    for (int i = 0; i < 2; ++i) e.nullString();
    e.arrayLength(0);
    for (int i = 0; i < 5; ++i) e.nullString();  // server uri, endpoint, name, nonce, certificate
    // Requested session timeout in milliseconds, then a maximum response size of 0, which means no
    // limit.
    e.f64(60000);
    e.u32(0);
    return body;
}

TEST(Dispatch, WithoutTheUnsecuredEndpointDiscoveryAnswersButSessionsAreRefused) {
    CoreFixture open;
    EXPECT_EQ(outcome(open.serve(encoding::CreateSessionRequest, createSessionBody(), {})).type,
              encoding::CreateSessionResponse);
    // Passing false clears the configured endpoints.
    CoreFixture closed(TimestampRule::Warn, false);
    EXPECT_EQ(outcome(closed.serve(encoding::CreateSessionRequest, createSessionBody(), {})).result,
              status::BadSecurityPolicyRejected);
    std::string endpoints = closed.serve(encoding::GetEndpointsRequest, std::string(12, '\xFF'), {});
    Decoder d(endpoints, DecodeLimits{});
    EXPECT_EQ(CoreFixture::replyHeader(d).serviceResult, status::Good);
    // replyHeader() has left the decoder at the response body, so the next four bytes are the
    // endpoint count; nothing may follow an empty array.
    EXPECT_EQ(d.arrayLength(), 0u);
    EXPECT_TRUE(d.atEnd());
}

TEST(Dispatch, CloseSessionEndsTheSession) {
    CoreFixture f;
    NodeId token = f.activeSession();
    // One byte, the Boolean true that asks for the session's subscriptions to be deleted as well.
    std::string body(1, '\1');
    EXPECT_EQ(outcome(f.serve(encoding::CloseSessionRequest, body, token)).type, encoding::CloseSessionResponse);
    EXPECT_EQ(f.core.sessions.byToken(token), nullptr);
    // Uses the saved token, since activeSession() would now make a fresh session and the Read
    // would succeed.
    EXPECT_EQ(outcome(f.serve(encoding::ReadRequest, stateReadBody(1), token)).result, status::BadSessionIdInvalid);
}

}  // namespace
}  // namespace opcua
