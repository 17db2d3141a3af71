/*
 * Runs one broker, one database connection and two broker clients for a whole test program and
 * records what passes through them. Shared() builds all of it on first use: start() feeds the
 * reader's subscription into Messages and the logger's output into Lines, and the fixtures' SetUp
 * picks up the result. A test then triggers publications through the core client, calls Flush() to
 * wait until they have arrived, and reads the recorders. Both recorders guard their list with a
 * mutex and signal each addition, so a wait ends as soon as its entry is there.
 */
#include "core/app/broadcasts/testing/broadcast_env.h"

#include <atomic>
#include <memory>

#include <fmt/core.h>

#include "core/app/data_store/model_interface.h"
#include "core/app/models/db_test_support.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/tests/support/services.h"

namespace core::broadcasts::test {

void Messages::Add(const mqtt_client::Delivery& d) {
  std::lock_guard lock(mu_);
  items_.push_back(d);
  changed_.notify_all();
}

// Returns copies, so the caller can go through them while the delivery callback keeps adding.
std::vector<mqtt_client::Delivery> Messages::On(const std::string& topic) {
  std::lock_guard lock(mu_);
  std::vector<mqtt_client::Delivery> out;
  for (const auto& d : items_)
    if (d.topic == topic) out.push_back(d);
  return out;
}

std::vector<std::string> Messages::Payloads(const std::string& topic) {
  std::vector<std::string> out;
  // No lock here: On() takes mu_, which is not recursive, and the loop runs over its copy.
  for (const auto& d : On(topic)) out.push_back(d.payload);
  return out;
}

std::string Messages::Last(const std::string& topic) {
  auto all = On(topic);
  EXPECT_FALSE(all.empty()) << "nothing on " << topic;
  // EXPECT_FALSE records the failure but does not leave the function, so the empty case needs its
  // own result; back() on an empty vector is undefined.
  return all.empty() ? "" : all.back().payload;
}

// Counts the whole list at each wake-up, so messages that came before the call count too: n is a
// total since the last Clear(), not a number of further messages. False when the limit passes
// first.
bool Messages::WaitOn(const std::string& topic, std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& d : items_) seen += d.topic == topic;
    return seen >= n;
  });
}

std::vector<std::string> Messages::TopicsUnder(const std::string& prefix) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& d : items_)
    if (d.topic.starts_with(prefix)) out.push_back(d.topic);
  return out;
}

void Messages::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

void Lines::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  changed_.notify_all();
}

// Lines logged before the call match as well, so a text that occurs repeatedly needs Count() to
// tell a new line from an old one.
bool Lines::WaitFor(const std::string& text, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

std::size_t Lines::Count(const std::string& text) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

void Env::Flush() {
  static std::atomic<int> n{0};
  // A fresh topic per call, so the marker of an earlier flush cannot end this wait.
  const std::string topic = "test/flush/" + std::to_string(++n);
  // Bulk, the last class, so it queues behind every unawaited one already waiting.
  ASSERT_TRUE(core->PublishUnawaited(topic, "x", 1, false, nullptr).ok());
  ASSERT_TRUE(messages.WaitOn(topic)) << "the reader never got " << topic;
}

void Env::Put(const std::string& topic, const std::string& payload, bool retained) {
  ASSERT_TRUE(reader->Publish(topic, payload, 1, retained).ok());
}

namespace {

// The program's broker, made on first use and stopped (its folder removed)
// after the last test, passed or failed. Env and the stand-in live on until
// the program exits: their clients only see the broker go.
class ProgramBroker final : public ::testing::Environment {
 public:
  core::test::OwnBroker& Get() {
    if (!broker_) broker_ = std::make_unique<core::test::OwnBroker>("allow_anonymous true\n");
    return *broker_;
  }
  void TearDown() override { broker_.reset(); }

 private:
  std::unique_ptr<core::test::OwnBroker> broker_;
};

ProgramBroker* const gProgramBroker = new ProgramBroker;  // gtest owns it
// Runs during static initialisation, before main, so gtest knows the environment by the time the
// tests start and calls its TearDown after them.
[[maybe_unused]] auto* const gProgramBrokerRegistered = ::testing::AddGlobalTestEnvironment(gProgramBroker);

Env* start() {
  auto* env = new Env(gProgramBroker->Get());  // lives as long as the test program
  data_store::SetupModelInterface();
  // The logger keeps this pointer for good, which is why the failure returns below leave env
  // allocated.
  log::SetupLogger("debug", [env](std::string_view line) { env->log.Add(std::string(line)); });
  if (!env->broker.Start()) return nullptr;
  models::test::DropAllTables();
  if (!models::Connect(models::test::TestDbConfig())) return nullptr;
  env->core = core::test::ConnectClient(env->broker.Address(), "core_services");
  env->reader = core::test::ConnectClient(env->broker.Address(), "reader");
  if (!env->core || !env->reader) return nullptr;
  auto record = [env](mqtt_client::Client&, const mqtt_client::Delivery& d) { env->messages.Add(d); };
  // Subscribed before SetClient hands out the core client, so publications through the shared
  // client find the recorder listening.
  if (!env->reader->Subscribe("#", 1, record)) return nullptr;
  mqtt_api::SetClient(env->core.get());
  return env;
}

}  // namespace

Env* Shared() {
  // A null result is kept as well: start() is not tried again, and each later test sees the same
  // null.
  static Env* env = start();
  return env;
}

void BroadcastTest::SetUp() {
  KYV_REQUIRE_POSTGRES();
  env_ = Shared();
  ASSERT_NE(env_, nullptr) << "no broker of our own or no database";
}

void GatewayServicesTest::SetUp() {
  BroadcastTest::SetUp();
  // A failed ASSERT leaves only the base's SetUp; going on would dereference the null env_.
  if (HasFatalFailure()) return;
  services_ = simulator::ProgramGatewayServices(env().broker.Address(), "core_services");
  ASSERT_NE(services_, nullptr) << "the gateway services' stand-in did not start";
}

// The counter fills the last three bytes, highest first: call 1 gives AA:CC:00:00:00:01, call 256
// gives AA:CC:00:00:01:00.
std::string NextMac() {
  static std::atomic<unsigned> n{0};
  unsigned v = ++n;
  return fmt::format("AA:CC:00:{:02X}:{:02X}:{:02X}", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

}  // namespace core::broadcasts::test
