# Builds for 32-bit ARM with hardware floating point (Debian's armhf: ARMv7, Thumb-2, VFPv3-D16)
# with Debian's cross compiler, g++-arm-linux-gnueabihf. The target's libraries come from Debian's
# multiarch packages (libgtest-dev:armhf, libc6:armhf) in /usr/lib/arm-linux-gnueabihf, which
# holds nothing but the target's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The tests run through qemu-user; what they start runs through qemu-user's binfmt handler.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
