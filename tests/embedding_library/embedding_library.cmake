# Test targets that run the real speaker-embedding library: where scripts/setup installs it
# (this folder's node_modules, never shipped) and the model-writing script.
function(tallywick_use_embedding_library target)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE
      "EMBEDDING_LIBRARY_DIR=\"${CMAKE_SOURCE_DIR}/tests/embedding_library/node_modules/sherpa-onnx-linux-x64\""
      "EMBEDDING_MODELS_SCRIPT=\"${CMAKE_SOURCE_DIR}/tests/support/make_embedding_models.py\"")
    if(TALLYWICK_ASAN_UBSAN)
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/embedding_library/no_leak_check.cpp)
    endif()
  endif()
endfunction()

# Test targets that run the tests' diarisation program on the real library, with the
# script that writes its models. The library runs in that program, not in the test, so
# the test's own leak checking stays on.
function(tallywick_use_diarization_library target)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE
      "EMBEDDING_LIBRARY_DIR=\"${CMAKE_SOURCE_DIR}/tests/embedding_library/node_modules/sherpa-onnx-linux-x64\""
      "EMBEDDING_MODELS_SCRIPT=\"${CMAKE_SOURCE_DIR}/tests/support/make_embedding_models.py\"")
    target_compile_definitions(${target} PRIVATE
      "DIARIZATION_PROGRAM=\"$<TARGET_FILE:diarization_program>\""
      "DIARIZATION_MODELS_SCRIPT=\"${CMAKE_SOURCE_DIR}/tests/support/make_diarization_models.py\"")
    add_dependencies(${target} diarization_program)
  endif()
endfunction()
