# The address the launcher opens is built from one setting, the host that serves the application.
# A host that is not a plain lowercase DNS name would end up in the address, in the window class that
# docks match and in the desktop entry's file name, so it is refused here, before anything is built.

# Where the application lives on its host, with the trailing "/" it is served under.
set(PAVRIN_APP_PATH "/pavrin/app/")

# The brands of the Chromium-family browsers that pavrin writes a menu entry for, each of which
# names its app windows after the address; data/CMakeLists.txt says how docks match them.
set(PAVRIN_BRANDS chrome msedge brave)

# Sets out_var to the desktop IDs, the file names, of the menu entries for host, one a brand: the
# app_id that the brand's browser gives the app window on Wayland, with ".desktop".
function(pavrin_desktop_ids host out_var)
  string(REGEX REPLACE "^/" "" app_path "${PAVRIN_APP_PATH}")
  string(REPLACE "/" "_" app_path_steps "${app_path}")
  set(ids "")
  foreach(brand IN LISTS PAVRIN_BRANDS)
    list(APPEND ids "${brand}-${host}__${app_path_steps}-Default.desktop")
  endforeach()
  set(${out_var} "${ids}" PARENT_SCOPE)
endfunction()

# The longest file name of a menu entry, in bytes. A file name has at most 255, and an install
# writes each file beside its place first, under a longer name: pavrin's own install as
# ".<name>.pavrin-new", 13 bytes longer, dpkg as "<name>.dpkg-new", rpm as "<name>;<8 digits>".
set(PAVRIN_ENTRY_NAME_MAX 242)

# Sets problem_var to why the menu entries for host cannot be installed, their file names being
# longer than a file system allows, or to "" when they can be.
function(pavrin_entry_name_problem host problem_var)
  pavrin_desktop_ids("${host}" ids)
  set(problem "")
  foreach(id IN LISTS ids)
    string(LENGTH "${id}" id_length)
    if(id_length GREATER PAVRIN_ENTRY_NAME_MAX)
      string(LENGTH "${host}" length)
      set(problem "is ${length} characters long: the file name of its menu entry ${id} would be "
                  "${id_length} bytes, and with an install's temporary name beside it that "
                  "leaves at most ${PAVRIN_ENTRY_NAME_MAX} of the 255 a file name may have")
      string(JOIN "" problem ${problem})
      break()
    endif()
  endforeach()
  set(${problem_var} "${problem}" PARENT_SCOPE)
endfunction()

# Sets problem_var to why host is no lowercase DNS host name, or to "" when it is one.
function(pavrin_host_problem host problem_var)
  string(LENGTH "${host}" length)
  set(problem "")
  if(length EQUAL 0)
    set(problem "is empty")
  elseif(host MATCHES "^\\[|^[0-9a-fA-F]*:[0-9a-fA-F]*:[0-9a-fA-F:.]*$|^[0-9]+([.][0-9]+)+$")
    set(problem "is an address, not a host name; give the name the application is served under")
  elseif(host MATCHES "://")
    set(problem "holds a scheme; give the host alone")
  elseif(host MATCHES "@")
    set(problem "holds user information; give the host alone")
  elseif(host MATCHES "/")
    set(problem "holds a path; give the host alone")
  elseif(host MATCHES ":")
    set(problem "holds a port; the address always uses the default https port")
  elseif(host MATCHES "[A-Z]")
    set(problem "holds upper-case letters; give it in lower case")
  elseif(length GREATER 253)
    set(problem "is ${length} characters long; a host name has at most 253")
  elseif(NOT host MATCHES "^[a-z0-9.-]+$")
    set(problem "may hold only lower-case letters, digits, '-' and '.'")
  elseif(host MATCHES "[.]$")
    set(problem "ends with a dot; give the host without it")
  elseif(host MATCHES "^[.]|[.][.]")
    set(problem "has an empty label")
  else()
    string(REPLACE "." ";" labels "${host}")
    foreach(label IN LISTS labels)
      string(LENGTH "${label}" label_length)
      if(label_length GREATER 63)
        set(problem "has the label '${label}' of ${label_length} characters; a label has at most 63")
        break()
      elseif(label MATCHES "^-|-$")
        set(problem "has the label '${label}', which starts or ends with '-'")
        break()
      endif()
    endforeach()
  endif()
  if(NOT problem)
    pavrin_entry_name_problem("${host}" problem)
  endif()
  set(${problem_var} "${problem}" PARENT_SCOPE)
endfunction()

# Sets out_var to the application's address on host, or stops the configuration with a message
# that names the setting when host is unusable.
function(pavrin_app_url host out_var)
  pavrin_host_problem("${host}" problem)
  if(problem)
    message(FATAL_ERROR "PAVRIN_HOST '${host}' ${problem}. "
                        "Set PAVRIN_HOST to a lower-case DNS host name, such as pavrin.example.")
  endif()
  set(${out_var} "https://${host}${PAVRIN_APP_PATH}" PARENT_SCOPE)
endfunction()
