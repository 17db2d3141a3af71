/*
 * Gives the database tests an emptied schema, a connected process handle and a captured log. SetUp
 * installs the log sink first, rebuilds the schema over a connection of its own, and then connects
 * the shared handle. TearDown closes that handle before it replaces the sink, which holds a
 * pointer to the fixture. Threads that log and the test's own thread share the captured lines
 * under one mutex.
 */
#include "db_test_support.h"

#include "core/lib/log/log.h"
#include "core/tests/support/services.h"

namespace core::models::test {

config::Database TestDbConfig() {
  auto s = core::test::Postgres();
  config::Database c;
  c.Adapter = "postgres";
  c.Host = s->host;
  c.Port = s->port;
  c.Database = core::test::TestDatabaseName();
  c.Username = s->user;
  c.Password = s->password;
  return c;
}

User StoreSuperAdmin(const std::string& email, const std::string& password) {
  User admin = NewUser(email, password);
  admin.role = "super_admin";
  admin.locale = "en";
  admin.pressureUnit = "bar";
  admin.temperatureUnit = "celsius";
  EXPECT_TRUE(admin.Save());
  return admin;
}

std::vector<std::string> Column(const std::string& sql, const Params& params) {
  auto rows = DB().Exec(sql, params);
  EXPECT_TRUE(rows.ok()) << rows.message();
  std::vector<std::string> out;
  // EXPECT_TRUE does not end the function, so a failed query still arrives here and yields an
  // empty list.
  if (rows)
    for (const auto& r : rows->rows) out.push_back(r.at(0).value_or(""));
  return out;
}

void Exec(const std::string& sql) {
  auto r = DB().Exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.message();
}

Codes CodesOf(const i18n::ValidationErrors& errors) {
  Codes out;
  for (const auto& [k, e] : errors) out[k] = std::get<i18n::CodedError>(e).code;
  return out;
}

void DropAllTables() {
  auto c = TestDbConfig();
  auto db = Db::Open(ConnectionText({c.Host, c.Port, c.Username, c.Database, c.Password, c.SSLMode}));
  ASSERT_TRUE(db.ok()) << db.message();
  auto dropped = (*db)->Exec("DROP SCHEMA public CASCADE");
  ASSERT_TRUE(dropped.ok()) << dropped.message();
  // The drop removed the schema itself, not just its tables, so it has to exist again before a
  // test creates any.
  ASSERT_TRUE((*db)->Exec("CREATE SCHEMA public").ok());
}

void DbTest::SetUp() {
  KYV_REQUIRE_POSTGRES();
  log::SetupLogger("debug", [this](std::string_view line) {
    {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    }
    logged_.notify_all();
  });
  DropAllTables();
  auto s = Connect(TestDbConfig());
  ASSERT_TRUE(s.ok()) << s.message();
}

void DbTest::TearDown() {
  Close();
  log::SetupLogger("", log::Sink{});
}

std::vector<std::string> DbTest::TakeLog() {
  std::lock_guard lock(logMu_);
  return std::exchange(log_, {});
}

std::vector<std::string> DbTest::Log() const {
  std::lock_guard lock(logMu_);
  return log_;
}

bool DbTest::Logged(const std::string& text) const {
  // Log() hands back a copy, so the search runs without holding the mutex.
  for (const auto& l : Log())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

bool DbTest::AwaitLogged(const std::string& text, std::chrono::seconds limit) {
  std::unique_lock lock(logMu_);
  // The condition is tested before the first wait, so a line that is already captured returns true
  // at once. It reads log_ directly because Log() would lock the held mutex again.
  return logged_.wait_for(lock, limit, [&] {
    return std::ranges::any_of(log_, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
}

}  // namespace core::models::test
