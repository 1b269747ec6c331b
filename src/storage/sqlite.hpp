// Thin RAII layer over the SQLite C API: connections, prepared statements with numbered
// parameters, strict column readers and the layer's own error value.
#pragma once

#include "records/errors.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tw::storage::sql {

// A failure of the SQLite layer: the result code and its text (the shared record type that
// StorageError wraps).
using Error = records::SqliteError;

template <typename T>
using Result = std::expected<T, Error>;

// An absent value, bound as NULL.
struct Null {};
inline constexpr Null null{};

// A BLOB parameter.
struct Blob {
  std::span<const uint8_t> bytes;
};

class Statement {
 public:
  Statement() = default;
  // `cached`: the statement belongs to its connection's cache and is only reset here.
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool cached = false) : stmt_(stmt), db_(db), cached_(cached) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding: numbered parameters start at 1.
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Result<void> bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Result<void> bind(int index, Null);
  Result<void> bind(int index, Blob blob);
  template <typename T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, null);
    return bind(index, *value);
  }

  // Binds the values to ?1, ?2, ... in order.
  template <typename... Ts>
  Result<void> bind_all(const Ts&... values) {
    int index = 0;
    Result<void> result;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }

  // One step: true when a row is available, false when done.
  Result<bool> step();
  // Steps a statement that yields no rows to its end.
  Result<void> run();
  void reset();

  // Column readers (index from 0). The strict ones fail on NULL and on other types.
  int column_type(int index) const;
  bool is_null(int index) const { return column_type(index) == SQLITE_NULL; }
  Result<int64_t> get_int64(int index) const;
  // A 32-bit integer (fails outside the range).
  Result<int32_t> get_int32(int index) const;
  // INTEGER (converted) or REAL.
  Result<double> get_number(int index) const;
  Result<std::string> get_text(int index) const;
  Result<std::optional<std::string>> get_opt_text(int index) const;
  // The text in place, without a copy: valid until the next step, reset or read of the
  // same column as another type. NULL is nullopt.
  Result<std::optional<std::string_view>> get_opt_text_view(int index) const;
  Result<std::optional<double>> get_opt_number(int index) const;
  // An INTEGER that fits 32 bits, true when not 0.
  Result<bool> get_flag32(int index) const;
  Result<std::vector<uint8_t>> get_blob(int index) const;
  Result<std::optional<std::vector<uint8_t>>> get_opt_blob(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  Error type_error(int index, std::string_view wanted) const;
  Error last_error(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool cached_ = false;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) with the given sqlite3_open_v2 flags.
  static Result<Connection> open(const std::string& path, int flags);

  // Runs a batch of statements; the first failure stops the batch.
  Result<void> execute_batch(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Like prepare, but keeps the compiled statement for the next use of the same text (for
  // statements that run very often). Only one Statement per text may be alive at a time.
  Result<Statement> prepare_cached(std::string_view sql);

  // Prepares, binds ?1.. and runs a statement without rows; returns the changed-row count.
  template <typename... Ts>
  Result<int64_t> execute(std::string_view sql, const Ts&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(values...); !b) return std::unexpected(b.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    return changes();
  }

  // Prepares, binds and steps once; no row fails with "Query returned no rows". The
  // statement is returned positioned on the row, for the caller to read.
  template <typename... Ts>
  Result<Statement> query_row(std::string_view sql, const Ts&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(values...); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::unexpected(Error::no_rows());
    return std::move(*stmt);
  }

  // A single-row query of one integer.
  template <typename... Ts>
  Result<int64_t> query_int64(std::string_view sql, const Ts&... values) {
    auto stmt = query_row(sql, values...);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->get_int64(0);
  }

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  sqlite3* raw() const { return db_; }
  // Finalizes the kept statements and closes the connection now; no use may follow.
  void close();
  Error last_error(int rc) const;

 private:
  void clear_cache();
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace tw::storage::sql
