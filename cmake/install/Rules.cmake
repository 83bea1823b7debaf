# The install rules. Stock rules copy each file with its mode; the steps of install.cmake run
# around them. A package's staging install (DESTDIR) is then just the stock rules. A live install
# (no DESTDIR) has its files copied into a private stage first, and then checked against the
# prefix, recorded there, beside the uninstall script, and moved in.

set(pavrin_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(pavrin_program_mode ${pavrin_file_mode} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${pavrin_program_mode})
# A live install names each file where it goes in the prefix, not where it was staged.
set(CMAKE_INSTALL_MESSAGE NEVER)
set(pavrin_installed "")

# Installs source into destination, below the prefix, 0644, as name (its own name by default).
function(pavrin_install_file source destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "RENAME" "")
  get_filename_component(name "${source}" NAME)
  if(arg_RENAME)
    set(name "${arg_RENAME}")
  endif()
  install(FILES "${source}" DESTINATION "${destination}" RENAME "${name}"
          PERMISSIONS ${pavrin_file_mode})
  set(pavrin_installed ${pavrin_installed} "${destination}/${name}" PARENT_SCOPE)
endfunction()

set(install_code "${CMAKE_CURRENT_LIST_DIR}/install.cmake")
install(CODE "include([==[${install_code}]==])
pavrin_install_begin([==[${PROJECT_BINARY_DIR}]==] ${CMAKE_INSTALL_BINDIR})" ALL_COMPONENTS)
install(TARGETS pavrin RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
        PERMISSIONS ${pavrin_program_mode})
list(APPEND pavrin_installed "${CMAKE_INSTALL_BINDIR}/pavrin")
set(applications "${CMAKE_INSTALL_DATADIR}/applications")
foreach(id IN LISTS PAVRIN_DESKTOP_IDS)
  pavrin_install_file("${PROJECT_BINARY_DIR}/data/${id}" "${applications}")
endforeach()
install(CODE
  "pavrin_install_exec_lines(${CMAKE_INSTALL_BINDIR} ${applications} ${PAVRIN_DESKTOP_IDS})")
pavrin_install_file("${PROJECT_SOURCE_DIR}/data/pavrin.svg"
                    "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
                    RENAME "${PAVRIN_ICON_NAME}.svg")
pavrin_install_file("${PROJECT_BINARY_DIR}/data/${PAVRIN_COMPONENT_ID}.metainfo.xml"
                    "${CMAKE_INSTALL_DATADIR}/metainfo")
pavrin_install_file("${PROJECT_BINARY_DIR}/data/pavrin.1.gz" "${CMAKE_INSTALL_MANDIR}/man1")
pavrin_install_file("${PROJECT_SOURCE_DIR}/LICENSE" "${CMAKE_INSTALL_DOCDIR}" RENAME copyright)
pavrin_install_file("${PROJECT_BINARY_DIR}/data/changelog.gz" "${CMAKE_INSTALL_DOCDIR}")

# The one list of what an install writes below its prefix, one path a line: the install checks
# that it staged each, and the tests read it. pavrin.spec's %files come from the same list,
# pavrin_installed (cmake/Packaging.cmake).
list(JOIN pavrin_installed "\n" installed_text)
file(WRITE "${PROJECT_BINARY_DIR}/installed-files.txt" "${installed_text}\n")
install(CODE "pavrin_install_commit([==[${PROJECT_BINARY_DIR}]==])" ALL_COMPONENTS)

# The uninstall target runs the uninstall script of the prefix that this tree last installed to.
file(WRITE "${PROJECT_BINARY_DIR}/uninstall.cmake" [==[
set(remembered "${CMAKE_CURRENT_LIST_DIR}/installed-to")
if(NOT EXISTS "${remembered}")
  message(STATUS "No install from this build tree is known")
  return()
endif()
file(READ "${remembered}" script)
if(NOT EXISTS "${script}")
  string(REGEX REPLACE "/share/pavrin/uninstall.cmake$" "/" prefix "${script}")
  message(STATUS "Nothing to uninstall: pavrin is not installed in ${prefix}, where this build "
                 "tree last installed it")
  return()
endif()
include("${script}")
]==])
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" -P "${PROJECT_BINARY_DIR}/uninstall.cmake"
  COMMENT "Uninstalling pavrin from where this build tree last installed it"
  VERBATIM)
