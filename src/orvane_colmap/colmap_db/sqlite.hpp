#pragma once

// A thin typed layer over SQLite: one connection, prepared statements with numbered parameters,
// typed binds and column reads, and a transaction guard. Values are always bound, never put into SQL.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvane_colmap::colmap_db {

// A failure of the SQLite library or of a typed read: its message alone.
struct SqliteError {
  std::string text;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

class Statement;

class Connection {
 public:
  enum class Mode { ReadOnly, CreateReadWrite };

  // Opens `path` without URI names (a "file:" name is a plain file name) and without the
  // per-connection mutex; a relative path is taken from the working directory.
  static SqlResult<Connection> open(const std::filesystem::path& path, Mode mode);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements that bind nothing.
  SqlResult<void> execute_batch(const char* sql);
  SqlResult<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  // Closes now and reports a failure (the destructor closes quietly).
  SqlResult<void> close();

  SqliteError error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). Text is copied by SQLite; a blob's bytes are not copied
  // and must stay valid until the statement has run.
  SqlResult<void> bind_i64(int index, std::int64_t value);
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  SqlResult<void> bind_null(int index);
  template <class T>
  SqlResult<void> bind_array(int index, std::span<const T> values) {
    return bind_blob(index, std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()));
  }
  template <class T>
  SqlResult<void> bind_optional_array(int index, const std::optional<T>& values) {
    if (!values) return bind_null(index);
    return bind_array(index, std::span<const typename T::value_type>(values->data(), values->size()));
  }

  // One step: true when a row is ready, false when the statement is done.
  SqlResult<bool> step();
  // Steps an insert to its end, then resets it and clears its bindings for the next row.
  SqlResult<void> run();

  // Columns are numbered from 0. An integer column must hold an integer, a text column text and a
  // blob column a blob (or NULL for the optional read).
  SqlResult<std::int64_t> column_i64(int index) const;
  SqlResult<std::int32_t> column_i32(int index) const;
  SqlResult<std::string> column_text(int index) const;
  SqlResult<std::optional<std::vector<std::uint8_t>>> column_optional_blob(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqlResult<void> check_bind(int rc) const;
  SqlResult<int> column_of_type(int index, int type, const char* type_name) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A deferred transaction that rolls back when dropped uncommitted.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  SqlResult<void> commit();

 private:
  explicit Transaction(Connection* c) : connection_(c) {}
  Connection* connection_ = nullptr;
};

}  // namespace orvane_colmap::colmap_db
