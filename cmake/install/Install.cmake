# The steps of an install that run around the stock rules of Rules.cmake, in its order:
#   pavrin_install_begin       makes the prefix absolute or refuses it; a live install is staged
#   (the stock rules)          copy every file, with its mode, to DESTDIR or to the stage
#   pavrin_install_exec_lines  names the installed program in the menu entries
#   pavrin_install_commit      checks the stage against the prefix, then moves it in and records it
# The record and what removes files are uninstall.cmake's, which is installed beside the record.
cmake_policy(VERSION 3.25)
set(pavrin_functions_only TRUE)
include("${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake")
unset(pavrin_functions_only)
include("${CMAKE_CURRENT_LIST_DIR}/DesktopExec.cmake")

# Makes CMAKE_INSTALL_PREFIX absolute ("" for "/"), after refusing one that CMake would change: a
# ";" splits a list, a "\" becomes a "/". Without DESTDIR (or with "/"), points DESTDIR at a
# private stage below the build tree in binary_dir, so that the stock rules copy there and a killed
# install leaves nothing outside the tree, and sets pavrin_stage to it. The stage is one of the
# prefix, made afresh, so that installs from the tree to other prefixes can run at once.
function(pavrin_install_begin binary_dir bindir)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  if(prefix STREQUAL "")
    set(prefix "/")
  endif()
  if(prefix MATCHES "[;\\]")
    pavrin_stop("pavrin cannot be installed to '${prefix}': the path holds a ';' or a "
                "'\\', which CMake does not carry as it stands. Choose another prefix.")
  endif()
  get_filename_component(prefix "${prefix}" ABSOLUTE)
  # The rules join "${CMAKE_INSTALL_PREFIX}/bin", which must not start with "//".
  string(REGEX REPLACE "^/$" "" prefix "${prefix}")
  set(CMAKE_INSTALL_PREFIX "${prefix}")
  pavrin_installed_program("${bindir}" program)
  set(CMAKE_INSTALL_PREFIX "${prefix}" PARENT_SCOPE)
  if(NOT "$ENV{DESTDIR}" MATCHES "^/*$")
    return()
  endif()
  string(SHA256 key "${prefix}")
  string(SUBSTRING "${key}" 0 16 key)
  set(stage "${binary_dir}/install-stage-${key}")
  file(REMOVE_RECURSE "${stage}")
  file(MAKE_DIRECTORY "${stage}")
  set(ENV{DESTDIR} "${stage}")
  set(pavrin_stage "${stage}" PARENT_SCOPE)
endfunction()

# Sets Exec in each installed entry (ids, in applications) to the program in bindir, by its
# absolute path, as GLib drops an entry whose program is not on the session's PATH.
function(pavrin_install_exec_lines bindir applications)
  pavrin_installed_program("${bindir}" program)
  pavrin_exec_argument("${program}" exec)
  # The replacement text of string(REGEX REPLACE) reads \ as an escape.
  string(REPLACE "\\" "\\\\" exec "${exec}")
  foreach(id IN LISTS ARGN)
    set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${applications}/${id}")
    file(READ "${entry}" built)
    string(REGEX REPLACE "\nExec=pavrin\n" "\nExec=${exec}\n" text "${built}")
    if(text STREQUAL built)
      pavrin_stop("${entry} has no line 'Exec=pavrin' to name the installed program in")
    endif()
    file(WRITE "${entry}" "${text}")
  endforeach()
endfunction()

# Sets out_var to where rel (a path below the prefix) goes in prefix, its directory resolved.
function(pavrin_install_target prefix rel out_var)
  get_filename_component(dir "${rel}" DIRECTORY)
  get_filename_component(name "${rel}" NAME)
  pavrin_below("${prefix}" "${dir}" dir)
  pavrin_resolve("${dir}" dir)
  set(${out_var} "${dir}/${name}" PARENT_SCOPE)
endfunction()

# Appends to the dir lines of dirs_var each directory of dir and above it that does not exist yet
# and that they do not hold, the highest first.
function(pavrin_add_missing_dirs dir dirs_var)
  set(missing "")
  while(NOT IS_DIRECTORY "${dir}")
    string(FIND "\n${${dirs_var}}" "\ndir ${dir}\n" at)
    if(at EQUAL -1)
      set(missing "dir ${dir}\n${missing}")
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  set(${dirs_var} "${${dirs_var}}${missing}" PARENT_SCOPE)
endfunction()

# Stops the install, naming each target (one a line) that it must not replace: one that a package
# owns, or one that is there and is not what an install wrote as recorded in lines.
function(pavrin_check_targets targets lines)
  pavrin_package_owners("${targets}" owners)
  set(theirs "")
  while(NOT targets STREQUAL "")
    pavrin_pop(targets target)
    pavrin_not_as_written("${target}" "${lines}" "${owners}" reason)
    if(reason MATCHES "^the package (.*) owns it$")
      pavrin_stop("pavrin was not installed: ${target} belongs to the package ${CMAKE_MATCH_1}.")
    elseif(reason)
      string(APPEND theirs "\n  ${target}")
    endif()
  endwhile()
  if(theirs)
    pavrin_stop("pavrin was not installed: these files were changed since an install "
                "wrote them, or no install wrote them; move them aside or remove them, "
                "and install again:${theirs}")
  endif()
endfunction()

