// BM25 ranking of passages through a private in-memory FTS5 index.
#include "storage/passage_search.hpp"

#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"

namespace tw::storage {
namespace {

// Every term as an FTS string (its quotes doubled), any of them matching.
std::string any_term_query(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : term) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace

StorageResult<std::vector<RankedPassage>> rank_passages(const std::vector<std::string>& passages,
                                                        const std::vector<std::string>& terms) {
  const std::string query = any_term_query(terms);
  if (query.empty() || passages.empty()) return std::vector<RankedPassage>{};
  TW_LET(auto conn, sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY));
  TW_TRY(conn.execute_batch("CREATE VIRTUAL TABLE passages USING fts5(text, tokenize='porter unicode61')"));
  {
    detail::Transaction tx(conn);
    TW_TRY(tx.begin());
    TW_LET(auto insert, conn.prepare("INSERT INTO passages(rowid, text) VALUES (?1, ?2)"));
    for (std::size_t i = 0; i < passages.size(); ++i) {
      TW_TRY(insert.bind(1, static_cast<int64_t>(i)));
      TW_TRY(insert.bind(2, passages[i]));
      TW_TRY(insert.run());
      insert.reset();
    }
    TW_TRY(tx.commit());
  }
  // bm25() is lower for a better match.
  TW_LET(auto stmt, conn.prepare("SELECT rowid, -bm25(passages) FROM passages WHERE passages MATCH ?1 "
                                 "ORDER BY bm25(passages), rowid"));
  TW_TRY(stmt.bind(1, query));
  std::vector<RankedPassage> out;
  for (;;) {
    TW_LET(bool has, stmt.step());
    if (!has) break;
    TW_LET(int64_t rowid, stmt.get_int64(0));
    TW_LET(double score, stmt.get_number(1));
    out.push_back({static_cast<std::size_t>(rowid), score});
  }
  return out;
}

}  // namespace tw::storage
