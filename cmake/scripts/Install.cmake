# The install code that every install rule of pavrin runs, in the install script. It installs as a
# package manager does:
# - each file is written beside its place and renamed into it, so that it is never seen half
#   written, and a running pavrin can be replaced; its mode is 0755 for a program and 0644 for
#   anything else, and each directory that the install creates is 0755, whatever the umask;
# - the install is recorded as it goes (see InstallRecord.cmake): a directory before it is created
#   and a file with its digest before it is put in place, so that an install that fails part-way
#   can be taken back as far as it got;
# - installing again to a prefix updates it: what the earlier install put there and this one does
#   not is taken back at the end.
# An install with DESTDIR stages the files for a package, and cpack's and the tests' installs mark
# themselves as staging ones with PAVRIN_STAGING_INSTALL in the environment: a staging install is
# the packager's to remove, and has no record.
cmake_policy(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/InstallRecord.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../DesktopExec.cmake")

# Stops the install when prefix is one that the record and the menu entries cannot carry exactly.
function(pavrin_check_prefix prefix)
  string(FIND "${prefix}" ";" semicolon)
  string(FIND "${prefix}" "\\" backslash)
  if(NOT semicolon EQUAL -1)
    set(problem "a ';', which CMake reads as a separator of list elements")
  elseif(NOT backslash EQUAL -1)
    set(problem "a '\\', which CMake turns into a '/'")
  else()
    return()
  endif()
  message(FATAL_ERROR "pavrin cannot be installed to '${prefix}': the path holds ${problem}. "
                      "Choose another prefix.")
endfunction()

# Starts the install: checks the prefix and makes it absolute, as the install's paths and the
# entries' Exec lines are; unless the install is a staging one, locks the prefix's record in
# records and rewrites it, which proves it writable before anything is installed. strip is the
# tool that strips the program where the install is asked to.
function(pavrin_install_begin records bindir strip)
  pavrin_check_prefix("${CMAKE_INSTALL_PREFIX}")
  get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(CMAKE_INSTALL_PREFIX "${prefix}")
  pavrin_installed_program("${bindir}" program)
  set(CMAKE_INSTALL_PREFIX "${prefix}" PARENT_SCOPE)

  string(MD5 key "$ENV{DESTDIR}${prefix}")
  set_property(GLOBAL PROPERTY pavrin_install_scratch "${records}/${key}")
  set_property(GLOBAL PROPERTY pavrin_install_strip "${strip}")
  set_property(GLOBAL PROPERTY pavrin_install_record "")
  set_property(GLOBAL PROPERTY pavrin_install_files "")
  if(NOT "$ENV{DESTDIR}" STREQUAL "" OR DEFINED ENV{PAVRIN_STAGING_INSTALL})
    return()
  endif()
  pavrin_record_files("${records}" "${prefix}" record lock)
  pavrin_lock_record("${lock}" locked)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "Cannot lock the install record ${lock}: ${locked}")
  endif()
  pavrin_read_record("${record}" text)
  pavrin_split_line("${text}" first earlier)
  if(NOT text STREQUAL "" AND NOT first STREQUAL "prefix ${prefix}")
    message(FATAL_ERROR "The install record ${record} is not that of ${prefix}")
  endif()
  pavrin_write_record("${record}" "prefix ${prefix}\n${earlier}")
  set_property(GLOBAL PROPERTY pavrin_install_record "${record}")
endfunction()

# Adds line to the record of this install, if it has one.
function(pavrin_install_note line)
  get_property(record GLOBAL PROPERTY pavrin_install_record)
  if(record)
    file(APPEND "${record}" "${line}\n")
  endif()
endfunction()

# Creates dir and the directories above it that do not exist yet, each 0755 and on the record
# before it is created.
function(pavrin_install_dirs dir)
  set(missing "")
  set(above "${dir}")
  while(NOT IS_DIRECTORY "${above}")
    set(missing "${above}\n${missing}")
    get_filename_component(parent "${above}" DIRECTORY)
    if(parent STREQUAL above)
      break()
    endif()
    set(above "${parent}")
  endwhile()
  while(NOT missing STREQUAL "")
    pavrin_split_line("${missing}" next missing)
    pavrin_install_note("dir ${next}")
    file(MAKE_DIRECTORY "${next}")
    file(CHMOD "${next}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
  endwhile()
endfunction()

# Installs source as name in dir (below the prefix, or absolute), as a PROGRAM or a FILE.
function(pavrin_install_copy source dir name kind)
  pavrin_installed_dir("${dir}" dir)
  get_filename_component(target_dir "$ENV{DESTDIR}${dir}" ABSOLUTE)
  pavrin_install_dirs("${target_dir}")
  set(target "${target_dir}/${name}")
  set(staged "${target_dir}/.${name}.pavrin-new")

  file(COPY_FILE "${source}" "${staged}" RESULT copied)
  if(NOT copied EQUAL 0)
    file(REMOVE "${staged}")
    message(FATAL_ERROR "Cannot install ${target}: ${copied}")
  endif()
  set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(kind STREQUAL "PROGRAM")
    list(APPEND mode OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
    # cpack strips what it packages, and so does "cmake --install --strip".
    if(CMAKE_INSTALL_DO_STRIP)
      get_property(strip GLOBAL PROPERTY pavrin_install_strip)
      execute_process(COMMAND "${strip}" "${staged}" RESULT_VARIABLE stripped)
      if(NOT stripped EQUAL 0)
        file(REMOVE "${staged}")
        message(FATAL_ERROR "Cannot strip ${target}: ${stripped}")
      endif()
    endif()
  endif()
  file(CHMOD "${staged}" PERMISSIONS ${mode})

  file(SHA256 "${staged}" digest)
  pavrin_install_note("file ${digest} ${target}")
  set_property(GLOBAL APPEND_STRING PROPERTY pavrin_install_files "file ${digest} ${target}\n")
  file(RENAME "${staged}" "${target}" RESULT renamed)
  if(NOT renamed EQUAL 0)
    file(REMOVE "${staged}")
    message(FATAL_ERROR "Cannot install ${target}: ${renamed}")
  endif()
  message(STATUS "Installing: ${target}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# Installs text as the file name in dir, as pavrin_install_copy does.
function(pavrin_install_text text dir name)
  get_property(scratch GLOBAL PROPERTY pavrin_install_scratch)
  set(source "${scratch}.${name}")
  file(WRITE "${source}" "${text}")
  pavrin_install_copy("${source}" "${dir}" "${name}" FILE)
  file(REMOVE "${source}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# Ends the install: takes back what an earlier install to the prefix put there and this one did
# not, and leaves the record telling of this install alone. CMake then writes its own list of the
# files installed to manifest; one left by another user, root after a sudo install, is removed
# first, as this user could not open it.
function(pavrin_install_finish manifest)
  file(REMOVE "${manifest}")
  get_property(record GLOBAL PROPERTY pavrin_install_record)
  if(NOT record)
    return()
  endif()
  get_property(installed GLOBAL PROPERTY pavrin_install_files)
  pavrin_read_record("${record}" text)
  pavrin_split_line("${text}" prefix_line lines)
  pavrin_take_back("${lines}" "${installed}" staying failed)
  pavrin_write_record("${record}" "${prefix_line}\n${staying}")
  if(failed)
    message(FATAL_ERROR "pavrin is installed, but what an earlier install put there could not all "
                        "be taken back; it stays on the record, for the uninstall target.")
  endif()
endfunction()
