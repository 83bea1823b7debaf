# The repository's base address is checked before anything is built; the subscription packages
# (tests/repository/check.sh) and, in the release build, the repository they subscribe to,
# served over loopback to apt in a Debian 11 root, to dnf and to zypper.
set(refused_repository_urls
  "http://pavrin.example/pavrin/packages/" "ftp://pavrin.example/" "https:///pavrin/"
  "https://user@pavrin.example/pavrin/" "https://pavrin.example/pavrin/?a=b"
  "https://pavrin.example/pavrin/#top" "https://pavrin.example/pavrin"
  "https://Pavrin.example/pavrin/" "https://pavrin.example/pavrin packages/")
# Each address is a row, repository_url_<verdict>_<index>, which passes when the check of url
# prints what matches expected.
set(check_repository_url "${CMAKE_CURRENT_SOURCE_DIR}/check_repository_url.cmake")
function(add_repository_url_row verdict index url expected)
  pavrin_add_check("repository_url_${verdict}_${index}"
    COMMAND "${CMAKE_COMMAND}" "-DURL=${url}" -P "${check_repository_url}" PASS "${expected}")
endfunction()
set(index 0)
foreach(url IN LISTS refused_repository_urls)
  math(EXPR index "${index} + 1")
  add_repository_url_row(refused ${index} "${url}" "^refused: [a-z]")
endforeach()
set(index 0)
foreach(url IN ITEMS "https://pavrin.example/pavrin/packages/" "https://pavrin.example:8443/p/"
                     "http://127.0.0.1:8080/" "http://localhost/pavrin/")
  math(EXPR index "${index} + 1")
  add_repository_url_row(accepted ${index} "${url}" "^accepted\n$")
endforeach()
pavrin_add_check(configure_refuses_a_bad_repository_url
  COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}"
          -B "${CMAKE_CURRENT_BINARY_DIR}/bad-repository-url" -DBUILD_TESTING=OFF
          "-DPAVRIN_REPOSITORY_URL=https://pavrin.example/packages"
  PASS "PAVRIN_REPOSITORY_URL[ \n]+'https://pavrin.example/packages'[ \n]+does not end"
  NATIVE "${native_same}" LABELS configure PROPERTIES COST 20)

set(repository "${CMAKE_CURRENT_SOURCE_DIR}/repository/check.sh")
pavrin_add_check(package_subscription
  COMMAND bash "${repository}" subscription "${CMAKE_CURRENT_BINARY_DIR}/subscription"
  NEEDS gpg cmake ninja dpkg-deb rpmbuild rpm lintian rpmlint
  NATIVE "${native_same}" LABELS package)

# The loopback proof, once, in the release build: it needs the release packages for amd64, the
# Debian 11 sysroot to build the next release against, and the Debian roots that apt runs in:
# Debian 11's and the Debian 13 root that CI keeps for its test run.
if(PAVRIN_RELEASE)
  pavrin_root(PAVRIN_TRIXIE_ROOT trixie
      "The Debian 13 root that the repository check runs apt in besides Debian 11's")
  pavrin_add_check(package_repository
    COMMAND bash "${repository}" repository "${CMAKE_CURRENT_BINARY_DIR}/repository"
            "${PAVRIN_ROOTS}/bullseye-sysroot-amd64" "${PAVRIN_ROOTS}/bullseye-root-amd64"
            "${PAVRIN_TRIXIE_ROOT}"
    NEEDS gpg cmake ninja apt-ftparchive createrepo_c modifyrepo_c rpmsign rpmkeys rpm python3 unshare chroot
          appstreamcli zypper rpmbuild rpm2cpio cpio
    LABELS package release PROPERTIES TIMEOUT 600)
  # The signing key's life over years, for apt in the Debian 12 root of a user's build, for dnf and
  # for zypper, with the clock moved by libfaketime.
  pavrin_add_check(package_repository_keys
    COMMAND bash "${repository}" keys "${CMAKE_CURRENT_BINARY_DIR}/repository-keys" "${PAVRIN_MINIMAL_ROOT}"
    NEEDS gpg cmake ninja apt-ftparchive createrepo_c modifyrepo_c rpmsign rpmbuild rpm python3 unshare chroot
          appstreamcli dnf zypper rpm2cpio cpio faketime
    LABELS package release PROPERTIES TIMEOUT 600)
endif()

# GNOME Software itself, over PackageKit, in the Debian 12 root that CI makes for it, subscribed
# over loopback: its search, details, install, offline update and removal.
pavrin_root(PAVRIN_SOFTWARE_ROOT bookworm-software
    "The Debian 12 root with GNOME Software that the software centre's check runs in")
pavrin_add_check(package_software_centre
  COMMAND bash "${repository}" software_centre "${CMAKE_CURRENT_BINARY_DIR}/software-centre"
          "${PAVRIN_SOFTWARE_ROOT}"
  NEEDS gpg cmake ninja dpkg-deb rpmbuild apt-ftparchive createrepo_c modifyrepo_c rpmsign rpm
        appstreamcli python3 unshare chroot ip
  NATIVE "the software centre's root installs the packages of this machine's architecture"
  LABELS package slow PACKAGES PROPERTIES TIMEOUT 900)
