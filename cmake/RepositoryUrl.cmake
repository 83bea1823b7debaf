# The repository's base address is checked, like the host (cmake/AppUrl.cmake), before anything
# is built: it ends up in the subscription packages, where a fault would only show on users'
# systems.
include("${CMAKE_CURRENT_LIST_DIR}/AppUrl.cmake")

# Sets problem_var to why url is no base address for the repository, or to "" when it is one: an
# https address of a DNS host, with an optional port, no user information, query or fragment, and
# a path that ends with "/". The one exception is plain http on the loopback host, which never
# leaves the machine, for trying a tree before it is uploaded; apt and dnf check the signatures
# whatever carries them.
function(pavrin_repository_url_problem url problem_var)
  set(problem "")
  set(loopback FALSE)
  if(url MATCHES "^http://(127\\.0\\.0\\.1|localhost)(:[0-9]+)?/")
    set(host "${CMAKE_MATCH_1}")
    set(loopback TRUE)
  elseif(NOT url MATCHES "^https://([^/:]*)(:[0-9]+)?/")
    set(problem "is not an https:// address of a host")
  else()
    set(host "${CMAKE_MATCH_1}")
  endif()
  if(problem)
  elseif(url MATCHES "@")
    set(problem "holds user information")
  elseif(url MATCHES "[?]")
    set(problem "holds a query")
  elseif(url MATCHES "#")
    set(problem "holds a fragment")
  elseif(NOT url MATCHES "/$")
    set(problem "does not end with '/'")
  elseif(NOT url MATCHES "^[A-Za-z0-9:/._~%-]+$")
    set(problem "holds characters that an address must escape")
  elseif(NOT loopback)
    pavrin_host_problem("${host}" host_problem)
    if(host_problem)
      set(problem "has a host that ${host_problem}")
    endif()
  endif()
  set(${problem_var} "${problem}" PARENT_SCOPE)
endfunction()
