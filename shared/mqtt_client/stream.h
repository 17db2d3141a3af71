#pragma once
// A non-blocking byte stream to the broker: TCP, or TLS over it on OpenSSL
// with the broker's certificate chain and host name checked.
//
// Threads: Open runs on the caller's thread; afterwards one thread at a time
// reads and writes (the link's). The stream owns its socket and TLS state.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "shared/mqtt_client/broker_address.h"
#include "shared/result/result.h"

namespace core::mqtt_client {

struct TLSOptions;

using Deadline = std::chrono::steady_clock::time_point;
// Asked about ten times a second while a connection is made; true gives it up.
using GiveUp = std::function<bool()>;

class Stream {
 public:
  // Connects (and shakes hands when `tls` is set) before `deadline`, from
  // `source` (an IP address) unless it is empty.
  static Result<std::unique_ptr<Stream>> Open(const BrokerAddress& address, const std::string& source,
                                              const TLSOptions* tls, Deadline deadline, const GiveUp& giveUp);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  struct Io {
    std::size_t bytes = 0;
    bool wouldBlock = false;  // nothing more now; wait for the socket
    std::string error{};      // set: the stream is broken (or closed by the broker)
  };
  Io Read(char* into, std::size_t n);
  Io Write(const char* from, std::size_t n);
  // TLS may hold decrypted bytes the socket no longer shows as readable.
  bool Buffered() const;
  // TLS may need the socket writable before a read can go on.
  bool ReadWantsWrite() const { return readWantsWrite_; }
  int Fd() const { return fd_; }
  // An orderly end after the last write: ends the writing side, so that
  // what was written still goes out (closing with unread bytes would reset
  // the connection and could drop it), then reads and drops what still
  // comes until the broker closes or `deadline` passes.
  void Linger(Deadline deadline);

  // Waits until `fd` is ready for `events` (poll's), asking `giveUp`
  // meanwhile. Error: the deadline passed, it was given up, or poll failed.
  static Status WaitReady(int fd, short events, Deadline deadline, const GiveUp& giveUp);

 private:
  struct Tls;
  Stream(int fd, std::unique_ptr<Tls> tls);
  Io tlsIo(int result, std::size_t bytes, bool reading);

  int fd_;
  std::unique_ptr<Tls> tls_;
  bool readWantsWrite_ = false;
  bool tlsShutDown_ = false;  // the TLS close was sent already
};

}  // namespace core::mqtt_client
