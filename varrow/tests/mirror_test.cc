/*
 * Feeds JSON payloads into a Mirror and checks the nodes that appear in a real address space. The
 * helpers parse a payload and hand it on; the tests then walk by browse name from the Objects
 * folder down through location, tool and sensor, and compare the members with typed Variants. Each
 * test starts with a new server, model, log and Mirror, so the same addresses could be used in
 * several tests without clashing.
 */
#include "mirror/mirror.h"

#include "mirror/json_payload.h"
#include "model_fixture.h"

namespace varrow {
namespace {

using namespace opcua;

const NodeId kObjects = NodeId::num(0, id::ObjectsFolder);

class MirrorTest : public ModelFixture {
protected:
    // The base set-up has to run first, because space() goes through the server it creates.
    void SetUp() override {
        ModelFixture::SetUp();
        mirror = std::make_unique<Mirror>(space(), log);
    }

    // A failed ASSERT leaves only this helper, not the calling test. The empty string must parse
    // as ok too, since tests pass it for an emptied topic.
    void tool(const std::string& location, const std::string& mac, const std::string& payload) {
        auto parsed = parsePayload(payload);
        ASSERT_TRUE(parsed.ok) << payload;
        mirror->toolState(location, mac, parsed.json.get());
    }
    void sensor(const std::string& location, const std::string& mac, const std::string& sensorMac,
                const std::string& payload) {
        auto parsed = parsePayload(payload);
        ASSERT_TRUE(parsed.ok) << payload;
        mirror->processSensorMessage(location, mac, sensorMac, parsed.json.get());
    }
    // Members have browse names in namespace 2, the model's, while locations, tools and sensors
    // are looked up in namespace 1.
    Variant member(const NodeId& instance, const std::string& name) { return value(child(instance, 2, name)); }
    // Gives nullptr both for a node without a context and for an id that isn't there, so a test
    // that expects nullptr must first make sure the node exists.
    void* contextOf(const NodeId& id) { return node(id) ? node(id)->context : nullptr; }

