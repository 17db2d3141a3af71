#pragma once
// Test fixture of the models' tests: the process handle DB() connected to
// this test program's database with a freshly made schema, and the log of
// the test captured at DEBUG.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/models/connect.h"
#include "core/app/models/db.h"

namespace core::models::test {

config::Database TestDbConfig();

// Drops every table of the test database (outside the handle's pool).
void DropAllTables();

// Single values of a query, first column of each row ("" for NULL).
std::vector<std::string> Column(const std::string& sql, const Params& params = {});

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Lines logged since SetUp or the last call.
  std::vector<std::string> TakeLog();
  bool Logged(const std::string& text) const;

  std::vector<std::string> log_;
};

}  // namespace core::models::test
