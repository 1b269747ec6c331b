// A write transaction on a connection the caller holds: rolled back unless committed, also
// when the caller returns early or an exception passes.
#pragma once

#include "storage/sqlite.hpp"

namespace tw::storage::detail {

class Transaction {
 public:
  explicit Transaction(sql::Connection& conn) : conn_(conn) {}
  ~Transaction() {
    if (active_) (void)conn_.execute_batch("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // IMMEDIATE takes the write lock at once, so a busy database fails here, before any change.
  sql::Result<void> begin() {
    auto r = conn_.execute_batch("BEGIN IMMEDIATE");
    if (r) active_ = true;
    return r;
  }
  sql::Result<void> commit() {
    auto r = conn_.execute_batch("COMMIT");
    if (r) active_ = false;
    return r;
  }

 private:
  sql::Connection& conn_;
  bool active_ = false;
};

}  // namespace tw::storage::detail
