# The release build for 64-bit x86 (amd64) against Debian 11's C library; see debian11.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
set(pavrin_debian_arch amd64)
set(pavrin_triple x86_64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/debian11.cmake")
