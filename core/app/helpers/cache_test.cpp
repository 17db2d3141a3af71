/*
 * Stores values of two types under text keys, reads them back and counts the log lines each step
 * leaves. The cache lasts as long as the process, so entries made here stay visible to later tests
 * in the same run.
 */
#include "core/app/helpers/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/app/helpers/test_support.h"

namespace core::helpers {
namespace {

TEST(Cache, StoresValuesOfAnyTypeAndLogsHits) {
  testing::CapturedLog log;
  using Record = std::map<std::string, std::string>;
  Cache("smtp_config", Record{{"host", "mail.example"}});
  // The type is spelled out because any_cast needs the exact one: a plain 3600 would be stored as
  // int and the cast to int64_t would throw.
  Cache("mail_interval", int64_t{3600});
  Cache("mail_interval", int64_t{7200});  // replaces
  EXPECT_EQ(log.count("Caching: smtp_config"), 1u);
  EXPECT_EQ(log.count("Caching: mail_interval"), 2u);

  std::optional<std::any> record = LoadCached("smtp_config");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(std::any_cast<Record>(*record).at("host"), "mail.example");
  std::optional<std::any> interval = LoadCached("mail_interval");
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(std::any_cast<int64_t>(*interval), 7200);
  EXPECT_EQ(log.count("Cache hit: smtp_config"), 1u);

  EXPECT_FALSE(LoadCached("mail_free_text").has_value());
  EXPECT_EQ(log.count("mail_free_text"), 0u);  // a miss logs nothing
}

}  // namespace
}  // namespace core::helpers
