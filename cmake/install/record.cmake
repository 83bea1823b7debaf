# What the install and the uninstall share: the install record, and what may be removed. The
# record, <prefix>/share/pavrin/install.record, is written by one user and acted on by that user
# alone, root included. Version 1 reads
#   pavrin install record of <prefix>
#   version 1
#   dir <path>             a directory that an install created, in the order it was created
#   file <sha256> <path>   a file that an install wrote, and what it wrote there
#   end
# A record without the version line is of version 1: installs wrote it so before the line was
# added. Every path is inside the prefix with every link in it resolved, so that a prefix reached
# by two spellings, or a link inside it, names each file once. A record is read line by line as
# text, never as a CMake list, which a "[" in a path would change.
cmake_policy(VERSION 3.25)
set(pavrin_record_version 1)

# Stops with the message that the arguments make, unwrapped, as it names paths; the stage of an
# install that stops goes with it.
function(pavrin_stop)
  if(pavrin_stage)
    file(REMOVE_RECURSE "${pavrin_stage}")
  endif()
  set(message "")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE ${last})
    string(APPEND message "${ARGV${index}}")
  endforeach()
  message(FATAL_ERROR " ${message}")
endfunction()

# Sets line_var to the first line of the text in text_var, which keeps what follows it.
function(pavrin_pop text_var line_var)
  string(FIND "${${text_var}}" "\n" end)
  if(end EQUAL -1)
    set(${line_var} "${${text_var}}" PARENT_SCOPE)
    set(${text_var} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${${text_var}}" 0 ${end} line)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${${text_var}}" ${end} -1 rest)
  set(${line_var} "${line}" PARENT_SCOPE)
  set(${text_var} "${rest}" PARENT_SCOPE)
endfunction()

# Sets out_var to rel (relative, or "") below prefix; the prefix "/" joins without a doubled "/".
function(pavrin_below prefix rel out_var)
  string(REGEX REPLACE "/$" "" prefix "${prefix}")
  set(${out_var} "${prefix}/${rel}" PARENT_SCOPE)
endfunction()

