# The release packages: the .deb and the .rpm for amd64, arm64 and armhf, each built in a tree of
# its own below release/ with today's clang against a Debian 11 sysroot
# (cmake/toolchains/debian11-*.cmake), so that they run on glibc 2.28 and later. The release target
# makes them all, each into release/<arch>/packages; the tree that it runs in is an ordinary native
# one.

set(PAVRIN_RELEASE_ARCHITECTURES amd64 arm64 armhf)
include(Roots)

set(steps "")
foreach(arch IN LISTS PAVRIN_RELEASE_ARCHITECTURES)
  set(tree "${PROJECT_BINARY_DIR}/release/${arch}")
  list(APPEND steps
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${tree}/packages"
    COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}" -B "${tree}" -G "${CMAKE_GENERATOR}"
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "-DPAVRIN_HOST=${PAVRIN_HOST}"
            "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/debian11-${arch}.cmake"
            "-DPAVRIN_ROOTS=${PAVRIN_ROOTS}"
    COMMAND "${CMAKE_COMMAND}" --build "${tree}"
    COMMAND "${CMAKE_CPACK_COMMAND}" --config "${tree}/CPackConfig.cmake" -B "${tree}/packages")
endforeach()
add_custom_target(release
  ${steps}
  COMMENT "Building the release packages against Debian 11 for ${PAVRIN_RELEASE_ARCHITECTURES}"
  USES_TERMINAL VERBATIM)
