// The shipped broker in front of core under a flood of large requests: what
// one client floods reaches core only at the pace core keeps itself, so it
// never piles up in the broker's queue towards core, while another client's
// small request still gets through at once; a sender switching client ids
// gets no more than one client id's pace; core's own requests to the
// gateways are not paced; a gateway's message larger than core takes of one
// is not handed on. No core runs: a client on core's account counts what the
// broker hands on.

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/shipped_broker.h"
#include "deploy/mosquitto/plugin/publication_limit.h"
#include "deploy/mosquitto/plugin/request_pace.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kyv::broker::RequestPace;

constexpr std::size_t kMegabyte = 1'000'000;
// Three times the burst: without the pace it all reaches core.
constexpr int kFlood = 48;
// The requests of a megabyte that fit the burst at once.
constexpr std::size_t kBurstRequests = RequestPace::kBurstBytes / (kMegabyte + 100);

// What core's account got: the bytes of each sender (a topic's first
// level), counted as the broker's pace counts them, and when each topic came.
class Tally {
 public:
  mqtt_client::MessageHandler Handler() {
    return [this](mqtt_client::Client&, const mqtt_client::Delivery& d) {
      std::lock_guard lock(mu_);
      auto& sender = senders_[d.topic.substr(0, d.topic.find('/'))];
      ++sender.count;
      sender.bytes += d.topic.size() + d.payload.size();
      arrived_.emplace(d.topic, Clock::now());
      changed_.notify_all();
    };
  }
  std::size_t Count(const std::string& sender) {
    std::lock_guard lock(mu_);
    return senders_[sender].count;
  }
  std::size_t Bytes(const std::string& sender) {
    std::lock_guard lock(mu_);
    return senders_[sender].bytes;
  }
  // When `topic` came; nullopt when it has not within 30 s.
  std::optional<Clock::time_point> Await(const std::string& topic) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 30s, [&] { return arrived_.contains(topic); })) return std::nullopt;
    return arrived_[topic];
  }

 private:
  struct Sender {
    std::size_t count = 0;
    std::size_t bytes = 0;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Sender> senders_;
  std::map<std::string, Clock::time_point> arrived_;
};

class BrokerRequestPace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = ConnectClient(broker_.Address(), "core_services", "core", broker_.Password("core"));
    ASSERT_TRUE(core_);
  }

  std::unique_ptr<mqtt_client::Client> ui(const std::string& name) {
    return ConnectClient(broker_.Address(), UniqueName(name), "ui", broker_.Password("ui"));
  }

  // Publishes kFlood messages of a megabyte each on `head` + n + `tail`, as
  // fast as the connection takes them, then one with QoS 1 (request id
  // "end") in the same order: once the broker has acknowledged it, it has
  // taken in or dropped every one before.
  static void flood(mqtt_client::Client& c, const std::string& head, const std::string& tail) {
    const std::string payload(kMegabyte, 'x');
    for (int n = 0; n < kFlood; ++n) {
      ASSERT_TRUE(c.PublishUnawaited(head + std::to_string(n) + tail, payload, 0, false, [](const Status&) {}).ok());
    }
    auto acknowledged = std::make_shared<std::promise<Status>>();
    auto done = acknowledged->get_future();
    ASSERT_TRUE(c.PublishUnawaited(head + "end" + tail, "{}", 1, false,
                                   [acknowledged](const Status& st) { acknowledged->set_value(st); })
                    .ok());
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(done.get().ok());
  }

  ShippedBroker broker_;
  Tally tally_;
  std::unique_ptr<mqtt_client::Client> core_;
};

