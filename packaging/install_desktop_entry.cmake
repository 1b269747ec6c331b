# Install-time part of the menu entry: the installed program's path and icon, written into
# the prefix's share/applications (DESTDIR honoured). The package's layout step rewrites
# both for /usr/bin and the system's icon theme.
set(tw_program "${CMAKE_INSTALL_PREFIX}/tallywick")
# A path with nothing to quote is written as it is; otherwise in double quotes with the
# entry's escapes: \ " ` $ escaped for the command line, then \ once more for the string.
if(tw_program MATCHES "^[A-Za-z0-9/._+-]+$")
  set(tw_exec "${tw_program}")
else()
  set(q "${tw_program}")
  string(REPLACE "\\" "\\\\\\\\" q "${q}")
  foreach(c "\"" "`" "$")
    string(REPLACE "${c}" "\\\\${c}" q "${q}")
  endforeach()
  string(REPLACE "%" "%%" q "${q}")
  set(tw_exec "\"${q}\"")
endif()
# The folder's own icon by its path: a folder outside the system's places has no theme icon.
set(tw_icon "${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/256x256/apps/${tw_identifier}.png")
# Each install writes its entry in a folder of its own: installs of one build into several
# prefixes at once (a package and a release made side by side) must not share the file.
string(RANDOM LENGTH 16 tw_install_run)
set(tw_entry_run "${tw_entry_work}/${tw_install_run}")
configure_file("${tw_entry_template}" "${tw_entry_run}/${tw_identifier}.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${tw_entry_run}/${tw_identifier}.desktop")
file(REMOVE_RECURSE "${tw_entry_run}")
