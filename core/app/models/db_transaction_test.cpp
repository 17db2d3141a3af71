/*
 * Checks that InTransaction keeps its inserts only when the work returns success and no statement
 * inside it failed. The test runs three transactions against a one-column table made for it, then
 * reads the table once to see which names stayed.
 */
#include <gtest/gtest.h>

#include "core/app/models/db.h"
#include "core/app/models/db_test_support.h"

namespace core::models {
namespace {

class TransactionTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is tested
    // here before the handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(DB().Exec(R"(CREATE TABLE "marks" ("name" text))").ok());
  }
  static Status mark(Transaction& tx, const char* name) {
    return tx.Exec(R"(INSERT INTO "marks" ("name") VALUES ($1))", {std::string(name)}).status();
  }
  static std::vector<std::string> marks() { return test::Column(R"(SELECT "name" FROM "marks" ORDER BY "name")"); }
};

TEST_F(TransactionTest, CommitsOnlyWhenTheWorkSucceedsAndEveryStatementDid) {
  EXPECT_TRUE(DB().InTransaction([](Transaction& tx) -> Status {
                    if (auto s = mark(tx, "a"); !s) return s;
                    return mark(tx, "b");
                  }).ok());
  auto refused = DB().InTransaction([](Transaction& tx) -> Status {
    if (auto s = mark(tx, "c"); !s) return s;
    return Error{"refused by the work"};
  });
  EXPECT_EQ(refused.message(), "refused by the work");
  // A failed statement rolls everything back, even when the work goes on.
  std::string later;
  auto failed = DB().InTransaction([&](Transaction& tx) -> Status {
    (void)mark(tx, "d");
    (void)tx.Exec("SELECT * FROM \"no_such_table\"");
    // The work ignores the failed SELECT and returns success, so the error in `failed` has to come
    // from InTransaction.
    later = mark(tx, "e").message();
    return {};
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(later, "the transaction failed before this statement");
  // Only the first transaction's names remain: c went with the returned error, d with the failed
  // SELECT, and e was refused.
  EXPECT_EQ(marks(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace core::models
