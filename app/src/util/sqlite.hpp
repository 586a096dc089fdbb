#pragma once
// A thin RAII layer over the SQLite C API. Errors are SQLite's own message texts.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util::sqlite {

using util::Result;
using util::Status;

class Statement;

class Db {
 public:
  Db() = default;
  // Opens (creating when missing) the database at `path` for reading and writing.
  static Result<Db> open(const std::string& path);

  // Runs every statement of `sql` in turn.
  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] int changes() const;
  [[nodiscard]] std::string error() const;
  [[nodiscard]] sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// A prepared statement. Parameters are 1-based, columns 0-based.
class Statement {
 public:
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::vector<std::uint8_t>& blob);

  // True while a row is available, false when done.
  Result<bool> step();
  // Steps to completion, expecting no rows.
  Status run();
  // Makes the statement ready to run again with new parameters.
  void reset();

  // Column readers refuse a value of another storage class, as the store's
  // readers must: a text column holding an integer is an error, not a conversion.
  Result<std::string> text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::vector<std::uint8_t>> blob(int column) const;

 private:
  friend class Db;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string error() const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  // A bind failure is reported by the next step, so binds chain.
  std::optional<std::string> bind_error_;
};

// BEGIN on construction, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_), open_(std::exchange(other.open_, false)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db& db) : db_(&db), open_(true) {}
  Db* db_;
  bool open_;
};

}  // namespace util::sqlite
