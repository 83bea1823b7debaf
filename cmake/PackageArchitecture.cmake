# The architecture that the packages are marked for. A native build leaves it to cpack, which
# asks dpkg and uname; a cross build names its target, by Debian's and by RPM's name for it.

# Sets deb_var and rpm_var to the target's names, or to "" in a native build.
function(pavrin_package_architecture deb_var rpm_var)
  set(deb "")
  set(rpm "")
  if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
      # A release build for this machine's kind against an older C library is a cross build too.
      set(deb amd64)
      set(rpm x86_64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      set(deb arm64)
      set(rpm aarch64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7" AND CMAKE_LIBRARY_ARCHITECTURE MATCHES "gnueabihf$")
      # Debian's armhf is ARMv7 with hardware floating point; Fedora's and openSUSE's port of
      # the same is armv7hl.
      set(deb armhf)
      set(rpm armv7hl)
    else()
      message(FATAL_ERROR "No package architecture is known for the target processor "
        "'${CMAKE_SYSTEM_PROCESSOR}' (${CMAKE_LIBRARY_ARCHITECTURE}); the toolchain files in "
        "cmake/toolchains/ name the targets that are packaged")
    endif()
  endif()
  set(${deb_var} "${deb}" PARENT_SCOPE)
  set(${rpm_var} "${rpm}" PARENT_SCOPE)
endfunction()
