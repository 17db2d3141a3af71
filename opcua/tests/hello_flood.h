#pragma once
// Connections that hold a server's slots without a login: from each of
// several loopback addresses, a number of raw clients that send HEL and
// nothing more, each connected again once the server closes it. Test code
// only.
//
// Threads: one of its own, which owns every client; the destructor stops
// and joins it.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live_server.h"

namespace opcua::testing {

class HelloFlood {
public:
    // Returns once the server has answered each client's first HEL (ACK, or
    // ERR when it had no room).
    HelloFlood(std::uint16_t port, const std::vector<std::string>& addresses, std::size_t perAddress) : port_(port) {
        for (const auto& from : addresses) {
            for (std::size_t i = 0; i < perAddress; ++i) clients_.push_back({from, connected(from)});
        }
        for (auto& c : clients_) c.client->receiveChunk();
        thread_ = std::thread([this] { run(); });
    }
    ~HelloFlood() {
        stop_ = true;
        thread_.join();
    }
    HelloFlood(const HelloFlood&) = delete;
    HelloFlood& operator=(const HelloFlood&) = delete;

private:
    struct Held {
        std::string from;
        std::unique_ptr<RawClient> client;
    };

    std::unique_ptr<RawClient> connected(const std::string& from) {
        auto c = std::make_unique<RawClient>();
        if (c->connect(port_, from.c_str())) c->send(c->hello());
        return c;
    }

    void run() {
        while (!stop_) {
            for (auto& held : clients_) {
                if (stop_) return;
                if (held.client->closedByServer(std::chrono::milliseconds(1))) held.client = connected(held.from);
            }
        }
    }

    const std::uint16_t port_;
    std::vector<Held> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace opcua::testing
