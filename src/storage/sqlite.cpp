// The SQLite C API behind RAII types and strict readers.
#include "storage/sqlite.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace tw::storage::sql {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Statement ----

namespace {
void release(sqlite3_stmt* stmt, bool cached) {
  if (!stmt) return;
  if (cached) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}
}  // namespace

Statement::~Statement() { release(stmt_, cached_); }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)), cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release(stmt_, cached_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

Error Statement::last_error(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error{rc, msg ? msg : sqlite3_errstr(rc)};
}

Error Statement::type_error(int index, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return Error{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                            type_name(column_type(index)), index, name ? name : "?", wanted)};
}

Result<void> Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, Null) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, Blob blob) {
  int rc = sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

Result<int64_t> Statement::get_int64(int index) const {
  if (column_type(index) != SQLITE_INTEGER) return std::unexpected(type_error(index, "Integer"));
  return sqlite3_column_int64(stmt_, index);
}

Result<int32_t> Statement::get_int32(int index) const {
  auto v = get_int64(index);
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return std::unexpected(Error{SQLITE_MISMATCH, fmt::format("Integer {} out of range at index: {}", *v, index)});
  return static_cast<int32_t>(*v);
}

Result<double> Statement::get_number(int index) const {
  int t = column_type(index);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  return std::unexpected(type_error(index, "Real"));
}

Result<std::string> Statement::get_text(int index) const {
  if (column_type(index) != SQLITE_TEXT) return std::unexpected(type_error(index, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

Result<std::optional<std::string>> Statement::get_opt_text(int index) const {
  if (is_null(index)) return std::optional<std::string>{};
  auto v = get_text(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<std::string_view>> Statement::get_opt_text_view(int index) const {
  const int type = column_type(index);
  if (type == SQLITE_NULL) return std::optional<std::string_view>{};
  if (type != SQLITE_TEXT) return std::unexpected(type_error(index, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return std::optional<std::string_view>(std::string_view(p ? p : "", static_cast<size_t>(n)));
}

Result<std::optional<double>> Statement::get_opt_number(int index) const {
  if (is_null(index)) return std::optional<double>{};
  auto v = get_number(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

Result<bool> Statement::get_flag32(int index) const {
  auto v = get_int32(index);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Result<std::vector<uint8_t>> Statement::get_blob(int index) const {
  if (column_type(index) != SQLITE_BLOB) return std::unexpected(type_error(index, "Blob"));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return std::vector<uint8_t>(p, p + n);
}

Result<std::optional<std::vector<uint8_t>>> Statement::get_opt_blob(int index) const {
  if (is_null(index)) return std::optional<std::vector<uint8_t>>{};
  auto v = get_blob(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::vector<uint8_t>>(std::move(*v));
}

// ---- Connection ----

void Connection::clear_cache() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

Connection::~Connection() { close(); }

void Connection::close() {
  clear_cache();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    clear_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return Statement(it->second, db_, true);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  cache_.emplace(std::move(key), stmt);
  return Statement(stmt, db_, true);
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Error Connection::last_error(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
  return Error{rc, msg ? msg : sqlite3_errstr(rc)};
}

Result<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    Error err{rc, errmsg ? errmsg : sqlite3_errstr(rc)};
    sqlite3_free(errmsg);
    return std::unexpected(std::move(err));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt, db_);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace tw::storage::sql
