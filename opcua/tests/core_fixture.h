#pragma once
// A server core without sockets for tests and the fuzz target: namespace 0,
// one open channel on a socket-less connection, and an active session.
// Requests go straight to the dispatcher; replies are read back from the
// connection's output.

#include <chrono>
#include <string>
#include <string_view>

#include "binary/encoder.h"
#include "ns0.h"
#include "server_core.h"
#include "server_object.h"

namespace opcua::testing {

class AllowAll : public AccessControl {
public:
    StatusCode activateSession(const NodeId&, const UserIdentity&, void*&, const ActivationDone&) override { return status::Good; }
    void closeSession(const NodeId&, void*) override {}
    bool allowBrowseNode(const NodeId&, void*, const NodeId&, void*) override { return true; }
};

struct ReplyHeader {
    NodeId type;
    std::uint32_t requestHandle = 0;
    StatusCode serviceResult = status::Good;
};

class CoreFixture {
public:
    explicit CoreFixture(TimestampRule rule = TimestampRule::Warn, bool unsecured = true)
        : core(config(rule, unsecured)), connection(-1, "test") {
        auto guard = core.space.lock();
        loadNamespaceZero(core.space, guard);
        installServerObject(core, guard);
        ChannelLimits limits{};
        limits.peer.receiveBufferSize = 65535;
        limits.sendChunkSize = 65535;
        limits.maxMessageSize = 1 << 20;
        limits.maxChunkCount = 64;
        limits.minLifetimeMs = 1000;
        limits.maxLifetimeMs = 60000;
        connection.channel = std::make_unique<SecureChannel>(1, limits);
    }

    // The token of an active session, made again when a request closed it.
    NodeId activeSession() {
        if (!core.sessions.byToken(token_)) {
            Session& s = core.sessions.create(1, "127.0.0.1", std::chrono::hours(1), "fixture");
            s.activated = true;
            token_ = s.authenticationToken;
        }
        return token_;
    }

    // Serves a request made of a header and `body`; returns the reply's body.
    std::string serve(std::uint32_t requestEncoding, std::string_view body, const NodeId& token,
                      DateTime timestamp = 1) {
        ReceivedMessage m;
        Encoder e(m.body);
        e.nodeId(NodeId::num(0, requestEncoding));
        e.nodeId(token);
        e.i64(timestamp);
        e.u32(7);  // request handle
        e.u32(0);
        e.nullString();
        e.u32(0);
        e.extensionObject({});
        e.raw(body);
        connection.out.clear();
        serveMessage(core, connection, m);
        constexpr std::size_t kChunkHeaders = 24;
        return connection.out.size() > kChunkHeaders ? connection.out.substr(kChunkHeaders) : std::string();
    }

    static ReplyHeader replyHeader(Decoder& d) {
        ReplyHeader h;
        h.type = d.nodeId();
        d.i64();
        h.requestHandle = d.u32();
        h.serviceResult = d.u32();
        d.skipDiagnosticInfo();
        d.stringArray();
        d.extensionObject();
        return h;
    }

    AllowAll access;
    ConsoleLogger quiet{LogLevel::Fatal};
    ServerCore core;
    Connection connection;

private:
    ServerConfig config(TimestampRule rule, bool unsecured) {
        ServerConfig c;
        if (!unsecured) c.endpoints.clear();
        c.accessControl = &access;
        c.logger = &quiet;
        c.maxStringLength = 4096;
        c.maxArrayLength = 1000;
        c.timestampRule = rule;
        c.limits.maxNodesPerRead = 4;
        return c;
    }

    NodeId token_;
};

}  // namespace opcua::testing
