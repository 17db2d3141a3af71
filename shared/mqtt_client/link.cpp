/*
 * Keeps one MQTT connection to a broker alive on a thread of its own. Start connects on the
 * caller's thread; then run serves the connection in turns and, after a loss, reconnects with
 * growing pauses. The link's thread owns the socket and the buffers in_ and out_; other threads
 * put encoded packets into queued_ under mu_ and wake it through an event descriptor. Broker
 * answers find their waiting caller or publication by packet identifier in inflight_. phase_, also
 * under mu_, decides whether the thread serves, closes or ends, and changed_ tells waiters that it
 * or an answer changed.
 */
#include "shared/mqtt_client/link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/mqtt_codec/broker_packets.h"

namespace core::mqtt_client {
namespace {

namespace codec = shared::mqtt_codec;
using Clock = std::chrono::steady_clock;

// A packet from the broker holds at most this many bytes: memory for one
// grows only as its bytes arrive.
constexpr std::size_t kMaxIncoming = 64 << 20;
// Bytes asked of the socket per read, and read per turn before writing again.
constexpr std::size_t kReadChunk = 64 << 10;
constexpr std::size_t kReadPerTurn = 1 << 20;
// Subscription results at or above this mean the broker refused.
constexpr std::uint8_t kRefused = 0x80;
// How long a disconnection waits for the broker to close after DISCONNECT.
constexpr std::chrono::seconds kLinger{1};
// While bytes come at least once per kSteadyGap, and until kSteady after
// the last, the thread ticks: it reads the socket and serves the outbox once
// per kTick instead of at each packet or post (on these machines a wake-up
// costs more than the bytes). A Wake still starts a turn at once, an awaited
// answer is read at once, and sparser traffic (a reply now and then) is read
// as it comes.
constexpr std::chrono::microseconds kTick{1000};
// 2 ms between reads counts as steady, and 4 ms without a byte ends the ticking.
constexpr std::chrono::microseconds kSteadyGap{2 * kTick};
constexpr std::chrono::microseconds kSteady{4 * kTick};
// MQTT 3.1.1's CONNACK return codes 1 to 5.
const char* const kConnackRefusals[] = {"", "unacceptable protocol version", "identifier rejected",
                                        "server unavailable", "bad user name or password", "not authorized"};

// The table is indexed by the code itself, so its entry 0 is only a filler. Code 5 gives "not
// authorized"; 6 lies past the end and gives "refused".
std::string connackRefusal(std::uint8_t code) {
  const std::string text = code < std::size(kConnackRefusals) ? kConnackRefusals[code] : "refused";
  return "MQTT error [" + std::to_string(code) + "]: CONNACK return code: " + text;
}

std::optional<codec::Will_t> will(const std::optional<LastWill>& w) {
  if (!w) return std::nullopt;
  return codec::Will_t{.topic = w->topic, .payload = w->payload, .qos = static_cast<std::uint8_t>(w->qos),
                       .retain = w->retained};
}

}  // namespace

// Shared by the waiting caller and its inflight_ entry, so whichever lets go first leaves it valid
// for the other. An empty result means no answer yet.
struct Link::Answer {
  std::optional<Status> result{};  // guarded by the link's mu_
};

// A ping timeout of zero or less falls back to the keep-alive. A failed eventfd leaves -1 in
// wakeFd_, which Start reports.
Link::Link(const ClientOptions& options, Events events)
    : options_(options),
      events_(std::move(events)),
      pingTimeout_(options.pingTimeout.count() > 0 ? options.pingTimeout : options.keepAlive),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The thread polls wakeFd_, so it must be joined before the descriptor is closed.
Link::~Link() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The first connection is tried once, on the calling thread, and its failure is returned; retries
// begin only after the thread runs. TLS options switch TLS on even when the address does not ask
// for it.
Status Link::Start() {
  if (wakeFd_ < 0) return Error{"no event descriptor for the link"};
  auto address = ParseBrokerAddress(options_.address);
  if (!address) return Error{address.message()};
  address_ = *address;
  if (options_.tls) address_.tls = true;
  if (Status st = connect(options_.giveUp); !st) return st;
  thread_ = std::thread([this] { run(); });
  return {};
}

// Used by Start and by the link's thread when it reconnects. One deadline covers opening the
// stream and the handshake together, and the new stream becomes stream_ only after both have
// succeeded.
Status Link::connect(const GiveUp& giveUp) {
  const Deadline deadline = Clock::now() + options_.connectTimeout;
  auto tls = options_.tls ? &*options_.tls : nullptr;
  // For an address that asks for TLS when the client was given no TLS options.
  const TLSOptions system{};
  auto stream = Stream::Open(address_, options_.sourceAddress, address_.tls && !tls ? &system : tls, deadline, giveUp);
  if (!stream) return Error{stream.message()};
  // Half a packet left from the last connection would otherwise be read as the start of the
  // CONNACK.
  in_.clear();
  if (Status st = handshake(**stream, deadline, giveUp); !st) return st;
  {
    // A connection made while reconnection ended closes at once: the client
    // id may belong to a successor by now.
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kDown || !reconnect_) return Error{"the client is stopped"};
    // From here other threads may queue requests. They go to queued_, which is not cleared below,
    // so none is lost.
    phase_ = Phase::kUp;
  }
  stream_ = std::move(*stream);
  out_.clear();
  outPos_ = 0;
  outQos0_.clear();
  // The new session is a clean one, so the old session's QoS 2 identifiers mean nothing in it;
  // kept, they would make new messages look like repeats.
  awaitingRelease_.clear();
  held_ = false;
  pingSent_.reset();
  lastWrite_ = lastRead_ = Clock::now();
  return {};
}

