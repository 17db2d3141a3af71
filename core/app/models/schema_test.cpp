/*
 * Runs the schema update and the connection pool against a real PostgreSQL server. The schema
 * tests read the whole catalogue back as text and compare it with kFreshCatalogue, so one
 * unexpected column, default or key fails them. Most tests change the database by hand first,
 * through Exec or a second connection, and then check what a new update, connect or statement
 * makes of it. Log checks call TakeLog beforehand to drop the lines of earlier steps. The last
 * test only builds a connection text and needs no server.
 */
#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "core/app/models/db_test_support.h"
#include "core/app/models/record.h"
#include "core/app/models/schema.h"
#include "core/lib/log/log.h"
#include "core/tests/support/services.h"

namespace core::models::test {
namespace {

// The catalogue as PostgreSQL reports it, one line per column, unique key
// and foreign key, sorted.
std::vector<std::string> catalogue() {
  // The nullable parts are wrapped in coalesce because || with a NULL operand gives NULL, which
  // would wipe out the whole line of a column without a length or default.
  auto columns = Column(
      "SELECT table_name || '.' || column_name || ' ' || data_type || coalesce('(' || character_maximum_length || ')', '') "
      "|| CASE WHEN is_nullable = 'NO' THEN ' NOT NULL' ELSE '' END || coalesce(' DEFAULT ' || column_default, '') "
      "FROM information_schema.columns WHERE table_schema = 'public' ORDER BY 1");
  // contype is f, p or u for foreign, primary and unique keys. The constraint name is added for
  // foreign keys only, since that name is the one ForeignKeyDef::Name computes and it has to
  // match.
  auto keys = Column(
      "SELECT r.relname || ' ' || c.contype::text || ' ' || pg_get_constraintdef(c.oid) || "
      "CASE WHEN c.contype = 'f' THEN ' ' || c.conname ELSE '' END "
      "FROM pg_constraint c JOIN pg_class r ON r.oid = c.conrelid JOIN pg_namespace n ON n.oid = r.relnamespace "
      "WHERE n.nspname = 'public' ORDER BY 1");
  // Each query sorts its own rows, so the column lines come first and the key lines follow; the
  // expected text has the same two blocks.
  columns.insert(columns.end(), keys.begin(), keys.end());
  return columns;
}

// Ends every line with a newline, the last one too, as the expected text does. One string lets a
// failed comparison show the differing lines.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// What makeTables must produce, in PostgreSQL's own wording: bigserial reads back as bigint with a
// nextval default, varchar(8) as character varying(8), and a text default gains a cast. A change
// to a table definition needs the same change here, at its sorted place. The text starts right
// after the opening bracket because a line break there would be part of the string.
constexpr const char* kFreshCatalogue = R"(factories.city text
factories.country text
factories.created_at timestamp with time zone NOT NULL
factories.id bigint NOT NULL DEFAULT nextval('factories_id_seq'::regclass)
factories.name text NOT NULL
factories.updated_at timestamp with time zone NOT NULL
fieldbus_couplers.created_at timestamp with time zone NOT NULL
fieldbus_couplers.id bigint NOT NULL DEFAULT nextval('fieldbus_couplers_id_seq'::regclass)
fieldbus_couplers.identifier text NOT NULL
fieldbus_couplers.location_id integer NOT NULL
fieldbus_couplers.name text NOT NULL
fieldbus_couplers.updated_at timestamp with time zone NOT NULL
gateways.created_at timestamp with time zone NOT NULL
gateways.id bigint NOT NULL DEFAULT nextval('gateways_id_seq'::regclass)
gateways.identifier text NOT NULL
gateways.is_repeater boolean NOT NULL
gateways.location_id integer NOT NULL
gateways.name text NOT NULL
gateways.psk text NOT NULL DEFAULT ''::text
gateways.updated_at timestamp with time zone NOT NULL
graphs.created_at timestamp with time zone
graphs.end text
graphs.grafana_id bigint NOT NULL DEFAULT 0
graphs.id bigint NOT NULL DEFAULT nextval('graphs_id_seq'::regclass)
graphs.regenerate boolean NOT NULL DEFAULT false
graphs.sensor_identifier text
graphs.start text
graphs.thresholds text
graphs.tool_identifier text NOT NULL
graphs.type text NOT NULL DEFAULT 'sensor'::text
graphs.updated_at timestamp with time zone
graphs.url text NOT NULL
graphs.user_id integer
locations.created_at timestamp with time zone NOT NULL
locations.factory_id integer NOT NULL
locations.id bigint NOT NULL DEFAULT nextval('locations_id_seq'::regclass)
locations.name text NOT NULL
locations.updated_at timestamp with time zone NOT NULL
notifications.created_at timestamp with time zone
notifications.id bigint NOT NULL DEFAULT nextval('notifications_id_seq'::regclass)
notifications.reference_identifier text
notifications.reference_type text
notifications.type text
notifications.updated_at timestamp with time zone
notifications.user_id integer
sensor_forecasts.created_at timestamp with time zone
sensor_forecasts.id bigint NOT NULL DEFAULT nextval('sensor_forecasts_id_seq'::regclass)
sensor_forecasts.last_successful boolean DEFAULT true
sensor_forecasts.sensor_identifier text
sensor_forecasts.updated_at timestamp with time zone
sensor_forecasts.values text
sensor_gas_springs.created_at timestamp with time zone
sensor_gas_springs.diameter numeric
sensor_gas_springs.id bigint NOT NULL DEFAULT nextval('sensor_gas_springs_id_seq'::regclass)
sensor_gas_springs.sensor_identifier text
sensor_gas_springs.spring_identifier text
sensor_gas_springs.updated_at timestamp with time zone
sensor_options.created_at timestamp with time zone
sensor_options.id bigint NOT NULL DEFAULT nextval('sensor_options_id_seq'::regclass)
sensor_options.max_pressure_warning numeric
sensor_options.sensor_identifier text NOT NULL
sensor_options.updated_at timestamp with time zone
sessions.active boolean NOT NULL DEFAULT true
sessions.client_id text NOT NULL
sessions.created_at timestamp with time zone
sessions.expires_at timestamp with time zone
sessions.id bigint NOT NULL DEFAULT nextval('sessions_id_seq'::regclass)
sessions.platform text
sessions.token text NOT NULL
sessions.updated_at timestamp with time zone
sessions.user_id integer
settings.created_at timestamp with time zone
settings.id bigint NOT NULL DEFAULT nextval('settings_id_seq'::regclass)
settings.key text NOT NULL
settings.updated_at timestamp with time zone
settings.value text
tools.action text
tools.active boolean
tools.battery numeric
tools.gateway_id text
tools.is_backup boolean
tools.is_battery_warning boolean
tools.lock boolean
tools.mac_address text NOT NULL
tools.measure boolean
tools.name text
tools.rssi integer
tools.sensor_count integer
tools.serial_number bigint
tools.timestamp text
tools.virtual boolean
user_locations.created_at timestamp with time zone NOT NULL
user_locations.id bigint NOT NULL DEFAULT nextval('user_locations_id_seq'::regclass)
user_locations.location_id integer NOT NULL
user_locations.updated_at timestamp with time zone NOT NULL
user_locations.user_id integer NOT NULL
users.created_at timestamp with time zone
users.email text NOT NULL
users.hashed_password text NOT NULL
users.id bigint NOT NULL DEFAULT nextval('users_id_seq'::regclass)
users.locale character varying(8) NOT NULL DEFAULT 'en'::character varying
users.notify_battery_warning boolean DEFAULT false
users.notify_forecast boolean DEFAULT false
users.notify_pressure_alert boolean DEFAULT false
users.notify_pressure_warning boolean DEFAULT false
users.notify_temperature_alert boolean DEFAULT false
users.notify_temperature_warning boolean DEFAULT false
users.pressure_unit character varying(16) NOT NULL DEFAULT 'bar'::character varying
users.role text NOT NULL
users.temperature_unit character varying(16) NOT NULL DEFAULT 'celsius'::character varying
users.updated_at timestamp with time zone
virtual_tools.created_at timestamp with time zone NOT NULL
virtual_tools.id bigint NOT NULL DEFAULT nextval('virtual_tools_id_seq'::regclass)
virtual_tools.name text NOT NULL
virtual_tools.sensor_count integer NOT NULL DEFAULT 0
virtual_tools.updated_at timestamp with time zone NOT NULL
factories p PRIMARY KEY (id)
factories u UNIQUE (name)
fieldbus_couplers f FOREIGN KEY (location_id) REFERENCES locations(id) ON UPDATE CASCADE ON DELETE SET NULL fieldbus_couplers_location_id_locations_id_foreign
fieldbus_couplers p PRIMARY KEY (id)
fieldbus_couplers u UNIQUE (identifier)
gateways f FOREIGN KEY (location_id) REFERENCES locations(id) ON UPDATE CASCADE ON DELETE SET NULL gateways_location_id_locations_id_foreign
gateways p PRIMARY KEY (id)
gateways u UNIQUE (identifier)
graphs p PRIMARY KEY (id)
locations f FOREIGN KEY (factory_id) REFERENCES factories(id) ON UPDATE CASCADE ON DELETE CASCADE locations_factory_id_factories_id_foreign
locations p PRIMARY KEY (id)
notifications f FOREIGN KEY (user_id) REFERENCES users(id) ON UPDATE CASCADE ON DELETE CASCADE notifications_user_id_users_id_foreign
notifications p PRIMARY KEY (id)
sensor_forecasts p PRIMARY KEY (id)
sensor_gas_springs p PRIMARY KEY (id)
sensor_gas_springs u UNIQUE (sensor_identifier)
sensor_options p PRIMARY KEY (id)
sensor_options u UNIQUE (sensor_identifier)
sessions f FOREIGN KEY (user_id) REFERENCES users(id) ON UPDATE CASCADE ON DELETE CASCADE sessions_user_id_users_id_foreign
sessions p PRIMARY KEY (id)
sessions u UNIQUE (client_id)
sessions u UNIQUE (token)
settings p PRIMARY KEY (id)
tools p PRIMARY KEY (mac_address)
user_locations f FOREIGN KEY (location_id) REFERENCES locations(id) ON UPDATE CASCADE ON DELETE CASCADE user_locations_location_id_locations_id_foreign
user_locations f FOREIGN KEY (user_id) REFERENCES users(id) ON UPDATE CASCADE ON DELETE CASCADE user_locations_user_id_users_id_foreign
user_locations p PRIMARY KEY (id)
users p PRIMARY KEY (id)
users u UNIQUE (email)
virtual_tools p PRIMARY KEY (id)
)";

using SchemaTest = DbTest;

// Looks for the SQL words in capitals anywhere in a line. An empty log also gives false, so the
// caller compares the catalogue as well.
bool loggedSchemaChange(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (l.find("CREATE TABLE") != std::string::npos || l.find("ALTER TABLE") != std::string::npos) return true;
  return false;
}

// The body starts nothing itself: the tables and both log lines come from the fixture's set-up.
TEST_F(SchemaTest, FreshDatabaseGetsEveryTableColumnDefaultAndKey) {
  EXPECT_EQ(joined(catalogue()), kFreshCatalogue);
  EXPECT_TRUE(Logged("Connecting database"));
  EXPECT_TRUE(Logged("Database migrated."));
}

TEST_F(SchemaTest, SecondStartChangesNothing) {
  // Drops the lines of the first start, whose CREATE TABLE statements would otherwise count as a
  // change.
  TakeLog();
  ASSERT_TRUE(UpdateSchema(DB()).ok());
  EXPECT_FALSE(loggedSchemaChange(TakeLog()));
  EXPECT_EQ(joined(catalogue()), kFreshCatalogue);
}

// Damages the schema in three ways: a missing column, a different type and a missing foreign key.
// The update must repair the first and the last and leave the type alone. The column that is added
// again lands at the end of the table, which does not show because the catalogue is sorted by
// name.
TEST_F(SchemaTest, MissingColumnsAndKeysAreAddedAndOtherTypesKept) {
  Exec(R"(ALTER TABLE "users" DROP COLUMN "notify_forecast")");
  Exec(R"(ALTER TABLE "users" ALTER COLUMN "locale" TYPE text)");
  Exec(R"(ALTER TABLE "sessions" DROP CONSTRAINT "sessions_user_id_users_id_foreign")");
  ASSERT_TRUE(UpdateSchema(DB()).ok());
  // The expected text is the fresh catalogue with one line altered: locale stays text, and its
  // default keeps the old cast. If that line of kFreshCatalogue is ever reworded, find returns
  // npos and replace throws, so both places must change together.
  std::string expected = kFreshCatalogue;
  std::string changed = "users.locale character varying(8) NOT NULL DEFAULT 'en'::character varying";
  expected.replace(expected.find(changed), changed.size(), "users.locale text NOT NULL DEFAULT 'en'::character varying");
  EXPECT_EQ(joined(catalogue()), expected);
}

// Builds a full schema, swaps users for a table that cannot be completed, and connects again. The
// second connect must report the failure, yet still restore the foreign key of sessions, a table
// that comes after users.
TEST_F(SchemaTest, FailingStepIsLoggedAndStartFails) {
  Close();
  DropAllTables();
  ASSERT_TRUE(Connect(TestDbConfig()).ok());
  // A users table from elsewhere: a row, and no role column to add as NOT NULL.
  Exec(R"(ALTER TABLE "sessions" DROP CONSTRAINT "sessions_user_id_users_id_foreign")");
  // CASCADE also removes the foreign keys of other tables that point at users; without it
  // PostgreSQL refuses the drop.
  Exec(R"(DROP TABLE "users" CASCADE)");
  // id has to be a primary key, because a foreign key can only refer to a unique column.
  Exec(R"(CREATE TABLE "users" ("id" bigserial PRIMARY KEY, "email" text))");
  // The row is what makes the step fail: PostgreSQL cannot add a NOT NULL column without a default
  // to a table that has rows. On an empty table hashed_password and role would be added without
  // error.
  Exec(R"(INSERT INTO "users" ("email") VALUES ('a@b.c'))");
  Close();
  // Drops the lines of the first, successful connect; its "Database migrated." would break the
  // last log check.
  TakeLog();
  Status s = Connect(TestDbConfig());
  EXPECT_EQ(s.message(), kMigrateFailed);
  auto lines = TakeLog();
  auto has = [&](const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  // Two columns are checked because the second message proves that the update went on after the
  // first failure.
  EXPECT_TRUE(has("[ERRO]") && has("Could not add column users.hashed_password"));
  EXPECT_TRUE(has("Could not add column users.role"));
  EXPECT_FALSE(has("Database migrated."));
  // Later steps still ran.
  EXPECT_EQ(Column("SELECT count(*) FROM pg_constraint WHERE conname = 'sessions_user_id_users_id_foreign'"),
            std::vector<std::string>{"1"});
}

// Four different causes must give the same message to the caller; the details go to the log, whose
// last line must be critical. This is a plain TEST, without the fixture, so it installs its own
// log sink.
TEST(ConnectTest, UnreachableOrRefusedDatabaseFailsToConnect) {
  KYV_REQUIRE_POSTGRES();
  std::vector<std::string> lines;
  log::SetupLogger("info", [&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    const char* name;
    config::Database config;
  };
  config::Database wrongPassword = TestDbConfig();
  wrongPassword.Password += "x";
  config::Database otherAdapter = TestDbConfig();
  otherAdapter.Adapter = "mysql";
  config::Database noServer = TestDbConfig();
  // Nothing is expected to listen on port 1, so the connection is refused at once instead of
  // timing out.
  noServer.Port = "1";
  config::Database sslRequired = TestDbConfig();  // the test server speaks no TLS
  sslRequired.SSLMode = "require";
  for (const auto& c : {Case{"wrong password", wrongPassword}, Case{"other adapter", otherAdapter},
                        Case{"no server", noServer}, Case{"ssl required", sslRequired}}) {
    // Without this, lines left by the case before could satisfy the checks below.
    lines.clear();
    EXPECT_EQ(Connect(c.config).message(), kConnectFailed) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_NE(lines.back().find("[CRIT]"), std::string::npos) << c.name << ": " << lines.back();
  }
  // The sink refers to the local vector, so it is replaced before that vector goes out of scope.
  log::SetupLogger("", log::Sink{});
}

// Follows deletes through one and two levels of foreign keys, then through a key that blocks them.
// Ids are given explicitly so that rows can refer to each other; this does not advance the
// sequences, so an INSERT relying on the default id could collide with id 1.
TEST_F(SchemaTest, DeletesCascadeAlongTheForeignKeys) {
  Exec(R"(INSERT INTO "users" ("id", "email", "hashed_password", "role") VALUES (1, 'a@b.c', 'x', 'admin'))");
  Exec(R"(INSERT INTO "sessions" ("token", "client_id", "user_id") VALUES ('t', 'c', 1))");
  Exec(R"(INSERT INTO "notifications" ("type", "user_id") VALUES ('alarm', 1))");
  Exec(R"(INSERT INTO "factories" ("id", "name", "created_at", "updated_at") VALUES (1, 'f', now(), now()))");
  Exec(R"(INSERT INTO "locations" ("id", "name", "factory_id", "created_at", "updated_at")
          VALUES (1, 'l1', 1, now(), now()), (2, 'l2', 1, now(), now()))");
  Exec(R"(INSERT INTO "user_locations" ("location_id", "user_id", "created_at", "updated_at")
          VALUES (1, 1, now(), now()))");

  Exec(R"(DELETE FROM "users" WHERE "id" = 1)");
  // One row in each of the three tables pointed at user 1, so a sum of 0 means that all three keys
  // cascaded.
  EXPECT_EQ(Column(R"(SELECT (SELECT count(*) FROM "sessions") + (SELECT count(*) FROM "notifications")
                    + (SELECT count(*) FROM "user_locations"))"),
            std::vector<std::string>{"0"});

  // A second user, tied to location 2, gives the factory delete below something to reach two
  // levels down.
  Exec(R"(INSERT INTO "users" ("id", "email", "hashed_password", "role") VALUES (2, 'd@b.c', 'x', 'admin'))");
  Exec(R"(INSERT INTO "user_locations" ("location_id", "user_id", "created_at", "updated_at")
          VALUES (2, 2, now(), now()))");
  Exec(R"(INSERT INTO "gateways" ("identifier", "name", "is_repeater", "location_id", "created_at", "updated_at")
          VALUES ('gw', 'g', false, 1, now(), now()))");
  // SET NULL meets NOT NULL: a location that still holds a gateway stays.
  EXPECT_FALSE(DB().Exec(R"(DELETE FROM "locations" WHERE "id" = 1)").ok());
  // The cascade reaches location 1, whose gateway blocks it. A statement succeeds or fails as a
  // whole, so location 2 and its user_locations row stay too.
  EXPECT_FALSE(DB().Exec(R"(DELETE FROM "factories" WHERE "id" = 1)").ok());
  Exec(R"(DELETE FROM "gateways")");
  // With the gateway gone the same delete passes: both locations go with the factory, and the
  // user_locations row goes with location 2, although user 2 still exists.
  Exec(R"(DELETE FROM "factories" WHERE "id" = 1)");
  EXPECT_EQ(Column(R"(SELECT (SELECT count(*) FROM "locations") + (SELECT count(*) FROM "user_locations"))"),
            std::vector<std::string>{"0"});
}

TEST_F(SchemaTest, PoolOpensAtMostTenConnections) {
  // Statements that wait on a lock held elsewhere keep their connections busy.
  auto c = TestDbConfig();
  // A connection of its own, outside the pool. It holds the lock and does the counting, so it
  // takes none of the ten places being measured.
  auto holder = Db::Open(ConnectionText({c.Host, c.Port, c.Username, c.Database, c.Password, c.SSLMode}));
  ASSERT_TRUE(holder.ok());
  // This lock belongs to the session and lasts beyond the statement, until the unlock below or the
  // end of the connection.
  ASSERT_TRUE((*holder)->Exec("SELECT pg_advisory_lock(4711)").ok());
  std::atomic<int> entered = 0;
  std::vector<std::thread> waiters;
  // Fifteen callers are five more than the limit, so a pool without a limit would show 15 waiting
  // statements.
  for (int i = 0; i < 15; ++i)
    waiters.emplace_back([&] {
      ++entered;
      // The shared lock conflicts with the holder's exclusive one but not with other shared ones,
      // so all waiters proceed after the unlock. Being bound to the transaction, it ends with the
      // statement and no pooled connection keeps it.
      EXPECT_TRUE(DB().Exec("SELECT pg_advisory_xact_lock_shared(4711)").ok());
    });
  // A one-number advisory key appears in pg_locks split into two halves; 4711 fits in the lower
  // half, which is objid. A failed query gives -1, which can never pass for ten.
  auto waiting = [&] {
    auto r = (*holder)->Exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = 4711");
    EXPECT_TRUE(r.ok());
    return r ? std::stoi(r->rows.at(0).at(0).value_or("0")) : -1;
  };
  // Every caller is inside Exec and ten statements wait at the server; the
  // other five wait for a connection, so the count stays at ten.
  while (entered < 15 || waiting() < 10) std::this_thread::yield();
  // Asked 50 times, since a single look could come just before an eleventh connection opens.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(waiting(), 10);
  ASSERT_TRUE((*holder)->Exec("SELECT pg_advisory_unlock(4711)").ok());
  // Each waiter needs the lock, so joining before the unlock would never return.
  for (auto& t : waiters) t.join();
}

}  // namespace
}  // namespace core::models::test

namespace core::models::test {
namespace {

// The server drops every connection, as a restart does: pooled connections
// found broken are replaced, reads go on, and the failure is logged.
TEST_F(SchemaTest, BrokenPooledConnectionsAreReplaced) {
  auto c = TestDbConfig();
  // Opened outside the pool so that it survives the termination it orders.
  auto killer = Db::Open(ConnectionText({c.Host, c.Port, c.Username, c.Database, c.Password, c.SSLMode}));
  ASSERT_TRUE(killer.ok());
  // Ten connections in the pool.
  std::vector<std::thread> fill;
  // The sleeps overlap, and a connection runs one statement at a time, so ten callers push the
  // pool to its limit of ten.
  for (int i = 0; i < 10; ++i) fill.emplace_back([] { EXPECT_TRUE(DB().Exec("SELECT pg_sleep(0.2)").ok()); });
  for (auto& t : fill) t.join();
  // Ends every other session on this database. Its own is left out by pid, as it would otherwise
  // cut itself off before the result arrives.
  auto killed = (*killer)->Exec(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(killed.ok()) << killed.message();
  TakeLog();
  // Twelve reads are more than the ten dead connections, so even if each read met just one of
  // them, the last two would run on replacements. No read may fail.
  for (int i = 0; i < 12; ++i) {
    auto read = DB().Exec(R"(SELECT count(*) FROM "users")");
    EXPECT_TRUE(read.ok()) << i << ": " << read.message();
  }
  EXPECT_TRUE(Logged("Database connection lost"));
  // A write on a fresh connection goes through.
  EXPECT_TRUE(DB().Exec(R"(DELETE FROM "users" WHERE "id" = -1)").ok());
}

// libpq takes connect_timeout in seconds but tcp_user_timeout in milliseconds, so a setting of 7
// must appear as both 7 and 7000. The checks look for parts of the text, so their order is free.
TEST(ConnectionText, CarriesTheTimeOutsAndKeepAlives) {
  ConnectionSettings s{.host = "h", .port = "5432", .user = "u", .database = "d", .password = "p", .sslmode = ""};
  s.connectTimeout = 7;
  s.statementTimeout = 45;
  auto text = ConnectionText(s);
  for (const char* part : {"connect_timeout='7'", "keepalives='1'", "keepalives_idle='30'", "tcp_user_timeout='7000'",
                           "statement_timeout=45s", "TimeZone=UTC"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

}  // namespace
}  // namespace core::models::test
