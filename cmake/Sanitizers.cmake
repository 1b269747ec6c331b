# Sanitized builds. TALLYWICK_ASAN_UBSAN adds AddressSanitizer and UndefinedBehaviorSanitizer;
# TALLYWICK_TSAN adds ThreadSanitizer and builds only the test suites whose code starts
# threads (TALLYWICK_TSAN_SUITES). Both stop at the first report instead of recovering, so a
# report fails its test. Applied to every target of the tree, fakes and helpers included:
# a program mixing instrumented and plain code misses faults or reports false ones.
option(TALLYWICK_ASAN_UBSAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TALLYWICK_TSAN "Build with ThreadSanitizer (threaded test suites only)" OFF)
# Build folders configured with an earlier default list still hold it in their cache: it
# is replaced by today's.
if(TALLYWICK_TSAN_SUITES STREQUAL "lib;commands;audio;platform_process;sync;telemetry;pipeline" OR
   TALLYWICK_TSAN_SUITES STREQUAL "core;shell;commands;audio;platform_process;sync;telemetry;pipeline;auto_record" OR
   TALLYWICK_TSAN_SUITES STREQUAL
   "core;shell;commands;audio;platform_process;sync;telemetry;pipeline;auto_record;recorder;downloads;installers")
  unset(TALLYWICK_TSAN_SUITES CACHE)
endif()
set(TALLYWICK_TSAN_SUITES core shell commands audio platform sync telemetry pipeline auto_record
    recorder downloads installers
    CACHE STRING "Test folders built under ThreadSanitizer")

if(TALLYWICK_ASAN_UBSAN AND TALLYWICK_TSAN)
  message(FATAL_ERROR "TALLYWICK_ASAN_UBSAN and TALLYWICK_TSAN cannot be combined in one build")
endif()

if(TALLYWICK_ASAN_UBSAN)
  set(tw_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TALLYWICK_TSAN)
  set(tw_sanitize -fsanitize=thread)
endif()
if(tw_sanitize)
  add_compile_options(${tw_sanitize} -fno-omit-frame-pointer)
  add_link_options(${tw_sanitize})
endif()
