# The release build for 32-bit ARM with hardware floating point (armhf) against Debian 11's C
# library; see debian11.cmake. clang's own default for the triple is older than Debian's baseline,
# ARMv7 with Thumb-2 and VFPv3-D16, which is asked for here.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(pavrin_debian_arch armhf)
set(pavrin_triple arm-linux-gnueabihf)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mthumb")
include("${CMAKE_CURRENT_LIST_DIR}/debian11.cmake")
