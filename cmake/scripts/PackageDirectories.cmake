# Run by cpack before it packages (CPACK_PRE_BUILD_SCRIPTS). The install gives its own directories
# their modes whatever the umask, but cpack makes the ones above them (./usr) under the umask of
# whoever runs it: every directory of the packaged tree is given 0755 here.
cmake_policy(VERSION 3.25)

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${entries})
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
