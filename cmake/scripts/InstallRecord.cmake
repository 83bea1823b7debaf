# The record of what an install put where, so that the uninstall target can take back exactly that
# and nothing else. It lives in the build tree, one record for each prefix that an install from the
# tree went to: <records>/<key>.record, where key is the MD5 of the prefix. Each line tells one
# thing:
#   prefix <prefix>            where the install went
#   dir <path>                 a directory that an install created
#   file <sha256> <path>       a file that an install wrote, and what it wrote there
# A path may stand in several file lines, one for each content that an install wrote to it.
#
# Records are read line by line as text, never as CMake lists, since a path may hold "[" and "]";
# no path holds a newline or a ";", as the install refuses such prefixes. Used both by the install
# code and by the uninstall, which run as scripts without a project's policies.
cmake_policy(VERSION 3.25)

# Sets record_var and lock_var to the record of prefix and to the file that guards it.
function(pavrin_record_files records prefix record_var lock_var)
  string(MD5 key "${prefix}")
  pavrin_record_lock("${records}/${key}.record" lock)
  set(${record_var} "${records}/${key}.record" PARENT_SCOPE)
  set(${lock_var} "${lock}" PARENT_SCOPE)
endfunction()

# Sets lock_var to the file that guards record.
function(pavrin_record_lock record lock_var)
  string(REGEX REPLACE "\\.record$" ".lock" lock "${record}")
  set(${lock_var} "${lock}" PARENT_SCOPE)
endfunction()

# Holds lock until this process ends, so that the installs and uninstalls of one prefix take turns;
# sets out_var to 0 or to the reason why the lock cannot be had.
function(pavrin_lock_record lock out_var)
  file(LOCK "${lock}" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE result)
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# Sets out_var to the text of record, or to "" when there is none.
function(pavrin_read_record record out_var)
  set(text "")
  if(EXISTS "${record}")
    file(READ "${record}" text)
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Replaces record with text, or removes it when text is empty. The text is written beside and then
# renamed into place, so that the record is always whole.
function(pavrin_write_record record text)
  if(text STREQUAL "")
    file(REMOVE "${record}")
    return()
  endif()
  file(WRITE "${record}.new" "${text}")
  file(RENAME "${record}.new" "${record}" RESULT result)
  if(result)
    message(FATAL_ERROR "Cannot write the install record ${record}: ${result}")
  endif()
endfunction()

