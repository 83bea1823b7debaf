# The address the launcher opens is built from one setting, the host that serves the application.
# A host that is not a plain lowercase DNS name would end up in the address, in the window class that
# docks match and in the desktop entry's file name, so it is refused here, before anything is built.

# Where the application lives on its host, with the trailing "/" it is served under.
set(PAVRIN_APP_PATH "/pavrin/app/")

# Sets problem_var to why host is no lowercase DNS host name, or to "" when it is one.
function(pavrin_host_problem host problem_var)
  string(LENGTH "${host}" length)
  set(problem "")
  if(length EQUAL 0)
    set(problem "is empty")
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
  elseif(host MATCHES "^[.]|[.]$|[.][.]")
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
