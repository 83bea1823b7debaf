# The install code that every install rule of pavrin runs, in the install script. Each rule adds
# a file to the plan of the install; the last one carries the plan out as a package manager does:
# - it stops before writing anything when a file that it would write belongs to a package of the
#   system's package manager, or was changed since an earlier install wrote it, or is not one that
#   an install wrote (the user's own); each such file is named, and stays as it is;
# - each file is written beside its place and renamed into it, so that it is never seen half
#   written, and a running pavrin can be replaced; its mode is 0755 for a program and 0644 for
#   anything else, and each directory that the install creates is 0755, whatever the umask;
# - the install is recorded in the prefix (see InstallRecord.cmake) as it goes: a directory before
#   it is created, a file under its staged name before it is written and with its digest before it
#   is put in place, so that an install that fails part-way or is killed can be uninstalled;
# - installing again to a prefix updates it: what an earlier install put there, from any build
#   tree, and this one does not is removed at the end, but only when this install ran every one of
#   its rules: one of less (a component, a mistyped configuration, a subdirectory) removes
#   nothing.
# An install with DESTDIR (neither empty nor "/"), as cpack's and distributions' are, stages the
# files for a package: it is the packager's to remove, and has no record.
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

# Starts the install, or the part of it in one directory: checks the prefix and makes it
# absolute, as the install's paths and the entries' Exec lines are. CMake drops the "/" of the
# prefix "/", which stays "/" here. strip is the tool that strips the program where the install
# is asked to.
function(pavrin_install_begin bindir strip)
  get_property(depth GLOBAL PROPERTY pavrin_install_depth)
  if(depth)
    math(EXPR depth "${depth} + 1")
    set_property(GLOBAL PROPERTY pavrin_install_depth ${depth})
    return()
  endif()
  set_property(GLOBAL PROPERTY pavrin_install_depth 1)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  if(prefix STREQUAL "")
    set(prefix "/")
  endif()
  pavrin_check_prefix("${prefix}")
  get_filename_component(prefix "${prefix}" ABSOLUTE)
  set(CMAKE_INSTALL_PREFIX "${prefix}")
  pavrin_installed_program("${bindir}" program)
  set(CMAKE_INSTALL_PREFIX "${prefix}" PARENT_SCOPE)

  set(destdir "$ENV{DESTDIR}")
  if(destdir MATCHES "^/+$")
    set(destdir "")
  endif()
  string(REGEX REPLACE "/+$" "" destdir "${destdir}")
  set_property(GLOBAL PROPERTY pavrin_install_destdir "${destdir}")
  set_property(GLOBAL PROPERTY pavrin_install_strip "${strip}")
  set_property(GLOBAL PROPERTY pavrin_install_steps 0)
  set_property(GLOBAL PROPERTY pavrin_install_done "\n")
  # A live install puts the uninstall script beside the record first, so that even one that is
  # killed part-way can be uninstalled.
  if(destdir STREQUAL "")
    pavrin_resolve("${prefix}" resolved)
    pavrin_record_dir("${resolved}" record_dir)
    pavrin_install_plan("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Uninstall.cmake" "${record_dir}"
                        uninstall.cmake FILE)
    pavrin_install_plan("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/InstallRecord.cmake" "${record_dir}"
                        InstallRecord.cmake FILE)
  endif()
endfunction()

# Adds to the plan the file name in dir (below the prefix, or absolute), made from source (a
# file) or from text (kind TEXT), as a PROGRAM, a FILE or a TEXT.
function(pavrin_install_plan source dir name kind)
  get_property(steps GLOBAL PROPERTY pavrin_install_steps)
  get_property(destdir GLOBAL PROPERTY pavrin_install_destdir)
  pavrin_installed_dir("${dir}" installed_dir)
  get_filename_component(target_dir "${destdir}${installed_dir}" ABSOLUTE)
  # One property a field: a text holds ";", which a list would split at.
  set_property(GLOBAL PROPERTY pavrin_install_${steps}_kind "${kind}")
  set_property(GLOBAL PROPERTY pavrin_install_${steps}_source "${source}")
  set_property(GLOBAL PROPERTY pavrin_install_${steps}_dir "${target_dir}")
  set_property(GLOBAL PROPERTY pavrin_install_${steps}_name "${name}")
  set_property(GLOBAL APPEND_STRING PROPERTY pavrin_install_done "${dir}/${name}\n")
  math(EXPR steps "${steps} + 1")
  set_property(GLOBAL PROPERTY pavrin_install_steps ${steps})
