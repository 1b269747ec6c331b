// The program's heap settings, made once at the start of main() (and by the benchmarks,
// which measure the program's own work under the program's own settings).
#pragma once

namespace tw::heap {

// Answers of a few megabytes (a long meeting's detail, its stored segments) are made and
// freed at every call. Made from fresh mappings each time, every page of them is faulted
// in and zeroed again, which costs more than making the answer: blocks up to 8 MiB come
// from the heap, and up to 16 MiB of freed heap is kept for the next call. All threads
// share one heap, so that is kept once, not once per thread.
void apply_program_settings();

}  // namespace tw::heap
