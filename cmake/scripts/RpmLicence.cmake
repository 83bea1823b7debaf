# Run by cpack before it packages (CPACK_PRE_BUILD_SCRIPTS). Fedora and openSUSE keep licences
# apart from the documentation, in /usr/share/licenses, where an install with --nodocs keeps them;
# the .rpm marks the copyright file %license there, while the .deb keeps it in /usr/share/doc.
cmake_policy(VERSION 3.25)

if(CPACK_GENERATOR STREQUAL "RPM")
  set(prefix "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${prefix}/share/licenses/pavrin")
  file(CHMOD "${prefix}/share/licenses" "${prefix}/share/licenses/pavrin"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
  file(RENAME "${prefix}/share/doc/pavrin/copyright" "${prefix}/share/licenses/pavrin/copyright")
endif()