endfunction()

# Installs source as name in dir (below the prefix, or absolute), as a PROGRAM or a FILE.
function(pavrin_install_copy source dir name kind)
  pavrin_install_plan("${source}" "${dir}" "${name}" ${kind})
endfunction()

# Installs text as the file name in dir, as pavrin_install_copy does.
function(pavrin_install_text text dir name)
  pavrin_install_plan("${text}" "${dir}" "${name}" TEXT)
endfunction()

# Adds line to the record of this install, if it has one.
function(pavrin_install_note line)
  get_property(record GLOBAL PROPERTY pavrin_install_record)
  if(record)
    file(APPEND "${record}" "${line}\n")
  endif()
endfunction()

# Creates dir, 0755 whatever the umask. Sets error_var to "" when it did, else to what mkdir said.
function(pavrin_install_mkdir dir error_var)
  execute_process(COMMAND mkdir -m 0755 -- "${dir}" RESULT_VARIABLE result ERROR_VARIABLE error
                  ERROR_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0)
    set(error "")
  endif()
  set(${error_var} "${error}" PARENT_SCOPE)
endfunction()

# Sets out_var to the directories of dir and above it that do not exist yet, the highest first,
# one a line.
function(pavrin_missing_dirs dir out_var)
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
  set(${out_var} "${missing}" PARENT_SCOPE)
endfunction()

# Creates dir and the directories above it that do not exist yet, each on the record while it is
# created: a directory that cannot be created leaves the record as it was.
function(pavrin_install_dirs dir)
  pavrin_missing_dirs("${dir}" missing)
  get_property(record GLOBAL PROPERTY pavrin_install_record)
  while(NOT missing STREQUAL "")
    pavrin_split_line("${missing}" next missing)
    set(before "")
    if(record)
      pavrin_read_record("${record}" before)
    endif()
    pavrin_install_note("dir ${next}")
    pavrin_install_mkdir("${next}" error)
    if(NOT error STREQUAL "")
      if(record)
        pavrin_write_record("${record}" "${before}")
      endif()
      message(FATAL_ERROR " Cannot create the directory ${next}: ${error}")
    endif()
  endwhile()
endfunction()

# Writes target from source (a file, or the text itself for kind TEXT) as a step of the plan.
function(pavrin_install_write kind source target)
  get_filename_component(target_dir "${target}" DIRECTORY)
  get_filename_component(name "${target}" NAME)
  pavrin_install_dirs("${target_dir}")
  set(staged "${target_dir}/.${name}.pavrin-new")
  pavrin_install_note("new ${staged}")
  if(kind STREQUAL "TEXT")
    file(WRITE "${staged}" "${source}")
  else()
    file(COPY_FILE "${source}" "${staged}" RESULT copied)
    if(NOT copied EQUAL 0)
      file(REMOVE "${staged}")
      message(FATAL_ERROR "Cannot install ${target}: ${copied}")
    endif()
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
endfunction()

# Sets out_var to the target paths of the plan, one a line, each with every link in it resolved.
function(pavrin_planned_targets out_var)
  get_property(steps GLOBAL PROPERTY pavrin_install_steps)
  set(targets "")
  set(index 0)
  while(index LESS steps)
    get_property(target_dir GLOBAL PROPERTY pavrin_install_${index}_dir)
    get_property(name GLOBAL PROPERTY pavrin_install_${index}_name)
    pavrin_resolve("${target_dir}" target_dir)
    string(APPEND targets "${target_dir}/${name}\n")
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out_var} "${targets}" PARENT_SCOPE)
endfunction()

