/*
 * Wraps an SQLite connection, its prepared statements and a transaction guard, turning result
 * codes into error texts. A statement is prepared on a connection, bound, stepped, read column by
 * column, and reset for reuse. Statements and transactions point at the connection without owning
 * it. It is opened without SQLite's own mutex, so two threads must not use it at once.
 */
#include "util/sqlite.hpp"

#include <utility>

namespace util::sqlite {

Result<Db> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Db db;
  // Owned before the check, because a failed open usually still yields a handle that must be
  // closed; it is null only when SQLite could not allocate one.
  db.db_.reset(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(raw ? std::string(sqlite3_errmsg(raw)) : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Status Db::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before the buffer is freed on the next line.
    std::string text = message ? message : error();
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a view need not end in a null byte. Only the first statement of
  // `sql` is compiled.
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return Statement(db_.get(), stmt);
}

int Db::changes() const { return sqlite3_changes(db_.get()); }

std::string Db::error() const { return sqlite3_errmsg(db_.get()); }

std::string Statement::error() const { return sqlite3_errmsg(db_); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may die before step().
  if (sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK &&
      !bind_error_) {
    // Only the first failure is kept, and its text is taken now because later calls on the
    // connection replace the message.
    bind_error_ = error();
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK && !bind_error_) bind_error_ = error();
  return *this;
}

Statement& Statement::bind(int index, const std::vector<std::uint8_t>& blob) {
  // An empty vector's data() may be null, which would bind NULL instead of an empty blob.
  const int rc = blob.empty() ? sqlite3_bind_zeroblob(stmt_.get(), index, 0)
                              : sqlite3_bind_blob(stmt_.get(), index, blob.data(), static_cast<int>(blob.size()),
                                                  SQLITE_TRANSIENT);
  if (rc != SQLITE_OK &&
      !bind_error_) {
    bind_error_ = error();
  }
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

Status Statement::run() {
  for (;;) {
    if (!TRY(step())) return {};
  }
}

void Statement::reset() {
  // The result is ignored: it repeats the failure of the last step, which step() already returned.
  // Resetting alone would keep the old parameters.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  bind_error_.reset();
}

namespace {
// `got` is SQLite's type code, 1 to 5, used as the index. An integer (1) in column 2 read as text
// gives "invalid column type integer at index: 2, expected text".
std::string mismatch(int column, const char* wanted, int got) {
  static constexpr const char* names[] = {"", "integer", "real", "text", "blob", "null"};
  return "invalid column type " + std::string(got >= 1 && got <= 5 ? names[got] : "?") + " at index: " +
         std::to_string(column) + ", expected " + wanted;
}
}  // namespace

Result<std::string> Statement::text(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(column, "text", type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  // The byte count is asked for after the text pointer, and keeps embedded null bytes.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

Result<std::int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, "integer", type));
  return sqlite3_column_int64(stmt_.get(), column);
}

Result<std::vector<std::uint8_t>> Statement::blob(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_BLOB) return std::unexpected(mismatch(column, "blob", type));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_.get(), column));
}

Result<Transaction> Transaction::begin(Db& db) {
  // SQLite refuses a BEGIN inside an open transaction; returning here, before a guard exists,
  // leaves the outer one alone.
  TRY(db.exec("BEGIN"));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (open_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // On failure this returns with `open_` still set, so the destructor rolls back.
  TRY(db_->exec("COMMIT"));
  open_ = false;
  return {};
}

}  // namespace util::sqlite
