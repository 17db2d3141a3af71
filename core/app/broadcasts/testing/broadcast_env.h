#pragma once
// What the broadcast and broadcaster tests share: a mosquitto of the test
// program's own (the sweeps clear whole topic trees, which must not reach
// other programs' topics), the shared client pointed at a `core` client on
// it, a reader that records every message, the database connected with a
// fresh schema, and the log.
//
// Test code only. Shared() starts everything once per test program; the
// broker stops after the last test, the rest lives until the program ends.
// The recorders are safe from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/mqtt_client/client.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/simulator/gateway_services.h"

namespace core::broadcasts::test {

using namespace std::chrono_literals;

// Every message the reader got, in arrival order.
class Messages {
 public:
  void Add(const mqtt_client::Delivery& d);
  std::vector<mqtt_client::Delivery> On(const std::string& topic);
  std::vector<std::string> Payloads(const std::string& topic);
  // The last payload seen on the topic; fails the test when none came.
  std::string Last(const std::string& topic);
  bool WaitOn(const std::string& topic, std::size_t n = 1, std::chrono::seconds limit = 10s);
  // Topics that start with `prefix`, one entry per message.
  std::vector<std::string> TopicsUnder(const std::string& prefix);
  void Clear();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<mqtt_client::Delivery> items_;
};

class Lines {
 public:
  void Add(std::string line);
  bool WaitFor(const std::string& text, std::chrono::seconds limit = 10s);
  std::size_t Count(const std::string& text);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

struct Env {
  explicit Env(core::test::OwnBroker& programBroker) : broker(programBroker) {}

  core::test::OwnBroker& broker;  // the program's, see Shared()
  std::unique_ptr<mqtt_client::Client> core;    // the shared client
  std::unique_ptr<mqtt_client::Client> reader;  // subscribed to "#"
  Messages messages;
  Lines log;

  // Publishes a marker through the core client and waits until the reader
  // has it: every earlier publication of the core client has arrived then.
  void Flush();
  // Publishes as an outsider (an earlier run, a gateway), QoS 1.
  void Put(const std::string& topic, const std::string& payload, bool retained);
};

// Null when a service is missing (the fixture then skips or fails).
Env* Shared();


class BroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Env& env() { return *env_; }

 private:
  Env* env_ = nullptr;
};

// Broadcast tests whose code sends requests to the gateways' services: the
// stand-in answers the shared client on Env's broker, made on first use and
// kept for the test program. Each test clears its rules and records itself.
class GatewayServicesTest : public BroadcastTest {
 protected:
  void SetUp() override;

  simulator::GatewayServices* services_ = nullptr;
};

// Text no other test of this program uses, as a device identifier.
std::string NextMac();

}  // namespace core::broadcasts::test
