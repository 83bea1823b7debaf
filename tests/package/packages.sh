#!/usr/bin/env bash
# Checks of the .deb and the .rpm that cpack makes, as distributions' own tools judge them, each
# run by CTest as "packages.sh <check> <args>", against the build's facts (tests/check_lib.sh).
# The checks read the packages in PAVRIN_PACKAGES, where "packages.sh build" makes them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/package_lib.sh"

# build: the .deb and the .rpm, as cpack makes them, in PAVRIN_PACKAGES; made again by
# "cpack -G DEB" and "cpack -G RPM" in the build tree under umask 077, they are the same bytes,
# and every directory in them is 0755.
check_build() {
  local build=$PAVRIN_BUILD_DIR out=$PAVRIN_PACKAGES generator
  rm -rf "$out"
  (umask 022 && cpack --config "$build/CPackConfig.cmake" -B "$out")
  ls -l "$out"
  for generator in DEB RPM; do
    (cd "$build" && umask 077 && cpack -G "$generator" -B "$out/umask-077") >/dev/null
  done
  same_packages "$out" "$out/umask-077" "from cpack -G in the build tree under umask 077"
  local directories
  directories=$({ dpkg-deb --contents "$(only_file "$out" 'pavrin_*.deb')" | awk '{print $1, $NF}'
    rpm -qplv "$(only_file "$out" 'pavrin-*.rpm')" 2>/dev/null | awk '{print $1, $NF}'; } |
    grep '^d' | grep -v '^drwxr-xr-x ' || true)
  [[ -z $directories ]] || fail "directories that are not 0755:"$'\n'"$directories"
}

# deb: the .deb's fields and contents, and an install into an empty root of its own, where the
# installed launcher starts a browser.
check_deb() {
  local version=$PAVRIN_VERSION arch=${PAVRIN_DEB_ARCHITECTURE:-$(dpkg --print-architecture)}
  local dir=$PAVRIN_PACKAGES
  local work=$dir/deb
  local deb
  deb=$(only_file "$dir" 'pavrin_*.deb')
  rm -rf "$work"
  mkdir -p "$work"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"

  [[ $(dpkg-deb --field "$deb" Package) == pavrin ]] || fail "wrong Package"
  [[ $(dpkg-deb --field "$deb" Version) == "$version" ]] || fail "wrong Version"
  [[ $(dpkg-deb --field "$deb" Architecture) == "$arch" ]] || fail "wrong Architecture"
  local field
  for field in Maintainer Section Priority Homepage Description Installed-Size; do
    [[ -n $(dpkg-deb --field "$deb" "$field") ]] || fail "no $field field"
  done
  dpkg-deb --field "$deb" Depends | grep -qE '(^|, )libc6( |,|$)' ||
    fail "Depends does not name libc6"
  local recommends
  recommends=$(dpkg-deb --field "$deb" Recommends)
  for field in chromium google-chrome-stable microsoft-edge-stable brave-browser xdg-utils \
    pavrin-apt-source; do
    grep -qw -- "$field" <<<"$recommends" || fail "Recommends lacks $field"
  done

  local contents
  contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
  for field in ./usr/bin/pavrin ./usr/share/applications/chrome- ./usr/share/applications/msedge- \
    ./usr/share/applications/brave- ./usr/share/icons/hicolor/scalable/apps/pavrin.svg \
    ./usr/share/metainfo/ ./usr/share/man/man1/pavrin.1.gz ./usr/share/doc/pavrin/copyright; do
    grep -qF -- "$field" <<<"$contents" || fail "the package does not hold $field"
  done
  local execs
  execs=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './usr/share/applications/*.desktop' |
    grep '^Exec=' | sort | uniq -c)
  [[ $execs =~ ^\ *3\ Exec=/usr/bin/pavrin$ ]] || fail "the package's entries run: $execs"

  # An empty dpkg root of the package's architecture: the package installs as it would on a
  # system, touching nothing outside, and the installed launcher starts a browser.
  local root="$work/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  if [[ $arch != "$(dpkg --print-architecture)" ]]; then
    dpkg --root="$root" --force-not-root --log=/dev/null --add-architecture "$arch"
  fi
  # dpkg looks for ldconfig and start-stop-daemon on the search path, which for a user lacks the
  # sbin directories that hold them.
  PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin" \
    dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb"
  [[ -x "$root/usr/bin/pavrin" ]] || fail "dpkg did not install /usr/bin/pavrin"
  dpkg --root="$root" -L pavrin | grep -q '^/usr/share/applications/chrome-.*\.desktop$' ||
    fail "dpkg does not list the menu entry"
  local browsers="$work/browsers"
  mkdir -p "$browsers"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"$0.args"\n' >"$browsers/chromium"
  chmod 755 "$browsers/chromium"
  env -i PATH="$browsers" "$root/usr/bin/pavrin" || fail "the installed launcher failed"
  grep -qx -- '--app=https://.*' "$browsers/chromium.args" ||
    fail "the installed launcher did not start chromium with --app=: $(cat "$browsers/chromium.args")"
  echo "the installed launcher started chromium with $(cat "$browsers/chromium.args")"
}

# lintian: lintian, pedantic and with every tag shown, finds nothing in the .deb.
check_lintian() {
  lintian_finds_nothing "$PAVRIN_PACKAGES"
}

