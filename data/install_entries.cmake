# Installs the desktop entries with Exec naming the installed pavrin by its absolute path. GLib,
# which menus and docks use, drops an entry whose program it cannot find on the session's PATH,
# and the bin directory of a per-user prefix often is not on it. This runs at install time, so the
# path is the one that pavrin has once installed: it follows --prefix and a package's prefix, and
# never names a DESTDIR staging directory. The install code sets:
#   pavrin_entries      the built entries, each with "Exec=pavrin"
#   pavrin_bindir       where pavrin goes, relative to the prefix or absolute
#   pavrin_datadir      the same for the data directory
#   pavrin_staging      a directory of the build tree for the entries as installed

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/DesktopExec.cmake")

# A function, so that its names stay its own; what it installs is passed on to the manifest.
function(pavrin_install_entries)
  pavrin_installed_program("${pavrin_bindir}" program)
  pavrin_installed_dir("${pavrin_datadir}" datadir)
  pavrin_exec_argument("${program}" exec)
  # The replacement text of string(REGEX REPLACE) treats \ as an escape.
  string(REPLACE "\\" "\\\\" exec_replacement "${exec}")

  # Installs from the same build tree to different places may run at once, as the tests' do.
  string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(pavrin_staging "${pavrin_staging}/${destination}")
  file(REMOVE_RECURSE "${pavrin_staging}")
  set(installed "")
  foreach(built IN LISTS pavrin_entries)
    file(READ "${built}" built_entry)
    string(REGEX REPLACE "\nExec=pavrin\n" "\nExec=${exec_replacement}\n" entry "${built_entry}")
    if(entry STREQUAL built_entry)
      message(FATAL_ERROR "${built} has no line 'Exec=pavrin' to name the installed program in")
    endif()
    get_filename_component(name "${built}" NAME)
    file(WRITE "${pavrin_staging}/${name}" "${entry}")
    list(APPEND installed "${pavrin_staging}/${name}")
  endforeach()
  file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES ${installed})
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

pavrin_install_entries()
