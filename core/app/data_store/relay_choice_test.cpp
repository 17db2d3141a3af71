// The choice of relay gateway, the relay records and the location cache,
// without a broker.

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/data_store/relays.h"
#include "core/app/data_store/site_source.h"
#include "core/config/config.h"

namespace core::data_store {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// A fixed instant, 50 years of 365 days after the clock's epoch, so ages of 600 s and 601 s fall
// exactly on either side of the limit however slowly the test runs.
const Time kNow = Time{} + std::chrono::hours(24 * 365 * 50);

// Defaults to connected, unlike RelayGatewayState, so a case lists only the gateways that differ
// from connected and idle.
struct Gw {
  bool connected = true;
  bool busy = false;
};

struct Case {
  const char* name;
  std::vector<models::Relay> relays;
  std::map<std::string, Gw> gateways;  // absent: connected and idle
  std::string chosen;
};

// The fields are filled in the order gateway, timestamp, signal; a greater age gives an earlier
// timestamp.
models::Relay relay(const char* gateway, std::chrono::seconds age, int8_t rssi) { return {gateway, kNow - age, rssi}; }

// Each case makes one criterion decide, mostly with a stronger signal on the losing side. With "a"
// at -80 and 10 s old against "b" at -30 and 601 s old, "b" is not fresh and so not reachable, and
// "a" wins before the signals are compared.
const Case kCases[] = {
    {"a lone relay whatever its state", {relay("a", 900s, -90)}, {{"a", {false, true}}}, "a"},
    {"stronger signal among reachable ones", {relay("a", 10s, -70), relay("b", 100s, -40)}, {}, "b"},
    {"equal signals: the newer relay", {relay("a", 10s, -50), relay("b", 100s, -50)}, {}, "a"},
    {"equal signals and times: the smaller identifier", {relay("b", 10s, -50), relay("a", 10s, -50)}, {}, "a"},
    {"reachable beats a stronger disconnected one", {relay("a", 10s, -80), relay("b", 10s, -30)}, {{"b", {false, false}}},
     "a"},
    {"reachable beats a stronger busy one", {relay("a", 10s, -80), relay("b", 10s, -30)}, {{"b", {true, true}}}, "a"},
    {"reachable beats a stronger old one", {relay("a", 10s, -80), relay("b", 601s, -30)}, {}, "a"},
    {"600 s old is still reachable", {relay("a", 600s, -30), relay("b", 10s, -80)}, {}, "a"},
    {"none reachable: connected before disconnected",
     {relay("a", 700s, -80), relay("b", 10s, -30)},
     {{"b", {false, false}}},
     "a"},
    {"none reachable: idle before busy", {relay("a", 700s, -80), relay("b", 10s, -30)}, {{"b", {true, true}}}, "a"},
    {"none reachable: busy and fresh before busy and old",
     {relay("a", 700s, -30), relay("b", 10s, -80)},
     {{"a", {true, true}}, {"b", {true, true}}},
     "b"},
    {"none reachable, all alike: stronger signal",
     {relay("a", 700s, -80), relay("b", 800s, -30)},
     {{"a", {false, false}}, {"b", {false, false}}},
     "b"},
};

// Runs each case in every order of its relays, since ChooseRelay keeps a running best and a wrong
// tie-break would show only in some orders.
TEST(RelayChoiceTest, PrefersReachableRelaysWhateverTheWalkOrder) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto state = [&](const std::string& id) {
      auto it = c.gateways.find(id);
      Gw g = it == c.gateways.end() ? Gw{} : it->second;
      return RelayGatewayState{g.connected, g.busy};
    };
    auto relays = c.relays;
    // next_permutation returns false once it wraps round to sorted order, so the walk must start
    // sorted, by the same comparison, to cover all orders. From "b", "a" it would stop after one.
    std::sort(relays.begin(), relays.end(), [](const auto& x, const auto& y) { return x.gatewayID < y.gatewayID; });
    do {
      auto chosen = ChooseRelay(relays, state, kNow);
      ASSERT_TRUE(chosen);
      EXPECT_EQ(chosen->gatewayID, c.chosen);
    } while (std::next_permutation(relays.begin(), relays.end(),
                                   [](const auto& x, const auto& y) { return x.gatewayID < y.gatewayID; }));
  }
  EXPECT_FALSE(ChooseRelay({}, [](const std::string&) { return RelayGatewayState{}; }, kNow));
}

