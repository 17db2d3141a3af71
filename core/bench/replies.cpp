/*
 * Collects the replies of a bench client and lets other threads wait for them. ConnectForReplies
 * subscribes a new client and routes its deliveries into Add, which records each reply under the
 * mutex and wakes the waiters in Await and WaitFor. Requests are published only after it returns,
 * so the subscription is already requested by then.
 */
#include "core/bench/replies.h"

#include <fmt/core.h>

#include "core/bench/bench_support.h"

namespace core::bench {

void Replies::Add(const mqtt_client::Delivery& d) {
  if (d.topic.ends_with("/progress")) return;
  std::lock_guard lock(mu_);
  // A second reply on the same topic replaces the first but still raises the count, so Times can
  // return fewer entries than Count.
  byTopic_[d.topic] = {d.payload, Clock::now()};
  ++count_;
  if (d.payload.find(R"("status":"busy")") != std::string::npos) ++busy_;
  if (d.payload.find(R"("status":"ok")") != std::string::npos) ++ok_;
  // Waiters may wait for different topics or counts, so all of them must wake and check.
  changed_.notify_all();
}

std::optional<std::pair<std::string, Replies::Clock::time_point>> Replies::Await(const std::string& topic,
                                                                                 Clock::duration limit) {
  std::unique_lock lock(mu_);
  // Replies stay stored, so one that came before this call is returned at once.
  if (!changed_.wait_for(lock, limit, [&] { return byTopic_.contains(topic); })) return std::nullopt;
  return byTopic_[topic];
}

bool Replies::WaitFor(std::size_t n, Clock::duration limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
}

std::vector<Replies::Clock::time_point> Replies::Times() {
  std::lock_guard lock(mu_);
  std::vector<Clock::time_point> times;
  for (const auto& [topic, reply] : byTopic_) times.push_back(reply.second);
  return times;
}

std::size_t Replies::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t Replies::Busy() {
  std::lock_guard lock(mu_);
  return busy_;
}

std::size_t Replies::Ok() {
  std::lock_guard lock(mu_);
  return ok_;
}

std::unique_ptr<mqtt_client::Client> ConnectForReplies(const std::string& broker, const std::string& id,
                                                       Replies& replies, std::size_t unawaited,
                                                       const std::string& source) {
  // Read once, on the first call, and shared by all later clients.
  static const auto account = BrokerAccountFromEnvironment();
  auto c = mqtt_client::Client::Connect({.address = broker,
                                         .sourceAddress = source,
                                         .clientId = id,
                                         .username = account.username,
                                         .password = account.password,
                                         .maxTasks = 1,
                                         .maxUnawaited = unawaited},
                                        nullptr, nullptr);
  if (!c) {
    fmt::print(stderr, "{} cannot connect: {}\n", id, c.message());
    return nullptr;
  }
  // The `+` stands for the request's own level: a request on id/1/req/core/auth/login is answered
  // on id/1/res/core/auth/login.
  if (!(*c)->Subscribe(id + "/+/res/core/#", 0, [&replies](auto&, const auto& d) { replies.Add(d); })) return nullptr;
  return std::move(*c);
}

}  // namespace core::bench
