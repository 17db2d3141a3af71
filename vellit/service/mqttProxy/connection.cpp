/*
 * Runs one coupler connection from its first packet to the closing of its socket. Run calls admit,
 * which must accept a CONNECT before serve starts reading further packets; serve acknowledges them
 * and passes PUBLISH payloads to the session made at SUBSCRIBE. Other threads may send, evict or
 * shut down meanwhile, so an atomic handshake state settles who wins the first packet. Every write
 * goes through send. Close only shuts the socket down, which makes the reading task leave its loop
 * and release the descriptor itself.
 */
#include "vellit/service/mqttProxy/connection.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "vellit/service/log.h"
#include "vellit/service/mqttProxy/packet_reader.h"

namespace vellit::mqttProxy {
namespace {

// Merges several lambdas into one callable, so std::visit picks the handler by packet type and a
// packet type without a handler fails to compile.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace

myMqttConnection_t::myMqttConnection_t(int fd, std::string remote, connectionOptions_t options,
                                       std::function<bool()> mayStay)
    : remote_(std::move(remote)), options_(options), mayStay_(std::move(mayStay)), fd_(fd) {}

myMqttConnection_t::~myMqttConnection_t() { closeSocket(); }

void myMqttConnection_t::Run(ProxyCallBack_i& engine) {
  Log("new connection from: ", remote_);
  packetReader_t reader(fd_);
  if (auto keepAlive = admit(engine, reader)) serve(engine, reader, *keepAlive);
  // The session is closed while the socket is still open. Dropping the pointer afterwards also
  // breaks the ownership cycle that arises if the session keeps the publisher it was given.
  if (session_) session_->CloseSession();
  session_.reset();
  closeSocket();
  Log("end connection ", remote_);
}

std::optional<std::uint16_t> myMqttConnection_t::admit(ProxyCallBack_i& engine, packetReader_t& reader) {
  auto first = reader.Read(std::chrono::steady_clock::now() + options_.connectDeadline);
  auto awaiting = handshake_t::awaiting;
  // Competes with Evict for the awaiting state, and exactly one of them wins. The exchange comes
  // before the error check, so a failed read also ends the evictable phase, and an evicted
  // connection leaves without logging a read error.
  if (!handshake_.compare_exchange_strong(awaiting, handshake_t::read)) return std::nullopt;  // the server closed it
  if (!first) {
    Log("error reading Connect from: ", remote_, first.message(), " LimitReader=", reader.LimitLeft());
    return std::nullopt;
  }
  const auto* connect = std::get_if<codec::ConnectPacket_t>(&*first);
  if (connect == nullptr) {
    Log("missing Connect from: ", remote_);
    return std::nullopt;
  }
  if (const std::uint8_t code = codec::ValidateConnect(*connect); code != codec::kConnackAccepted) {
    send(codec::EncodeConnack(code));
    return std::nullopt;
  }
  // Asked before the engine, whose check can take seconds, so a coupler without a place costs no
  // query.
  if (!mayStay_()) {
    Log("no room for the CONNECT of", remote_);
    send(codec::EncodeConnack(codec::kConnackServerUnavailable));
    return std::nullopt;
  }
  // Must be set before the next Read, which checks fixed headers against these rules.
  reader.UseFlagRules(codec::FlagRulesOf(*connect));
  clientId_ = connect->clientId;
  auto allowed = engine.AskCoreIfBusCouplerIdIsAllowed(clientId_);
  if (!allowed) {
    Log("check clientId=", clientId_, "err=", allowed.message());
    send(codec::EncodeConnack(codec::kConnackServerUnavailable));
    return std::nullopt;
  }
  if (!*allowed) {
    send(codec::EncodeConnack(codec::kConnackNotAuthorized));
    return std::nullopt;
  }
  if (!send(codec::EncodeConnack(codec::kConnackAccepted))) return std::nullopt;
  return connect->keepAliveSeconds;
}

void myMqttConnection_t::serve(ProxyCallBack_i& engine, packetReader_t& reader, std::uint16_t keepAliveSeconds) {
  // A server closes a client silent for one and a half keep-alive periods.
  const auto silence = std::chrono::milliseconds(keepAliveSeconds * 1500);
  for (;;) {
    packetReader_t::Deadline deadline;
    // A keep-alive of 60 gives 90000 ms; 0 leaves the deadline empty, so Read waits without limit.
    // The deadline is renewed per packet and covers the whole packet, not just its first byte.
    if (keepAliveSeconds > 0) deadline = std::chrono::steady_clock::now() + silence;
    auto packet = reader.Read(deadline);
    if (!packet) {
      Log("error reading Mqtt from: ", clientId_, packet.message(), " LimitReader=", reader.LimitLeft());
      return;
    }
    bool goOn = std::visit(
        overloaded{
            [&](const codec::PublishPacket_t& p) {
              Log("rx: ", clientId_, "PUBLISH");
              if (p.qos == 1 && !send(codec::EncodePuback(p.packetId))) return false;
              if (p.qos == 2 && !send(codec::EncodePubrec(p.packetId))) return false;
              if (session_) {
                session_->OnPublish(p.topic, p.payload);
              } else {
                Log(clientId_, "!!!!!!!!!!!!! no subscribtion -> ignore ", p.topic);
              }
              return true;
            },
            [&](const codec::PubrelPacket_t& p) {
              Log("rx: ", clientId_, "PUBREL");
              return send(codec::EncodePubcomp(p.packetId)).ok();
            },
            [&](const codec::SubscribePacket_t& p) {
              Log("rx: ", clientId_, "SUBSCRIBE");
              // SUBACK goes out before the session exists, so nothing the session publishes can
              // overtake it. A later SUBSCRIBE reuses the session; if CreateSession returned null,
              // it is asked again.
              if (!send(codec::EncodeSuback(p.packetId, p.filters.size()))) return false;
              if (!session_) session_ = engine.CreateSession(clientId_, shared_from_this());
              return true;
            },
            [&](const codec::UnsubscribePacket_t& p) {
              Log("rx: ", clientId_, "UNSUBSCRIBE");
              for (std::size_t i = 0; i < p.filters.size(); ++i) Log("ToDO handle Unsub", i, p.filters[i]);
              return send(codec::EncodeUnsuback(p.packetId)).ok();
            },
            [&](const codec::PingreqPacket_t&) {
              Log("rx: ", clientId_, "PINGREQ");
              return send(codec::EncodePingresp()).ok();
            },
            [&](const codec::DisconnectPacket_t&) {
              Log("rx: ", clientId_, "DISCONNECT");
              return false;
            },
            [&](const codec::ConnectPacket_t&) {
              Log("protokoll error unexpected packet -> close connection", "CONNECT");
              return false;
            },
            [&](const codec::UnexpectedPacket_t& p) {
              Log("protokoll error unexpected packet -> close connection", codec::PacketTypeName(p.type));
              return false;
            },
        },
        *packet);
    if (!goOn) return;
  }
}

core::Status myMqttConnection_t::SendPublish(const std::string& topic, const std::string& payload) {
  auto packet = codec::EncodePublish(topic, payload);
  if (!packet) return packet.status();
  return send(*packet);
}

// Writes one whole packet or shuts the connection down. Holding writeMu_ keeps packets from
// interleaving and keeps fd_ valid throughout, because closeSocket needs the same lock.
core::Status myMqttConnection_t::send(const std::string& packet) {
  std::lock_guard lock(writeMu_);
  core::Status st;
  std::size_t sent = 0;
  // One deadline for the whole packet: a peer draining a few bytes at a time does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + options_.writeTimeout;
  while (st && sent < packet.size()) {
    if (fd_ < 0) {
      st = core::Error{"connection closed"};
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLOUT, 0};
    // The cast drops fractions, so 2.7 ms left becomes 2, and adding 1 keeps poll from waking just
    // short of the deadline. With nothing left, poll is skipped and 0 counts as a time-out.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      st = core::Error{ready == 0 ? "write time-out" : std::strerror(errno)};
      break;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      st = core::Error{std::strerror(errno)};
      break;
    }
    // A short write is normal: if 600 of 1000 bytes are taken, the next round sends from offset
    // 600.
    sent += static_cast<std::size_t>(n);
  }
  if (!st) {
    Log("error send to ", clientId_, st.message());
    // After a partial write the peer could no longer find packet boundaries, so the stream is
    // given up. Close takes only fdMu_ and can be called here; closeSocket would lock writeMu_ a
    // second time.
    Close();
  }
  return st;
}

bool myMqttConnection_t::Evict() {
  auto awaiting = handshake_t::awaiting;
  if (!handshake_.compare_exchange_strong(awaiting, handshake_t::evicted)) return false;
  Close();
  return true;
}

bool myMqttConnection_t::SentNothing() {
  if (handshake_ != handshake_t::awaiting) return false;
  std::lock_guard lock(fdMu_);
  tcp_info info{};
  socklen_t len = sizeof info;
  // The length check covers kernels whose tcp_info ends before this field; the result is then
  // false, not a zero left over from initialisation.
  return fd_ >= 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
         info.tcpi_bytes_received == 0;
}

core::Status myMqttConnection_t::Close() {
  std::lock_guard lock(fdMu_);
  // Shutdown wakes a reader blocked in poll but keeps the descriptor number reserved, so the
  // reader cannot end up on an unrelated file that reused it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  return {};
}

// Takes both locks, in the order writeMu_ then fdMu_, so neither a write nor a shutdown is using
// the descriptor when it is released. Setting fd_ to -1 makes the destructor's call after Run do
// nothing.
void myMqttConnection_t::closeSocket() {
  std::lock_guard write(writeMu_);
  std::lock_guard lock(fdMu_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vellit::mqttProxy
