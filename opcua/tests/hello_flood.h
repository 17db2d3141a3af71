#pragma once
// Connections that hold a server's slots without a login: from each of
// several loopback addresses, a number of raw clients that send HEL and
// nothing more (or nothing at all), each connected again once the server
// closes it. Test code only.
//
// Threads: one of its own, which owns every client; the destructor stops
// and joins it.

#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live_server.h"

namespace opcua::testing {

class HelloFlood {
public:
    enum class Sends { Hello, Nothing };

    // With HEL, returns once the server has answered each client's first
    // (ACK, or ERR when it had no room).
    HelloFlood(std::uint16_t port, const std::vector<std::string>& addresses, std::size_t perAddress,
               Sends sends = Sends::Hello)
        : port_(port), sends_(sends) {
        for (const auto& from : addresses) {
            for (std::size_t i = 0; i < perAddress; ++i) clients_.push_back({from, connected(from)});
        }
        if (sends_ == Sends::Hello) {
            for (auto& c : clients_) c.client->receiveChunk();
        }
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
        if (c->connect(port_, from.c_str()) && sends_ == Sends::Hello) c->send(c->hello());
        return c;
    }

    // Waits on every socket at once, so that each closed one is connected
    // again as soon as the server has closed it.
    void run() {
        std::vector<pollfd> polled;
        while (!stop_) {
            polled.clear();
            for (const auto& held : clients_) polled.push_back({held.client->fd(), POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
            for (std::size_t i = 0; i < clients_.size() && !stop_; ++i) {
                Held& held = clients_[i];
                // Long enough for a whole millisecond's wait: a shorter one rounds down to none.
                if (polled[i].revents != 0 && held.client->closedByServer(std::chrono::milliseconds(2))) {
                    held.client = connected(held.from);
                }
            }
        }
    }

    const std::uint16_t port_;
    const Sends sends_;
    std::vector<Held> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace opcua::testing