// Sends CONNECT and reads until a whole CONNACK is there, waiting on the socket within the
// deadline whenever it would block. Any other packet first, or a return code other than 0, is an
// error.
Status Link::handshake(Stream& stream, Deadline deadline, const GiveUp& giveUp) {
  auto connect = codec::EncodeConnect({.clientId = options_.clientId,
                                       .username = options_.username,
                                       .password = options_.password,
                                       .keepAliveSeconds = static_cast<std::uint16_t>(
                                           std::min<long>(options_.keepAlive.count(), 0xffff)),
                                       .cleanSession = true,
                                       .will = will(options_.will)});
  if (!connect) return Error{connect.message()};
  for (std::size_t put = 0; put < connect->size();) {
    auto io = stream.Write(connect->data() + put, connect->size() - put);
    if (!io.error.empty()) return Error{"MQTT error [-1]: TCP/TLS connect failure: " + io.error};
    put += io.bytes;
    if (io.wouldBlock) {
      if (Status st = Stream::WaitReady(stream.Fd(), POLLOUT, deadline, giveUp); !st) return st;
    }
  }
  char buf[256];
  for (;;) {
    auto header = codec::DecodeFixedHeader(in_, kMaxIncoming);
    if (!header) return Error{"MQTT error [-1]: " + header.message()};
    if (*header && in_.size() >= (*header)->size + (*header)->remainingLength) {
      const auto& h = **header;
      auto packet = codec::DecodeBrokerPacket(h, std::string_view(in_).substr(h.size, h.remainingLength));
      const auto* connack = packet ? std::get_if<codec::ConnackPacket_t>(&*packet) : nullptr;
      if (!connack) return Error{"MQTT error [-1]: the broker answered CONNECT with no CONNACK"};
      if (connack->returnCode != 0) return Error{connackRefusal(connack->returnCode)};
      // Only the CONNACK is removed: bytes that came with it stay in in_, ahead of whatever the
      // next read appends.
      in_.erase(0, h.size + h.remainingLength);
      return {};
    }
    auto io = stream.Read(buf, sizeof buf);
    if (!io.error.empty()) return Error{"MQTT error [-1]: TCP/TLS connect failure: " + io.error};
    in_.append(buf, io.bytes);
    // Bytes the stream already holds do not make the descriptor readable, so waiting for it then
    // could last until the deadline.
    if (io.wouldBlock && !stream.Buffered()) {
      // Under TLS a read may first need to write; waiting for input would then wait for the wrong
      // event.
      short events = stream.ReadWantsWrite() ? POLLOUT : POLLIN;
      if (Status st = Stream::WaitReady(stream.Fd(), events, deadline, giveUp); !st) return st;
    }
  }
}

