# Uninstalls pavrin from the prefix whose record (see InstallRecord.cmake) lies beside this file,
#   cmake -P <prefix>/share/pavrin/uninstall.cmake
# or from every prefix that the build tree remembers in a directory (see pavrin_remember), as the
# uninstall target runs it:
#   cmake -DRECORDS=<dir> -P Uninstall.cmake
# It removes the files that an install wrote while they are still what it wrote and no package
# owns them, then the directories that it created while they are empty; a file that was changed
# since, one that a package owns, and anything put beside, stays and is named. What cannot be
# removed is named, stays on the record for a second try with the permission it needs, and makes
# the uninstall fail. A prefix whose lock this user may not take is another user's install: it is
# named and left alone.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/InstallRecord.cmake")

# Uninstalls what record tells of; sets out_var to "done", "none" (nothing recorded), "theirs"
# (another user's) or "incomplete".
function(pavrin_uninstall record out_var)
  get_filename_component(dir "${record}" DIRECTORY)
  pavrin_resolve("${dir}" dir)
  set(record "${dir}/install.record")
  set(lock "${dir}/install.lock")
  if(EXISTS "${record}")
    pavrin_lock_record("${lock}" locked)
  endif()
  if(NOT EXISTS "${record}" OR locked STREQUAL "gone")
    message(STATUS "No install of pavrin is recorded in ${record}")
    set(${out_var} none PARENT_SCOPE)
    return()
  endif()
  pavrin_read_record("${record}" text)
  pavrin_split_line("${text}" prefix_line lines)
  string(REGEX REPLACE "^prefix " "" prefix "${prefix_line}")
  if(NOT locked EQUAL 0)
    message(STATUS "Leaving the install in ${prefix}: its lock ${lock} cannot be had (${locked}); "
                   "uninstall it as the user who installed it")
    set(${out_var} theirs PARENT_SCOPE)
    return()
  endif()
  message(STATUS "Uninstalling pavrin from ${prefix}")
  # The record, its lock and the uninstall script stay until all else is gone, for a second try.
  set(own "file 0 ${record}\nfile 0 ${lock}\n")
  set(scripts "")
  set(rest "${lines}")
  while(NOT rest STREQUAL "")
    pavrin_split_line("${rest}" line rest)
    if(line MATCHES "^file [0-9a-f]+ (.*)$")
      if(CMAKE_MATCH_1 STREQUAL "${dir}/uninstall.cmake" OR
         CMAKE_MATCH_1 STREQUAL "${dir}/InstallRecord.cmake")
        string(APPEND scripts "${line}\n")
      endif()
    endif()
  endwhile()
  pavrin_uninstall_lines("${lines}" "${own}${scripts}" staying failed)
  string(REPLACE "${own}" "" staying "${staying}")
  string(REPLACE "${scripts}" "" others "${staying}")
  if(NOT failed AND NOT others MATCHES "(^|\n)file ")
    file(REMOVE "${record}" "${lock}")
    pavrin_uninstall_lines("${staying}" "" staying failed)
  endif()
  if(NOT staying STREQUAL "")
    pavrin_write_record("${record}" "${prefix_line}\n${staying}")
  endif()
  if(failed)
    set(${out_var} incomplete PARENT_SCOPE)
  else()
    set(${out_var} done PARENT_SCOPE)
  endif()
endfunction()

# Each record to uninstall, one a line, each with the file that remembers it (or "") on the next.
set(records "${CMAKE_CURRENT_LIST_DIR}/install.record\n\n")
if(DEFINED RECORDS)
  set(records "")
  set(remembered "")
  if(IS_DIRECTORY "${RECORDS}")
    pavrin_glob_literal("${RECORDS}" literal)
    file(GLOB remembered RELATIVE "${RECORDS}" "${literal}/*.where")
    list(SORT remembered)
  endif()
  foreach(name IN LISTS remembered)
    pavrin_read_record("${RECORDS}/${name}" record)
    string(APPEND records "${record}${RECORDS}/${name}\n")
  endforeach()
endif()
if(records STREQUAL "")
  message(STATUS "No install from this build tree is recorded")
endif()
set(incomplete "")
while(NOT records STREQUAL "")
  pavrin_split_line("${records}" record records)
  pavrin_split_line("${records}" where records)
  pavrin_uninstall("${record}" outcome)
  if(outcome STREQUAL "incomplete")
    get_filename_component(dir "${record}" DIRECTORY)
    string(APPEND incomplete "\n  ${dir}")
  endif()
  if(NOT where STREQUAL "" AND (outcome STREQUAL "none" OR outcome STREQUAL "done"))
    file(REMOVE "${where}")
  endif()
endwhile()
if(incomplete)
  message(FATAL_ERROR "What could not be removed stays on the record; run the uninstall again "
                      "with the permission it needs:${incomplete}")
endif()