TEST_F(BrokerRequestPace, AFloodReachesCoreOnlyAtThePaceWhileAnotherClientsRequestPasses) {
  ASSERT_TRUE(core_->Subscribe("+/+/req/core/#", 0, tally_.Handler()).ok());
  auto flooder = ui("flooder");
  auto other = ui("other");
  auto last = ui("last");
  ASSERT_TRUE(flooder && other && last);

  const auto start = Clock::now();
  const std::string id = flooder->ClientId();
  const std::string upload = "/req/core/data_viewer/update";
  std::thread flooding([&] { flood(*flooder, id + "/", upload); });
  // The first megabyte is through: a small request meanwhile.
  const std::string first = id + "/0" + upload;
  const bool flooded = tally_.Await(first).has_value();
  const std::string small = other->ClientId() + "/1/req/core/users/show_self";
  const auto asked = Clock::now();
  const bool published = other->Publish(small, R"({"body":{}})", 0, false).ok();
  const auto answered = tally_.Await(small);
  flooding.join();
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(flooded && published);
  ASSERT_FALSE(HasFatalFailure());

  // The broker hands messages on to core in the order it took them in, so
  // once this one is there, all of the flood that passed is.
  const std::string after = last->ClientId() + "/1/req/core/users/show_self";
  ASSERT_TRUE(last->Publish(after, "{}", 0, false).ok());
  ASSERT_TRUE(tally_.Await(after).has_value());

  // A client that does not flood gets its burst of uploads through; beyond
  // it, no more than the pace.
  EXPECT_GE(tally_.Count(id), kBurstRequests);
  const double paced = RequestPace::kBurstBytes + RequestPace::kBytesPerSecond * elapsed;
  EXPECT_LE(static_cast<double>(tally_.Bytes(id)), paced)
      << tally_.Count(id) << " of the flooder's " << kFlood + 1 << " requests reached core within " << elapsed << " s";
  // Generous on time: a loaded machine may take a while for the flood.
  ASSERT_TRUE(answered.has_value()) << "the other client's request was dropped";
  EXPECT_LT(*answered - asked, 10s);
  EXPECT_EQ(tally_.Count(other->ClientId()), 1u);

  // The held client id is named, but not for each request.
  const std::string log = broker_.Log();
  const std::string named = "client id \"" + id + "\"";
  std::size_t notices = 0;
  for (auto at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) ++notices;
  EXPECT_GE(notices, 1u) << log;
  EXPECT_LE(notices, 1 + static_cast<std::size_t>(elapsed / RequestPace::kNoticeGap.count())) << log;
}

TEST_F(BrokerRequestPace, ANewClientIdDoesNotRenewItsSendersPace) {
  ASSERT_TRUE(core_->Subscribe("+/+/req/core/#", 0, tally_.Handler()).ok());
  const auto start = Clock::now();
  // One sender (the same account, the same address) under three client
  // ids in turn: together no more than one client id's pace.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto switched = ui("switcher");
    ASSERT_TRUE(switched);
    ids.push_back(switched->ClientId());
    flood(*switched, ids.back() + "/", "/req/core/data_viewer/update");
    ASSERT_FALSE(HasFatalFailure());
  }
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double bytes = 0;
  for (const auto& id : ids) {
    ASSERT_TRUE(tally_.Await(id + "/end/req/core/data_viewer/update").has_value()) << id;
    bytes += static_cast<double>(tally_.Bytes(id));
  }
  const double paced = RequestPace::kBurstBytes + RequestPace::kReserveBytes + RequestPace::kBytesPerSecond * elapsed;
  EXPECT_LE(bytes, paced) << "within " << elapsed << " s";
  EXPECT_GE(tally_.Count(ids.front()), kBurstRequests) << "the first client id had the sender's burst";
}

TEST_F(BrokerRequestPace, CoresRequestsToTheGatewaysAreNotPaced) {
  ASSERT_TRUE(core_->Subscribe("core_services/+/req/#", 0, tally_.Handler()).ok());
  // Firmware to a gateway's service, as fast as core sends it.
  const std::string tail = "/req/00-11-22-33-44-55/firmware/chunk";
  flood(*core_, "core_services/", tail);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(tally_.Await("core_services/end" + tail).has_value());
  EXPECT_EQ(tally_.Count("core_services"), static_cast<std::size_t>(kFlood + 1));
}

// What waits for core at QoS 1 (a gateway's hellos, configurations and
// press-mode requests) is held to core's own limit of a gateway message.
TEST(BrokerPublicationLimit, AGatewaysMessageLargerThanCoreTakesIsNotHandedOn) {
  const std::string gateway = "00-11-22-33-44-66";
  ShippedBroker broker;
  ASSERT_TRUE(broker.Start({gateway})) << broker.Log();
  Tally tally;
  auto core = ConnectClient(broker.Address(), "core_services", "core", broker.Password("core"));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->Subscribe("gateways/+/tools/+/config", 1, tally.Handler()).ok());
  auto device = ConnectClient(broker.Address(), gateway, gateway, broker.Password(gateway));
  ASSERT_TRUE(device);
  const std::string tools = "gateways/" + gateway + "/tools/";
  const std::size_t limit = kyv::broker::kGatewayMessageBytes;
  ASSERT_TRUE(device->Publish(tools + "larger/config", std::string(limit + 1, 'x'), 1, false).ok());
  ASSERT_TRUE(device->Publish(tools + "largest/config", std::string(limit, 'x'), 1, false).ok());
  // One publisher, one subscriber: the larger one would have come first.
  ASSERT_TRUE(tally.Await(tools + "largest/config").has_value()) << broker.Log();
  EXPECT_EQ(tally.Count("gateways"), 1u);
}

}  // namespace
}  // namespace core::test