# Sets line_var to the first line of text and rest_var to what follows it.
function(pavrin_split_line text line_var rest_var)
  string(FIND "${text}" "\n" end)
  if(end EQUAL -1)
    set(${line_var} "${text}" PARENT_SCOPE)
    set(${rest_var} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${text}" 0 ${end} line)
  math(EXPR next "${end} + 1")
  string(SUBSTRING "${text}" ${next} -1 rest)
  set(${line_var} "${line}" PARENT_SCOPE)
  set(${rest_var} "${rest}" PARENT_SCOPE)
endfunction()

# Sets out_var to path written so that file(GLOB) matches it literally: each character that a glob
# reads as a pattern stands alone in a class of its own.
function(pavrin_glob_literal path out_var)
  string(REGEX REPLACE "([][*?])" "[\\1]" literal "${path}")
  set(${out_var} "${literal}" PARENT_SCOPE)
endfunction()

# Runs the command given after path on it, as "<command> -- <path>", to remove it. Sets error_var
# to "" when it was removed, else to what the command said.
function(pavrin_remove path error_var)
  execute_process(COMMAND ${ARGN} -- "${path}" RESULT_VARIABLE result ERROR_VARIABLE error
                  ERROR_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0)
    message(STATUS "Removing ${path}")
    set(error "")
  elseif(error STREQUAL "")
    set(error "${result}")
  endif()
  set(${error_var} "${error}" PARENT_SCOPE)
endfunction()

# Removes the file at path when it is still what an install wrote there, that is, a regular file
# whose digest stands beside path in record. Sets out_var to "removed", "gone" (nothing is there),
# "left" (the file is not the one installed; it stays) or "failed" (it could not be removed).
function(pavrin_take_back_file path record out_var)
  if(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
    set(${out_var} gone PARENT_SCOPE)
    return()
  endif()
  if(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
    message(STATUS "Leaving ${path}: it is no longer the file that was installed")
    set(${out_var} left PARENT_SCOPE)
    return()
  endif()
  file(SHA256 "${path}" digest)
  string(FIND "\n${record}" "\nfile ${digest} ${path}\n" at)
  if(at EQUAL -1)
    message(STATUS "Leaving ${path}: it was changed after it was installed")
    set(${out_var} left PARENT_SCOPE)
    return()
  endif()
  pavrin_remove("${path}" error rm -f)
  if(NOT error STREQUAL "")
    message(STATUS "Cannot remove ${path}: ${error}")
    set(${out_var} failed PARENT_SCOPE)
  else()
    set(${out_var} removed PARENT_SCOPE)
  endif()
endfunction()

# Removes the directory at path when it is empty. Sets out_var as pavrin_take_back_file does:
# "left" when it holds anything, "failed" when it is empty and still cannot be removed.
function(pavrin_take_back_dir path out_var)
  if(NOT IS_DIRECTORY "${path}" OR IS_SYMLINK "${path}")
    set(${out_var} gone PARENT_SCOPE)
    return()
  endif()
  pavrin_remove("${path}" error rmdir)
  if(error STREQUAL "")
    set(${out_var} removed PARENT_SCOPE)
    return()
  endif()
  pavrin_glob_literal("${path}" literal)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${path}" "${literal}/*" "${literal}/.*")
  if(entries)
    message(STATUS "Leaving ${path}: it is not empty")
    set(${out_var} left PARENT_SCOPE)
  else()
    message(STATUS "Cannot remove ${path}: ${error}")
    set(${out_var} failed PARENT_SCOPE)
  endif()
endfunction()

# Takes back what the dir and file lines of record tell of, but for the files of keep (file lines
# of the same form, which stay as they are): each other file while it is still what was installed,
# then each directory, deepest first, while it is empty and holds nothing that stays. Sets out_var
# to the lines that stay on the record (the directories that hold what stays, keep, and whatever
# could not be removed) and failed_var to whether anything could not be removed.
function(pavrin_take_back record keep out_var failed_var)
  set(staying_paths "\n")
  set(rest "${keep}")
  while(NOT rest STREQUAL "")
    pavrin_split_line("${rest}" line rest)
    if(line MATCHES "^file [0-9a-f]+ (.*)$")
      string(APPEND staying_paths "${CMAKE_MATCH_1}\n")
    endif()
  endwhile()

  set(staying_files "${keep}")
  set(seen "\n")
  set(dirs_deepest_first "")
  set(failed FALSE)
  set(rest "${record}")
  while(NOT rest STREQUAL "")
    pavrin_split_line("${rest}" line rest)
    if(line MATCHES "^dir (.*)$")
      set(dirs_deepest_first "${CMAKE_MATCH_1}\n${dirs_deepest_first}")
    elseif(line MATCHES "^file [0-9a-f]+ (.*)$")
      set(path "${CMAKE_MATCH_1}")
      string(FIND "${staying_paths}${seen}" "\n${path}\n" at)
      if(at EQUAL -1)
        string(APPEND seen "${path}\n")
        pavrin_take_back_file("${path}" "${record}" outcome)
        if(outcome STREQUAL "failed")
          file(SHA256 "${path}" digest)
          string(APPEND staying_files "file ${digest} ${path}\n")
          string(APPEND staying_paths "${path}\n")
          set(failed TRUE)
        endif()
      endif()
    endif()
  endwhile()

  set(staying_dirs "")
  set(seen "\n")
  set(rest "${dirs_deepest_first}")
  while(NOT rest STREQUAL "")
    pavrin_split_line("${rest}" dir rest)
    string(FIND "${seen}" "\n${dir}\n" at)
    if(NOT at EQUAL -1)
      continue()
    endif()
    string(APPEND seen "${dir}\n")
    string(FIND "${staying_paths}" "\n${dir}/" at)
    if(at EQUAL -1)
      pavrin_take_back_dir("${dir}" outcome)
    else()
      set(outcome holds)
    endif()
    if(outcome STREQUAL "holds" OR outcome STREQUAL "failed")
      set(staying_dirs "dir ${dir}\n${staying_dirs}")
      string(APPEND staying_paths "${dir}\n")
    endif()
    if(outcome STREQUAL "failed")
      set(failed TRUE)
    endif()
  endwhile()
  set(${out_var} "${staying_dirs}${staying_files}" PARENT_SCOPE)
  set(${failed_var} ${failed} PARENT_SCOPE)
endfunction()