# Creates the directory of each dir line, the highest first, 0755 whatever the umask; where one
# cannot be created, removes those it made before it stops.
function(pavrin_make_dirs dir_lines)
  set(made "")
  while(NOT dir_lines STREQUAL "")
    pavrin_pop(dir_lines dir)
    string(REGEX REPLACE "^dir " "" dir "${dir}")
    pavrin_run("${dir}" error mkdir -m 0755)
    if(error)
      pavrin_remove_dirs("${made}" left failed)
      pavrin_stop("Cannot create the directory ${dir}: ${error}")
    endif()
    string(APPEND made "dir ${dir}\n")
  endwhile()
endfunction()

# Puts the staged file in place of target: copied beside it, then renamed over it, so that no one
# sees it half written and a running pavrin can be replaced.
function(pavrin_move_in staged target)
  get_filename_component(dir "${target}" DIRECTORY)
  get_filename_component(name "${target}" NAME)
  set(new "${dir}/.${name}.pavrin-new")
  file(COPY_FILE "${staged}" "${new}" RESULT failed)
  if(NOT failed)
    file(RENAME "${new}" "${target}" RESULT failed)
  endif()
  if(failed)
    file(REMOVE "${new}")
    pavrin_stop("Cannot install ${target}: ${failed}")
  endif()
  message(STATUS "Installing: ${target}")
endfunction()

# Carries out a live install: a whole one, checked against the prefix, is moved in from the stage
# and recorded; one of part (a component, a configuration that was not built) changes nothing.
# The build tree in binary_dir remembers the prefix for its uninstall target.
function(pavrin_install_commit binary_dir)
  if(NOT pavrin_stage)
    return()
  endif()
  set(ENV{DESTDIR} "")
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  set(staged "${pavrin_stage}${prefix}")
  file(STRINGS "${binary_dir}/installed-files.txt" planned)
  foreach(rel IN LISTS planned)
    if(NOT EXISTS "${staged}/${rel}")
      pavrin_stop("pavrin was not installed: this install of part of it (component "
                  "'${CMAKE_INSTALL_COMPONENT}', configuration '${CMAKE_INSTALL_CONFIG_NAME}')"
                  " lacks ${rel}, and pavrin is installed whole or not at all.")
    endif()
  endforeach()
  set(script share/pavrin/uninstall.cmake)
  file(MAKE_DIRECTORY "${staged}/share/pavrin")
  file(COPY_FILE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/uninstall.cmake" "${staged}/${script}")
  file(CHMOD "${staged}/${script}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  if(prefix STREQUAL "")
    set(prefix /)
  endif()
  pavrin_resolve("${prefix}" prefix)
  pavrin_below("${prefix}" share/pavrin record_dir)
  pavrin_read_record("${record_dir}" recorded earlier)
  pavrin_below("${prefix}" "" inside)
  set(targets "")
  set(files "")
  set(dirs "")
  foreach(rel IN ITEMS ${script} ${planned})
    pavrin_install_target("${prefix}" "${rel}" target)
    string(FIND "${target}" "${inside}" at)
    if(NOT at EQUAL 0)
      pavrin_stop("pavrin was not installed: a link in ${prefix} leads ${rel} out of it, "
                  "to ${target}.")
    endif()
    file(SHA256 "${staged}/${rel}" digest)
    string(APPEND targets "${target}\n")
    string(APPEND files "file ${digest} ${target}\n")
    get_filename_component(dir "${target}" DIRECTORY)
    pavrin_add_missing_dirs("${dir}" dirs)
  endforeach()
  pavrin_check_targets("${targets}" "${earlier}")

  # Everything is on the record before it is written, so that an install that fails or is
  # killed part-way is finished by the next one, and removed whole by the uninstall.
  pavrin_make_dirs("${dirs}")
  pavrin_write_record("${record_dir}" "${prefix}" "${earlier}${dirs}${files}")
  # The tree remembers the prefix now, so that its uninstall target finds an install that fails
  # part-way; not where another user (root) installs from the tree, which stays its owner's.
  pavrin_uid("${binary_dir}" tree_owner)
  pavrin_uid("" me)
  if(tree_owner STREQUAL me)
    file(WRITE "${binary_dir}/installed-to" "${record_dir}/uninstall.cmake")
  endif()
  set(rest "${targets}")
  foreach(rel IN ITEMS ${script} ${planned})
    pavrin_pop(rest target)
    pavrin_move_in("${staged}/${rel}" "${target}")
  endforeach()
  file(REMOVE_RECURSE "${pavrin_stage}")
  pavrin_remove_files("${earlier}" "${targets}" kept)
  pavrin_record_dirs("${earlier}" earlier_dirs)
  pavrin_write_record("${record_dir}" "${prefix}" "${earlier_dirs}${dirs}${files}${kept}")

  # CMake's own list of what it installed, in the build tree; one left by another user (root,
  # after a sudo install from this tree) is removed first, as this user could not replace it.
  file(REMOVE "${binary_dir}/install_manifest.txt")
  string(REGEX REPLACE "\n$" "" manifest "${targets}")
  string(REPLACE "\n" ";" manifest "${manifest}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${manifest}" PARENT_SCOPE)
  if(kept)
    pavrin_stop("pavrin is installed, but what an earlier install put there and this one "
                "does not could not all be removed; it stays on the record.")
  endif()
  message(STATUS "pavrin is installed in ${prefix}; to uninstall it: "
                 "cmake -P ${record_dir}/uninstall.cmake")
endfunction()
