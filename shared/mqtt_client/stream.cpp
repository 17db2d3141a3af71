/*
 * Open resolves the host, tries its addresses in turn until one connects and, when TLS is asked
 * for, shakes hands over the same socket. After that Read and Write each make one attempt and
 * answer with bytes, "would block" or an error; tlsIo turns OpenSSL's results into the same three
 * answers. The socket is non-blocking throughout, so the connect, the handshake and Linger all
 * wait in WaitReady, which keeps the deadline.
 */
#include "shared/mqtt_client/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "shared/mqtt_client/client.h"

namespace core::mqtt_client {
namespace {

constexpr auto kGiveUpPoll = std::chrono::milliseconds(100);

Error connectFailure(const std::string& detail) { return Error{"MQTT error [-1]: TCP/TLS connect failure: " + detail}; }

// OpenSSL's queued errors, oldest first, or `fallback` when none.
std::string openSSLErrors(const std::string& fallback) {
  std::string out;
  // ERR_get_error removes what it returns, so the thread's queue is empty afterwards.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? fallback : out;
}

bool isIpAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Binds `fd` to the local IP address `source`.
Status bindTo(int fd, const std::string& source) {
  addrinfo hints{};
  // AI_NUMERICHOST rules out a name lookup: anything but a numeric address is an error. With no
  // service given the port is 0, and the system picks one.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(source.c_str(), nullptr, &hints, &found); rc != 0) {
    return Error{"cannot use source address " + source + ": " + gai_strerror(rc)};
  }
  const int rc = ::bind(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0) return Error{"cannot bind to " + source + ": " + std::strerror(errno)};
  return {};
}

// One TCP connection to any of `host`'s addresses, from `source` when set.
Result<int> connectTcp(const BrokerAddress& address, const std::string& source, Deadline deadline,
                       const GiveUp& giveUp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0) {
    return connectFailure(std::string("cannot resolve ") + address.host + ": " + gai_strerror(rc));
  }
  std::string last = "no address";
  int fd = -1;
  // The first address that connects ends the loop. A failed bind only rules out this address: an
  // IPv4 source cannot be bound to an IPv6 socket, but the host's next address may be IPv4.
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    Status st = source.empty() ? Status() : bindTo(fd, source);
    if (st && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // A connect under way reports EINPROGRESS. The socket turning writable says only that the
      // attempt is over, so SO_ERROR is read to learn whether it succeeded.
      st = errno == EINPROGRESS ? Stream::WaitReady(fd, POLLOUT, deadline, giveUp) : Error{std::strerror(errno)};
      int soError = 0;
      socklen_t len = sizeof soError;
      if (st && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError != 0) {
        st = Error{std::strerror(soError)};
      }
    }
    if (!st) {
      last = st.message();
      ::close(fd);
      fd = -1;
      // One deadline covers all addresses, so there is no use in trying the next. These texts are
      // WaitReady's own: change them there and they must change here and below, or the loop goes
      // on and the error gets the connect failure prefix.
      if (last == "connection given up" || last == "timed out waiting for the broker") break;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    if (last == "connection given up" || last == "timed out waiting for the broker") return Error{last};
    return connectFailure(last);
  }
  // Small packets go out at once instead of being held back to be joined with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

struct Stream::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // The context keeps a pointer to this string, so it must live as long as the context and not
  // move. Moving the unique_ptr that owns the struct leaves its address as it was.
  std::string password;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// OpenSSL takes the length from the return value, so no terminator is written; a password longer
// than `size` is cut.
int passwordCallback(char* buf, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  const int n = std::min(size, static_cast<int>(password->size()));
  std::memcpy(buf, password->data(), static_cast<std::size_t>(n));
  return n;
}

}  // namespace

Status Stream::WaitReady(int fd, short events, Deadline deadline, const GiveUp& giveUp) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{"timed out waiting for the broker"};
    if (giveUp && giveUp()) return Error{"connection given up"};
    pollfd p{fd, events, 0};
    // Sleeps in slices so that `giveUp` is asked again: with 2500 ms left, poll gets 101 ms. The
    // added millisecond makes up for the rounding down of `left`: 37.8 ms counts as 37 and polls
    // for 38, not waking just short of the deadline.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kGiveUpPoll).count()) + 1);
    if (ready < 0 && errno != EINTR) return Error{std::strerror(errno)};
    if (ready > 0) return {};
  }
}

