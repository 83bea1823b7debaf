# Run by cpack before it packages (CPACK_PRE_BUILD_SCRIPTS) and after (CPACK_POST_BUILD_SCRIPTS), so
# that what cpack itself creates has the same mode whatever the umask, as everything that the
# install creates has, and the packages stay byte-identical.
cmake_policy(VERSION 3.25)

set(directory_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)

# The directories between cpack's staging directory and the install prefix, ./usr, are cpack's.
function(pavrin_directories_above_prefix_0755)
  set(dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  while(NOT dir STREQUAL CPACK_TEMPORARY_INSTALL_DIRECTORY AND IS_DIRECTORY "${dir}")
    file(CHMOD "${dir}" PERMISSIONS ${directory_mode})
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endfunction()

# A .deb is an ar archive whose members cpack gives the mode of the files it wrote them from;
# dpkg-deb gives each 0644, and so does this, in place. Each member has a 60-byte header of
# fixed-width text fields, the mode being the 8 bytes at 40 and the size the 10 at 48; the member
# follows, padded to an even length.
function(pavrin_deb_members_0644 deb)
  set(mode "100644  ")
  set(mode_file "${CPACK_TEMPORARY_DIRECTORY}/deb-member-mode")
  file(WRITE "${mode_file}" "${mode}")
  file(SIZE "${deb}" size)
  set(offset 8)
  while(offset LESS size)
    file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 40 8 member_mode)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb} has no ar member header at byte ${offset}")
    endif()
    if(NOT member_mode STREQUAL mode)
      math(EXPR at "${offset} + 40")
      execute_process(COMMAND dd "if=${mode_file}" "of=${deb}" bs=1 "seek=${at}" conv=notrunc
                              status=none
                      RESULT_VARIABLE written)
      if(NOT written EQUAL 0)
        message(FATAL_ERROR "Cannot set the mode of a member of ${deb}: ${written}")
      endif()
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
  file(REMOVE "${mode_file}")
endfunction()

# Fedora and openSUSE keep licences apart from the documentation, in /usr/share/licenses, where
# an install with --nodocs keeps them; the .rpm marks the copyright file %license there.
function(pavrin_licence_apart)
  set(prefix "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${prefix}/share/licenses/pavrin")
  file(CHMOD "${prefix}/share/licenses" "${prefix}/share/licenses/pavrin"
       PERMISSIONS ${directory_mode})
  file(RENAME "${prefix}/share/doc/pavrin/copyright" "${prefix}/share/licenses/pavrin/copyright")
endfunction()

if(NOT CPACK_PACKAGE_FILES)
  pavrin_directories_above_prefix_0755()
  if(CPACK_GENERATOR STREQUAL "RPM")
    pavrin_licence_apart()
  endif()
else()
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
      pavrin_deb_members_0644("${package}")
    endif()
  endforeach()
endif()
