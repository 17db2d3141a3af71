#pragma once
// What an integration test needs of the real services that scripts/test
// starts: the broker address and a fresh database for this test program.
//
// Outside scripts/test the services are absent: KYV_REQUIRE_* then skip the
// test with a loud message. Under scripts/test or CI a missing service fails.

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace core::test {

struct PostgresServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

// nullopt when the environment names no server.
std::optional<PostgresServer> Postgres();
std::optional<std::string> BrokerAddress();  // "tcp://127.0.0.1:<port>"

// Empty when the service may be used; otherwise why not.
std::string MissingPostgres();
std::string MissingBroker();
// True when a missing service must fail the test rather than skip it.
bool ServicesRequired();

// libpq keyword/value text with each value quoted, for the given database.
std::string ConnectionString(const PostgresServer& server, const std::string& database);

// The database made for this test program: created on first use, dropped
// when the program ends. Its name is unique per process.
const std::string& TestDatabaseName();

}  // namespace core::test

#define KYV_REQUIRE_SERVICE(missing)                                              \
  do {                                                                           \
    if (std::string why_ = (missing); !why_.empty()) {                           \
      if (::core::test::ServicesRequired()) FAIL() << why_;                      \
      GTEST_SKIP() << "\n*** SKIPPED: " << why_ << " (run scripts/test) ***\n"; \
    }                                                                            \
  } while (0)

#define KYV_REQUIRE_POSTGRES() KYV_REQUIRE_SERVICE(::core::test::MissingPostgres())
#define KYV_REQUIRE_BROKER() KYV_REQUIRE_SERVICE(::core::test::MissingBroker())
