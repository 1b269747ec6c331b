# A program scripts/setup builds once per machine, outside the clone: the cache folder's
# "tallywick/<tool>-<version>/<tool>", where third_party/<tool>/package.json's `version_key`
# names the version. `var` set beforehand (-D) names another program instead; either way it
# ends up naming the program, and a missing one is reported, not an error.
function(tallywick_setup_tool var tool version_key)
  set(path "${${var}}")
  if(NOT path)
    file(READ ${CMAKE_SOURCE_DIR}/third_party/${tool}/package.json package)
    string(JSON version GET "${package}" ${version_key})
    set(cache "$ENV{XDG_CACHE_HOME}")
    if(NOT IS_ABSOLUTE "${cache}")
      set(cache "$ENV{HOME}/.cache")
    endif()
    set(path "${cache}/tallywick/${tool}-${version}/${tool}")
    set(${var} "${path}" PARENT_SCOPE)
  endif()
  if(NOT EXISTS "${path}")
    message(STATUS "${tool} is not built yet (scripts/setup builds it): ${path}")
  endif()
endfunction()
