#include "core/lib/cloud/testing/gateway_services_fixture.h"

#include <regex>

#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::cloud::test {
namespace {

struct Connection {
  std::string clientId;
  std::unique_ptr<mqtt_client::Client> core;
  std::unique_ptr<simulator::GatewayServices> services;
  Log log;
};

Connection* connection() {
  // The initialiser of a static runs once, so a connection that failed is not tried again by later
  // tests.
  static Connection* made = [] () -> Connection* {
    auto address = core::test::BrokerAddress();
    if (!address) return nullptr;
    auto* c = new Connection();  // lives until the program ends
    c->clientId = core::test::UniqueName("core-services");
    log::SetupLogger("DEBUG", [c](std::string_view line) { c->log.Add(std::string(line)); });
    c->core = core::test::ConnectClient(*address, c->clientId);
    auto services = simulator::GatewayServices::Start(*address, c->clientId);
    if (!c->core || !services) return nullptr;
    c->services = std::move(*services);
    mqtt_api::SetClient(c->core.get());
    return c;
  }();
  return made;
}

}  // namespace

void Log::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  changed_.notify_all();
}

std::size_t Log::Mark() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

bool Log::WaitFor(const std::string& text, std::size_t from, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  // The predicate runs before the first wait, so a line logged between Mark and this call still
  // counts. With `from` 3 and five lines, indexes 3 and 4 are searched on each wake-up.
  return changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> Log::Matching(const std::string& text, std::size_t from) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].find(text) != std::string::npos) out.push_back(lines_[i]);
  }
  return out;
}

void GatewayServicesTest::SetUp() {
  KYV_REQUIRE_BROKER();
  ASSERT_NE(connection(), nullptr) << "could not connect to the test broker";
  services().Reset();
}

simulator::GatewayServices& GatewayServicesTest::services() { return *connection()->services; }
Log& GatewayServicesTest::log() { return connection()->log; }
const std::string& GatewayServicesTest::coreClientId() { return connection()->clientId; }

bool IsUuid4(const std::string& text) {
  static const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, canonical);
}

}  // namespace core::cloud::test
