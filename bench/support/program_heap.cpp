// Every benchmark program runs under the program's own heap settings, made before its
// main() runs: a benchmark of the store or of a command measures what the program does.
#include "common/heap.hpp"

namespace {
const bool applied = (tw::heap::apply_program_settings(), true);
}  // namespace
