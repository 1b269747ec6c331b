// The account's token pair, written as one unit so a reader never sees a new access token
// beside an old refresh token.
#pragma once

#include "storage/database.hpp"

#include <string_view>

namespace tw::storage {

// Protects both tokens and stores them as "access_token" and "refresh_token" in one
// transaction: both rows change, or neither does.
StorageResult<void> set_sync_tokens(Database& db, std::string_view access_token, std::string_view refresh_token);

}  // namespace tw::storage
