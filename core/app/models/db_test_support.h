#pragma once
// Test fixture of the models' tests: the process handle DB() connected to
// this test program's database with a freshly made schema, and the log of
// the test captured at DEBUG.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/user.h"
#include "core/config/i18n/validation_errors.h"

namespace core::models::test {

config::Database TestDbConfig();

// Drops every table of the test database (outside the handle's pool).
void DropAllTables();

// A stored "super_admin" with locale "en", "bar" and "celsius".
User StoreSuperAdmin(const std::string& email, const std::string& password);

// Single values of a query, first column of each row ("" for NULL).
std::vector<std::string> Column(const std::string& sql, const Params& params = {});

// Runs a statement of the test's own, failing the test when it fails.
void Exec(const std::string& sql);

// Field key to error code, the shape validation tests compare.
using Codes = std::map<std::string, std::string>;
Codes CodesOf(const i18n::ValidationErrors& errors);

// One text field of each record found, sorted.
template <typename R, typename F>
std::vector<std::string> SortedTexts(const Result<std::vector<R>>& found, F field) {
  EXPECT_TRUE(found.ok()) << found.message();
  std::vector<std::string> out;
  if (found)
    for (const auto& r : *found) out.push_back(field(r));
  std::sort(out.begin(), out.end());
  return out;
}

// The log is written by whichever thread logs (request tasks, timers)
// while the test's thread reads it.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Lines logged since SetUp or the last call.
  std::vector<std::string> TakeLog();
  // The same, kept.
  std::vector<std::string> Log() const;
  bool Logged(const std::string& text) const;
  // Waits until a line with `text` is logged; false when none came within `limit`.
  bool AwaitLogged(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  mutable std::mutex logMu_;
  std::condition_variable logged_;
  std::vector<std::string> log_;  // guarded by logMu_
};

}  // namespace core::models::test