# Stops the install before it writes anything when a target (one a line) belongs to a package, or
# is there and is not what an earlier install recorded in record (a path) wrote there. A message
# that names a path gives it on a line that starts with a blank, which CMake does not wrap.
# An install writes each file on the record before it puts the file in place, so the record is
# read after the targets are: a file that an install at once to the same prefix has just put
# there is then on it.
function(pavrin_check_targets targets record)
  pavrin_package_owners("${targets}" owners)
  set(found "")
  set(theirs "")
  set(rest "${targets}")
  while(NOT rest STREQUAL "")
    pavrin_split_line("${rest}" target rest)
    pavrin_owner("${owners}" "${target}" package)
    if(NOT package STREQUAL "")
      message(FATAL_ERROR " pavrin was not installed: ${target} belongs to the package ${package}.")
    endif()
    if(IS_SYMLINK "${target}" OR IS_DIRECTORY "${target}")
      string(APPEND theirs "\n  ${target}")
    elseif(EXISTS "${target}")
      file(SHA256 "${target}" digest)
      string(APPEND found "file ${digest} ${target}\n")
    endif()
  endwhile()
  pavrin_read_record("${record}" text)
  while(NOT found STREQUAL "")
    pavrin_split_line("${found}" line found)
    string(FIND "\n${text}" "\n${line}\n" at)
    if(at EQUAL -1)
      string(REGEX REPLACE "^file [0-9a-f]+ " "" target "${line}")
      string(APPEND theirs "\n  ${target}")
    endif()
  endwhile()
  if(NOT theirs STREQUAL "")
    message(FATAL_ERROR "pavrin was not installed: these files were changed since an earlier "
                        "install wrote them, or no install wrote them; move them aside or remove "
                        "them, and install again:${theirs}")
  endif()
endfunction()

# Locks the record of prefix (resolved) and sets record_var to it; the directories that hold it
# are created first (they cannot be recorded before the lock is had), and their lines added to the
# record once it is. One that another install created meanwhile is that install's to record.
function(pavrin_install_lock prefix record_var)
  pavrin_record_dir("${prefix}" dir)
  foreach(attempt RANGE 3)
    pavrin_missing_dirs("${dir}" missing)
    set(created "")
    while(NOT missing STREQUAL "")
      pavrin_split_line("${missing}" next missing)
      pavrin_install_mkdir("${next}" error)
      if(error STREQUAL "")
        string(APPEND created "dir ${next}\n")
      elseif(NOT IS_DIRECTORY "${next}")
        message(FATAL_ERROR " Cannot create the directory ${next}: ${error}")
      endif()
    endwhile()
    pavrin_lock_record("${dir}/install.lock" locked)
    if(NOT locked STREQUAL "gone")
      break()
    endif()
  endforeach()
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "Cannot lock the install record in ${dir}: ${locked}")
  endif()
  set(record "${dir}/install.record")
  pavrin_read_record("${record}" text)
  pavrin_split_line("${text}" first earlier)
  if(NOT text STREQUAL "" AND NOT first STREQUAL "prefix ${prefix}")
    message(FATAL_ERROR "The install record ${record} is not that of ${prefix}")
  endif()
  pavrin_write_record("${record}" "prefix ${prefix}\n${earlier}${created}")
  set(${record_var} "${record}" PARENT_SCOPE)
endfunction()

# Adds record to those that the build tree remembers in the directory where: a file for each, named
# after the record's digest and holding its path, so that installs at once to different prefixes
# never write one file.
function(pavrin_remember where record)
  string(MD5 key "${record}")
  pavrin_write_record("${where}/${key}.where" "${record}\n")
endfunction()

# Sets out_var to lines without their new lines: the staged files that they name are gone.
function(pavrin_drop_staged lines out_var)
  set(kept "")
  while(NOT lines STREQUAL "")
    pavrin_split_line("${lines}" line lines)
    if(NOT line MATCHES "^new ")
      string(APPEND kept "${line}\n")
    endif()
  endwhile()
  set(${out_var} "${kept}" PARENT_SCOPE)
endfunction()