// Marks a gateway as heard from by handing in a hello packet directly. Gateway and relay records
// outlive a single test, so the tests here use their own gateway names or device addresses.
void hello(const std::string& gateway, const std::string& payload) {
  GatewayHelloReceived({.topic = "gateways/" + gateway, .payload = payload});
}

// Three relays, one usable at first: relay-far (-30) has sent no hello, relay-busy (-20) has a
// busy count of 1, and so relay-near wins in cloud mode despite the weakest signal, -60.
TEST(RelayChoiceTest, RelayGatewayByMode) {
  hello("relay-near", R"({"Connected":"yes"})");
  hello("relay-busy", R"({"Connected":"yes"})");
  PutRelayGateway("CC:00:00:00:00:01", "relay-far", -30);
  PutRelayGateway("CC:00:00:00:00:01", "relay-busy", -20);
  PutRelayGateway("CC:00:00:00:00:01", "relay-near", -60);
  GatewayActivities().Set("relay-busy", 1);

  config::Mode = *config::mode::Parse("standalone");
  EXPECT_EQ(RelayGateway("CC:00:00:00:00:01"), "");
  EXPECT_EQ(RelayGateway("CC:00:00:00:00:99"), "") << "a device never heard";

  config::Mode = *config::mode::Parse("cloud");
  EXPECT_EQ(RelayGateway("CC:00:00:00:00:01"), "relay-near");
  EXPECT_EQ(RelayGateway("CC:00:00:00:00:99"), std::nullopt);
  // With its count back at 0, relay-busy is reachable too, and -20 beats -60.
  GatewayActivities().Set("relay-busy", 0);
  EXPECT_EQ(RelayGateway("CC:00:00:00:00:01"), "relay-busy");
  // The mode is global to the process, so it is put back for the tests that follow.
  config::Mode = {};
}

TEST(RelayChoiceTest, RelayRecordsOnePerGatewayAndEveryOneVisited) {
  const std::string mac = "CC:00:00:00:00:02";
  // Neither this record nor the next may be stored, as one identifier is empty; the size of 2
  // below and the walk over the empty address check that.
  PutRelayGateway("", "g1", -10);
  PutRelayGateway(mac, "", -10);
  PutRelayGateway(mac, "g1", -70, kNow - 10s);
  PutRelayGateway(mac, "g2", -60, kNow - 700s);
  // A second record for g1 replaces the first, so g1 must show -50 and kNow, not -70.
  PutRelayGateway(mac, "g1", -50, kNow);

  std::map<std::string, models::Relay> seen;
  EachGatewayOfDevice(mac, [&](const models::Relay& r) {
    seen.emplace(r.gatewayID, r);
    return false;  // never stops the walk
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["g1"].rssi, -50);
  EXPECT_EQ(seen["g1"].timestamp, kNow);
  EXPECT_EQ(seen["g2"].rssi, -60);
  bool visitedEmpty = false;
  // The assignment is also the callback's return value; the flag would be set if a single record
  // were stored under the empty address.
  EachGatewayOfDevice("", [&](const models::Relay&) { return visitedEmpty = true; });
  EXPECT_FALSE(visitedEmpty);

  EXPECT_TRUE(RelayTooOld(kNow - 601s, kNow));
  EXPECT_FALSE(RelayTooOld(kNow - 600s, kNow));
}

// Of three relays only one passes: avail-off has the strong signal but no hello, and avail-on-old
// is connected but 601 s old. Signal plays no part in availability.
TEST(RelayChoiceTest, AvailableGatewaysAreTheReachableOnes) {
  const std::string mac = "CC:00:00:00:00:03";
  hello("avail-on", R"({"Connected":"yes"})");
  PutRelayGateway(mac, "avail-on", -50);
  PutRelayGateway(mac, "avail-off", -40);
  // Uses the real clock rather than kNow, because AvailableGatewaysOfDevice checks ages against
  // the current time.
  PutRelayGateway(mac, "avail-on-old", -40, std::chrono::system_clock::now() - 601s);
  hello("avail-on-old", R"({"Connected":"yes"})");
  auto available = AvailableGatewaysOfDevice(mac);
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available.begin()->first, "avail-on");
}

