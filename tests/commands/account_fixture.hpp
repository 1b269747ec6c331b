// Shared set-up of the account and sync command tests: the library harness (a real store in
// a temporary data folder with its own secret key) and the fake account and sync service
// reached through OSTREVIN_API_BASE, with a fixed host name.
#pragma once

#include "fakes/service/fake_service.hpp"
#include "library_fixture.hpp"
#include "platform/host/host_name.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tw::test {

class AccountHarness : public LibraryHarness {
 public:
  AccountHarness() : host_("desk-01") {
    if (const char* v = std::getenv("OSTREVIN_API_BASE")) saved_base_ = v;
    ::setenv("OSTREVIN_API_BASE", service.api_base().c_str(), 1);
  }
  ~AccountHarness() {
    if (saved_base_) ::setenv("OSTREVIN_API_BASE", saved_base_->c_str(), 1);
    else ::unsetenv("OSTREVIN_API_BASE");
  }

  // A completed meeting with a transcript and a recap, the kind the back-fill queues.
  int64_t completed(const std::string& title) {
    auto id = meeting(title);
    transcript(id, "hello there");
    recap(id, "A summary.");
    exec("UPDATE meetings SET status = 'completed' WHERE id = " + std::to_string(id));
    return id;
  }

  std::optional<std::string> sync_state(const std::string& key) {
    auto v = storage::get_sync_state(db(), key);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  // The value as it lies in the table (tokens still protected).
  std::optional<std::string> stored_row(const std::string& key) {
    return text("SELECT value FROM sync_state WHERE key = '" + key + "'");
  }
  int64_t synced_count() { return count("SELECT COUNT(*) FROM meetings WHERE synced_at IS NOT NULL"); }

  // Every byte the store has written: the database file with its journal files.
  std::string store_bytes() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::ifstream in(data_dir() / (std::string("tallywick.db") + suffix), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  FakeService service;

 private:
  platform::host::ScopedComputerName host_;
  std::optional<std::string> saved_base_;
};

// True when any event, its fields or the fields of the spans it was written in hold `needle`.
inline bool logged_anywhere(const LogCapture& logs, std::string_view needle) {
  if (logs.any_text_contains(needle)) return true;
  for (const auto& e : logs.events())
    for (const auto& s : e.spans)
      for (const auto& f : s.fields)
        if (f.value.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace tw::test
