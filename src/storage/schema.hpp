// Layout of "tallywick.db": the fresh schema script and the numbered migration steps.
#pragma once

#include "storage/sqlite.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace tw::storage {

inline constexpr int64_t kCurrentSchemaVersion = 25;
inline constexpr int64_t kFreshSchemaVersion = 15;

// Creates a new database at version 15 (its layout already holds what steps 16 to 25 add),
// or brings an existing one, a new one at its next open included, up to 25. Runs on a
// connection that no other thread uses yet. Errors are the SQLite layer's.
sql::Result<void> run_migrations(sql::Connection& conn);

// Adds a column of `meetings` with `add_statement` when pragma_table_info does not list it.
// The column name is a fixed text of the caller, never input.
sql::Result<void> add_meeting_column_if_missing(sql::Connection& conn, std::string_view column,
                                                std::string_view add_statement);

// The stored version: the largest schema_version row, 0 when none.
sql::Result<int64_t> stored_schema_version(sql::Connection& conn);

}  // namespace tw::storage
