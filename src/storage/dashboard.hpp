// Daily notes and the view of one day: its meetings, their action items, figures and note.
#pragma once

#include "records/library.hpp"
#include "storage/database.hpp"

#include <string_view>

namespace tw::storage {

StorageResult<void> upsert_daily_note(Database& db, std::string_view date, std::string_view content);
// `date` is the page's local calendar day (YYYY-MM-DD); meetings belong to the local day
// of their start.
StorageResult<records::DailyDashboard> load_daily_dashboard(Database& db, std::string_view date);

}  // namespace tw::storage
