// The byte copy behind an import, apart so that its rules can be tried on any descriptor.
#pragma once

#include "records/errors.hpp"

#include <sys/types.h>

#include <optional>

namespace tw::storage::detail {

// Copies the first `size` bytes of `from` into `to`, `size` being the source's length when
// it was opened: a file that grows meanwhile cannot make the copy endless, and one that
// gets shorter (rewritten in place meanwhile) fails rather than pass for a whole
// recording. Stops once the quit has begun. Nothing on success.
std::optional<records::IoError> copy_descriptor(int from, int to, off_t size);

}  // namespace tw::storage::detail
