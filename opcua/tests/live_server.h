#pragma once
// A server on a free loopback port, run by a thread of the test, and a
// blocking raw UA TCP client for the transport tests. The client speaks
// SecurityPolicy None only and waits at most a few seconds for anything.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "binary/decoder.h"
#include "binary/encoder.h"
#include "core_fixture.h"
#include "opcua/encoding_ids.h"
#include "opcua/server.h"
#include "transport/uatcp.h"

namespace opcua::testing {

class LiveServer {
public:
    // `config.accessControl` must outlive the server; the address and port
    // are set here.
    explicit LiveServer(ServerConfig config) {
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        if (!config.logger) config.logger = &quiet_;
        auto made = Server::create(std::move(config));
        if (!made.ok()) return;
        server_ = std::move(made.value());
        auto bound = server_->listen();
        if (!bound.ok()) return;
        port = bound.value();
        thread_ = std::thread([this] { server_->run(running_); });
        ::pthread_setname_np(thread_.native_handle(), "opcua-serve-0");
    }
    ~LiveServer() {
        running_ = false;
        if (server_) server_->wake();
        if (thread_.joinable()) thread_.join();
    }
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    std::uint16_t port = 0;  // 0 when the server did not start
    // Null when the server did not start; thread-safe as Server's.
    AddressSpace* addressSpace() { return server_ ? &server_->addressSpace() : nullptr; }

private:
    ConsoleLogger quiet_{LogLevel::Fatal};
    std::unique_ptr<Server> server_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A decoded reply: the response type and its header's service result, with
// the decoder left at the response body.
struct RawReply {
    std::string body;
    NodeId type;
    StatusCode serviceResult = status::BadCommunicationError;
};

class RawClient {
public:
    static constexpr auto kWait = std::chrono::seconds(60);

    RawClient() = default;
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // `source`: the local address to connect from (any 127.x.y.z works on Linux).
    bool connect(std::uint16_t port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    int fd() const { return fd_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The next whole chunk, or empty when the peer closed or nothing came in time.
    std::string receiveChunk(std::chrono::milliseconds wait = kWait) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (buffer_.size() >= kHeaderSize) {
                Decoder d(std::string_view(buffer_).substr(4, 4), DecodeLimits{});
                std::uint32_t size = d.u32();
                if (size >= kHeaderSize && buffer_.size() >= size) {
                    std::string chunk = buffer_.substr(0, size);
                    buffer_.erase(0, size);
                    return chunk;
                }
            }
            if (!readSome(until)) return {};
        }
    }

    // True when the server closes the connection within `wait` (input read meanwhile is dropped).
    bool closedByServer(std::chrono::milliseconds wait = kWait) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (readSome(until)) buffer_.clear();
        return closed_;
    }

    std::string hello() {
        std::string body;
        Encoder e(body);
        for (std::uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) e.u32(v);
        e.string("opc.tcp://127.0.0.1/");
        return frame("HELF", body);
    }

    // HEL, ACK and an opened channel; false when any step fails.
    bool openChannel() {
        send(hello());
        if (receiveChunk().substr(0, 4) != "ACKF") return false;
        std::string body;
        Encoder e(body);
        e.nodeId(NodeId::num(0, encoding::OpenSecureChannelRequest));
        requestHeader(e, {});
        e.u32(0);
        e.u32(0);  // issue
        e.u32(1);  // mode None
        e.nullString();
        e.u32(60000);
        std::string payload;
        Encoder p(payload);
        p.u32(0);
        p.string("http://opcfoundation.org/UA/SecurityPolicy#None");
        p.nullString();
        p.nullString();
        p.u32(++sequence_);
        p.u32(++requestId_);
        p.raw(body);
        send(frame("OPNF", payload));
        std::string reply = receiveChunk();
        if (reply.substr(0, 4) != "OPNF") return false;
        Decoder d(std::string_view(reply).substr(kHeaderSize), DecodeLimits{});
        channelId_ = d.u32();
        d.string();
        d.string();
        d.string();
        d.u32();
        d.u32();
        d.nodeId();
        d.i64();
        d.u32();
        d.u32();
        d.skipDiagnosticInfo();
        d.stringArray();
        d.extensionObject();
        d.u32();
        d.u32();
        tokenId_ = d.u32();
        return d.ok();
    }

    // One MSG chunk of a request (type 'C' leaves the message unfinished).
    std::string messageChunk(char chunkType, std::string_view body) {
        std::string payload;
        Encoder p(payload);
        p.u32(channelId_);
        p.u32(tokenId_);
        p.u32(++sequence_);
        p.u32(requestId_);
        p.raw(body);
        return frame(std::string("MSG") + chunkType, payload);
    }

    // Sends a whole request and waits for its reply.
    RawReply request(std::uint32_t encodingId, std::string_view body, const NodeId& token = {}) {
        sendRequest(encodingId, body, token);
        return receiveReply();
    }

