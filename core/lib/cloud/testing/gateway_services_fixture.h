#pragma once
// What the tests of the gateway-service clients share: core's shared
// client on the test broker (a client id of its own per test program), the
// gateway services' stand-in answering it, and every log line.
//
// Test code only. The connection is made once per test program and kept;
// each test starts with the stand-in's rules and records cleared. The log
// is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/mqtt_client/client.h"
#include "core/tests/support/simulator/gateway_services.h"

namespace core::cloud::test {

using namespace std::chrono_literals;

class Log {
 public:
  void Add(std::string line);
  // The number of lines so far, to pass as `from`.
  std::size_t Mark();
  // Waits for a line holding `text` among those logged since `from`.
  bool WaitFor(const std::string& text, std::size_t from = 0, std::chrono::seconds limit = 10s);
  // The lines since `from` that hold `text`.
  std::vector<std::string> Matching(const std::string& text, std::size_t from = 0);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class GatewayServicesTest : public ::testing::Test {
 protected:
  void SetUp() override;

  simulator::GatewayServices& services();
  Log& log();
  // The client id of core's shared client, the first level of its requests.
  const std::string& coreClientId();
};

// The canonical text of a UUID version 4.
bool IsUuid4(const std::string& text);

}  // namespace core::cloud::test
