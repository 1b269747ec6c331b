# The local language-model tool, llama-cli, as scripts/setup builds it (scripts/llama-cli):
# one copy per machine, outside the clone, in a folder named by llama.cpp's tag, with the
# tree's gguf-py beside it (the tests write their model with it). TALLYWICK_LLAMA_CLI names
# another program instead. The installation puts it into "bin" beside the executable
# (src/app); the tests that run the real tool take it from here.
file(READ ${CMAKE_SOURCE_DIR}/third_party/llama-cli/package.json tw_llama_package)
string(JSON TALLYWICK_LLAMA_CPP_TAG GET "${tw_llama_package}" llamaCpp)
if(NOT TALLYWICK_LLAMA_CLI)
  set(tw_cache "$ENV{XDG_CACHE_HOME}")
  if(NOT IS_ABSOLUTE "${tw_cache}")
    set(tw_cache "$ENV{HOME}/.cache")
  endif()
  set(TALLYWICK_LLAMA_CLI "${tw_cache}/tallywick/llama-cli-${TALLYWICK_LLAMA_CPP_TAG}/llama-cli")
endif()
if(NOT EXISTS "${TALLYWICK_LLAMA_CLI}")
  message(STATUS "llama-cli is not built yet (scripts/setup builds it): ${TALLYWICK_LLAMA_CLI}")
endif()
