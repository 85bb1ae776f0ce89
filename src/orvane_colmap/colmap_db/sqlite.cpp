/*
 * Wraps SQLite's C interface in move-only objects that release what they hold and return failures
 * as values with a copied message. A connection hands out statements that use its handle and
 * transactions that keep its address, so it must stay open, and for a transaction stay in place,
 * while they are in use. Rows go in by binding and then running, and come out by stepping and then
 * reading columns of the current row. Opening for reading chooses its flags from the journal state
 * found on disk.
 */
#include "orvane_colmap/colmap_db/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <string_view>

namespace orvane_colmap::colmap_db {

namespace {

// The default takes in SQLITE_NULL, so a NULL in a typed column is reported as "Null".
const char* type_name_of(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

namespace {

// A "file:" URI naming `path` exactly: every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  // The path is made absolute so that the URI does not depend on a relative name. Escaping matters
  // because "?" or "#" would end the path early: a space becomes %20 and "?" becomes %3F.
  std::string uri = "file:";
  // Unsigned bytes keep values above 127 from reaching isalnum as negative numbers and give two
  // hex digits each, so 0xC3 becomes %C3.
  for (const unsigned char c : std::filesystem::absolute(path).string()) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  uri += '?';
  uri += query;
  return uri;
}

// Whether the database header says write-ahead logging (read and write versions 2).
bool header_says_wal(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  // A file shorter than 20 bytes, such as a new empty one, counts as not using write-ahead
  // logging.
  if (!in.read(header, sizeof header)) return false;
  return header[18] == 2 && header[19] == 2;
}

}  // namespace

SqlResult<Connection> Connection::open(const std::filesystem::path& path, Mode mode) {
  // This SQLite may read URI names even without SQLITE_OPEN_URI; a name that starts with "/" or "./"
  // is never taken as one.
  std::filesystem::path name = path;
  if (name.is_relative()) name = std::filesystem::path(".") / name;
  std::string opened = name.string();
  int flags = SQLITE_OPEN_NOMUTEX |
              (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (mode == Mode::ReadOnly) {
    // A reader changes nothing on disk. A read-only connection to a write-ahead-log database would
    // create "-wal" and "-shm" beside it and leave them: with a log present (a writer's), map its index
    // read-only; with none, the main file is the whole database and is read as immutable.
    std::error_code ec;
    // With the error code overload, a failed lookup counts as "no log" instead of throwing.
    const bool has_log = std::filesystem::exists(std::filesystem::path(name.string() + "-wal"), ec);
    if (has_log || header_says_wal(name)) {
      opened = file_uri(name, has_log ? "mode=ro&readonly_shm=1" : "immutable=1");
      flags |= SQLITE_OPEN_URI;
    }
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(opened.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails. The message belongs to that handle,
    // so it is copied before the close; closing a null handle does nothing.
    SqliteError e{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 0);
  // A closing reader must not checkpoint a writer's log into the file.
  if (mode == Mode::ReadOnly) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection::~Connection() {
  // Unlike sqlite3_close, this accepts statements that are still alive: the handle is then freed
  // when the last of them is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Describes the most recent call on this connection, so take it before making another one.
SqliteError Connection::error() const { return SqliteError{sqlite3_errmsg(db_)}; }

SqlResult<void> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message was allocated by SQLite, so it is copied first and then released with
    // sqlite3_free.
    SqliteError e{message != nullptr ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means `sql` needs no terminating zero. Only the first statement in the
  // text is compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  return Statement(db_, stmt);
}

// Belongs to the latest successful insert on the connection, not to one table, so read it before
// inserting anything else.
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

SqlResult<void> Connection::close() {
  if (db_ == nullptr) return {};
  // Fails while a statement is still unfinalized. db_ is kept in that case, so the destructor
  // still releases the handle.
  if (sqlite3_close(db_) != SQLITE_OK) return std::unexpected(error());
  db_ = nullptr;
  return {};
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // The emptied source skips finalizing, so the statement is finalized once.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqlResult<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(SqliteError{sqlite3_errmsg(db_)});
  return {};
}

SqlResult<void> Statement::bind_i64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob, not NULL, for an empty list.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_STATIC));
}

SqlResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqliteError{sqlite3_errmsg(db_)});
}

SqlResult<void> Statement::run() {
  auto done = step();
  if (!done) {
    // SQLite refuses new bindings on a statement that was stepped but not reset, so each way out
    // of here resets it.
    sqlite3_reset(stmt_);
    return std::unexpected(done.error());
  }
  if (*done) {
    sqlite3_reset(stmt_);
    return std::unexpected(SqliteError{"Execute returned results"});
  }
  sqlite3_reset(stmt_);
  // Lets go of blob pointers that were bound without a copy. A parameter not bound for the next
  // row is then NULL, not the previous row's value.
  sqlite3_clear_bindings(stmt_);
  return {};
}

SqlResult<int> Statement::column_of_type(int index, int type, const char* type_name) const {
  // Checked before a value is fetched, because SQLite's column readers convert silently: the text
  // "12" read as an integer would give 12.
  const int got = sqlite3_column_type(stmt_, index);
  if (got != type) {
    const char* name = sqlite3_column_name(stmt_, index);
    return std::unexpected(
        SqliteError{fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                type_name_of(got), index, name != nullptr ? name : "", type_name)});
  }
  return got;
}

SqlResult<std::int64_t> Statement::column_i64(int index) const {
  if (auto t = column_of_type(index, SQLITE_INTEGER, "Integer"); !t) return std::unexpected(t.error());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<std::int32_t> Statement::column_i32(int index) const {
  auto v = column_i64(index);
  if (!v) return std::unexpected(v.error());
  // 2147483648 is refused here instead of wrapping to a negative number.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(SqliteError{fmt::format("Integer {} out of range at index {}", *v, index)});
  return static_cast<std::int32_t>(*v);
}

SqlResult<std::string> Statement::column_text(int index) const {
  if (auto t = column_of_type(index, SQLITE_TEXT, "Text"); !t) return std::unexpected(t.error());
  const auto* text = sqlite3_column_text(stmt_, index);
  // Asked for after the text call, which may convert the value to UTF-8 and change its length.
  // Using the count keeps embedded zero bytes.
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

SqlResult<std::optional<std::vector<std::uint8_t>>> Statement::column_optional_blob(int index) const {
  const int got = sqlite3_column_type(stmt_, index);
  // NULL gives an empty optional, while a zero-length blob gives a present but empty vector.
  if (got == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
  if (auto t = column_of_type(index, SQLITE_BLOB, "Blob"); !t) return std::unexpected(t.error());
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(data, data + n));
}

SqlResult<Transaction> Transaction::begin(Connection& connection) {
  // Deferred means SQLite takes no lock until the first statement that reads or writes.
  if (auto r = connection.execute_batch("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)connection_->execute_batch("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  Connection* c = connection_;
  // Cleared before COMMIT runs, so the destructor sends no ROLLBACK whatever the outcome. Call
  // this once, on a guard that was not moved from.
  connection_ = nullptr;
  return c->execute_batch("COMMIT");
}

}  // namespace orvane_colmap::colmap_db
