# The release build for 64-bit ARM (arm64) against Debian 11's C library; see debian11.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(pavrin_debian_arch arm64)
set(pavrin_triple aarch64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/debian11.cmake")
