# The absolute path of the installed pavrin, as a desktop entry's Exec key names it: what
# install time needs to write the key, and to refuse a prefix that the key cannot carry.

# Stops the install when path cannot stand in an Exec key. A control character cannot be written
# in a desktop entry's value at all. A "%" must be written "%%" there, and GLib looks for the
# program under the written name, "%%" and all, so it would drop the entry.
function(pavrin_check_exec_path path)
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${path}" "${control}" at)
    if(at GREATER -1)
      set(problem "the control character ${code}, which a desktop entry's Exec key cannot carry")
    endif()
  endforeach()
  string(FIND "${path}" "%" at)
  if(at GREATER -1)
    set(problem "a '%', which a desktop entry's Exec key carries only as '%%', a name that GLib "
                "then looks for and does not find")
  endif()
  if(problem)
    string(JOIN "" problem ${problem})
    message(FATAL_ERROR "pavrin cannot be installed to '${path}': the path holds ${problem}. "
                        "Choose another prefix.")
  endif()
endfunction()

# Sets out_var to path as the one argument of an Exec key, written as the key's value: quoted
# where it holds a character that an Exec key reserves for quoting and the shell, with ", `, $ and
# \ escaped inside the quotes; then every \ escaped again for the value. The path has passed
# pavrin_check_exec_path.
function(pavrin_exec_argument path out_var)
  set(reserved " \"'\\><~|&;$*?#()`")
  string(LENGTH "${reserved}" count)
  math(EXPR last "${count} - 1")
  set(quote FALSE)
  foreach(index RANGE ${last})
    string(SUBSTRING "${reserved}" ${index} 1 char)
    string(FIND "${path}" "${char}" at)
    if(at GREATER -1)
      set(quote TRUE)
    endif()
  endforeach()
  set(argument "${path}")
  if(quote)
    string(REPLACE "\\" "\\\\" argument "${argument}")
    foreach(char IN ITEMS "\"" "`" "$")
      string(REPLACE "${char}" "\\${char}" argument "${argument}")
    endforeach()
    set(argument "\"${argument}\"")
    string(REPLACE "\\" "\\\\" argument "${argument}")
  endif()
  set(${out_var} "${argument}" PARENT_SCOPE)
endfunction()

# Sets out_var to dir below the prefix being installed to, or to dir itself when it is absolute.
# Meant for install time, when CMAKE_INSTALL_PREFIX is the prefix being installed to.
function(pavrin_installed_dir dir out_var)
  if(IS_ABSOLUTE "${dir}")
    set(${out_var} "${dir}" PARENT_SCOPE)
  else()
    set(${out_var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Sets out_var to the path pavrin has once installed, from the binary directory as GNUInstallDirs
# gives it; stops the install when the key cannot carry that path.
function(pavrin_installed_program bindir out_var)
  pavrin_installed_dir("${bindir}" dir)
  pavrin_check_exec_path("${dir}/pavrin")
  set(${out_var} "${dir}/pavrin" PARENT_SCOPE)
endfunction()
