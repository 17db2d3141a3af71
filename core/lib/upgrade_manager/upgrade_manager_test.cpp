/*
 * Checks the migrations against a test database: each round stores a version, runs Migrate, and
 * reads back the marked graphs, the log and the stored version. The expected 2.1.7 is the version
 * the tests run as, so these cases depend on it. The rule for when a migration is due is also
 * tested alone, with its own current version and no database.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/app/models/db_test_support.h"
#include "core/app/models/settings.h"
#include "core/lib/upgrade_manager/upgrade_manager.h"

namespace core::upgrade_manager {
namespace {

using models::test::Column;

class MigrateTest : public models::test::DbTest {
 protected:
  // Two of the five types, forecast and statistics, are not among the migrated kinds, so they show
  // that other graphs stay unmarked.
  void addGraphs() {
    ASSERT_TRUE(models::DB()
                    .Exec(R"(INSERT INTO "graphs" ("type", "tool_identifier", "url") VALUES
                             ('sensor', 'T', 'u'), ('tool', 'T', 'u'), ('sensor_evaluation', 'T', 'u'),
                             ('forecast', 'T', 'u'), ('statistics', 'T', 'u'))")
                    .ok());
  }
  std::vector<std::string> marked() {
    // Sorted, so that the result can be compared with a fixed list.
    return Column(R"(SELECT "type" FROM "graphs" WHERE "regenerate" ORDER BY "type")");
  }
};

TEST_F(MigrateTest, DueMigrationsRunOnceAndTheVersionIsStored) {
  struct Case {
    std::optional<std::string> stored;
    bool migrates;
    bool unreadable;
  };
  // Versions below 2.0.57 migrate, that one and later ones do not. "2.0" is short but readable;
  // the last three cannot be parsed, count as 0.0.0 and so migrate with an error logged.
  for (const auto& c : {Case{std::nullopt, true, false}, Case{"0.0.0", true, false}, Case{"2.0.56", true, false},
                        Case{"2.0.57", false, false}, Case{"2.1.0", false, false}, Case{"2.1.7", false, false},
                        Case{"3.0.0", false, false}, Case{"2.0", true, false}, Case{"2.x.1", true, true},
                        Case{"2.1.7.1", true, true}, Case{"", true, true}}) {
    std::string name = c.stored.value_or("none");
    // Migrate leaves marked graphs and a stored 2.1.7 behind; without this reset the next case
    // would start from those.
    ASSERT_TRUE(models::DB().Exec(R"(DELETE FROM "graphs")").ok());
    ASSERT_TRUE(models::DeleteSetting(models::kCoreVersion).ok());
    addGraphs();
    if (c.stored) {
      ASSERT_TRUE(models::SetSetting(models::kCoreVersion, *c.stored).ok());
    }
    TakeLog();
    Migrate();
    const std::vector<std::string> all{"sensor", "sensor_evaluation", "tool"};
    EXPECT_EQ(marked(), c.migrates ? all : std::vector<std::string>()) << name;
    EXPECT_EQ(Logged("Running migrations for version 2.0.57"), c.migrates) << name;
    // With nothing stored the name in the message is empty, and the check is that no such entry
    // appears.
    EXPECT_EQ(Logged("Could not read previous version " + c.stored.value_or("") + ". Falling back to 0.0.0"),
              c.unreadable)
        << name;
    // Holds from 3.0.0 too: a downgrade lowers the stored version.
    EXPECT_EQ(models::GetSetting(models::kCoreVersion).value(), "2.1.7") << name;
  }
}

TEST_F(MigrateTest, FailedUpdatesAreLoggedAndTheVersionStillStored) {
  // Without the table each of the three updates fails, and the loop below expects a message for
  // each, so the first failure must not stop the rest.
  ASSERT_TRUE(models::DB().Exec(R"(DROP TABLE "graphs")").ok());
  TakeLog();
  Migrate();
  for (const char* kind : {"sensor", "tool", "evaluation"})
    EXPECT_TRUE(Logged(std::string("[ERRO]")) && Logged(std::string("Could not migrate ") + kind + " graphs!")) << kind;
  EXPECT_EQ(models::GetSetting(models::kCoreVersion).value(), "2.1.7");
}

TEST(MigrateToTest, ComparesTriplesAsSequences) {
  struct Case {
    app::VersionTriple target, previous, current;
    bool due;
  };
  // The first differing part decides: 1.9.99 is below 2.0.57 although 9 and 99 are the larger
  // numbers. A target equal to the current version is due, while 2.2.0 at 2.1.7 is still ahead and
  // is not.
  for (const auto& c : {Case{{2, 0, 57}, {0, 0, 0}, {2, 1, 7}, true}, Case{{2, 0, 57}, {2, 0, 57}, {2, 1, 7}, false},
                        Case{{2, 0, 57}, {1, 9, 99}, {2, 1, 7}, true}, Case{{2, 2, 0}, {2, 1, 7}, {2, 1, 7}, false},
                        Case{{2, 1, 7}, {2, 1, 6}, {2, 1, 7}, true}, Case{{2, 0, 57}, {3, 0, 0}, {2, 1, 7}, false}})
    EXPECT_EQ(MigrateTo(c.target, c.previous, c.current), c.due)
        << c.target.Text() << " from " << c.previous.Text() << " at " << c.current.Text();
}

}  // namespace
}  // namespace core::upgrade_manager
