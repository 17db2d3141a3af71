/*
 * Reads the services' addresses from the environment and gives the test program one database.
 * TestDatabaseName creates it on first use and notes its name and server in owner(). The global
 * test environment reads that note after the last test and drops the database, or does nothing
 * when the note is empty.
 */
#include "services.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <pqxx/pqxx>

namespace core::test {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Escapes for libpq: it's becomes 'it\'s', and an empty value becomes '', which keeps its place in
// the text.
std::string quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

struct DatabaseOwner {
  std::string name;
  PostgresServer server;
};

DatabaseOwner& owner() {
  static DatabaseOwner o;
  return o;
}

// Drops the program's database after the last test, while libpq still works
// (not from a static destructor: its own clean-up may already have run).
class DropTestDatabase : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto& [name, server] = owner();
    if (name.empty()) return;
    try {
      // A database cannot be dropped over a connection to itself, hence "postgres".
      pqxx::connection c(ConnectionString(server, "postgres"));
      // PostgreSQL refuses to create or drop a database inside a transaction block.
      pqxx::nontransaction tx(c);
      tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name) + " WITH (FORCE)");
    } catch (const std::exception&) {
      // The server is thrown away after the run anyway.
    }
  }
};

// Registered before main runs; googletest owns and deletes the object.
[[maybe_unused]] auto* const gDropTestDatabase = ::testing::AddGlobalTestEnvironment(new DropTestDatabase);

}  // namespace

std::optional<PostgresServer> Postgres() {
  PostgresServer s{env("KYV_TEST_PGHOST"), env("KYV_TEST_PGPORT"), env("KYV_TEST_PGUSER"),
                   env("KYV_TEST_PGPASSWORD")};
  // The password may be empty, the other three may not.
  if (s.host.empty() || s.port.empty() || s.user.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> BrokerAddress() {
  std::string a = env("KYV_TEST_MQTT_ADDRESS");
  if (a.empty()) return std::nullopt;
  return a;
}

std::string MissingPostgres() { return Postgres() ? "" : "no PostgreSQL server given (KYV_TEST_PG*)"; }
std::string MissingBroker() { return BrokerAddress() ? "" : "no MQTT broker given (KYV_TEST_MQTT_ADDRESS)"; }

bool ServicesRequired() { return env("KYV_TEST_SERVICES") == "1" || env("CI") == "true"; }

std::string ConnectionString(const PostgresServer& s, const std::string& database) {
  return "host=" + quote(s.host) + " port=" + quote(s.port) + " user=" + quote(s.user) +
         " password=" + quote(s.password) + " dbname=" + quote(database) + " sslmode='disable' gssencmode='disable'";
}

const std::string& TestDatabaseName() {
  static std::once_flag once;
  // An exception leaves the flag unset, so the next call tries again; a missing server counts as
  // done and the name stays empty.
  std::call_once(once, [] {
    auto server = Postgres();
    if (!server) return;
    std::string name = "kyv_test_" + std::to_string(::getpid());
    pqxx::connection c(ConnectionString(*server, "postgres"));
    pqxx::nontransaction tx(c);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name));
    tx.exec("CREATE DATABASE " + tx.quote_name(name));
    // Noted only once the database exists.
    owner() = {name, *server};
  });
  return owner().name;
}

}  // namespace core::test
