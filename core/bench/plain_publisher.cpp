/*
 * Measures the bare cost of QoS 1 publishing by speaking MQTT straight over a socket stream.
 * PublishPlainly connects, sends what is due in 1 ms slices, collects acknowledgements after each
 * slice and finally drains the late ones. The sent and acknowledged counts of its outcome also
 * steer it, as their difference is what the window limits. One input buffer lives as long as the
 * connection, because a read may end inside a packet.
 */
#include "core/bench/plain_publisher.h"

#include <poll.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "shared/mqtt_client/stream.h"
#include "shared/mqtt_codec/broker_packets.h"

namespace core::bench {
namespace {

namespace codec = shared::mqtt_codec;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 128;

// Writes all of `bytes`, waiting for the socket when it is full.
Status writeAll(mqtt_client::Stream& s, const std::string& bytes) {
  for (std::size_t put = 0; put < bytes.size();) {
    auto io = s.Write(bytes.data() + put, bytes.size() - put);
    if (!io.error.empty()) return Error{io.error};
    // A write may take only part of the bytes, so the position moves on before any wait and
    // nothing is sent twice.
    put += io.bytes;
    if (io.wouldBlock) {
      pollfd p{s.Fd(), POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
  }
  return {};
}

// Reads what is there and counts the whole packets in it (PUBACKs and the CONNACK).
Result<long> readPackets(mqtt_client::Stream& s, std::string& in, int waitMs) {
  pollfd p{s.Fd(), POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return 0L;
  char buf[64 << 10];
  auto io = s.Read(buf, sizeof buf);
  if (!io.error.empty()) return Error{io.error};
  in.append(buf, io.bytes);
  long packets = 0;
  std::string_view rest(in);
  for (;;) {
    auto h = codec::DecodeFixedHeader(rest, 1 << 20);
    if (!h) return Error{h.message()};
    if (!*h || rest.size() < (*h)->size + (*h)->remainingLength) break;
    rest.remove_prefix((*h)->size + (*h)->remainingLength);
    ++packets;
  }
  // Keeps the incomplete tail for the next call. With 10 bytes of 4-byte PUBACKs, two are counted,
  // 8 bytes go and 2 stay.
  in.erase(0, in.size() - rest.size());
  return packets;
}

}  // namespace

Result<PlainOutcome> PublishPlainly(const std::string& broker, int rate, int seconds, int topics,
                                    const std::string& payload, std::size_t window) {
  auto address = mqtt_client::ParseBrokerAddress(broker);
  if (!address) return Error{address.message()};
  auto stream = mqtt_client::Stream::Open(*address, "", nullptr, Clock::now() + 10s, {});
  if (!stream) return Error{stream.message()};
  auto& s = **stream;
  auto connect = codec::EncodeConnect({.clientId = "publish-bench-plain", .keepAliveSeconds = 60});
  if (Status st = writeAll(s, *connect); !st) return Error{st.message()};
  std::string in;
  for (long got = 0; got == 0;) {
    auto r = readPackets(s, in, 10000);
    if (!r || *r == 0) return Error{"no CONNACK"};
    got = *r;
  }
  PlainOutcome out;
  std::uint16_t id = 0;
  std::string batch;
  const auto start = Clock::now();
  for (auto slice = start; slice < start + std::chrono::seconds(seconds); slice += 1ms) {
    // The total due since the start, not per slice, so rounding loses nothing: at a rate of 500,
    // the first slice owes 0 messages and the second 1.
    const long due = static_cast<long>(rate) *
                     std::chrono::duration_cast<std::chrono::microseconds>(slice - start + 1ms).count() / 1000000;
    while (out.sent < due) {
      batch.clear();
      for (std::size_t n = 0; n < kBatch && out.sent < due && out.sent - out.acknowledged < static_cast<long>(window);
           ++n, ++out.sent) {
        // MQTT forbids packet id 0, so the 16-bit counter goes from 65535 to 1.
        if (++id == 0) id = 1;
        (void)codec::AppendPublish(batch, fmt::format("bench/{}", out.sent % topics), payload, 1, false, id);
      }
      // Acknowledgements are read only after this loop, so staying in it could never reopen the
      // window.
      if (batch.empty()) break;  // the window is full
      if (Status st = writeAll(s, batch); !st) return Error{st.message()};
    }
    auto acks = readPackets(s, in, 0);
    if (!acks) return Error{acks.message()};
    out.acknowledged += *acks;
    std::this_thread::sleep_until(slice + 1ms);
  }
  for (auto end = Clock::now() + 2s; out.acknowledged < out.sent && Clock::now() < end;) {
    auto acks = readPackets(s, in, 20);
    if (!acks) return Error{acks.message()};
    out.acknowledged += *acks;
  }
  // Includes the final drain, so a rate computed from it is slightly below the one asked for.
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)writeAll(s, codec::EncodeDisconnect());
  return out;
}

}  // namespace core::bench
