# Helpers that keep every folder's CMakeLists short and alike.

option(TALLYWICK_UNITY "Compile the libraries' units in batches (unity build)" ON)
set(TALLYWICK_UNITY_BATCH 8 CACHE STRING "Units per batch of a unity build")

# The linker. LLVM's lld links the two hundred test executables, each with its debug
# information, several times faster than the system's bfd linker; bfd when lld is missing.
find_program(TALLYWICK_LLD ld.lld)
if(TALLYWICK_LLD)
  set(tw_default_linker lld)
else()
  set(tw_default_linker bfd)
endif()
set(TALLYWICK_LINKER ${tw_default_linker} CACHE STRING "Linker for every target (lld, bfd, gold)")
add_link_options(-fuse-ld=${TALLYWICK_LINKER})

# tallywick_library(<name> [DEPS <targets>...])
# One static library per source folder: every .cpp in the calling folder (not in
# sub-folders whose name starts with "fake"), target name tw_<name>.
# Built as a unity build (TALLYWICK_UNITY, on by default): a few units at a time are compiled as
# one, so the headers most of them share (JSON, fmt, the standard library) are parsed and their
# templates compiled once per batch instead of once per unit. The units of a folder therefore
# share one translation unit: names at file scope (anonymous namespaces, statics, macros) must
# not clash between the files of one folder. A helper that two files need is shared (written
# once in a header both include), never copied under names renamed apart.
function(tallywick_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  if(sources)
    add_library(tw_${name} STATIC ${sources})
    target_include_directories(tw_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tw_${name} PUBLIC ${ARG_DEPS})
    if(TALLYWICK_UNITY)
      set_target_properties(tw_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TALLYWICK_UNITY_BATCH})
    endif()
  else()
    add_library(tw_${name} INTERFACE)
    target_include_directories(tw_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tw_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test files per unit of a folder's test program under TALLYWICK_UNITY: one unit compiles the
# test framework's, JSON's and the fixtures' templates once for all its files, where one
# program per file compiled them (and linked everything) once per file. The sanitized
# builds' test units took half the time in units of six, and a twentieth less again in
# units of twelve; the largest unit, twelve command tests, still compiles in under a minute.
set(TALLYWICK_TEST_UNITY_BATCH 12 CACHE STRING "Test files per unit of a folder's test program (unity build)")

# tallywick_tests(<folder> [DEPS <targets>...] [PROPERTIES ...] [PULSE <stems>...] [OWN <stems>...])
# The folder's tests/<folder>/*_test.cpp files make one executable, <folder>_tests; CTest names
# are "<folder>_<Suite>.<Case>", each case run in a process of its own. The files of one
# folder share units under TALLYWICK_UNITY, so their names at file scope (anonymous namespaces,
# statics, fixtures, suites) must not clash: a helper two test files need is shared (one
# helper in a header both include, such as tests/support), never copied under names renamed
# apart. A file named under PULSE or OWN is an executable of its
# own, <folder>_<stem>: PULSE ones play or record through the shared PulseAudio test daemon and
# take its lock, so no other test's tone reaches their devices; OWN ones link or configure
# something the folder's other tests must not get (a sanitizer option, a library).
function(tallywick_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES;PULSE;OWN" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(shared)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    if(stem IN_LIST ARG_PULSE)
      tw_test_program(${folder}_${stem} ${folder} "${ARG_DEPS}" "${ARG_PROPERTIES};RESOURCE_LOCK;pulseaudio" ${src})
    elseif(stem IN_LIST ARG_OWN)
      tw_test_program(${folder}_${stem} ${folder} "${ARG_DEPS}" "${ARG_PROPERTIES}" ${src})
    else()
      list(APPEND shared ${src})
    endif()
  endforeach()
  if(shared)
    tw_test_program(${folder}_tests ${folder} "${ARG_DEPS}" "${ARG_PROPERTIES}" ${shared})
    if(TALLYWICK_UNITY)
      set_target_properties(${folder}_tests PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${TALLYWICK_TEST_UNITY_BATCH})
    endif()
  endif()
endfunction()

function(tw_test_program exe folder deps props)
  add_executable(${exe} ${ARGN})
  target_link_libraries(${exe} PRIVATE ${deps} tw_test_support GTest::gmock GTest::gtest_main)
  # The serve-mode harness (tests/support/running_app.hpp) prints a failed test's program log.
  target_compile_definitions(${exe} PRIVATE TALLYWICK_GTEST_PROGRAM=1)
  gtest_discover_tests(${exe} TEST_PREFIX "${folder}_" DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tallywick_bench(<name> <sources> DEPS ...)
function(tallywick_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_UNPARSED_ARGUMENTS} ${CMAKE_SOURCE_DIR}/bench/support/program_heap.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} tw_common benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