    // The two halves of request(), for clients that keep several requests
    // in flight (replies come in request order for the services used here).
    void sendRequest(std::uint32_t encodingId, std::string_view body, const NodeId& token = {}) {
        std::string message;
        Encoder e(message);
        e.nodeId(NodeId::num(0, encodingId));
        requestHeader(e, token);
        e.raw(body);
        ++requestId_;
        send(messageChunk('F', message));
    }

    RawReply receiveReply() {
        RawReply reply;
        std::string chunk = receiveChunk();
        if (chunk.size() < 24 || chunk.substr(0, 4) != "MSGF") return reply;
        reply.body = chunk.substr(24);
        Decoder d(reply.body, DecodeLimits{});
        reply.type = d.nodeId();
        d.i64();
        d.u32();
        reply.serviceResult = d.u32();
        return reply;
    }

    // CreateSession; returns the authentication token, null on failure.
    NodeId createSession(StatusCode* result = nullptr) { return createSessionReply(result).authenticationToken; }

    // A CreateSession and a user-name ActivateSession; null unless both are Good.
    NodeId logIn(const std::string& user, const std::string& password = "pw") {
        NodeId token = createSession();
        if (token.isNull() || activate(token, user, password) != status::Good) return {};
        return token;
    }

    // What a CreateSession answers that a user-name activation needs.
    struct CreatedSession {
        NodeId authenticationToken;  // null on failure
        std::string serverNonce;
        std::string serverCertificate;  // DER; empty when the server has none
        double revisedTimeoutMs = 0;
    };

    CreatedSession createSessionReply(StatusCode* result = nullptr, double requestedTimeoutMs = 60000) {
        std::string body;
        Encoder e(body);
        e.string("urn:test:client");
        e.nullString();
        e.localizedText({"", "raw"});
        e.u32(1);
        e.nullString();
        e.nullString();
        e.arrayLength(0);
        e.nullString();  // server uri
        e.string("opc.tcp://127.0.0.1/");
        e.string("raw session");
        e.nullString();  // nonce
        e.nullString();  // certificate
        e.f64(requestedTimeoutMs);
        e.u32(0);
        RawReply r = request(encoding::CreateSessionRequest, body);
        if (result) *result = r.serviceResult;
        if (r.serviceResult != status::Good) return {};
        Decoder d(r.body, DecodeLimits{});
        CoreFixture::replyHeader(d);
        d.nodeId();
        CreatedSession created;
        created.authenticationToken = d.nodeId();
        created.revisedTimeoutMs = d.f64();
        created.serverNonce = d.string();
        created.serverCertificate = d.string();
        return d.ok() ? created : CreatedSession{};
    }

    // ActivateSession with an anonymous token, or a user-name token: the
    // password in clear, or as given when `encryptionAlgorithm` names how it
    // was encrypted.
    StatusCode activate(const NodeId& token, const std::string& user = {}, const std::string& password = {},
                        const std::string& policyId = "username", const std::string& encryptionAlgorithm = {}) {
        std::string body;
        Encoder e(body);
        e.nullString();
        e.nullString();
        e.arrayLength(0);
        e.arrayLength(0);
        ExtensionObject identity;
        identity.encoding = 1;
        Encoder t(identity.body);
        if (user.empty()) {
            identity.typeId = NodeId::num(0, encoding::AnonymousIdentityToken);
            t.string("anonymous");
        } else {
            identity.typeId = NodeId::num(0, encoding::UserNameIdentityToken);
            t.string(policyId);
            t.string(user);
            t.string(password);
            if (encryptionAlgorithm.empty()) t.nullString(); else t.string(encryptionAlgorithm);
        }
        e.extensionObject(identity);
        e.nullString();
        e.nullString();
        return request(encoding::ActivateSessionRequest, body, token).serviceResult;
    }

    // The body of a Read of the nodes' values with both time stamps.
    static std::string readBody(const std::vector<NodeId>& nodes) {
        std::string body;
        Encoder e(body);
        e.f64(0);
        e.u32(2);  // both time stamps
        e.arrayLength(nodes.size());
        for (const auto& n : nodes) {
            e.nodeId(n);
            e.u32(static_cast<std::uint32_t>(AttributeId::Value));
            e.nullString();
            e.qualifiedName({});
        }
        return body;
    }

private:
    static std::string frame(std::string_view tag, std::string_view payload) {
        std::string out(tag);
        Encoder e(out);
        e.u32(static_cast<std::uint32_t>(kHeaderSize + payload.size()));
        e.raw(payload);
        return out;
    }

    static void requestHeader(Encoder& e, const NodeId& token) {
        e.nodeId(token);
        e.i64(currentDateTime());
        e.u32(1);
        e.u32(0);
        e.nullString();
        e.u32(0);
        e.extensionObject({});
    }

    bool readSome(std::chrono::steady_clock::time_point until) {
        if (closed_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char block[65536];
        ssize_t n = ::recv(fd_, block, sizeof block, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(block, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
    std::uint32_t channelId_ = 0;
    std::uint32_t tokenId_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint32_t requestId_ = 0;
};

}  // namespace opcua::testing
