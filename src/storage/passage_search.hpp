// The passages of one text that bear on a question: an in-memory full-text index (SQLite's
// FTS5 with Porter stemming over Unicode words) of the passages, searched for any of the
// question's words and ranked by BM25. Nothing of it touches the library's database.
#pragma once

#include "storage/database.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tw::storage {

struct RankedPassage {
  std::size_t index = 0;  // into the passages given
  double score = 0.0;     // BM25, higher is better
};

// The passages holding at least one of `terms` (plain words; FTS syntax in them is taken
// as text), best first, ties in passage order. No terms or no passages: none.
StorageResult<std::vector<RankedPassage>> rank_passages(const std::vector<std::string>& passages,
                                                        const std::vector<std::string>& terms);

}  // namespace tw::storage
