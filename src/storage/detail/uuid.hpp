// Random version-4 UUIDs drawn from the operating system's random source.
#pragma once

#include <string>

namespace tw::storage::detail {

// 36 lower-case hexadecimal digits and hyphens (8-4-4-4-12).
std::string new_uuid();

}  // namespace tw::storage::detail
