/*
 * Checks that both services answer: one test writes to this program's database, the other opens a
 * plain TCP connection to the broker's port.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include "core/tests/support/services.h"

namespace core::test {
namespace {

// The services that scripts/test starts are really there, so that no
// integration test passes by skipping.
TEST(TestServices, FreshDatabaseAcceptsStatements) {
  KYV_REQUIRE_POSTGRES();
  pqxx::connection c(ConnectionString(*Postgres(), TestDatabaseName()));
  // Never committed, so the probe table is rolled back when the test ends.
  pqxx::work tx(c);
  tx.exec("CREATE TABLE probe (id serial PRIMARY KEY, note text)");
  auto row = tx.exec1("INSERT INTO probe (note) VALUES ('x') RETURNING id");
  // A new serial column counts from 1, so another id would mean the table was not fresh.
  EXPECT_EQ(row[0].as<int>(), 1);
  EXPECT_EQ(tx.exec1("SELECT current_database()")[0].as<std::string>(), TestDatabaseName());
}

TEST(TestServices, BrokerAcceptsConnections) {
  KYV_REQUIRE_BROKER();
  std::string address = *BrokerAddress();
  // The scheme has a colon too, so the port follows the last one. The host is not read: the
  // connection goes to loopback.
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

}  // namespace
}  // namespace core::test