// An empty cause from serve means a wanted end, any other a lost connection. With pauses from 1 s
// to 8 s, failed attempts follow after 1, 2, 4, 8 and 8 s; a connection made sets the pause back
// to the minimum.
void Link::run() {
  auto pause = options_.minReconnect;
  if (events_.connected) events_.connected();
  for (;;) {
    std::string cause = serve();
    if (cause.empty()) break;
    lose(cause);
    for (;;) {
      if (!pauseBeforeReconnect(pause)) return;
      pause = std::min(pause * 2, options_.maxReconnect);
      // Lets Stop, Disconnect and EndReconnection break off an attempt under way. The next
      // pauseBeforeReconnect then sees the reason and ends the thread.
      const Status st = connect([this] {
        std::lock_guard lock(mu_);
        return phase_ == Phase::kStopped || phase_ == Phase::kClosing || !reconnect_;
      });
      if (st) break;
    }
    pause = options_.minReconnect;
    if (events_.connected) events_.connected();
  }
}

// One turn lets the owner append publications, takes in queued packets, writes, checks for closing
// and keep-alive, and then waits and reads. Returns the cause of a loss, or an empty string after
// Stop or a finished Disconnect.
std::string Link::serve() {
  // Whatever ends the serving, a Nudge must wake the thread from then on.
  struct TicksEnd {
    std::atomic<bool>& ticking;
    ~TicksEnd() { ticking = false; }
  } ticksEnd{ticking_};
  for (;;) {
    if (beginTurn() && events_.serve) events_.serve();
    takeQueued();
    const bool qos0Written = !outQos0_.empty();
    if (std::string cause = flush(); !cause.empty()) return cause;
    // QoS 0 publications complete as they are written, after this turn's
    // serve: a post that found them outstanding asked for no turn of its own.
    if (qos0Written && outQos0_.empty()) continue;
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      if (phase_ == Phase::kStopped) return {};
      // Disconnect queues its packet and sets kClosing under one lock, so once both buffers are
      // empty DISCONNECT has been written.
      closing = phase_ == Phase::kClosing && outPos_ == out_.size() && queued_.empty();
    }
    if (closing) {
      // Everything is written, DISCONNECT last: the broker closes on it.
      stream_->Linger(Clock::now() + kLinger);
      std::lock_guard lock(mu_);
      stream_.reset();
      // Stop may have come during the linger, and its phase must not be overwritten.
      if (phase_ != Phase::kStopped) phase_ = Phase::kClosed;
      changed_.notify_all();
      return {};
    }
    if (std::string cause = keepAlive(); !cause.empty()) return cause;
    // The held message already lies in in_, so it is handled here without waiting for the socket.
    if (held_ && !full()) {
      if (std::string cause = handleRead(); !cause.empty()) return cause;
    }
    if (held_) {
      // While ticking_ is set, Nudge posts no wake. Clearing it and taking another turn serves
      // such a post before the longer wait below.
      if (ticking_.exchange(false)) continue;  // a Nudge meanwhile counted on a tick's turn
      if (std::string cause = awaitRoom(); !cause.empty()) return cause;
      continue;
    }
    if (!stream_->Buffered()) {
      const bool writing = outPos_ < out_.size() || stream_->ReadWantsWrite();
      // With reads 1.5 ms apart the thread ticks; once the last byte is 4 ms old it goes back to
      // polling the socket.
      const bool steady = readGap_ < kSteadyGap && Clock::now() - lastRead_ < kSteady;
      // A tick watches only the wake descriptor, so unsent bytes or a caller waiting for an answer
      // need the full poll.
      if (steady && !writing && !answerAwaited()) {
        ticking_ = true;
        awaitWake(kTick);
      } else if (ticking_.exchange(false)) {
        continue;  // a Nudge meanwhile counted on a tick's turn
      } else {
        pollfd fds[2] = {{stream_->Fd(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
        // The limit of one second brings the keep-alive check round even when nothing happens.
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
        if (ready <= 0) continue;
        if (fds[1].revents & POLLIN) {
          // Reading resets the descriptor's counter; otherwise each later poll would return at
          // once.
          std::uint64_t count = 0;
          (void)::read(wakeFd_, &count, sizeof count);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      }
    }
    if (std::string cause = readAvailable(); !cause.empty()) return cause;
  }
}

// The limit must stay below one second, as it goes wholly into the nanoseconds field: kTick gives
// 1,000,000.
void Link::awaitWake(std::chrono::microseconds limit) {
  pollfd wake{wakeFd_, POLLIN, 0};
  const timespec timeout{0, static_cast<long>(std::chrono::nanoseconds(limit).count())};
  if (::ppoll(&wake, 1, &timeout, nullptr) > 0) {
    std::uint64_t count = 0;
    (void)::read(wakeFd_, &count, sizeof count);
  }
}

std::string Link::awaitRoom() {
  // The socket is not read: a hang-up shows at the next write (a ping at the latest).
  const bool writing = outPos_ < out_.size();
  // The wake descriptor comes first so that a count of 1 leaves the socket out. With nothing to
  // write, a writable socket would end each wait at once and the thread would spin.
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {stream_->Fd(), POLLOUT, 0}};
  const int ready = ::poll(fds, writing ? 2 : 1, 1000);
  if (ready < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    std::uint64_t count = 0;
    (void)::read(wakeFd_, &count, sizeof count);
  }
  return {};
}

bool Link::full() const { return events_.full && events_.full(); }

// False once the link is closing or stopped, so that the owner appends no publication behind
// DISCONNECT.
bool Link::beginTurn() {
  std::lock_guard lock(mu_);
  woken_ = false;  // a wake from now on comes after this turn's work
  return phase_ == Phase::kUp;
}

void Link::takeQueued() {
  std::lock_guard lock(mu_);
  if (queued_.empty()) return;
  // With all written, a swap hands the bytes over without copying. Otherwise they go behind the
  // unsent rest, since a packet may be half written.
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
    out_.swap(queued_);
  } else {
    out_ += queued_;
    queued_.clear();
  }
}

// Writes until all is out or the socket would block, which is no error: if 60 of 100 bytes were
// taken, outPos_ is 60 and the next call goes on from there. QoS 0 publications complete only when
// the whole buffer is out.
std::string Link::flush() {
  while (outPos_ < out_.size()) {
    auto io = stream_->Write(out_.data() + outPos_, out_.size() - outPos_);
    if (!io.error.empty()) return io.error;
    outPos_ += io.bytes;
    if (io.bytes > 0) lastWrite_ = Clock::now();
    if (io.wouldBlock) return {};
  }
  out_.clear();
  outPos_ = 0;
  std::vector<std::uintptr_t> written;
  // Swapped out first, as a callback may append new QoS 0 publications to outQos0_ while this loop
  // runs.
  written.swap(outQos0_);
  for (auto id : written) events_.published(id, Status());
  return {};
}

std::string Link::readAvailable() {
  std::size_t total = 0;
  if (!readChunk_) readChunk_ = std::make_unique<char[]>(kReadChunk);
  while (total < kReadPerTurn) {
    // Read into a chunk of its own: growing in_ by a chunk zeroed it first.
    auto io = stream_->Read(readChunk_.get(), kReadChunk);
    in_.append(readChunk_.get(), io.bytes);
    if (!io.error.empty()) return io.error;
    if (io.bytes == 0) break;
    const auto now = Clock::now();
    // Only a turn's first read measures the gap; the reads that follow at once would make any
    // traffic look steady.
    if (total == 0) readGap_ = now - lastRead_;
    total += io.bytes;
    lastRead_ = now;
    if (std::string cause = handleRead(); !cause.empty()) return cause;
    // Leaving the rest unread lets the socket's buffer fill, and TCP then slows the broker down.
    if (held_) break;
    // A short read suggests the socket is drained, so the loop goes on only for bytes the stream
    // itself still holds.
    if (io.wouldBlock || io.bytes < kReadChunk) {
      if (!stream_->Buffered()) break;
    }
  }
  return {};
}

// Handles the whole packets in in_ and leaves a partial one for the next read. Acknowledgements
// are added to out_ and leave with a later flush. Returns a cause when the broker breaks the
// protocol.
std::string Link::handleRead() {
  std::string_view rest(in_);
  std::vector<std::pair<std::uint16_t, Status>> finished;
  std::string cause;
  held_ = false;
  while (cause.empty()) {
    auto header = codec::DecodeFixedHeader(rest, kMaxIncoming);
    if (!header) {
      cause = "bad packet from the broker: " + header.message();
      break;
    }
    // Asked on the header alone, so a message may be held before all of it has arrived. It stays
    // in in_, and with it the packets behind it, which keeps their order.
    if (*header && (*header)->Type() == codec::PacketType::PUBLISH && full()) {
      held_ = true;
      break;
    }
    if (!*header || rest.size() < (*header)->size + (*header)->remainingLength) break;
    const auto h = **header;
    auto packet = codec::DecodeBrokerPacket(h, rest.substr(h.size, h.remainingLength));
    rest.remove_prefix(h.size + h.remainingLength);
    if (!packet) {
      cause = "bad packet from the broker: " + packet.message();
      break;
    }
    if (auto* p = std::get_if<codec::PublishPacket_t>(&*packet)) {
      // Should identifier 7 come twice before its PUBREL, both get a PUBREC but only the first is
      // delivered; the PUBREL makes 7 new again.
      const bool repeated = p->qos == 2 && !awaitingRelease_.insert(p->packetId).second;
      if (p->qos == 1) out_ += codec::EncodePuback(p->packetId);
      if (p->qos == 2) out_ += codec::EncodePubrec(p->packetId);
      if (!repeated) events_.message(Delivery{std::move(p->topic), std::move(p->payload), p->qos, p->retain});
    } else if (auto* a = std::get_if<codec::AckPacket_t>(&*packet)) {
      switch (a->type) {
        // A QoS 2 publication is only half done here: its entry stays in inflight_ until PUBCOMP.
        case codec::PacketType::PUBREC:
          out_ += codec::EncodePubrel(a->packetId);
          break;
        case codec::PacketType::PUBREL:
          awaitingRelease_.erase(a->packetId);
          out_ += codec::EncodePubcomp(a->packetId);
          break;
        default:  // PUBACK, PUBCOMP, UNSUBACK
          finished.emplace_back(a->packetId, Status());
      }
    } else if (auto* s = std::get_if<codec::SubackPacket_t>(&*packet)) {
      // One refused filter fails the whole request: codes 1 and 0x80 together give an error.
      const bool refused = std::any_of(s->returnCodes.begin(), s->returnCodes.end(),
                                       [](std::uint8_t c) { return c >= kRefused; });
      finished.emplace_back(s->packetId, refused ? Status(Error{"subscription refused by the broker"}) : Status());
    } else if (std::holds_alternative<codec::PingrespPacket_t>(*packet)) {
      pingSent_.reset();
    } else {
      cause = "unexpected packet from the broker";
    }
  }
  // rest is a view into in_, so the handled bytes are cut off once, after the loop.
  in_.erase(0, in_.size() - rest.size());
  // Also done when a cause was found: answers that came before the bad packet still count, and
  // lose fails only what remains.
  for (const auto& [id, st] : finished) complete(id, st);
  return cause;
}

void Link::complete(std::uint16_t packetId, const Status& st) {
  Inflight entry;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(packetId);
    if (it == inflight_.end()) return;  // a late answer to a caller that gave up
    entry = std::move(it->second);
    dropInflight(it);
    if (entry.answer) {
      entry.answer->result = st;
      changed_.notify_all();
    }
  }
  // Called without mu_, so the callback may call back into the link. Identifier 0 marks a request
  // made by await, which has no publication to report.
  if (entry.publication != 0) events_.published(entry.publication, st);
}

