#pragma once
// One accepted TCP connection: its socket, its input and output buffers, the
// HEL state and the secure channel on it. Owned by one serving loop, which
// touches it under the shared state lock; others only under the exclusive one.

#include <chrono>
#include <memory>
#include <string>

#include "transport/secure_channel.h"

namespace opcua {

class Connection {
public:
    using Clock = std::chrono::steady_clock;
    enum class State { AwaitingHello, Open, Closing };

    // `peer`: the remote address, by which connections count against a client's share.
    Connection(int fd, std::string peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    // Reads what the socket holds, up to `maxBuffered` bytes in total.
    // False when the peer closed or the socket failed.
    bool readAvailable(std::size_t maxBuffered);
    // Writes as much of the output as the socket takes; false on failure.
    bool flush();
    // Queues an ERR message and closes once it is written.
    void fail(StatusCode code, std::string_view reason);
    // Closes at once, dropping unsent output (the peer is gone).
    void drop();
    bool wantsWrite() const { return !out.empty(); }
    bool finished() const { return state == State::Closing && out.empty(); }

    State state = State::AwaitingHello;
    std::string in;
    std::size_t inOffset = 0;  // bytes of `in` already consumed
    std::string out;
    std::string endpointUrl;
    std::string peer;
    std::unique_ptr<SecureChannel> channel;
    Clock::time_point accepted = Clock::now();
    // Let in past the total of connections; judged when its HEL comes.
    bool onTrial = false;
    // Since when an unfinished chunk or message is waiting; unset when none.
    Clock::time_point partialSince{};
    // When fail() was called; a peer that does not take the ERR is dropped.
    Clock::time_point closingSince{};

private:
    int fd_;
};

}  // namespace opcua
