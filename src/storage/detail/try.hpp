// Early-return helpers for std::expected chains inside the store.
#pragma once

#include <expected>
#include <utility>

// Returns the failure of `expr` (an expected of any value type) from the enclosing function.
#define TW_TRY(expr)                                                   \
  do {                                                                 \
    auto&& tw_try_result_ = (expr);                                    \
    if (!tw_try_result_) return std::unexpected(std::move(tw_try_result_).error()); \
  } while (0)

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// Declares `decl` from the value of `expr`, or returns its failure.
#define TW_LET(decl, expr)                                                       \
  auto TW_CONCAT(tw_let_result_, __LINE__) = (expr);                             \
  if (!TW_CONCAT(tw_let_result_, __LINE__))                                      \
    return std::unexpected(std::move(TW_CONCAT(tw_let_result_, __LINE__)).error()); \
  decl = std::move(*TW_CONCAT(tw_let_result_, __LINE__))
