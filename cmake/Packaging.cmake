# The .deb and the .rpm, built by CPack from the same install as everything else. Both are
# reproducible: every timestamp is SOURCE_DATE_EPOCH, which the packaging run sets to the release
# date unless the caller gives one.

set(CPACK_PACKAGE_NAME pavrin)
set(CPACK_PACKAGE_VENDOR "The pavrin developers")
set(CPACK_PACKAGE_CONTACT "The pavrin developers <dev@pavrin.example>")
# The summary names no package: both lintian and rpmlint object to one that repeats its name.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop launcher for a hosted web application")
# The description that the packages share; each package adds the address that it opens.
set(PAVRIN_PACKAGE_DESCRIPTION
    "Opens the hosted Pavrin application in a standalone app window of the first\n"
    "Chromium-family browser it finds, with its own menu entry and icon, and falls\n"
    "back to the desktop's default opener when there is no such browser.")
string(JOIN "" PAVRIN_PACKAGE_DESCRIPTION ${PAVRIN_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION "${PAVRIN_PACKAGE_DESCRIPTION}\nIt opens ${PAVRIN_APP_URL}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# What cpack creates itself would have the modes that the umask leaves: the directories above the
# install's own (./usr) and the members of the .deb are given theirs by the scripts that run
# before and after it packages, so that the packages are the same bytes under any umask, however
# cpack is run.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/scripts/PackageDirectories.cmake"
                            "${CMAKE_CURRENT_LIST_DIR}/scripts/RpmLicence.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/scripts/DebMembers.cmake")
set(CPACK_GENERATOR DEB RPM)
include(PackageArchitecture)
pavrin_package_architecture(CPACK_DEBIAN_PACKAGE_ARCHITECTURE CPACK_RPM_PACKAGE_ARCHITECTURE)

configure_file("${CMAKE_CURRENT_LIST_DIR}/scripts/PackagingRun.cmake.in" PackagingRun.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/PackagingRun.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PAVRIN_APP_URL}")
# dpkg-shlibdeps reads the libc6 dependency from this machine's libc6; a build against another
# C library reads it from the binary's symbol versions instead, when it packages.
if(PAVRIN_DEPENDS_FROM_SYMBOL_VERSIONS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The browsers pavrin knows, by their package names, which Debian, Fedora and openSUSE share.
set(PAVRIN_BROWSER_PACKAGES chromium google-chrome-stable microsoft-edge-stable brave-browser)
list(JOIN PAVRIN_BROWSER_PACKAGES " | " debian_browsers)
list(JOIN PAVRIN_BROWSER_PACKAGES " or " PAVRIN_RPM_BROWSERS)
# Recommended besides them: the package that subscribes apt to pavrin's repository
# (cmake/SubscriptionPackages.cmake), which the .rpm names as pavrin-release.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${debian_browsers}, xdg-utils, pavrin-apt-source")

# Fedora's and openSUSE's conventions; CMake 3.25's RPM generator takes neither the generic
# description nor a Recommends field, so both are given here.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_RELEASE_DIST OFF)
set(CPACK_RPM_PACKAGE_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL "${PAVRIN_APP_URL}")
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
set(PAVRIN_RPM_CHANGELOG_FILE "${PROJECT_BINARY_DIR}/rpm-changelog")
file(WRITE "${PAVRIN_RPM_CHANGELOG_FILE}" "${PAVRIN_RPM_CHANGELOG}")
set(CPACK_RPM_CHANGELOG_FILE "${PAVRIN_RPM_CHANGELOG_FILE}")
# The directories that the file system and other packages own: on Fedora and openSUSE the icon
# theme's belong to hicolor-icon-theme, which is required so that erasing pavrin leaves none of
# them unowned, and all others to the filesystem package.
set(CPACK_RPM_PACKAGE_REQUIRES hicolor-icon-theme)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/icons /usr/share/icons/hicolor
    /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps /usr/share/metainfo
    /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/share/licenses)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/pavrin/copyright")
string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
  "Recommends: (${PAVRIN_RPM_BROWSERS})"
  "Recommends: xdg-utils"
  "Recommends: pavrin-release"
  "%define _buildhost reproducible"
  "%define use_source_date_epoch_as_buildtime 1"
  "%define clamp_mtime_to_source_date_epoch 1"
  "%define _build_id_links none")

include(CPack)

add_custom_target(packages
  COMMAND "${CMAKE_CPACK_COMMAND}" --config "${PROJECT_BINARY_DIR}/CPackConfig.cmake"
          -B "${PROJECT_BINARY_DIR}/packages"
  COMMENT "Making the .deb and the .rpm in ${PROJECT_BINARY_DIR}/packages"
  VERBATIM)
add_dependencies(packages pavrin desktop_entries compressed_docs)

# The release tarball, from the files that git tracks, with pavrin.spec, which rpmbuild -ta builds
# from; pavrin.spec is made here, as its version and changelog are the changelog's.
# Its %files come from the list of what is installed (pavrin_installed): each directory as rpm's
# macro names it, the documentation as its directory, and the names that hold the host as patterns,
# as "rpmbuild -ta --define 'pavrin_host ...'" builds for another host; the manual page is matched
# under whatever compression the distribution's rpm gives it.
set(spec_files "")
foreach(file IN LISTS pavrin_installed)
  string(REPLACE "${PAVRIN_HOST}" "%{pavrin_host}" file "${file}")
  string(REGEX REPLACE "^(${CMAKE_INSTALL_DATADIR}/applications/)[^-]+-" "\\1*-" file "${file}")
  string(REGEX REPLACE "^(${CMAKE_INSTALL_DATADIR}/metainfo/).*(\\.pavrin\\.metainfo\\.xml)$"
         "\\1*\\2" file "${file}")
  string(REGEX REPLACE "^(${CMAKE_INSTALL_MANDIR}/.*)\\.gz$" "\\1*" file "${file}")
  string(REGEX REPLACE "^${CMAKE_INSTALL_DOCDIR}/.*" "%{_docdir}/pavrin" file "${file}")
  string(REGEX REPLACE "^${CMAKE_INSTALL_BINDIR}/" "%{_bindir}/" file "${file}")
  string(REGEX REPLACE "^${CMAKE_INSTALL_MANDIR}/" "%{_mandir}/" file "${file}")
  string(REGEX REPLACE "^${CMAKE_INSTALL_DATADIR}/" "%{_datadir}/" file "${file}")
  list(APPEND spec_files "${file}")
endforeach()
list(REMOVE_DUPLICATES spec_files)
list(JOIN spec_files "\n" PAVRIN_SPEC_FILES)
configure_file("${PROJECT_SOURCE_DIR}/packaging/pavrin.spec.in" pavrin.spec @ONLY)
add_custom_target(dist
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
          "-DOUTPUT_DIR=${PROJECT_BINARY_DIR}" "-DNAME=pavrin-${PROJECT_VERSION}"
          "-DEPOCH=${PAVRIN_RELEASE_EPOCH}" "-DSPEC=${PROJECT_BINARY_DIR}/pavrin.spec"
          -P "${CMAKE_CURRENT_LIST_DIR}/scripts/Dist.cmake"
  COMMENT "Making the release tarball pavrin-${PROJECT_VERSION}.tar.gz"
  VERBATIM)