# Sets out_var to the rules of expected (destinations, one an argument) that did not run.
function(pavrin_missing_steps out_var)
  get_property(done GLOBAL PROPERTY pavrin_install_done)
  set(missing "")
  foreach(step IN LISTS ARGN)
    string(FIND "${done}" "\n${step}\n" at)
    if(at EQUAL -1)
      string(APPEND missing " ${step}")
    endif()
  endforeach()
  set(${out_var} "${missing}" PARENT_SCOPE)
endfunction()

# Ends the install, or the part of it in one directory: carries out the plan. A live install
# checks every target, locks the prefix's record, writes the files (the uninstall script beside
# the record first), and, when every rule of the expected ones (destination/name, one an
# argument) ran, removes what an earlier install put there and this one did not. The build tree
# remembers the record in where. CMake then writes its own list of the files installed to
# manifest; one left by another user, root after a sudo install, is removed first, as this user
# could not open it.
function(pavrin_install_finish manifest where)
  get_property(depth GLOBAL PROPERTY pavrin_install_depth)
  math(EXPR depth "${depth} - 1")
  set_property(GLOBAL PROPERTY pavrin_install_depth ${depth})
  if(depth GREATER 0)
    return()
  endif()
  if(NOT manifest STREQUAL "")
    file(REMOVE "${manifest}")
  endif()
  pavrin_missing_steps(missing ${ARGN})
  if(ARGC EQUAL 2)
    set(missing " whatever lies outside this directory")
  endif()
  get_property(destdir GLOBAL PROPERTY pavrin_install_destdir)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  set(record "")
  if(destdir STREQUAL "")
    pavrin_resolve("${prefix}" prefix)
    pavrin_record_dir("${prefix}" record_dir)
    pavrin_planned_targets(targets)
    # Checked before the lock, which creates the record's directory, so that a refused install
    # writes nothing; and again under the lock where another install changed the record meanwhile.
    pavrin_read_record("${record_dir}/install.record" checked)
    pavrin_check_targets("${targets}" "${record_dir}/install.record")
    pavrin_install_lock("${prefix}" record)
    pavrin_read_record("${record}" text)
    pavrin_split_line("${checked}" line checked)
    pavrin_split_line("${text}" line now)
    if(NOT now STREQUAL checked)
      pavrin_check_targets("${targets}" "${record}")
    endif()
    set_property(GLOBAL PROPERTY pavrin_install_record "${record}")
  endif()

  set_property(GLOBAL PROPERTY pavrin_install_files "")
  get_property(steps GLOBAL PROPERTY pavrin_install_steps)
  set(index 0)
  while(index LESS steps)
    foreach(field IN ITEMS kind source dir name)
      get_property(${field} GLOBAL PROPERTY pavrin_install_${index}_${field})
    endforeach()
    pavrin_resolve("${dir}" target_dir)
    pavrin_install_write(${kind} "${source}" "${target_dir}/${name}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target_dir}/${name}")
    math(EXPR index "${index} + 1")
  endwhile()
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)

  if(NOT destdir STREQUAL "")
    message(STATUS "pavrin is staged in ${destdir}: a staging install is not recorded")
    return()
  endif()
  get_property(installed GLOBAL PROPERTY pavrin_install_files)
  pavrin_read_record("${record}" text)
  pavrin_split_line("${text}" prefix_line lines)
  set(failed FALSE)
  if(missing STREQUAL "")
    pavrin_uninstall_lines("${lines}" "${installed}" staying failed)
  else()
    pavrin_drop_staged("${lines}" staying)
  endif()
  pavrin_write_record("${record}" "${prefix_line}\n${staying}")
  pavrin_remember("${where}" "${record}")
  if(failed)
    message(FATAL_ERROR "pavrin is installed, but what an earlier install put there could not all "
                        "be removed; it stays on the record, for the uninstall.")
  endif()
  if(NOT missing STREQUAL "")
    message(STATUS "Installed part of pavrin, what is listed above, and removed nothing: the "
                   "install did not run the rules for:${missing}")
  else()
    message(STATUS "pavrin is installed in ${prefix}; to uninstall it: "
                   "cmake -P ${record_dir}/uninstall.cmake")
  endif()
endfunction()