Result<std::unique_ptr<Stream>> Stream::Open(const BrokerAddress& address, const std::string& source,
                                             const TLSOptions* tls, Deadline deadline, const GiveUp& giveUp) {
  auto fd = connectTcp(address, source, deadline, giveUp);
  if (!fd) return Error{fd.message()};
  // The stream takes the socket before any TLS step, so each error return below closes it.
  std::unique_ptr<Stream> stream(new Stream(*fd, nullptr));
  if (!tls) return stream;

  // Errors left on this thread by earlier OpenSSL calls would otherwise turn up in the messages
  // below.
  ERR_clear_error();
  auto t = std::make_unique<Tls>();
  t->ctx = SSL_CTX_new(TLS_client_method());
  if (!t->ctx) return connectFailure(openSSLErrors("no TLS context"));
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  // The link's write buffer grows while a write waits, and may move.
  SSL_CTX_set_mode(t->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool trusted = tls->trustStore.empty() ? SSL_CTX_set_default_verify_paths(t->ctx) == 1
                                               : SSL_CTX_load_verify_locations(t->ctx, tls->trustStore.c_str(), nullptr) == 1;
  if (!trusted) return connectFailure(openSSLErrors("cannot read the trust store"));
  if (!tls->keyStore.empty()) {
    t->password = tls->privateKeyPassword;
    // Set before the key is loaded, since loading an encrypted key is what calls it.
    SSL_CTX_set_default_passwd_cb(t->ctx, passwordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(t->ctx, &t->password);
    // Without a separate key file, the key is read from the same PEM file as the certificate.
    const std::string& key = tls->privateKey.empty() ? tls->keyStore : tls->privateKey;
    if (SSL_CTX_use_certificate_chain_file(t->ctx, tls->keyStore.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(t->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(t->ctx) != 1) {
      return connectFailure(openSSLErrors("cannot load the client certificate"));
    }
  }
  t->ssl = SSL_new(t->ctx);
  if (!t->ssl || SSL_set_fd(t->ssl, stream->fd_) != 1) return connectFailure(openSSLErrors("no TLS session"));
  // An address is checked against the certificate's IP entries. A name is also sent in the
  // handshake, so that a server with several certificates can choose; that extension does not
  // allow addresses.
  if (isIpAddress(address.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), address.host.c_str());
  } else {
    SSL_set_tlsext_host_name(t->ssl, address.host.c_str());
    SSL_set1_host(t->ssl, address.host.c_str());
  }
  for (;;) {
    const int rc = SSL_connect(t->ssl);
    if (rc == 1) break;
    const int e = SSL_get_error(t->ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      std::string detail = openSSLErrors("TLS handshake failed");
      const long verify = SSL_get_verify_result(t->ssl);
      // The queued errors say that verification failed; the verify result adds why, such as an
      // expired certificate.
      if (verify != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      return connectFailure(detail);
    }
    Status st = WaitReady(stream->fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, giveUp);
    if (!st) return Error{st.message()};
  }
  // Handed over only after a finished handshake: until then the stream's destructor closes the
  // socket without sending a TLS close.
  stream->tls_ = std::move(t);
  return stream;
}

Stream::Stream(int fd, std::unique_ptr<Tls> tls) : fd_(fd), tls_(std::move(tls)) {}

Stream::~Stream() {
  if (tls_ && !tlsShutDown_) SSL_shutdown(tls_->ssl);
  ::close(fd_);
}

void Stream::Linger(Deadline deadline) {
  if (tls_ && !tlsShutDown_) {
    // Sent first, because nothing can be written once the socket's writing side is shut down.
    SSL_shutdown(tls_->ssl);
    tlsShutDown_ = true;
  }
  ::shutdown(fd_, SHUT_WR);
  char dropped[4096];
  // The deadline is a fixed point in time, so a broker that keeps sending cannot prolong this.
  // Under TLS the bytes are dropped still encrypted.
  while (WaitReady(fd_, POLLIN, deadline, {}).ok()) {
    const ssize_t r = ::recv(fd_, dropped, sizeof dropped, 0);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

bool Stream::Buffered() const { return tls_ && SSL_pending(tls_->ssl) > 0; }

Stream::Io Stream::tlsIo(int result, std::size_t bytes, bool reading) {
  if (result > 0) return {bytes};
  const int e = SSL_get_error(tls_->ssl, result);
  if (reading) readWantsWrite_ = e == SSL_ERROR_WANT_WRITE;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {0, true};
  // The broker's TLS close, the counterpart of `recv` returning 0 on plain TCP.
  if (e == SSL_ERROR_ZERO_RETURN) return {0, false, "connection closed by the broker"};
  if (e == SSL_ERROR_SYSCALL && errno != 0) return {0, false, std::strerror(errno)};
  return {0, false, openSSLErrors("TLS connection broken")};
}

// `n` must be above 0: on plain TCP a `recv` of no bytes returns 0, which reads as a close.
Stream::Io Stream::Read(char* into, std::size_t n) {
  if (tls_) {
    // SSL_get_error also looks at the error queue, so an old entry could make a mere "would block"
    // look like a broken connection.
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(tls_->ssl, into, n, &got);
    return tlsIo(rc, got, true);
  }
  for (;;) {
    const ssize_t r = ::recv(fd_, into, n, 0);
    if (r > 0) return {static_cast<std::size_t>(r)};
    if (r == 0) return {0, false, "connection closed by the broker"};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
    return {0, false, std::strerror(errno)};
  }
}

// May take fewer than `n` bytes; the caller sends the rest. After "would block" under TLS the same
// bytes must be offered again, though the buffer may have moved or grown.
Stream::Io Stream::Write(const char* from, std::size_t n) {
  if (tls_) {
    ERR_clear_error();
    std::size_t put = 0;
    const int rc = SSL_write_ex(tls_->ssl, from, n, &put);
    return tlsIo(rc, put, false);
  }
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE.
    const ssize_t r = ::send(fd_, from, n, MSG_NOSIGNAL);
    if (r >= 0) return {static_cast<std::size_t>(r)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
    return {0, false, std::strerror(errno)};
  }
}

}  // namespace core::mqtt_client
