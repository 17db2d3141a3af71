#include "db.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <pqxx/pqxx>

#include "core/lib/log/db_wrapper.h"
#include "core/lib/log/log.h"
#include "core/lib/log/rate_limit.h"
#include "core/app/models/statement_refusal.h"
#include "shared/mqtt_client/call_lane.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::models {
namespace {

using namespace std::chrono_literals;

// A statement's wait for a free connection; past it the statement fails.
constexpr auto kFreeConnectionWait = 60s;
// A request's wait for its statement on the lane: the free connection, a
// new one, the statement and its one rerun, each within its own time-out.
constexpr auto kStatementWait = kFreeConnectionWait + 2 * (10s + 30s) + 30s;
// The lane queues as many statements as its requests' pools let wait in
// all, but one asker (client id) has at most 2 running and 4 queued: a few
// askers whose statements wait on one lock leave threads for the others,
// and a request whose asker has more is answered "busy".
constexpr std::size_t kQueuedStatements = mqtt_client::TaskPool::kAwaitingTotal;
constexpr std::size_t kRunningPerAsker = 2;
constexpr std::size_t kStatementsPerAsker = kRunningPerAsker + 4;

// libpq's quoting of a keyword value: single quotes, backslash before ' and \.
std::string quoteValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> logEntry(std::string_view sql, const Params& params) {
  std::vector<std::string> entry{std::string(sql)};
  for (const auto& p : params) entry.push_back(p ? *p : "NULL");
  return entry;
}

// A statement the lane refused (its asker's share taken, its task's pool
// admits no further wait, no thread for it): never run, and its request
// answered "busy" whatever it makes of the error.
Error refused() {
  static log::RateLimit refusals(std::chrono::seconds(10));
  if (auto held = refusals.Allow()) log::Warning("Too many statements waiting: refused {} statement(s)", *held);
  StatementRefusals::Note();
  return Error{kStatementsBusy};
}

}  // namespace

int Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

std::string ConnectionText(const ConnectionSettings& s) {
  const auto timeout = std::to_string(s.connectTimeout);
  return "host=" + quoteValue(s.host) + " port=" + quoteValue(s.port) + " user=" + quoteValue(s.user) +
         " dbname=" + quoteValue(s.database) + " password=" + quoteValue(s.password) +
         " sslmode=" + quoteValue(s.sslmode.empty() ? "disable" : s.sslmode) +
         " connect_timeout=" + quoteValue(timeout) + " keepalives=" + quoteValue("1") +
         " keepalives_idle=" + quoteValue("30") + " keepalives_interval=" + quoteValue("10") +
         " keepalives_count=" + quoteValue("3") +
         " tcp_user_timeout=" + quoteValue(std::to_string(s.connectTimeout * 1000)) +
         " options=" + quoteValue("-c TimeZone=UTC -c statement_timeout=" + std::to_string(s.statementTimeout) + "s");
}

