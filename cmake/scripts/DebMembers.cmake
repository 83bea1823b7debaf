# Run by cpack once it has packaged (CPACK_POST_BUILD_SCRIPTS). The .deb is an ar archive whose
# members, debian-binary, control.tar.gz and data.tar.gz, cpack heads with the modes of the files
# it wrote them from, which the umask of whoever runs it sets. Each member's mode is set here to
# 100644, as dpkg-deb writes it, so that the package is the same bytes under any umask.
cmake_policy(VERSION 3.25)

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# An ar member's header is 60 bytes: name (16), time (12), owner (6), group (6), mode (8), size
# (10) and "`\n"; the member follows, padded to an even size.
set(mode_field "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
file(WRITE "${mode_field}" "100644  ")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" deb_size)
  set(header 8)
  while(header LESS deb_size)
    file(READ "${deb}" fields OFFSET ${header} LIMIT 60)
    string(SUBSTRING "${fields}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb} has no ar member header at byte ${header}")
    endif()
    math(EXPR mode_at "${header} + 40")
    execute_process(COMMAND dd "of=${deb}" bs=1 "seek=${mode_at}" conv=notrunc status=none
                    INPUT_FILE "${mode_field}" RESULT_VARIABLE written)
    if(NOT written EQUAL 0)
      message(FATAL_ERROR "Cannot set the mode of the member at byte ${header} of ${deb}")
    endif()
    math(EXPR header "${header} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
file(REMOVE "${mode_field}")