std::string Link::keepAlive() {
  const auto now = Clock::now();
  // One ping is outstanding at a time, and its missing answer within pingTimeout_ counts as a
  // loss.
  if (pingSent_) {
    if (!held_) return now - *pingSent_ >= pingTimeout_ ? "no PINGRESP from the broker" : std::string();
    pingSent_ = now;  // its answer may wait behind the held message
  }
  // The broker wants to hear from us within the keep-alive, held or not.
  const bool quiet = now - lastWrite_ >= options_.keepAlive || (!held_ && now - lastRead_ >= options_.keepAlive);
  // A keep-alive of 0 means no pings; without this test quiet would hold on each turn.
  if (options_.keepAlive.count() > 0 && quiet) {
    out_ += codec::EncodePingreq();
    pingSent_ = now;
    return flush();
  }
  return {};
}

void Link::lose(const std::string& cause) {
  std::unordered_map<std::uint16_t, Inflight> failed;
  {
    std::lock_guard lock(mu_);
    // A kClosing or kStopped set by another thread must survive the loss, or run would reconnect.
    if (phase_ == Phase::kUp) phase_ = Phase::kDown;
    failed.swap(inflight_);
    // The entries were swapped out without dropInflight, so their count is reset by hand.
    awaitedInflight_ = 0;
    // These packets carry identifiers whose entries are gone, so they must not go out on the next
    // connection.
    queued_.clear();
    for (auto& [id, entry] : failed) {
      if (entry.answer) entry.answer->result = Error{cause};
    }
    changed_.notify_all();
  }
  stream_.reset();
  out_.clear();
  outPos_ = 0;
  outQos0_.clear();
  // The failed publications get no published event of their own; this one call stands for them
  // all.
  if (events_.lost) events_.lost(cause);
}