std::string QuoteName(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

struct Db::Pool {
  std::string connectionText;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<pqxx::connection>> idle;  // guarded by mu
  size_t open = 0;                                      // guarded by mu
  // Last: stopped (its running statements ended) before the connections go.
  // A request keeps its asker's slot while its statement runs: the
  // asker's next request starts after it, as when statements blocked (a
  // failed login is counted before the next login's check).
  mqtt_client::CallLane statements{kMaxConnections, kQueuedStatements, kStatementsPerAsker, std::chrono::seconds(10),
                                   mqtt_client::TaskPool::Slot::kKept, kRunningPerAsker};

  // Exec's statement and InTransaction's transaction, run on the calling
  // thread (the lane's, or inline).
  Result<Rows> exec(const std::string& sql, const Params& params);
  Status transaction(const std::function<Status(Transaction&)>& work);

  Result<std::unique_ptr<pqxx::connection>> take() {
    {
      std::unique_lock lock(mu);
      if (!freed.wait_for(lock, kFreeConnectionWait, [&] { return !idle.empty() || open < kMaxConnections; }))
        return Error{"no database connection came free in time"};
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
      ++open;  // a slot for the connection made below, outside the lock
    }
    try {
      return std::make_unique<pqxx::connection>(connectionText);
    } catch (const std::exception& e) {
      giveBack(nullptr);
      return Error{e.what()};
    }
  }

  // After one connection broke, the idle ones most likely did too (the
  // server restarted): they are closed, and new ones opened as needed.
  void dropIdle() {
    std::vector<std::unique_ptr<pqxx::connection>> dropped;
    {
      std::lock_guard lock(mu);
      dropped.swap(idle);
      open -= dropped.size();
    }
    freed.notify_all();
  }

  // Pools the connection after a statement; one found broken (or closed) is
  // closed with the idle ones instead. Answers whether it was broken.
  bool release(std::unique_ptr<pqxx::connection> c, bool broken) {
    broken = broken || !c->is_open();
    if (broken) c.reset();
    giveBack(std::move(c));
    if (broken) dropIdle();
    return broken;
  }

  // A null or broken connection frees its slot instead of returning.
  void giveBack(std::unique_ptr<pqxx::connection> c) {
    {
      std::lock_guard lock(mu);
      if (c && c->is_open())
        idle.push_back(std::move(c));
      else
        --open;
    }
    freed.notify_one();
  }
};

Db::Db(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Db::~Db() = default;

Result<std::unique_ptr<Db>> Db::Open(const std::string& connectionText) {
  auto pool = std::make_unique<Pool>();
  pool->connectionText = connectionText;
  auto first = pool->take();
  if (!first) return Error{first.message()};
  pool->giveBack(std::move(*first));
  return std::unique_ptr<Db>(new Db(std::move(pool)));
}

namespace {

// A statement that only reads may run again after a broken connection.
bool onlyReads(std::string_view sql) {
  auto start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return false;
  auto word = sql.substr(start, 6);
  if (word.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != "SELECT"[i]) return false;
  }
  return true;
}

Rows rowsOf(const pqxx::result& r) {
  Rows rows;
  rows.affected = r.affected_rows();
  for (pqxx::row::size_type c = 0; c < r.columns(); ++c) rows.columns.emplace_back(r.column_name(c));
  for (const auto& row : r) {
    auto& values = rows.rows.emplace_back();
    for (const auto& field : row)
      values.push_back(field.is_null() ? Value{} : Value{std::string(field.c_str(), field.size())});
  }
  return rows;
}

std::vector<const char*> rawParams(const Params& params) {
  std::vector<const char*> raw;
  raw.reserve(params.size());
  for (const auto& p : params) raw.push_back(p ? p->c_str() : nullptr);
  return raw;
}

}  // namespace

Result<Rows> Db::Exec(std::string_view sql, const Params& params, std::source_location where) {
  log::DbWrapper::Print(logEntry(sql, params), where);
  auto ran = pool_->statements.Run(kStatementWait, [pool = pool_.get(), sql = std::string(sql), params] {
    return pool->exec(sql, params);
  });
  if (ran.refusal == mqtt_client::CallRefusal::kBusy) return refused();
  if (ran.refusal == mqtt_client::CallRefusal::kTimedOut) {
    log::Error("A statement did not end in time; its outcome is unknown");
    return Error{"the statement did not end in time"};
  }
  return std::move(*ran.value);
}

Result<Rows> Db::Pool::exec(const std::string& sql, const Params& params) {
  const auto raw = rawParams(params);
  const bool retry = onlyReads(sql);
  for (int attempt = 0;; ++attempt) {
    auto conn = take();
    if (!conn) {
      log::Error("Could not connect to the database: {}", conn.message());
      return Error{conn.message()};
    }
    Result<Rows> out = Error{"statement not run"};
    bool broken = false;
    try {
      pqxx::nontransaction tx(**conn);
      out = rowsOf(tx.exec_params(sql, pqxx::prepare::make_dynamic_params(raw)));
    } catch (const pqxx::broken_connection& e) {
      broken = true;
      out = Error{e.what()};
    } catch (const std::exception& e) {
      out = Error{e.what()};
    }
    broken = release(std::move(*conn), broken);
    if (out) return out;
    if (broken && retry && attempt == 0) {
      log::Warning("Database connection lost; running the statement again on a new one");
      continue;
    }
    if (broken) log::Error("Database connection lost: {}", out.message());
    return out;
  }
}

struct Transaction::Work {
  explicit Work(pqxx::connection& c) : tx(c) {}
  pqxx::work tx;
  bool failed = false;
  bool broken = false;
};

Result<Rows> Transaction::Exec(std::string_view sql, const Params& params, std::source_location where) {
  log::DbWrapper::Print(logEntry(sql, params), where);
  if (work_.failed) return Error{"the transaction failed before this statement"};
  const auto raw = rawParams(params);
  try {
    return rowsOf(work_.tx.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(raw)));
  } catch (const pqxx::broken_connection& e) {
    work_.broken = true;
    work_.failed = true;
    return Error{e.what()};
  } catch (const std::exception& e) {
    work_.failed = true;
    return Error{e.what()};
  }
}

Status Db::InTransaction(const std::function<Status(Transaction&)>& work) {
  // The work reaches into the caller's stack: the caller waits for its
  // end, however long (each of its statements has its time-out).
  Status out;
  Pool& pool = *pool_;
  if (pool.statements.RunToEnd([&] { out = pool.transaction(work); }) == mqtt_client::CallRefusal::kBusy)
    return refused();
  return out;
}

Status Db::Pool::transaction(const std::function<Status(Transaction&)>& work) {
  // Run inline in a task, holding a connection, it keeps its thread:
  // suspended, it could wait for its worker while that worker's next task
  // waits for a connection.
  const mqtt_client::TaskPool::KeepThread keep;
  auto conn = take();
  if (!conn) {
    log::Error("Could not connect to the database: {}", conn.message());
    return Error{conn.message()};
  }
  Status out;
  bool broken = false;
  try {
    Transaction::Work w(**conn);
    Transaction t(w);
    out = work(t);
    if (out && w.failed) out = Error{"a statement of the transaction failed"};
    broken = w.broken;
    // Rolled back by the destructor unless committed.
    if (out) w.tx.commit();
  } catch (const pqxx::broken_connection& e) {
    broken = true;
    out = Error{e.what()};
  } catch (const std::exception& e) {
    out = Error{e.what()};
  }
  if (release(std::move(*conn), broken)) log::Error("Database connection lost: {}", out.message());
  return out;
}

}  // namespace core::models
