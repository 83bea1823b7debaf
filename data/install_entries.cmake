# Installs the desktop entries with Exec naming the installed pavrin by its absolute path. GLib,
# which menus and docks use, drops an entry whose program it cannot find on the session's PATH,
# and the bin directory of a per-user prefix often is not on it. This runs at install time, so the
# path is the one that pavrin has once installed: it follows --prefix and a package's prefix, and
# never names a DESTDIR staging directory.

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/DesktopExec.cmake")

# Installs each of the built entries, each with "Exec=pavrin", into applications_dir, naming the
# pavrin that goes to bindir; both are relative to the prefix or absolute.
function(pavrin_install_entries bindir applications_dir)
  pavrin_installed_program("${bindir}" program)
  pavrin_exec_argument("${program}" exec)
  # The replacement text of string(REGEX REPLACE) treats \ as an escape.
  string(REPLACE "\\" "\\\\" exec_replacement "${exec}")
  foreach(built IN LISTS ARGN)
    file(READ "${built}" built_entry)
    string(REGEX REPLACE "\nExec=pavrin\n" "\nExec=${exec_replacement}\n" entry "${built_entry}")
    if(entry STREQUAL built_entry)
      message(FATAL_ERROR "${built} has no line 'Exec=pavrin' to name the installed program in")
    endif()
    get_filename_component(name "${built}" NAME)
    pavrin_install_text("${entry}" "${applications_dir}" "${name}")
  endforeach()
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
