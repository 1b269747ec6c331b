# The local speech recogniser, whisper-cli, as scripts/setup builds it (scripts/whisper-cli):
# one copy per machine, outside the clone, in a folder named by whisper.cpp's version.
# TALLYWICK_WHISPER_CLI names another program instead. The installation puts it into "bin"
# beside the executable (src/app); the tests that run the real recogniser take it from here.
file(READ ${CMAKE_SOURCE_DIR}/third_party/whisper-cli/package.json tw_whisper_package)
string(JSON TALLYWICK_WHISPER_CPP_VERSION GET "${tw_whisper_package}" whisperCpp)
if(NOT TALLYWICK_WHISPER_CLI)
  set(tw_cache "$ENV{XDG_CACHE_HOME}")
  if(NOT IS_ABSOLUTE "${tw_cache}")
    set(tw_cache "$ENV{HOME}/.cache")
  endif()
  set(TALLYWICK_WHISPER_CLI "${tw_cache}/tallywick/whisper-cli-${TALLYWICK_WHISPER_CPP_VERSION}/whisper-cli")
endif()
if(NOT EXISTS "${TALLYWICK_WHISPER_CLI}")
  message(STATUS "whisper-cli is not built yet (scripts/setup builds it): ${TALLYWICK_WHISPER_CLI}")
endif()
