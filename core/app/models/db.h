#pragma once
// The database handle: a pool of PostgreSQL connections that runs one
// parameterised statement at a time per connection.
//
// Values never enter the statement text: they travel as parameters ($1, $2,
// ...), a null parameter as SQL NULL. Every statement and its parameters are
// logged at DEBUG through the log's DbWrapper (sensitive ones redacted).
//
// Threads: any thread may call Exec at any time. At most kMaxConnections
// connections are open; a caller waits for a free one (up to a minute). A
// request task (of a suspending pool, see mqtt_client::CallLane) has its
// Exec run on the handle's statement threads, about one per connection,
// while it waits without holding its worker (it keeps its client id's
// slot: that client's next request starts after it): a statement that
// waits on a row lock or a lost server holds up no other request. One
// client id has at most 2 statements running there and 4 queued, and the
// queue takes client ids by turns, so a few clients whose statements wait
// on one lock leave threads for everyone else. A statement the lane
// refuses (that share taken, the task's pool admits no further wait, no
// thread for it) is never run: it fails with kStatementsBusy and its
// request is answered "busy" (statement_refusal.h).
// InTransaction's work goes so too, whole: it reaches into the caller's
// stack, so the caller waits for it to end, however long, and the work
// reads no TaskLocal of the request (it runs on another thread). Inline,
// the work keeps its thread throughout. The pool has one mutex, held only
// while taking or returning a connection, never while a statement runs.
// The statement threads are the handle's, ended when it goes; a Db must
// outlive every Exec call.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/models/statement_refusal.h"
#include "shared/result/result.h"

namespace core::models {

// The error of a look-up of one record that found no row.
inline constexpr const char* kRecordNotFound = "record not found";

using Value = std::optional<std::string>;  // nullopt is SQL NULL
using Params = std::vector<Value>;

// The rows a statement returned, in text form, and how many rows it touched.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::size_t affected = 0;

  // Index of the named column; -1 when absent.
  int Column(std::string_view name) const;
};

// The parts of a libpq connection; each value is quoted by libpq's rules.
struct ConnectionSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string database;
  std::string password;
  std::string sslmode;  // "disable" when empty
  std::size_t connectTimeout = 10;    // seconds to open a connection
  std::size_t statementTimeout = 30;  // seconds one statement may run
};

// Keyword/value connection text; timestamps are exchanged in UTC. A server
// that stops answering is noticed: connections open within the connect
// time-out, TCP keep-alives probe idle ones, and unacknowledged data or a
// statement running past its time-out ends the attempt.
std::string ConnectionText(const ConnectionSettings& settings);

// A double-quoted SQL identifier (an embedded quote doubled).
std::string QuoteName(std::string_view identifier);

class Db;

// One transaction on one pooled connection, handed to the work of
// Db::InTransaction and valid only while that work runs. After a failed
// statement every later one fails too, and the transaction rolls back.
class Transaction {
 public:
  Result<Rows> Exec(std::string_view sql, const Params& params = {},
                    std::source_location where = std::source_location::current());

 private:
  friend class Db;
  struct Work;
  explicit Transaction(Work& work) : work_(work) {}
  Work& work_;
};

class Db {
 public:
  static constexpr std::size_t kMaxConnections = 10;

  // Opens a first connection, so that an unreachable server or a refused
  // login is reported here.
  static Result<std::unique_ptr<Db>> Open(const std::string& connectionText);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement outside any transaction. `where` names the caller in
  // the statement log. A pooled connection found broken (the server was
  // restarted) is replaced: a read is run once more on a fresh connection, a
  // write is reported as failed, since it may or may not have been applied.
  // Failures are logged at ERROR.
  Result<Rows> Exec(std::string_view sql, const Params& params = {},
                    std::source_location where = std::source_location::current());

  // Runs `work` in one transaction (read committed) on one connection: it
  // commits when `work` returns ok, else it rolls back and answers the
  // work's error. Never run again after a broken connection. Holds the
  // connection for as long as `work` runs; the work's own waits block
  // their thread.
  Status InTransaction(const std::function<Status(Transaction&)>& work);

 private:
  struct Pool;
  explicit Db(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace core::models
