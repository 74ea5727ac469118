/*
 * Wraps the SQLite C API in RAII types. Connection owns a database handle, Statement owns a
 * prepared statement with chainable binds and column readers, and Transaction issues BEGIN
 * IMMEDIATE and rolls back in its destructor unless commit ran. Each failing call becomes a
 * SqliteError carrying the extended error code and SQLite's message. Statements are prepared as
 * persistent so owners can keep them and bind them again for each use.
 */
#include "corvantis/agent/store/sqlite.h"

namespace corvantis::agent::sqlite {
namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  // A null handle means allocation failed, so the error is reported as SQLITE_NOMEM.
  int code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  throw SqliteError(code, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // Only the first SQL statement in `sql` is compiled; any text after it is ignored.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                         nullptr) != SQLITE_OK)
    fail(db, "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The moved-from statement holds null, and finalizing null is a no-op in SQLite.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may be freed right after
  // the call.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    fail(db_, "bind");
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // A nullopt value binds SQL NULL.
  if (text) return bind(index, std::string_view(*text));
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind(int index, long long value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  if (sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any code other than ROW or DONE throws, and fail does not return.
  fail(db_, "step");
}

void Statement::run() {
  StatementScope scope(*this);
  // Steps to completion and discards any rows, for INSERT and DELETE statements.
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Bindings are cleared too, so parameters left unbound on the next use read as NULL.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL column reads as an empty string. optional_text tells the two apart.
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

long long Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::blob(int column) const {
  // The view points into SQLite's memory and is valid only until the next step, reset or finalize.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return data ? std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
              : std::string_view();
}

Connection::Connection(const std::filesystem::path& path, const ConnectionOptions& options) {
  // NOMUTEX leaves the handle unserialized by SQLite, so callers sharing it across threads need
  // their own lock. The file is created only when options.create is set.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even on failure, and that handle still has to be
    // closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw SqliteError(rc, "unable to open database file " + path.string() + ": " + message);
  }
  // Extended result codes give SqliteError more detail than the primary codes alone.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::exec(std::string_view sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw SqliteError(sqlite3_extended_errcode(db_), text);
  }
}

void Connection::enable_wal() { exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); }

long long Connection::scalar(std::string_view sql) {
  Statement statement(db_, sql);
  // A query that returns no row reads as 0.
  return statement.step() ? statement.integer(0) : 0;
}

// IMMEDIATE takes the write lock at BEGIN, so any busy wait happens here rather than partway
// through the transaction.
Transaction::Transaction(Connection& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // A failed rollback leaves the transaction to SQLite, which rolls it back on the next BEGIN error
    // path or when the connection closes.
  }
}

void Transaction::commit() {
  // If COMMIT throws, done_ stays false and the destructor attempts a rollback.
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace corvantis::agent::sqlite
