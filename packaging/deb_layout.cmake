# CPack's step between the installation into its staging folder and the packing: the
# Debian package's own layout. The installation folder stays in /opt/tallywick; the menu
# entry, icons and metadata move to /usr/share, the program gets /usr/bin/tallywick, the
# installation file says that the package manager owns this copy, and the package's
# documents (copyright, changelog, manual page, lintian's overrides) are added.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(folder "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${folder}/installation.json")
  message(FATAL_ERROR "The package's staging folder holds no installation: ${folder}")
endif()
set(id "${CPACK_TW_IDENTIFIER}")
set(pkg "${CPACK_PACKAGE_NAME}")
set(src "${CPACK_TW_PACKAGING_DIR}")

file(MAKE_DIRECTORY "${root}/usr/share" "${root}/usr/bin")
foreach(dir applications icons metainfo)
  file(RENAME "${folder}/share/${dir}" "${root}/usr/share/${dir}")
endforeach()
file(REMOVE_RECURSE "${folder}/share")

set(entry "${root}/usr/share/applications/${id}.desktop")
file(READ "${entry}" text)
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=${pkg}" text "${text}")
string(REGEX REPLACE "\nIcon=[^\n]*" "\nIcon=${id}" text "${text}")
file(WRITE "${entry}" "${text}")

file(CREATE_LINK "${CPACK_PACKAGING_INSTALL_PREFIX}/tallywick" "${root}/usr/bin/${pkg}" SYMBOLIC)

# The updater reads "kind": a copy the package manager owns never replaces itself.
file(READ "${folder}/installation.json" marker)
string(JSON marker SET "${marker}" kind "\"package\"")
file(WRITE "${folder}/installation.json" "${marker}\n")

# The tools built by scripts/setup come unstripped (the program's own files are stripped by
# CPack).
find_program(tw_strip strip REQUIRED)
file(GLOB tools "${folder}/bin/*")
foreach(tool ${tools})
  execute_process(COMMAND "${tw_strip}" --strip-unneeded --remove-section=.comment --remove-section=.note "${tool}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cannot strip ${tool}")
  endif()
endforeach()

# Debian's documents: compressed without a timestamp or name, as the policy asks.
find_program(tw_gzip gzip REQUIRED)
function(tw_gzip_into from to)
  get_filename_component(dir "${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${tw_gzip}" -9nc "${from}" OUTPUT_FILE "${to}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cannot compress ${from}")
  endif()
endfunction()
set(doc "${root}/usr/share/doc/${pkg}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/tw-documents")
file(MAKE_DIRECTORY "${doc}" "${work}")
set(tw_version "${CPACK_PACKAGE_VERSION}")
set(tw_maintainer "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
set(tw_product "${CPACK_PACKAGE_VENDOR}")
set(tw_homepage "${CPACK_DEBIAN_PACKAGE_HOMEPAGE}")
# The changelog's date in the form of RFC 5322, from the configuration's release date.
string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" ok "${CPACK_TW_RELEASE_DATE}")
if(NOT ok)
  message(FATAL_ERROR "The release date '${CPACK_TW_RELEASE_DATE}' is not YYYY-MM-DD")
endif()
execute_process(COMMAND date -u -R -d "${CPACK_TW_RELEASE_DATE} 12:00:00" OUTPUT_VARIABLE tw_changelog_date
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(SUBSTRING "${CPACK_TW_RELEASE_DATE}" 0 4 tw_release_year)
# The tools' copyright lines, as their licences state them.
foreach(tool whisper llama)
  set(licence "${folder}/licenses/${tool}.cpp.txt")
  if(NOT EXISTS "${licence}")
    message(FATAL_ERROR "The package lacks ${tool}.cpp's licence (run scripts/setup before packaging)")
  endif()
  file(STRINGS "${licence}" line REGEX "^Copyright" LIMIT_COUNT 1)
  string(REGEX REPLACE "^Copyright *(\\([cC]\\))? *" "" tw_${tool}_copyright "${line}")
endforeach()
configure_file("${src}/copyright.in" "${doc}/copyright" @ONLY)
configure_file("${src}/changelog.in" "${work}/changelog" @ONLY)
tw_gzip_into("${work}/changelog" "${doc}/changelog.gz")
configure_file("${src}/tallywick.1.in" "${work}/tallywick.1" @ONLY)
tw_gzip_into("${work}/tallywick.1" "${root}/usr/share/man/man1/${pkg}.1.gz")
file(MAKE_DIRECTORY "${root}/usr/share/lintian/overrides")
configure_file("${src}/lintian-overrides" "${root}/usr/share/lintian/overrides/${pkg}" COPYONLY)