// True when another attempt is due. With no connection there is nothing to write for a Disconnect,
// so kClosing becomes kClosed at once, which is what its caller waits for.
bool Link::pauseBeforeReconnect(std::chrono::seconds pause) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, pause,
                    [this] { return phase_ == Phase::kStopped || phase_ == Phase::kClosing || !reconnect_; });
  if (phase_ == Phase::kClosing || (phase_ == Phase::kDown && !reconnect_)) {
    phase_ = Phase::kClosed;
    changed_.notify_all();
  }
  return phase_ == Phase::kDown;
}

// For work that can wait one tick: a ticking thread takes its next turn within about a
// millisecond, which saves the system call.
void Link::Nudge() {
  if (!ticking_) Wake();
}

void Link::Wake() {
  {
    std::lock_guard lock(mu_);
    // Wakes that come before the next turn begins share one write; beginTurn clears the flag.
    if (std::exchange(woken_, true)) return;
  }
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

// Needs mu_ held. Identifiers run from 1 to 65535, and after the last the counter passes 0 and
// goes on at 1, skipping those in use. The size check comes first because with all taken the
// search would not end.
Result<std::uint16_t> Link::reserveId(Inflight entry) {
  if (inflight_.size() >= 0xffff) return Error{"no packet identifier free"};
  do {
    ++lastId_;
  } while (lastId_ == 0 || inflight_.contains(lastId_));
  if (entry.awaited) ++awaitedInflight_;
  inflight_.emplace(lastId_, std::move(entry));
  return lastId_;
}

// Needs mu_ held. Single entries are removed here so that awaitedInflight_ stays equal to the
// number of awaited ones.
void Link::dropInflight(std::unordered_map<std::uint16_t, Inflight>::iterator it) {
  if (it->second.awaited) --awaitedInflight_;
  inflight_.erase(it);
}

bool Link::answerAwaited() const {
  std::lock_guard lock(mu_);
  return awaitedInflight_ > 0;
}

// Writes to out_ without a lock, so it must run on the link's thread, as in events_.serve. For QoS
// 1 and 2 the identifier is reserved first because the packet carries it, and the broker's answer
// later reports id as published.
Status Link::Append(std::string_view topic, std::string_view payload, int qos, bool retained, bool awaited,
                    std::uintptr_t id) {
  if (qos < 0 || qos > 2) return Error{"QoS must be 0, 1 or 2"};
  std::uint16_t packetId = 0;
  if (qos > 0) {
    std::lock_guard lock(mu_);
    auto reserved = reserveId({id, nullptr, awaited});
    if (!reserved) return Error{reserved.message()};
    packetId = *reserved;
  }
  if (Status st = codec::AppendPublish(out_, topic, payload, static_cast<std::uint8_t>(qos), retained, packetId); !st) {
    std::lock_guard lock(mu_);
    dropInflight(inflight_.find(packetId));
    return st;
  }
  // The broker does not answer QoS 0, so flush reports it once it is written.
  if (qos == 0) outQos0_.push_back(id);
  return {};
}

// Queues one request and blocks until its answer, a loss, Stop or the limit. It must not run on
// the link's thread, which has to read that answer.
Status Link::await(const std::function<Result<std::string>(std::uint16_t id)>& encode, std::chrono::seconds limit) {
  auto answer = std::make_shared<Answer>();
  std::unique_lock lock(mu_);
  if (phase_ != Phase::kUp) return Error{"not connected"};
  auto id = reserveId({0, answer, true});
  if (!id) return Error{id.message()};
  auto packet = encode(*id);
  if (!packet) {
    dropInflight(inflight_.find(*id));
    return Error{packet.message()};
  }
  queued_ += *packet;
  // Wake takes mu_ itself. An answer that arrives before the lock is back is not missed, as
  // wait_for tests the condition before it sleeps.
  lock.unlock();
  Wake();
  lock.lock();
  const bool answered = changed_.wait_for(lock, limit, [&] { return answer->result || phase_ == Phase::kStopped; });
  if (answer->result) return *answer->result;
  // After a loss the identifier may already belong to another request, so the entry is dropped
  // only if it still holds this answer.
  if (auto it = inflight_.find(*id); it != inflight_.end() && it->second.answer == answer) dropInflight(it);
  return Error{answered ? "the client is stopped" : "timed out waiting for the broker"};
}

Status Link::Subscribe(const std::vector<std::string>& filters, int qos, std::chrono::seconds limit) {
  // An out-of-range QoS is brought into range, not refused: 5 becomes 2.
  const auto q = static_cast<std::uint8_t>(std::clamp(qos, 0, 2));
  std::vector<codec::SubscribeFilter_t> wanted;
  for (const auto& f : filters) wanted.push_back({f, q});
  return await([&](std::uint16_t id) { return codec::EncodeSubscribe(id, wanted); }, limit);
}

Status Link::Unsubscribe(const std::vector<std::string>& filters, std::chrono::seconds limit) {
  if (filters.empty()) return {};
  return await([&](std::uint16_t id) { return codec::EncodeUnsubscribe(id, filters); }, limit);
}

// Asks the thread to write what is queued, then DISCONNECT, and waits for the end. A timeout
// leaves kClosing set, so the link still closes later.
Status Link::Disconnect(std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  if (phase_ == Phase::kStopped || phase_ == Phase::kClosed) return {};
  if (phase_ == Phase::kUp) queued_ += codec::EncodeDisconnect();
  phase_ = Phase::kClosing;
  // Ends a reconnection pause, which waits on changed_ and not on the wake descriptor.
  changed_.notify_all();
  lock.unlock();
  Wake();
  lock.lock();
  if (!changed_.wait_for(lock, limit, [this] { return phase_ == Phase::kClosed || phase_ == Phase::kStopped; })) {
    return Error{"timed out waiting for the broker"};
  }
  return {};
}

// Leaves a live connection alone; the next loss then ends the link instead of starting new
// attempts.
void Link::EndReconnection() {
  std::lock_guard lock(mu_);
  reconnect_ = false;
  changed_.notify_all();
}

// Ends the link without sending DISCONNECT and fails the waiting callers. It joins the thread, so
// it must not be called from one of the link's events. A repeated call returns at once.
void Link::Stop() {
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kStopped && !thread_.joinable()) return;
    phase_ = Phase::kStopped;
    for (auto& [id, entry] : inflight_) {
      if (entry.answer) entry.answer->result = Error{"the client is stopped"};
    }
    changed_.notify_all();
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  // Only after the join, as the thread uses the stream until it ends.
  stream_.reset();
}

bool Link::Connected() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::kUp;
}

}  // namespace core::mqtt_client
