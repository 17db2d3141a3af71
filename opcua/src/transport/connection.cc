/*
 * Moves bytes between one socket and a connection's `in` and `out` buffers. readAvailable()
 * discards the consumed front of `in` before it receives more, and flush() sends from `out` until
 * the socket stops taking bytes. fail() and drop() both enter Closing, and the connection counts
 * as finished once `out` is empty too.
 */
#include "transport/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace opcua {

namespace {
constexpr std::size_t kReadBlock = 65536;
}

Connection::Connection(int fd, std::string peerAddress) : peer(std::move(peerAddress)), fd_(fd) {}

Connection::~Connection() { ::close(fd_); }

bool Connection::readAvailable(std::size_t maxBuffered) {
    // Erasing shifts the unread bytes to the front, so views into `in` taken before this call are
    // no longer valid.
    if (inOffset > 0) {
        in.erase(0, inOffset);
        inOffset = 0;
    }
    while (in.size() < maxBuffered) {
        std::size_t room = std::min(kReadBlock, maxBuffered - in.size());
        std::size_t old = in.size();
        in.resize(old + room);
        ssize_t n = ::recv(fd_, in.data() + old, room, 0);
        if (n > 0) {
            in.resize(old + static_cast<std::size_t>(n));
            // A short read means the socket is drained for now, which saves another recv().
            if (static_cast<std::size_t>(n) < room) return true;
            continue;
        }
        in.resize(old);
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

bool Connection::flush() {
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        out.erase(0, sent);
        return false;
    }
    out.erase(0, sent);
    return true;
}

void Connection::fail(StatusCode code, std::string_view reason) {
    // The first failure wins: later ones change neither the queued error nor closingSince.
    if (state == State::Closing) return;
    out += encodeError(code, reason);
    state = State::Closing;
    closingSince = Clock::now();
}

void Connection::drop() {
    state = State::Closing;
    out.clear();
}

}  // namespace opcua