// The empty identifier stands for the own gateway, which has features without any hello. Other
// gateways have what their hello listed, matched with case, so "gpio" fails where "GPIO" passes.
TEST(RelayChoiceTest, SupportsFeature) {
  hello("features", R"({"Connected":"1","FeatureList":["GPIO","PressMode"]})");
  struct Case {
    std::string gateway;
    std::string feature;
    bool supported;
  };
  const Case cases[] = {
      {"", "PressMode", true},      {"", "GPIO", true},          {"", "FieldBus_EtherCAT", true},
      {"", "RemoteUpdate", false},  {"features", "GPIO", true},  {"features", "gpio", false},
      {"features", "RemoteUpdate", false}, {"not-connected", "GPIO", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SupportsFeature(c.gateway, c.feature), c.supported) << c.gateway << " " << c.feature;
  auto g = ConnectedGateway("features");
  ASSERT_TRUE(g);
  // All the named features must be present, so one missing name fails the list and an empty list
  // passes.
  EXPECT_TRUE(g->SupportsFeatures({"GPIO", "PressMode"}));
  EXPECT_FALSE(g->SupportsFeatures({"GPIO", "RemoteUpdate"}));
  EXPECT_TRUE(g->SupportsFeatures({}));
}

// Gateway rows by identifier, counting the reads.
struct FakeSites {
  std::map<std::string, uint64_t> rows;
  bool failing = false;
  int reads = 0;

  // The returned functions hold a pointer to this object, so it must outlive their use as the site
  // source. Both the single lookup and the full listing count as reads, failed ones included.
  SiteSource Source() {
    return {[this](const std::string& id) -> Result<std::optional<uint64_t>> {
              ++reads;
              if (failing) return Error{"database down"};
              auto it = rows.find(id);
              return it == rows.end() ? std::optional<uint64_t>{} : std::optional<uint64_t>{it->second};
            },
            [this]() -> Result<std::vector<std::pair<std::string, uint64_t>>> {
              ++reads;
              if (failing) return Error{"database down"};
              return std::vector<std::pair<std::string, uint64_t>>(rows.begin(), rows.end());
            },
            [](const std::string&) -> Result<bool> { return false; }};
  }
};

// Follows one cache through hits, misses, failed reads and a reload; the steps build on each
// other, so their order matters.
TEST(GatewayLocationsTest, CachesLocationsAndRemembersMissesUntilTheRegistryChanges) {
  FakeSites sites;
  // A row with location 0 is treated like no row: loc-zero goes through the same miss checks as
  // loc-none below.
  sites.rows = {{"loc-a", 3}, {"loc-zero", 0}};
  SetSiteSource(sites.Source());

  EXPECT_EQ(GatewayLocation("loc-a"), 3u);
  EXPECT_EQ(GatewayLocation("loc-a"), 3u);
  EXPECT_EQ(sites.reads, 1);
  for (const char* missing : {"loc-zero", "loc-none"}) {
    sites.reads = 0;
    EXPECT_FALSE(GatewayExists(missing));
    EXPECT_FALSE(GatewayExists(missing));
    EXPECT_EQ(sites.reads, 1) << missing << ": a miss is remembered";
  }
  // A change of the registry forgets the misses.
  sites.rows["loc-none"] = 5;
  // Storing an unrelated gateway is enough to drop the remembered miss, so loc-none is looked up
  // again and its new row found.
  StoreGatewayLocation("loc-other", 6);
  EXPECT_EQ(GatewayLocation("loc-none"), 5u);

  sites.failing = true;
  EXPECT_EQ(GatewayLocation("loc-b"), 0u);
  sites.reads = 0;
  EXPECT_EQ(GatewayLocation("loc-b"), 0u);
  EXPECT_EQ(sites.reads, 1) << "a failed read is not remembered";
  PreloadGatewayLocations();
  EXPECT_EQ(GatewayLocation("loc-a"), 3u) << "a failed preload keeps the cache";

  sites.failing = false;
  // loc-b failed to read before; the preload now brings it in, so the lookup below returns 4 with
  // no read of its own.
  sites.rows = {{"loc-b", 4}};
  PreloadGatewayLocations();
  sites.reads = 0;
  EXPECT_EQ(GatewayLocation("loc-b"), 4u);
  EXPECT_EQ(sites.reads, 0);

  StoreGatewayLocation("loc-c", 9);
  EXPECT_EQ(GatewayLocation("loc-c"), 9u);
  RemoveGatewayLocation("loc-c");
  // The rows hold no loc-c, so once the cached 9 is removed the answer falls back to 0.
  EXPECT_EQ(GatewayLocation("loc-c"), 0u);
  // The source set above points into `sites`, which is destroyed when this test ends, so it must
  // be replaced first.
  SetSiteSource(DatabaseSiteSource());
}

}  // namespace
}  // namespace core::data_store