    // Members of the derived class are destroyed before those of the base, so the mirror goes
    // before the server and the log it was built with.
    std::unique_ptr<Mirror> mirror;
};

// One message for an unseen location and tool has to build both levels before it can write
// members. Keys match by exact case: "name" fills the member, while "Name" ends up in the log as
// unknown.
TEST_F(MirrorTest, FirstToolStateMakesLocationAndToolAndWritesTheMembers) {
    tool("7", "aa:bb:cc:dd:ee:ff",
         R"({"ts":"2023-05-04T10:11:12.345+0200","batt":3.1,"rssi":-70,"SNr":70000,"SCnt":3,"name":"Tool A",)"
         R"("LOCK":true,"ACTIVE":1,"MEASURE":false,"WrnU":0,"packetAgeStatus":"active","Name":"x"})");
    NodeId location = child(kObjects, 1, "7");
    ASSERT_FALSE(location.isNull());
    EXPECT_EQ(location.ns, 1);
    EXPECT_EQ(node(location)->description, (LocalizedText{"en-US", "location"}));
    // A tool message says nothing about its location, so the name still holds the model's initial
    // text, the word "Null".
    EXPECT_EQ(member(location, "name"), Variant::scalar(BuiltIn::String, std::string("Null")));
    NodeId t = child(location, 1, "aa:bb:cc:dd:ee:ff");
    ASSERT_FALSE(t.isNull());
    EXPECT_EQ(node(t)->displayName, (LocalizedText{"en-US", "aa:bb:cc:dd:ee:ff"}));
    // The six hex pairs are read as one number, the first pair being the highest byte.
    EXPECT_EQ(member(t, "mac"), Variant::scalar(BuiltIn::UInt64, std::uint64_t{0xaabbccddeeff}));
    // 1683195072 is 10:11:12 UTC on that day, so neither the +0200 nor the .345 of the payload
    // enters the value. DateTime counts steps of 100 ns from 1601, hence the factor 10000000 and
    // the added epoch offset.
    EXPECT_EQ(member(t, "ts"), Variant::scalar(BuiltIn::DateTime, std::int64_t{1683195072} * 10000000 + kUnixEpochTicks));
    // The value passes through a 32-bit float, so the expected one must too: 3.1 as a plain double
    // would not compare equal.
    EXPECT_EQ(member(t, "batt"), Variant::scalar(BuiltIn::Float, static_cast<double>(3.1f)));
    EXPECT_EQ(member(t, "rssi"), Variant::scalar(BuiltIn::Int16, std::int64_t{-70}));
    // 70000 doesn't fit into 16 bits and wraps instead of being clamped: 70000 - 65536 = 4464.
    EXPECT_EQ(member(t, "serialNumber"), Variant::scalar(BuiltIn::Int16, std::int64_t{4464}));
    EXPECT_EQ(member(t, "sensorCount"), Variant::scalar(BuiltIn::Int16, std::int64_t{3}));
    EXPECT_EQ(member(t, "name"), Variant::scalar(BuiltIn::String, std::string("Tool A")));
    EXPECT_EQ(member(t, "lock"), Variant::scalar(BuiltIn::Boolean, true));
    // The payload has the number 1 here, not true; a Boolean member takes either.
    EXPECT_EQ(member(t, "active"), Variant::scalar(BuiltIn::Boolean, true));
    EXPECT_EQ(member(t, "werkzeugId"), Variant::scalar(BuiltIn::UInt64, std::uint64_t{0}));
    EXPECT_TRUE(log.saw("New LocationNode: 7"));
    EXPECT_TRUE(log.saw("New DatenHalter: 7/aa:bb:cc:dd:ee:ff"));
    EXPECT_TRUE(log.saw("unknown element: Name"));
    // The tool references the type's methods instead of copying them.
    EXPECT_EQ(child(t, 2, "activate"), NodeId::num(2, model::activate));
}

// The location "local" is special: it gets no node of its own, and the null context is what tells
// its tools from those of a real location.
TEST_F(MirrorTest, LocalToolsHangBelowObjectsAndAreMarkedByNoLocation) {
    tool("local", "01:02:03:04:05:06", R"({"name":"L"})");
    NodeId t = child(kObjects, 1, "01:02:03:04:05:06");
    ASSERT_FALSE(t.isNull());
    EXPECT_EQ(contextOf(t), nullptr);
    EXPECT_TRUE(child(kObjects, 1, "local").isNull());
}

TEST_F(MirrorTest, EverythingBelowALocationCarriesItsScope) {
    sensor("5", "aa:00:00:00:00:01", "bb:00:00:00:00:01", R"({"press":12.5})");
    NodeId location = child(kObjects, 1, "5");
    NodeId t = child(location, 1, "aa:00:00:00:00:01");
    NodeId s = child(t, 1, "bb:00:00:00:00:01");
    ASSERT_FALSE(s.isNull());
    const LocationScope* scope = mirror->scopeOf("5");
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->node, location);
    // The list takes nodes from all three levels as well as their member variables, because a
    // member without the scope could not be matched to its location.
    for (const NodeId& n : {location, child(location, 2, "name"), t, child(t, 2, "batt"), child(t, 2, "mac"), s,
                            child(s, 2, "press")}) {
        EXPECT_EQ(contextOf(n), scope) << n.toString();
    }
    // The shared method nodes stay unmarked.
    EXPECT_EQ(contextOf(NodeId::num(2, model::activate)), nullptr);
}

// The tool has not been heard of before, so it is made with its mac taken from the topic and its
// other members left at their initial values.
TEST_F(MirrorTest, SensorStateMakesItsToolFirstAndConvertsValues) {
    sensor("3", "aa:00:00:00:00:02", "bb:00:00:00:00:02",
           R"({"temp":21.5,"press":150.25,"ts_rtc":"2023-05-04T10:11:12Z","SId":2,"AlmP":true,"WrnT":1,)"
           R"("force":3,"gateway":"g"})");
    NodeId t = child(child(kObjects, 1, "3"), 1, "aa:00:00:00:00:02");
    EXPECT_EQ(member(t, "mac"), Variant::scalar(BuiltIn::UInt64, std::uint64_t{0xaa0000000002}));
    EXPECT_EQ(member(t, "name"), Variant::scalar(BuiltIn::String, std::string("Null")));
    NodeId s = child(t, 1, "bb:00:00:00:00:02");
    ASSERT_FALSE(s.isNull());
    // The sensor's node id is in namespace 2 although its browse name is in namespace 1; the
    // location's id is in namespace 1.
    EXPECT_EQ(s.ns, 2);
    EXPECT_EQ(node(s)->description, (LocalizedText{"en-US", "sensor"}));
    EXPECT_EQ(member(s, "temp"), Variant::scalar(BuiltIn::Float, 21.5));
    EXPECT_EQ(member(s, "press"), Variant::scalar(BuiltIn::Float, 150.25));
    EXPECT_EQ(member(s, "sensorId"), Variant::scalar(BuiltIn::Int16, std::int64_t{2}));
    EXPECT_EQ(member(s, "AlarmPressure"), Variant::scalar(BuiltIn::Boolean, true));
    EXPECT_EQ(member(s, "WarningTemperature"), Variant::scalar(BuiltIn::Boolean, true));
    EXPECT_EQ(member(s, "ts_rtc"), Variant::scalar(BuiltIn::DateTime, std::int64_t{1683195072} * 10000000 + kUnixEpochTicks));
    // The payload has no "ts", so the type's initial value remains: 12622780800 seconds after
    // 1601, which is the start of 2001.
    EXPECT_EQ(member(s, "ts"), Variant::scalar(BuiltIn::DateTime, std::int64_t{126227808000000000}));
    EXPECT_TRUE(log.saw("New Sensor: 3/aa:00:00:00:00:02/bb:00:00:00:00:02"));
    // A sensor's "force" is passed over without the log line that an unknown key gets.
    EXPECT_FALSE(log.saw("unknown element: force"));
}

// Deleting a tool takes its sensors and their members along. The ids are fetched beforehand, since
// browsing can't reach the nodes once the tool is gone.
TEST_F(MirrorTest, EmptiedTopicsDeleteAndNeverMakeADeletedToolAgain) {
    sensor("4", "aa:00:00:00:00:03", "bb:00:00:00:00:03", R"({"temp":1})");
    NodeId location = child(kObjects, 1, "4");
    NodeId t = child(location, 1, "aa:00:00:00:00:03");
    NodeId s = child(t, 1, "bb:00:00:00:00:03");
    NodeId sensorTemp = child(s, 2, "temp");
    tool("4", "aa:00:00:00:00:03", "");
    EXPECT_TRUE(child(location, 1, "aa:00:00:00:00:03").isNull());
    EXPECT_EQ(node(s), nullptr);
    EXPECT_EQ(node(sensorTemp), nullptr);
    EXPECT_NE(node(location), nullptr);
    // The sensor's own topic is emptied after its tool has gone. That must not go through the
    // usual step of making the tool first, or the deleted tool would come back.
    sensor("4", "aa:00:00:00:00:03", "bb:00:00:00:00:03", "");
    EXPECT_TRUE(child(location, 1, "aa:00:00:00:00:03").isNull());
    // A sensor topic emptied while its tool lives removes only the sensor.
    sensor("4", "aa:00:00:00:00:04", "bb:00:00:00:00:04", R"({"temp":1})");
    sensor("4", "aa:00:00:00:00:04", "bb:00:00:00:00:04", "");
    NodeId t4 = child(location, 1, "aa:00:00:00:00:04");
    EXPECT_FALSE(t4.isNull());
    EXPECT_TRUE(child(t4, 1, "bb:00:00:00:00:04").isNull());
    // The number in the line is the status of the deletion, and 0 is Good.
    EXPECT_TRUE(log.saw("Delete Sensor: 4/aa:00:00:00:00:04/bb:00:00:00:00:04 - res = 0"));
}

// The log shows that the tool is made and then deleted within the same call, so only the location
// is left behind.
TEST_F(MirrorTest, EmptyPayloadOfAnUnseenToolMakesItsLocationOnly) {
    tool("9", "aa:00:00:00:00:05", "");
    NodeId location = child(kObjects, 1, "9");
    EXPECT_FALSE(location.isNull());
    EXPECT_TRUE(child(location, 1, "aa:00:00:00:00:05").isNull());
    EXPECT_TRUE(log.saw("New DatenHalter: 9/aa:00:00:00:00:05"));
    EXPECT_TRUE(log.saw("Delete Halter: 9/aa:00:00:00:00:05 - res = 0"));
    // An empty object changes nothing; a new state makes the tool again.
    tool("9", "aa:00:00:00:00:05", "{}");
    EXPECT_FALSE(child(location, 1, "aa:00:00:00:00:05").isNull());
}

// The numeric location id becomes the browse name "12". Key and member names differ in places:
// "factoryID" fills factoryId and "id" fills locationId.
TEST_F(MirrorTest, LocationAnswersFillTheLocationMembers) {
    auto parsed = parsePayload(R"({"id":12,"permitted":true,"name":"Hall 3","factoryName":"Plant","factoryID":4,"x":1})");
    const LocationScope* scope = mirror->applyLocation(12, parsed.json.get());
    ASSERT_NE(scope, nullptr);
    NodeId location = child(kObjects, 1, "12");
    EXPECT_EQ(scope->node, location);
    EXPECT_EQ(member(location, "name"), Variant::scalar(BuiltIn::String, std::string("Hall 3")));
    EXPECT_EQ(member(location, "factoryName"), Variant::scalar(BuiltIn::String, std::string("Plant")));
    EXPECT_EQ(member(location, "factoryId"), Variant::scalar(BuiltIn::UInt64, std::uint64_t{4}));
    EXPECT_EQ(member(location, "locationId"), Variant::scalar(BuiltIn::UInt64, std::uint64_t{12}));
    EXPECT_TRUE(log.saw("unknown element: x"));
    // A negative id yields no scope, even with a body that was accepted just before.
    EXPECT_EQ(mirror->applyLocation(-1, parsed.json.get()), nullptr);
}

}  // namespace
}  // namespace varrow
