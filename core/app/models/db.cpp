#include "db.h"

#include <condition_variable>
#include <mutex>

#include <pqxx/pqxx>

#include "core/lib/log/db_wrapper.h"

namespace core::models {
namespace {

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

}  // namespace

int Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

std::string ConnectionText(const ConnectionSettings& s) {
  return "host=" + quoteValue(s.host) + " port=" + quoteValue(s.port) + " user=" + quoteValue(s.user) +
         " dbname=" + quoteValue(s.database) + " password=" + quoteValue(s.password) +
         " sslmode=" + quoteValue(s.sslmode.empty() ? "disable" : s.sslmode) +
         " options=" + quoteValue("-c TimeZone=UTC");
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

  Result<std::unique_ptr<pqxx::connection>> take() {
    {
      std::unique_lock lock(mu);
      freed.wait(lock, [&] { return !idle.empty() || open < kMaxConnections; });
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

Result<Rows> Db::Exec(std::string_view sql, const Params& params, std::source_location where) {
  log::DbWrapper::Print(logEntry(sql, params), where);
  auto conn = pool_->take();
  if (!conn) return Error{conn.message()};
  std::vector<const char*> raw;
  raw.reserve(params.size());
  for (const auto& p : params) raw.push_back(p ? p->c_str() : nullptr);
  Result<Rows> out = Error{"statement not run"};
  try {
    pqxx::nontransaction tx(**conn);
    pqxx::result r = tx.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(raw));
    Rows rows;
    rows.affected = r.affected_rows();
    for (pqxx::row::size_type c = 0; c < r.columns(); ++c) rows.columns.emplace_back(r.column_name(c));
    for (const auto& row : r) {
      auto& values = rows.rows.emplace_back();
      for (const auto& field : row)
        values.push_back(field.is_null() ? Value{} : Value{std::string(field.c_str(), field.size())});
    }
    out = std::move(rows);
  } catch (const std::exception& e) {
    out = Error{e.what()};
  }
  pool_->giveBack(std::move(*conn));
  return out;
}

}  // namespace core::models