# Sets out_var to the absolute path with every link in it resolved, the part that does not exist
# yet taken as it stands.
function(pavrin_resolve path out_var)
  set(rest "")
  while(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
    get_filename_component(name "${path}" NAME)
    get_filename_component(parent "${path}" DIRECTORY)
    if(parent STREQUAL path)
      break()
    endif()
    set(rest "/${name}${rest}")
    set(path "${parent}")
  endwhile()
  file(REAL_PATH "${path}" real)
  string(REGEX REPLACE "/$" "" real "${real}")
  if(real STREQUAL "" AND rest STREQUAL "")
    set(real /)
  endif()
  set(${out_var} "${real}${rest}" PARENT_SCOPE)
endfunction()

# Sets out_var to the user id that owns path, or to this process's own for "".
function(pavrin_uid path out_var)
  if(path STREQUAL "")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    execute_process(COMMAND stat -c %u -- "${path}" OUTPUT_VARIABLE uid
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(${out_var} "${uid}" PARENT_SCOPE)
endfunction()

# Stops, naming the reason, when record cannot be acted on.
function(pavrin_refuse_record record reason)
  pavrin_stop("Nothing was changed: the install record ${record} ${reason}.")
endfunction()

# Reads the record in dir, after checking that it is this user's, of a version this code knows,
# whole, and that of the prefix it lies in; sets prefix_var to its prefix and lines_var to its dir
# and file lines, each ending with a newline; both are "" where there is no record.
function(pavrin_read_record dir prefix_var lines_var)
  set(record "${dir}/install.record")
  set(${prefix_var} "" PARENT_SCOPE)
  set(${lines_var} "" PARENT_SCOPE)
  if(NOT EXISTS "${record}" AND NOT IS_SYMLINK "${record}")
    return()
  endif()
  pavrin_uid("${record}" owner)
  pavrin_uid("" me)
  if(NOT owner STREQUAL me)
    execute_process(COMMAND stat -c %U -- "${record}" OUTPUT_VARIABLE name
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    pavrin_refuse_record("${record}" "belongs to the user ${name} (${owner}), and only that user \
may install to its prefix or uninstall from it")
  endif()
  if(IS_SYMLINK "${record}")
    pavrin_refuse_record("${record}" "is a link")
  endif()
  file(READ "${record}" text)
  set(version 1)
  if(text MATCHES "^pavrin install record of [^\n]*\nversion ([^\n]*)\n")
    set(version "${CMAKE_MATCH_1}")
  endif()
  if(NOT version STREQUAL pavrin_record_version)
    pavrin_refuse_record("${record}" "is of version ${version}, which this pavrin cannot read; \
uninstall with the pavrin that wrote it")
  endif()
  string(REGEX REPLACE "^([^\n]*\n)version [^\n]*\n" "\\1" text "${text}")
  if(NOT text MATCHES "^pavrin install record of (/[^\n]*)\n(.*\n)?end\n?$")
    pavrin_refuse_record("${record}" "cannot be read whole: it does not start and end as one does")
  endif()
  set(prefix "${CMAKE_MATCH_1}")
  set(lines "${CMAKE_MATCH_2}")
  pavrin_below("${prefix}" share/pavrin expected)
  pavrin_resolve("${dir}" real)
  if(NOT real STREQUAL expected)
    pavrin_refuse_record("${record}" "is that of ${prefix}, not of the prefix it lies in")
  endif()
  pavrin_below("${prefix}" "" inside)
  set(rest "${lines}")
  while(NOT rest STREQUAL "")
    pavrin_pop(rest line)
    if(NOT line MATCHES "^(dir|file [0-9a-f]+) (.*)$")
      pavrin_refuse_record("${record}" "cannot be read whole: it holds the line '${line}'")
    endif()
    # A file lies inside the prefix; a directory may be the prefix or one above it, where the
    # install created those too.
    set(path "${CMAKE_MATCH_2}")
    string(FIND "${path}" "${inside}" at)
    set(above -1)
    if(line MATCHES "^dir ")
      string(FIND "${prefix}/" "${path}/" above)
    endif()
    if(NOT (at EQUAL 0 OR above EQUAL 0) OR path MATCHES "/(\\.\\.?)?(/|$)")
      pavrin_refuse_record("${record}" "names ${path}, which is not inside ${prefix}")
    endif()
  endwhile()
  set(${prefix_var} "${prefix}" PARENT_SCOPE)
  set(${lines_var} "${lines}" PARENT_SCOPE)
endfunction()

# Replaces the record in dir with that of prefix holding lines: written beside, readable by all
# whatever the umask, and renamed into place, so that it is always whole.
function(pavrin_write_record dir prefix lines)
  set(record "${dir}/install.record")
  file(WRITE "${record}.new"
       "pavrin install record of ${prefix}\nversion ${pavrin_record_version}\n${lines}end\n")
  file(CHMOD "${record}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${record}.new" "${record}" RESULT failed)
  if(failed)
    pavrin_stop("Cannot write the install record ${record}: ${failed}")
  endif()
endfunction()

# Sets out_var to what the packages of dpkg and rpm own of paths (one a line), one line for each
# path that one owns, "<packages>: <path>", in the form of dpkg-query --search.
function(pavrin_package_owners paths out_var)
  set(owners "")
  find_program(dpkg_query dpkg-query NO_CACHE)
  if(dpkg_query AND NOT paths STREQUAL "")
    # dpkg-query takes patterns, and the paths go to it as its arguments. Each character that a
    # pattern or a CMake list reads on its own terms ("*?[]\;") is asked as "?", which matches
    # it too; only the lines of the exact paths count.
    string(REGEX REPLACE "[][*?\\\\;]" "?" patterns "${paths}")
    string(REGEX REPLACE "\n$" "" patterns "${patterns}")
    string(REPLACE "\n" ";" patterns "${patterns}")
    execute_process(COMMAND "${dpkg_query}" --search -- ${patterns}
                    RESULT_VARIABLE status OUTPUT_VARIABLE owners ERROR_VARIABLE error)
    # It ends with 1 where it finds no package for a path.
    if(NOT status MATCHES "^[01]$")
      pavrin_stop("Cannot ask dpkg which packages own pavrin's files: ${error}")
    endif()
  endif()
  # rpm is asked only where its database is, as a query would create one. rpm -qf ends with the
  # number of paths that it finds no package for.
  find_program(rpm rpm NO_CACHE)
  if(rpm)
    execute_process(COMMAND "${rpm}" --eval "%{_dbpath}" OUTPUT_VARIABLE database ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(rpm AND IS_DIRECTORY "${database}")
    while(NOT paths STREQUAL "")
      pavrin_pop(paths path)
      execute_process(COMMAND "${rpm}" -qf --queryformat "%{NAME}\n" -- "${path}"
                      RESULT_VARIABLE status OUTPUT_VARIABLE package ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(status EQUAL 0)
        string(REPLACE "\n" ", " package "${package}")
        string(APPEND owners "${package}: ${path}\n")
      endif()
    endwhile()
  endif()
  set(${out_var} "${owners}" PARENT_SCOPE)
endfunction()

# Sets reason_var to why the file at path may not be replaced or removed: a package owns it (as
# the lines of owners tell), or it is there and is not what an install wrote as lines record it;
# else to "".
function(pavrin_not_as_written path lines owners reason_var)
  set(reason "")
  string(FIND "\n${owners}" ": ${path}\n" at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "\n${owners}" 0 ${at} before)
    string(REGEX MATCH "[^\n]*$" package "${before}")
    set(reason "the package ${package} owns it")
  elseif(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
    set(reason "it is no longer the file that was installed")
  elseif(EXISTS "${path}")
    file(SHA256 "${path}" digest)
    string(FIND "${lines}" "file ${digest} ${path}\n" at)
    if(at EQUAL -1)
      set(reason "it was changed after it was installed")
    endif()
  endif()
  set(${reason_var} "${reason}" PARENT_SCOPE)
endfunction()

# Runs "<command> -- path"; sets error_var to "" when it succeeded, else to what it said.
function(pavrin_run path error_var)
  execute_process(COMMAND ${ARGN} -- "${path}" RESULT_VARIABLE failed ERROR_VARIABLE error
                  ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT failed)
    set(error "")
  elseif(error STREQUAL "")
    set(error "${failed}")
  endif()
  set(${error_var} "${error}" PARENT_SCOPE)
endfunction()

# Removes each file that lines record, but for the paths of except (one a line), while it is what
# an install wrote there, no package owns it, and no link leads its directory elsewhere, together
# with a copy of it left half-way into place; names what it leaves. Sets kept_var to the file
# lines of those that could not be removed.
function(pavrin_remove_files lines except kept_var)
  set(paths "")
  set(seen "\n${except}")
  set(rest "${lines}")
  while(NOT rest STREQUAL "")
    pavrin_pop(rest line)
    if(line MATCHES "^file [0-9a-f]+ (.*)$")
      string(FIND "${seen}" "\n${CMAKE_MATCH_1}\n" at)
      if(at EQUAL -1)
        string(APPEND seen "${CMAKE_MATCH_1}\n")
        string(APPEND paths "${CMAKE_MATCH_1}\n")
      endif()
    endif()
  endwhile()
  pavrin_package_owners("${paths}" owners)
  set(kept "")
  while(NOT paths STREQUAL "")
    pavrin_pop(paths path)
    get_filename_component(dir "${path}" DIRECTORY)
    get_filename_component(name "${path}" NAME)
    if(NOT IS_DIRECTORY "${dir}")
      continue()
    endif()
    file(REAL_PATH "${dir}" real)
    if(NOT real STREQUAL dir)
      message(STATUS "Leaving ${path}: a link leads its directory to ${real}")
      continue()
    endif()
    set(new "${dir}/.${name}.pavrin-new")
    if(EXISTS "${new}" AND NOT IS_SYMLINK "${new}" AND NOT IS_DIRECTORY "${new}")
      file(REMOVE "${new}")
    endif()
    if(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
      continue()
    endif()
    pavrin_not_as_written("${path}" "${lines}" "${owners}" reason)
    if(reason)
      message(STATUS "Leaving ${path}: ${reason}")
      continue()
    endif()
    pavrin_run("${path}" error rm -f)
    if(error)
      message(STATUS "Cannot remove ${path}: ${error}")
      file(SHA256 "${path}" digest)
      string(APPEND kept "file ${digest} ${path}\n")
    else()
      message(STATUS "Removing ${path}")
    endif()
  endwhile()
  set(${kept_var} "${kept}" PARENT_SCOPE)
endfunction()

# Removes the directories of the dir lines of lines, the last first, while they are empty, and
# names those that are not; sets left_var to the dir lines of those that are left, and failed_var
# to whether one that was empty could not be removed.
function(pavrin_remove_dirs lines left_var failed_var)
  set(dirs "")
  while(NOT lines STREQUAL "")
    pavrin_pop(lines line)
    if(line MATCHES "^dir (.*)$")
      set(dirs "${CMAKE_MATCH_1}\n${dirs}")
    endif()
  endwhile()
  set(left "")
  set(failed FALSE)
  while(NOT dirs STREQUAL "")
    pavrin_pop(dirs dir)
    if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
      pavrin_run("${dir}" error rmdir --ignore-fail-on-non-empty)
      if(error)
        message(STATUS "Cannot remove ${dir}: ${error}")
        set(failed TRUE)
      elseif(IS_DIRECTORY "${dir}")
        message(STATUS "Leaving ${dir}: it holds what is not pavrin's")
      endif()
      if(IS_DIRECTORY "${dir}")
        set(left "dir ${dir}\n${left}")
      endif()
    endif()
  endwhile()
  set(${left_var} "${left}" PARENT_SCOPE)
  set(${failed_var} ${failed} PARENT_SCOPE)
endfunction()
