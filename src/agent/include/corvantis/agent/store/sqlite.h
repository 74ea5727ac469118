// A thin RAII layer over the SQLite C API for the stores: one connection, statements prepared once
// and reused with bound parameters (never text pasted into SQL), and scoped transactions.
//
// A Connection and its statements are not synchronised: the owner serialises access (each store holds
// a mutex around its connection).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvantis::agent::sqlite {

// A failed SQLite call; `code` is the extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1. nullopt binds NULL. Text is copied.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, long long value);
  Statement& bind_blob(int index, const void* data, std::size_t size);

  // Advances to the next row; false when done. Throws SqliteError.
  bool step();
  // Steps to completion; resets afterwards, also on failure.
  void run();
  // Makes the statement ready for new bindings (keeps it prepared).
  void reset();

  bool is_null(int column) const;
  std::string text(int column) const;  // NULL -> ""
  std::optional<std::string> optional_text(int column) const;
  long long integer(int column) const;  // NULL -> 0
  std::string_view blob(int column) const;  // valid until the next step or reset

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a reused statement when the scope ends, so that no read stays open on the connection (an
// open read would pin the WAL and keep another connection's VACUUM waiting).
class StatementScope {
 public:
  explicit StatementScope(Statement& statement) : statement_(statement) {}
  ~StatementScope() { statement_.reset(); }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  Statement& statement_;
};

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{30000};
  bool create = true;  // create the file when missing
};

class Connection {
 public:
  // Opens the file. Throws SqliteError (naming the path) when it cannot be opened.
  Connection(const std::filesystem::path& path, const ConnectionOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Write-ahead logging with synchronous=NORMAL: readers never wait for the writer and a commit does not
  // wait for the disk. A killed process loses nothing committed; a power cut may lose the last commits
  // but never leaves the file inconsistent. The journal mode persists in the file.
  void enable_wal();
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  // The first column of the first row of a parameterless query, as an integer (0 when no row).
  long long scalar(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction (the write lock is taken at once, so a busy database waits on the
// busy timeout here rather than failing at the first write); ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& db_;
  bool done_ = false;
};

}  // namespace corvantis::agent::sqlite
