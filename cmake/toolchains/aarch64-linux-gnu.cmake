# Builds for 64-bit ARM (Debian's arm64) with Debian's cross compiler, g++-aarch64-linux-gnu.
# The target's libraries come from Debian's multiarch packages (libgtest-dev:arm64, libc6:arm64)
# in /usr/lib/aarch64-linux-gnu, which holds nothing but the target's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The tests run through qemu-user; what they start runs through qemu-user's binfmt handler.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
