# The record of what an install put where, so that any uninstall can remove exactly that and
# nothing else. It lives in the prefix it tells of, <prefix>/share/pavrin/install.record, beside
# the lock that makes the installs and uninstalls of that prefix take turns and the uninstall
# script (uninstall.cmake, with this file), so that every build tree updates the one record and
# any user may uninstall without a build tree. Each line tells one thing:
#   prefix <path>              the prefix, with every link in it resolved
#   dir <path>                 a directory that an install created
#   new <path>                 a file that an install is about to write under a staged name
#   file <sha256> <path>       a file that an install wrote, and what it wrote there
# Every path is resolved (no link in it), so that a prefix reached by two spellings, or a link
# inside it, names each file once. A path may stand in several file lines, one for each content
# that an install wrote to it.
#
# Records are read line by line as text, never as CMake lists, since a path may hold "[" and "]";
# no path holds a newline or a ";", as the install refuses such prefixes. Used both by the install
# code and by the uninstall, which run as scripts without a project's policies.
cmake_policy(VERSION 3.25)

# Sets out_var to dir (relative) below prefix; "/" joins without a doubled slash.
function(pavrin_below prefix dir out_var)
  if(prefix STREQUAL "/")
    set(${out_var} "/${dir}" PARENT_SCOPE)
  else()
    set(${out_var} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Sets out_var to the directory that holds the record of prefix.
function(pavrin_record_dir prefix out_var)
  pavrin_below("${prefix}" "share/pavrin" dir)
  set(${out_var} "${dir}" PARENT_SCOPE)
endfunction()

# Sets out_var to the absolute path with every link in it resolved, the part that does not exist
# yet taken as it stands.
function(pavrin_resolve path out_var)
  set(rest "")
  set(existing "${path}")
  while(NOT EXISTS "${existing}" AND NOT IS_SYMLINK "${existing}")
    get_filename_component(name "${existing}" NAME)
    get_filename_component(parent "${existing}" DIRECTORY)
    if(parent STREQUAL existing)
      break()
    endif()
    set(rest "/${name}${rest}")
    set(existing "${parent}")
  endwhile()
  file(REAL_PATH "${existing}" real)
  if(real STREQUAL "/" AND NOT rest STREQUAL "")
    set(real "")
  endif()
  set(${out_var} "${real}${rest}" PARENT_SCOPE)
endfunction()

# Holds lock until this process ends, so that the installs and uninstalls of one prefix take turns;
# sets out_var to 0, to "gone" when an uninstall removed the lock while this process waited for
# it, or to the reason why the lock cannot be had.
function(pavrin_lock_record lock out_var)
  # file(LOCK) fails hard on a lock that it cannot open, as another user's is.
  if(EXISTS "${lock}")
    execute_process(COMMAND test -w "${lock}" RESULT_VARIABLE unwritable)
    if(unwritable)
      set(${out_var} "this user may not write it" PARENT_SCOPE)
      return()
    endif()
  endif()
  file(LOCK "${lock}" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE result)
  if(result EQUAL 0 AND NOT EXISTS "${lock}")
    file(LOCK "${lock}" RELEASE)
    set(result gone)
  endif()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# Sets out_var to the text of record, each line ending with a newline, or to "" when there is none.
function(pavrin_read_record record out_var)
  set(text "")
  if(EXISTS "${record}")
    file(READ "${record}" text)
  endif()
  if(NOT text STREQUAL "" AND NOT text MATCHES "\n$")
    string(APPEND text "\n")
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
  # Readable by all, as what it tells of is, whatever the umask.
  file(CHMOD "${record}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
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

# Sets out_var to the packages of the system's package managers that own the paths (one a line),
# as "\n<path>\n=<package>\n" for each owned path; "" where neither dpkg nor rpm is there.
function(pavrin_package_owners paths out_var)
  set(owners "\n")
  find_program(dpkg_query dpkg-query NO_CACHE)
  if(dpkg_query AND NOT paths STREQUAL "")
    # dpkg-query reads *, ?, [ and \ as a pattern unless each is escaped.
    string(REGEX REPLACE "([][*?\\\\])" "\\\\\\1" patterns "${paths}")
    string(REGEX REPLACE "\n$" "" patterns "${patterns}")
    string(REPLACE "\n" ";" patterns "${patterns}")
    execute_process(COMMAND "${dpkg_query}" --search -- ${patterns}
                    OUTPUT_VARIABLE found ERROR_QUIET)
    while(NOT found STREQUAL "")
      pavrin_split_line("${found}" line found)
      if(line MATCHES "^([^ :]+(:[^ ,]+)?(, [^ ]+)*): (/.*)$")
        string(APPEND owners "${CMAKE_MATCH_4}\n=${CMAKE_MATCH_1}\n")
      endif()
    endwhile()
  endif()
  # rpm is asked only where its database is there, as a query would create one (Debian's rpm
  # keeps it in ~/.rpmdb), and where it holds a package.
  find_program(rpm rpm NO_CACHE)
  set(any "")
  if(rpm)
    execute_process(COMMAND "${rpm}" --eval "%{_dbpath}" OUTPUT_VARIABLE database ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_DIRECTORY "${database}")
      execute_process(COMMAND "${rpm}" -qa OUTPUT_VARIABLE any ERROR_QUIET)
    endif()
  endif()
  if(NOT any STREQUAL "")
    set(rest "${paths}")
    while(NOT rest STREQUAL "")
      pavrin_split_line("${rest}" path rest)
      execute_process(COMMAND "${rpm}" -qf --queryformat "%{NAME}\n" -- "${path}"
                      RESULT_VARIABLE result OUTPUT_VARIABLE package ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(result EQUAL 0)
        string(REPLACE "\n" ", " package "${package}")
        string(APPEND owners "${path}\n=${package}\n")
      endif()
    endwhile()
  endif()
  set(${out_var} "${owners}" PARENT_SCOPE)
endfunction()

# Sets out_var to the package that owns path according to owners (from pavrin_package_owners), or
# to "" when none does.
function(pavrin_owner owners path out_var)
  string(FIND "${owners}" "\n${path}\n=" at)
  set(package "")
  if(NOT at EQUAL -1)
    string(LENGTH "\n${path}\n=" skip)
    math(EXPR at "${at} + ${skip}")
    string(SUBSTRING "${owners}" ${at} -1 package)
    pavrin_split_line("${package}" package rest)
  endif()
  set(${out_var} "${package}" PARENT_SCOPE)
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
# whose digest stands beside path in record, or one under a staged name (new), and no package
# owns it. Sets out_var to "removed", "gone" (nothing is there), "left" (the file is not the one
# installed, or a package owns it; it stays) or "failed" (it could not be removed).
function(pavrin_uninstall_file path kind record owners out_var)
  if(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
    set(${out_var} gone PARENT_SCOPE)
    return()
  endif()
  pavrin_owner("${owners}" "${path}" package)
  if(NOT package STREQUAL "")
    message(STATUS "Leaving ${path}: the package ${package} owns it")
    set(${out_var} left PARENT_SCOPE)
    return()
  endif()
  if(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
    message(STATUS "Leaving ${path}: it is no longer the file that was installed")
    set(${out_var} left PARENT_SCOPE)
    return()
  endif()
  if(kind STREQUAL "file")
    file(SHA256 "${path}" digest)
    string(FIND "\n${record}" "\nfile ${digest} ${path}\n" at)
    if(at EQUAL -1)
      message(STATUS "Leaving ${path}: it was changed after it was installed")
      set(${out_var} left PARENT_SCOPE)
      return()
    endif()
  endif()
  pavrin_remove("${path}" error rm -f)
  if(NOT error STREQUAL "")
    message(STATUS "Cannot remove ${path}: ${error}")
    set(${out_var} failed PARENT_SCOPE)
  else()
    set(${out_var} removed PARENT_SCOPE)
  endif()
endfunction()

# Removes the directory at path when it is empty. Sets out_var as pavrin_uninstall_file does:
# "left" when it holds anything, "failed" when it is empty and still cannot be removed.
function(pavrin_uninstall_dir path out_var)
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

# Sets out_var to the paths of the new and file lines of lines, one a line.
function(pavrin_file_paths lines out_var)
  set(paths "")
  while(NOT lines STREQUAL "")
    pavrin_split_line("${lines}" line lines)
    if(line MATCHES "^(new|file [0-9a-f]+) (.*)$")
      string(APPEND paths "${CMAKE_MATCH_2}\n")
    endif()
  endwhile()
  set(${out_var} "${paths}" PARENT_SCOPE)
endfunction()

# Sets out_var to the number of "/" in path.
function(pavrin_depth path out_var)
  string(REGEX MATCHALL "/" steps "${path}")
  list(LENGTH steps depth)
  set(${out_var} ${depth} PARENT_SCOPE)
endfunction()

# Sets out_var to the directories of dirs (one a line) ordered deepest first. Installs at once
# to one prefix may record a directory after one inside it, so the record's order is not enough.
function(pavrin_deepest_first dirs out_var)
  set(deepest 0)
  set(rest "${dirs}")
  while(NOT rest STREQUAL "")
    pavrin_split_line("${rest}" dir rest)
    pavrin_depth("${dir}" depth)
    if(depth GREATER deepest)
      set(deepest ${depth})
    endif()
  endwhile()
  set(ordered "")
  foreach(level RANGE ${deepest} 0 -1)
    set(rest "${dirs}")
    while(NOT rest STREQUAL "")
      pavrin_split_line("${rest}" dir rest)
      pavrin_depth("${dir}" depth)
      if(depth EQUAL level)
        string(APPEND ordered "${dir}\n")
      endif()
    endwhile()
  endforeach()
  set(${out_var} "${ordered}" PARENT_SCOPE)
endfunction()

# Uninstalls what the dir, new and file lines of record tell of, but for the files of keep (file
# lines of the same form, which stay as they are): each other file while it is still what was
# installed and no package owns it, then each directory, deepest first, while it is empty and
# holds nothing that stays. Sets out_var to the lines that stay on the record (the directories
# that hold what stays, keep, and whatever could not be removed) and failed_var to whether
# anything could not be removed.
function(pavrin_uninstall_lines record keep out_var failed_var)
  pavrin_file_paths("${keep}" staying_paths)
  set(staying_paths "\n${staying_paths}")
  pavrin_file_paths("${record}" paths)
  pavrin_package_owners("${paths}" owners)

  set(staying_files "${keep}")
  set(seen "\n")
  set(dirs "")
  set(failed FALSE)
  set(rest "${record}")
  while(NOT rest STREQUAL "")
    pavrin_split_line("${rest}" line rest)
    if(line MATCHES "^dir (.*)$")
      string(APPEND dirs "${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^(new|file) ([0-9a-f]+ )?(.*)$")
      set(kind "${CMAKE_MATCH_1}")
      set(path "${CMAKE_MATCH_3}")
      string(FIND "${staying_paths}${seen}" "\n${path}\n" at)
      if(at EQUAL -1)
        string(APPEND seen "${path}\n")
        pavrin_uninstall_file("${path}" ${kind} "${record}" "${owners}" outcome)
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
  pavrin_deepest_first("${dirs}" rest)
  while(NOT rest STREQUAL "")
    pavrin_split_line("${rest}" dir rest)
    string(FIND "${seen}" "\n${dir}\n" at)
    if(NOT at EQUAL -1)
      continue()
    endif()
    string(APPEND seen "${dir}\n")
    string(FIND "${staying_paths}" "\n${dir}/" at)
    if(at EQUAL -1)
      pavrin_uninstall_dir("${dir}" outcome)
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
