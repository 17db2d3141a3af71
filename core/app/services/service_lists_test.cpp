/*
 * Checks the start order by collecting log lines and Register calls in one shared trace, where
 * their relative order shows.
 */
#include "core/app/services/service_lists.h"

#include <mutex>

#include <gtest/gtest.h>

#include "core/lib/log/log.h"

namespace core::services {
namespace {

// Written by both the fake services and the log sink, which is why one comparison covers the whole
// sequence.
std::vector<std::string> gTrace;

class firstService : public MQTTServiceMethods {
 public:
  // Aborts the test run if starting a service ever asks for its client.
  mqtt_client::Client& Client() override { std::abort(); }
  void Deregister() override {}
  void Register() override { gTrace.push_back("register first"); }
};
class secondService : public firstService {
 public:
  void Register() override { gTrace.push_back("register second"); }
};

TEST(StartServices, StartsEachServiceInListOrderBetweenTheTwoLogLines) {
  log::SetupLogger("info", [](std::string_view l) {
    auto close = l.find(") ");
    // Cuts the line's prefix up to and including ") ", leaving the bare message to compare.
    gTrace.emplace_back(l.substr(close + 2));
  });
  startServices({std::make_shared<firstService>(), std::make_shared<secondService>()});
  StopServices();
  log::SetupLogger("info");
  EXPECT_EQ(gTrace, (std::vector<std::string>{"Starting services...", "register first", "firstService started",
                                              "register second", "secondService started", "Services started.",
                                              "Services stopped."}));
}

}  // namespace
}  // namespace core::services
