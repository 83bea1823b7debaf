# What the release builds share: today's clang, compiling and linking against a sysroot made from
# Debian 11's C library, kernel headers and GCC 10's start files and C++ headers
# (tools/roots.sh bullseye-sysroot-<arch>), so that the packages run wherever glibc 2.28 or later does. clang takes
# everything from the sysroot, where GCC's own driver would take this machine's start files and
# with them its glibc's __libc_start_main. The including file sets pavrin_debian_arch and
# pavrin_triple, and CMAKE_SYSTEM_PROCESSOR and CMAKE_LIBRARY_ARCHITECTURE as for any target.
set(CMAKE_SYSTEM_NAME Linux)
include("${CMAKE_CURRENT_LIST_DIR}/../Roots.cmake")
set(PAVRIN_SYSROOT "${PAVRIN_ROOTS}/bullseye-sysroot-${pavrin_debian_arch}" CACHE PATH
    "The Debian 11 sysroot that the release build for ${pavrin_debian_arch} compiles against")
if(NOT EXISTS "${PAVRIN_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "There is no Debian 11 sysroot for ${pavrin_debian_arch} at "
    "'${PAVRIN_SYSROOT}': make it with \"bash tools/roots.sh bullseye-sysroot-${pavrin_debian_arch} "
    "${PAVRIN_SYSROOT}\", or set PAVRIN_SYSROOT to one")
endif()
set(CMAKE_SYSROOT "${PAVRIN_SYSROOT}")
# The compiler checks' projects read this file again, without the cache: they are given the
# sysroot, or look for it at the default place.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PAVRIN_SYSROOT)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET "${pavrin_triple}")
set(CMAKE_CXX_COMPILER_TARGET "${pavrin_triple}")
# Programs are this machine's; headers and libraries the sysroot's alone.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The packages' libc6 dependency is read from the binary's symbol versions: dpkg-shlibdeps would
# take it from this machine's own, newer, libc6.
set(PAVRIN_DEPENDS_FROM_SYMBOL_VERSIONS ON CACHE BOOL
    "Compute the .deb's libc6 dependency from the binary's GLIBC_ symbol versions")
