/*
 * Drives Save, Upsert and Find against a database through two small mapped records, and checks the
 * text form of times without a database. A save both writes the row and refills the record, so the
 * tests look at the object after the call and, where it matters, at the rows read by plain SQL.
 * The log is inspected as well, for a value that must not appear in it.
 */
#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/record.h"
#include "core/lib/log/db_wrapper.h"

namespace core::models::test {
namespace {

// Test-only views of two tables, enough to drive the save rule.
struct GraphRow {
  uint64_t id = 0;
  std::string type{};
  std::string toolIdentifier{};
  int64_t grafanaId = 0;
  std::string url{};
  bool regenerate = false;
  // Optional, so that NULL stays distinct from an empty text.
  std::optional<std::string> thresholds{};
  Time createdAt{};
  Time updatedAt{};
};
// `id` stands first because the first field is the key.
const Mapping<GraphRow> kGraphs{"graphs",
                             {Col("id", &GraphRow::id), Col("type", &GraphRow::type),
                              Col("tool_identifier", &GraphRow::toolIdentifier), Col("grafana_id", &GraphRow::grafanaId),
                              Col("url", &GraphRow::url), Col("regenerate", &GraphRow::regenerate),
                              Col("thresholds", &GraphRow::thresholds), Col("created_at", &GraphRow::createdAt),
                              Col("updated_at", &GraphRow::updatedAt)}};

struct GatewayRow {
  uint64_t id = 0;
  std::string identifier{}, name{}, psk{};
  bool isRepeater = false;
  int32_t locationId = 0;
  Time createdAt{}, updatedAt{};
};
const Mapping<GatewayRow> kGateways{"gateways",
                                 {Col("id", &GatewayRow::id), Col("identifier", &GatewayRow::identifier),
                                  Col("name", &GatewayRow::name), Col("is_repeater", &GatewayRow::isRepeater),
                                  Col("psk", &GatewayRow::psk), Col("location_id", &GatewayRow::locationId),
                                  Col("created_at", &GatewayRow::createdAt), Col("updated_at", &GatewayRow::updatedAt)}};

using RecordTest = DbTest;

TEST_F(RecordTest, FirstInsertLeavesZeroFieldsToDefaultsAndReadsThemBack) {
  GraphRow g{.toolIdentifier = "T1", .url = "/d/1"};
  Time before = Now();
  ASSERT_TRUE(Save(DB(), kGraphs, g).ok());
  // The id was zero and so left out of the INSERT; the number the database gave it came back with
  // the row.
  EXPECT_GT(g.id, 0u);
  EXPECT_EQ(g.type, "sensor");
  EXPECT_FALSE(g.thresholds.has_value());
  EXPECT_GE(g.createdAt, before);
  // One clock reading stamps both columns on an insert, so they are equal, not merely close.
  EXPECT_EQ(g.createdAt, g.updatedAt);
  EXPECT_EQ(Column(R"(SELECT "type" FROM "graphs")"), std::vector<std::string>{"sensor"});
}

TEST_F(RecordTest, SaveWithKeyUpdatesAllColumns) {
  GraphRow g{.type = "tool", .toolIdentifier = "T1", .url = "/d/1", .thresholds = "1;2"};
  ASSERT_TRUE(Save(DB(), kGraphs, g).ok());
  // Kept for comparison: the second save writes the record's own creation time back and must not
  // stamp a new one.
  Time created = g.createdAt;
  g.type = "";  // an update writes zero values as they are
  g.thresholds.reset();
  g.regenerate = true;
  ASSERT_TRUE(Save(DB(), kGraphs, g).ok());
  EXPECT_EQ(g.createdAt, created);
  EXPECT_GE(g.updatedAt, created);
  // Joining text with NULL yields NULL in SQL, hence the coalesce. The expected text is an empty
  // type, a NULL and the flag, parted by bars.
  EXPECT_EQ(Column(R"(SELECT "type" || '|' || coalesce("thresholds", 'NULL') || '|' || "regenerate"::text FROM "graphs")"),
            std::vector<std::string>{"|NULL|true"});
}

// A change that comes after the row's deletion must not bring the row back;
// only an upsert stores the record again, under its own key.
TEST_F(RecordTest, ASaveOfADeletedRowStoresNothingAnUpsertStoresItAgain) {
  GraphRow deleted{.toolIdentifier = "T1", .url = "/d/1"};
  ASSERT_TRUE(Save(DB(), kGraphs, deleted).ok());
  ASSERT_TRUE(DB().Exec(R"(DELETE FROM "graphs")").ok());
  // The record still carries the id from its first save, so this save takes the UPDATE path and
  // matches no row.
  deleted.url = "/d/changed";
  Status saved = Save(DB(), kGraphs, deleted);
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), kRecordNotFound);
  EXPECT_TRUE(Column(R"(SELECT "id" FROM "graphs")").empty());

