# The absolute path of the installed pavrin, as a desktop entry's Exec key names it: what
# install time needs to write the key, and to refuse a prefix that the key cannot carry.

# Stops the install when path cannot stand in an Exec key. A control character cannot be written
# in a desktop entry's value at all. A "%" must be written "%%" there, and GLib looks for the
# program under the written name, "%%" and all, so it would drop the entry.
function(pavrin_check_exec_path path)
  string(ASCII 1 first)
  string(ASCII 31 last)
  if(path MATCHES "[${first}-${last}]")
    set(problem "a control character, which a desktop entry's Exec key cannot carry")
  elseif(path MATCHES "%")
    string(CONCAT problem "a '%', which a desktop entry's Exec key carries only as '%%', a name "
                          "that GLib then looks for and does not find")
  else()
    return()
  endif()
  message(FATAL_ERROR "pavrin cannot be installed to '${path}': the path holds ${problem}. "
                      "Choose another prefix.")
endfunction()

# Sets out_var to path as the one argument of an Exec key, written as the key's value: quoted
# where it holds a character that an Exec key reserves for quoting and the shell, with ", `, $ and
# \ escaped inside the quotes; then every \ escaped again for the value. The path has passed
# pavrin_check_exec_path.
function(pavrin_exec_argument path out_var)
  set(argument "${path}")
  if(path MATCHES "[ \"'\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" argument "${argument}")
    foreach(char IN ITEMS "\"" "`" "$")
      string(REPLACE "${char}" "\\${char}" argument "${argument}")
    endforeach()
    set(argument "\"${argument}\"")
    string(REPLACE "\\" "\\\\" argument "${argument}")
  endif()
  set(${out_var} "${argument}" PARENT_SCOPE)
endfunction()

# Sets out_var to the path pavrin has once installed, from the binary directory as GNUInstallDirs
# gives it (below the prefix being installed to, unless it is absolute); stops the install when an
# Exec key cannot carry that path.
function(pavrin_installed_program bindir out_var)
  set(program "${bindir}/pavrin")
  if(NOT IS_ABSOLUTE "${bindir}")
    set(program "${CMAKE_INSTALL_PREFIX}/${program}")
  endif()
  pavrin_check_exec_path("${program}")
  set(${out_var} "${program}" PARENT_SCOPE)
endfunction()
