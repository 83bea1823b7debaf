# The steps of a live install (no DESTDIR) that run around the stock rules of Rules.cmake, in
# their order:
#   pavrin_install_begin       makes the prefix absolute or refuses it, and points DESTDIR at a stage
#   (the stock rules)          copy every file, with its mode, to DESTDIR or to the stage
#   pavrin_install_exec_lines  names the installed program in the menu entries
#   pavrin_install_commit      checks the stage against the prefix, records it and moves it in
# A staging install (DESTDIR) runs the first three, and its entries name the final path.
include("${CMAKE_CURRENT_LIST_DIR}/record.cmake")

# Sets out_var to the absolute path of the installed pavrin, from the binary directory as
# GNUInstallDirs gives it (below the prefix, unless it is absolute); stops the install when a
# desktop entry's Exec key cannot carry that path. A control character cannot be written in an
# entry's value at all. A "%" must be written "%%" there, and GLib looks for the program under the
# written name, "%%" and all, so it would drop the entry.
function(pavrin_installed_program bindir out_var)
  set(program "${bindir}/pavrin")
  if(NOT IS_ABSOLUTE "${bindir}")
    set(program "${CMAKE_INSTALL_PREFIX}/${program}")
  endif()
  string(ASCII 1 first)
  string(ASCII 31 last)
  if(program MATCHES "[${first}-${last}]")
    set(problem "a control character, which a desktop entry's Exec key cannot carry")
  elseif(program MATCHES "%")
    string(CONCAT problem "a '%', which a desktop entry's Exec key carries only as '%%', a name "
                          "that GLib then looks for and does not find")
  else()
    set(${out_var} "${program}" PARENT_SCOPE)
    return()
  endif()
  pavrin_stop("pavrin cannot be installed to '${program}': the path holds ${problem}. "
              "Choose another prefix.")
endfunction()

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
# absolute path, as GLib drops an entry whose program is not on the session's PATH: the one
# argument of the key, quoted where it holds a character that an Exec key reserves for quoting and
# the shell, with ", `, $ and \ escaped inside the quotes; then every \ escaped again for the
# key's value.
function(pavrin_install_exec_lines bindir applications)
  pavrin_installed_program("${bindir}" exec)
  if(exec MATCHES "[ \"'\\><~|&;$*?#()`]")
    string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" exec "${exec}")
    string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
  endif()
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

# Stops the install, naming each of targets (one a line) that it must not replace: one that a
# package owns, or one that is there and is not what an install wrote as recorded in lines.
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

# Creates the directory of each dir line that is missing, the highest first, 0755 whatever the
# umask; sets error_var to why one could not be created, else to "".
function(pavrin_make_dirs dir_lines error_var)
  set(${error_var} "" PARENT_SCOPE)
  while(NOT dir_lines STREQUAL "")
    pavrin_pop(dir_lines line)
    string(REGEX REPLACE "^dir " "" dir "${line}")
    if(NOT IS_DIRECTORY "${dir}")
      pavrin_run("${dir}" error mkdir -m 0755)
      if(error)
        set(${error_var} "Cannot create the directory ${dir}: ${error}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endwhile()
endfunction()

# Writes the record in dir, that of prefix holding lines, before any directory is made. Where dir
# is missing, the directories down to it are made with the record in them under a name of their
# own beside the highest, and renamed into place, so that none is ever there without the record
# that names it. What a killed install left under that name goes first.
function(pavrin_write_first_record dir prefix lines)
  if(IS_DIRECTORY "${dir}")
    pavrin_write_record("${dir}" "${prefix}" "${lines}")
    return()
  endif()
  set(top "${dir}")
  get_filename_component(parent "${top}" DIRECTORY)
  while(NOT IS_DIRECTORY "${parent}")
    set(top "${parent}")
    get_filename_component(parent "${top}" DIRECTORY)
  endwhile()
  get_filename_component(name "${top}" NAME)
  pavrin_below("${parent}" ".${name}.pavrin-new" new)
  string(LENGTH "${top}" length)
  set(chain "")
  set(at "${dir}")
  while(1)
    string(SUBSTRING "${at}" ${length} -1 below)
    set(chain "dir ${new}${below}\n${chain}")
    if(at STREQUAL top)
      break()
    endif()
    get_filename_component(at "${at}" DIRECTORY)
  endwhile()
  string(SUBSTRING "${dir}" ${length} -1 below)
  file(REMOVE_RECURSE "${new}")
  pavrin_make_dirs("${chain}" error)
  if(NOT error)
    pavrin_write_record("${new}${below}" "${prefix}" "${lines}")
    file(RENAME "${new}" "${top}" RESULT failed)
    if(failed)
      set(error "Cannot create the directory ${top}: ${failed}")
    endif()
  endif()
  if(error)
    file(REMOVE_RECURSE "${new}")
    pavrin_stop("${error}")
  endif()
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

# Carries out a live install: a whole one, checked against the prefix, is recorded and moved in
# from the stage; one of part (a component, a configuration that was not built) changes nothing.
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
  # The uninstall script carries the code that it shares with the install, so that it runs
  # where the source is gone.
  set(script share/pavrin/uninstall.cmake)
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/record.cmake" shared)
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/uninstall.cmake" own)
  file(WRITE "${staged}/${script}" "${shared}\n${own}")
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
    # Where rel goes: below the prefix, its directory resolved, and inside the prefix still.
    get_filename_component(dir "${rel}" DIRECTORY)
    get_filename_component(name "${rel}" NAME)
    pavrin_below("${prefix}" "${dir}" dir)
    pavrin_resolve("${dir}" dir)
    set(target "${dir}/${name}")
    string(FIND "${target}" "${inside}" at)
    if(NOT at EQUAL 0)
      pavrin_stop("pavrin was not installed: a link in ${prefix} leads ${rel} out of it, "
                  "to ${target}.")
    endif()
    file(SHA256 "${staged}/${rel}" digest)
    string(APPEND targets "${target}\n")
    string(APPEND files "file ${digest} ${target}\n")
    # The directories to create, the highest first, each once.
    set(missing "")
    while(NOT IS_DIRECTORY "${dir}")
      string(FIND "\n${dirs}" "\ndir ${dir}\n" at)
      if(at EQUAL -1)
        set(missing "dir ${dir}\n${missing}")
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    string(APPEND dirs "${missing}")
  endforeach()
  pavrin_check_targets("${targets}" "${earlier}")

  # Everything is on the record before it is made or written, so that an install that fails or
  # is killed part-way is finished by the next one, and removed whole by the uninstall.
  pavrin_write_first_record("${record_dir}" "${prefix}" "${earlier}${dirs}${files}")
  pavrin_make_dirs("${dirs}" error)
  if(error)
    # Where a directory cannot be made, nothing has been moved in yet: the install leaves what was
    # there before it, the record as it was and none of the directories.
    if(recorded)
      pavrin_write_record("${record_dir}" "${prefix}" "${earlier}")
    else()
      file(REMOVE "${record_dir}/install.record")
    endif()
    pavrin_remove_dirs("${dirs}" left failed)
    pavrin_stop("${error}")
  endif()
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
  string(REGEX REPLACE "\nfile [^\n]*" "" earlier_dirs "\n${earlier}")
  string(SUBSTRING "${earlier_dirs}" 1 -1 earlier_dirs)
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