  // No row has id 77, so the UPDATE matches nothing and the INSERT follows, with 77 as the key.
  // The empty `type` is still left to its default.
  GraphRow missing{.id = 77, .toolIdentifier = "T2", .url = "/d/2"};
  ASSERT_TRUE(Upsert(DB(), kGraphs, missing).ok());
  EXPECT_EQ(missing.id, 77u);
  EXPECT_EQ(missing.type, "sensor");

  // Reads the row again through Find, to compare what Upsert put into the record with what is
  // stored.
  auto found = Find(DB(), kGraphs, Query("graphs").Where(R"("tool_identifier" = ?)", {"T2"}));
  ASSERT_TRUE(found.ok()) << found.message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, 77u);
  EXPECT_EQ(found->front().createdAt, missing.createdAt);
}

TEST_F(RecordTest, FailedSaveIsAnErrorValue) {
  // The test creates no location 5, so the INSERT breaks a foreign key. The failure must come back
  // as a Status that carries the database's message.
  GatewayRow orphan{.identifier = "gw1", .name = "G", .locationId = 5};
  Status s = Save(DB(), kGateways, orphan);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("foreign key"), std::string::npos) << s.message();
}

TEST_F(RecordTest, GatewayKeyNeverReachesTheLog) {
  // A gateway row refers to a location and a location to a factory, so both must exist before the
  // saves.
  ASSERT_TRUE(DB().Exec(R"(INSERT INTO "factories" ("id", "name", "created_at", "updated_at") VALUES (1, 'f', now(), now()))").ok());
  ASSERT_TRUE(DB().Exec(R"(INSERT INTO "locations" ("id", "name", "factory_id", "created_at", "updated_at") VALUES (1, 'l', 1, now(), now()))").ok());
  // Discards what the set-up statements logged, so that the count below covers the two saves only.
  TakeLog();
  GatewayRow g{.identifier = "gw1", .name = "G", .psk = "s3cr3t-psk-value", .locationId = 1};
  ASSERT_TRUE(Save(DB(), kGateways, g).ok());
  g.psk = "an0ther-psk-value";
  ASSERT_TRUE(Save(DB(), kGateways, g).ok());
  auto lines = TakeLog();
  // One line for each save: the first inserts because the id is zero, the second updates with the
  // id it received.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find(log::kRedactedText), std::string::npos) << l;
    // Both keys end in this text, so one search covers the old and the new value.
    EXPECT_EQ(l.find("psk-value"), std::string::npos) << l;
  }
}

TEST(ValuesTest, TimesRoundTripThroughTheirTextForm) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    Time expected;
  };
  Time t = Time{sys_days{2024y / March / 5}} + 14h + 7min + 9s;
  // The offsets are subtracted to reach UTC: 15:07:09.000001 at +01 is 14:07:09.000001, and
  // 13:37:09 at -00:30 is 14:07:09.
  for (const auto& c : {Case{"2024-03-05 14:07:09+00", t}, Case{"2024-03-05 14:07:09.042+00", t + 42ms},
                        Case{"2024-03-05 15:07:09.000001+01", t + 1us}, Case{"2024-03-05 13:37:09-00:30", t}}) {
    Time got{};
    EXPECT_TRUE(values::Decode(Value{c.text}, got)) << c.text;
    EXPECT_EQ(got, c.expected) << c.text;
  }
  Time back{};
  // The 42 microseconds show that encoding does not round to milliseconds.
  ASSERT_TRUE(values::Decode(values::Encode(t + 42us), back));
  EXPECT_EQ(back, t + 42us);
  Time bad{};
  EXPECT_FALSE(values::Decode(Value{"yesterday"}, bad));
}

}  // namespace
}  // namespace core::models::test