# hardening: the binary that the .deb ships is hardened as distributions build theirs.
check_hardening() {
  local deb extracted=$PAVRIN_PACKAGES/extracted
  deb=$(only_file "$PAVRIN_PACKAGES" 'pavrin_*.deb')
  rm -rf "$extracted"
  dpkg-deb --extract "$deb" "$extracted"
  hardened "$extracted/usr/$(grep '^bin/' "$PAVRIN_INSTALLED_FILES")"
}

# rpmlint: rpmlint with Fedora's settings finds no error and no warning in the .rpm.
check_rpmlint() {
  rpmlint_finds_nothing "$PAVRIN_PACKAGES"
}

# rpm: the .rpm's name and fields, the files it owns, and an install into an empty root that
# erasing undoes whole.
check_rpm() {
  local rpm version=$PAVRIN_VERSION url=$PAVRIN_APP_URL arch=$PAVRIN_RPM_ARCHITECTURE
  local component_id=$PAVRIN_COMPONENT_ID dir=$PAVRIN_PACKAGES desktop_ids
  read -ra desktop_ids <<<"$PAVRIN_DESKTOP_IDS"
  # No architecture is this machine's.
  [[ -n $arch ]] || arch=$(rpm --eval '%{_arch}')
  rpm=$(only_file "$dir" "pavrin-$version-1.$arch.rpm")
  rpm -qpi "$rpm"
  query() { rpm -qp --queryformat "$1" "$rpm"; }
  [[ $(query '%{LICENSE}') == MIT ]] || fail "License is $(query '%{LICENSE}')"
  [[ $(query '%{URL}') == "$url" ]] || fail "URL is $(query '%{URL}')"
  [[ $(query '%{SUMMARY}') == "Desktop launcher for a hosted web application" ]] ||
    fail "Summary is $(query '%{SUMMARY}')"
  query '%{DESCRIPTION}' | grep -q '^Opens the hosted Pavrin application' ||
    fail "the description is not pavrin's: $(query '%{DESCRIPTION}')"
  [[ $(query '%{PREFIXES}') == "(none)" ]] || fail "the package is relocatable: $(query '%{PREFIXES}')"
  query '[%{CHANGELOGTEXT}\n]' | grep -q 'First release' || fail "no changelog"
  rpm -qp --requires "$rpm" | grep -q '^libc\.so\.6(GLIBC_' || fail "Requires not computed from the binary"
  rpm -qp --requires "$rpm" | grep -qx 'hicolor-icon-theme' || fail "the icon theme's directories are not required"
  local recommends
  recommends=$(rpm -qp --recommends "$rpm")
  [[ $recommends == "(chromium or google-chrome-stable or microsoft-edge-stable or brave-browser)"$'\n'"pavrin-release"$'\n'"xdg-utils" ]] ||
    fail "Recommends: $recommends"
  local owned expected
  owned=$(rpm -qpl "$rpm")
  expected=$(printf '%s\n' /usr/bin/pavrin "${desktop_ids[@]/#//usr/share/applications/}" \
    /usr/share/doc/pavrin /usr/share/doc/pavrin/changelog.gz \
    /usr/share/icons/hicolor/scalable/apps/pavrin.svg /usr/share/licenses/pavrin \
    /usr/share/licenses/pavrin/copyright /usr/share/man/man1/pavrin.1.gz \
    "/usr/share/metainfo/$component_id.metainfo.xml" | sort)
  [[ "$owned" == "$expected" ]] || fail "the package owns:"$'\n'"$owned"

  local root=$dir/root
  rm -rf "$root"
  mkdir "$root"
  rpm --root "$root" --initdb
  # Debian's rpm warns that it is meant for other systems; the root is one.
  rpm --root "$root" --install --nodeps --nosignature --ignorearch "$rpm" 2>&1 | grep -v '^rpm: ' || true
  [[ -x "$root/usr/bin/pavrin" ]] || fail "rpm did not install /usr/bin/pavrin"
  rpm --root "$root" --query pavrin
  rpm --root "$root" --erase pavrin 2>&1 | grep -v '^rpm: ' || true
  licence_kept "$rpm" "$root"
  ! rpm --root "$root" --query pavrin >/dev/null || fail "pavrin is still installed"
  # Erasing leaves only the directories that packages which every system has own, or the one
  # that pavrin requires.
  local left owned_elsewhere
  left=$(find "$root/usr" -printf '/usr/%P\n' | sed 's|/$||' | sort)
  owned_elsewhere=$(printf '%s\n' /usr /usr/bin /usr/share /usr/share/applications /usr/share/doc \
    /usr/share/licenses \
    /usr/share/icons /usr/share/man /usr/share/man/man1 /usr/share/metainfo \
    /usr/share/icons/hicolor /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps |
    sort)
  left=$(comm -23 <(echo "$left") <(echo "$owned_elsewhere"))
  [[ -z "$left" ]] || fail "erasing left: $left"
}

# metainfo: appstream-util, the software centres' other validator, accepts the software-centre
# metadata that the build makes too (desktop_metainfo runs appstreamcli).
check_metainfo() {
  appstream-util validate-relax --nonet "$PAVRIN_BUILD_DIR/data/$PAVRIN_COMPONENT_ID.metainfo.xml"
}

run_check "$@"
