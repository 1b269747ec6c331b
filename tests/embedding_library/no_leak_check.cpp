// Linked into the tests that load the real speaker-embedding library, in the
// AddressSanitizer build only. Its inference runtime keeps allocations of its own to the
// end of the process, and once the library is unloaded the leak checker cannot even name
// where they came from, so it cannot tell them from ours: no leak checking in these
// programs. The address and undefined-behaviour checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }
