# What an install put where, so that the uninstall target can take back exactly that. CMake's own
# install_manifest.txt is rewritten by every install from the build tree, cpack's staging
# included, so the record is kept apart, and only for installs that are meant to stay: cpack and
# the tests mark theirs by setting PAVRIN_STAGING_INSTALL in the environment.
#
# The record is a text file of lines "root <where the prefix lies>", "dir <a directory the install
# created>" and "file <an installed file>"; paths hold no newline, as the prefix check refuses
# control characters.

include("${CMAKE_CURRENT_LIST_DIR}/DesktopExec.cmake")

# Where a path below the install prefix lies at install time: DESTDIR before its installed place.
function(pavrin_install_path dir out_var)
  pavrin_installed_dir("${dir}" dir)
  set(${out_var} "$ENV{DESTDIR}${dir}" PARENT_SCOPE)
endfunction()

# At the start of an install: notes in pavrin_created_dirs which of dirs, and of the directories
# above them, do not exist yet, and so will be the install's own.
macro(pavrin_record_start)
  set(pavrin_created_dirs "")
  foreach(pavrin_dir IN ITEMS ${ARGN})
    pavrin_install_path("${pavrin_dir}" pavrin_dir)
    while(NOT EXISTS "${pavrin_dir}" AND NOT pavrin_dir STREQUAL "/")
      list(APPEND pavrin_created_dirs "${pavrin_dir}")
      get_filename_component(pavrin_dir "${pavrin_dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES pavrin_created_dirs)
endmacro()

# At the end of an install: writes record, unless the install is a staging one. An install over
# the one recorded, to the same place, keeps the directories that the first one created.
function(pavrin_record_finish record)
  if(DEFINED ENV{PAVRIN_STAGING_INSTALL})
    return()
  endif()
  pavrin_install_path("" root)
  set(dirs ${pavrin_created_dirs})
  if(EXISTS "${record}")
    file(STRINGS "${record}" previous)
    if("root ${root}" IN_LIST previous)
      foreach(line IN LISTS previous)
        if(line MATCHES "^dir (.*)$")
          list(APPEND dirs "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endif()
  endif()
  list(REMOVE_DUPLICATES dirs)
  set(text "root ${root}\n")
  foreach(dir IN LISTS dirs)
    string(APPEND text "dir ${dir}\n")
  endforeach()
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND text "file ${file}\n")
  endforeach()
  file(WRITE "${record}" "${text}")
endfunction()
