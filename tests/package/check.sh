#!/usr/bin/env bash
# Checks of the packages and the install as distributions' own tools judge them, each run by CTest
# as "check.sh <check> <args>". A check whose tool is missing exits 77, which CTest reports as
# skipped.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../check_lib.sh"

# The one file in dir whose name matches pattern.
only_file() {
  local dir=$1 pattern=$2 found
  found=$(find "$dir" -maxdepth 1 -name "$pattern" -print)
  [[ -n "$found" && $(wc -l <<<"$found") -eq 1 ]] || fail "no single $pattern in $dir: $found"
  echo "$found"
}

# build <build dir> <out dir>: the .deb and the .rpm, as cpack makes them.
check_build() {
  need cpack dpkg-deb dpkg-shlibdeps rpmbuild
  local build=$1 out=$2
  rm -rf "$out"
  cpack --config "$build/CPackConfig.cmake" -B "$out"
  ls -l "$out"
}

# lintian <dir>: lintian, pedantic and with every tag shown, finds nothing in the .deb.
check_lintian() {
  need lintian
  local deb output
  deb=$(only_file "$1" 'pavrin_*.deb')
  output=$(lintian --pedantic --display-info --display-experimental --tag-display-limit 0 "$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
  echo "lintian --pedantic: ${output:-no tags}"
  [[ -z "$output" ]] || fail "lintian: $output"
}

# hardening <dir>: the binary that the .deb ships is hardened as distributions build theirs.
check_hardening() {
  need hardening-check dpkg-deb
  local deb extracted=$1/extracted
  deb=$(only_file "$1" 'pavrin_*.deb')
  rm -rf "$extracted"
  dpkg-deb --extract "$deb" "$extracted"
  hardened "$extracted/usr/bin/pavrin"
}

# Fails unless hardening-check finds binary position-independent, stack-protected, with
# read-only relocations and immediate binding.
hardened() {
  local output check
  output=$(hardening-check "$1" || true)
  echo "$output"
  for check in "Position Independent Executable" "Stack protected" "Read-only relocations" \
    "Immediate binding"; do
    grep -q "^ $check: yes" <<<"$output" || fail "hardening-check: $check is not yes"
  done
}

# rpmlint <dir> <config>: rpmlint with Fedora's settings finds no error and no warning in the
# .rpm, but its own false positive: it looks for the manual page under the uncompressed name.
check_rpmlint() {
  need rpmlint
  local rpm output unexpected
  rpm=$(only_file "$1" 'pavrin-*.rpm')
  output=$(rpmlint -c "$2" "$rpm" 2>&1 || true)
  echo "$output"
  unexpected=$(grep -E ': [EW]: ' <<<"$output" |
    grep -vxF "pavrin.$(rpm -qp --queryformat '%{ARCH}' "$rpm"): W: no-manual-page-for-binary pavrin" ||
    true)
  [[ -z "$unexpected" ]] || fail "rpmlint: $unexpected"
  grep -qE '^ *1 packages .* 0 errors' <<<"$output" || fail "rpmlint did not check the package"
}

# rpm <dir> <version> <url> [<arch>]: the .rpm's name and fields, the files it owns, and an
# install into an empty root that erasing undoes. The architecture is this machine's
# unless given.
check_rpm() {
  need rpm
  local rpm version=$2 url=$3 arch=${4:-$(rpm --eval '%{_arch}')}
  rpm=$(only_file "$1" "pavrin-$version-1.$arch.rpm")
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
  [[ $recommends == "(chromium or google-chrome-stable or microsoft-edge-stable or brave-browser)"$'\n'"xdg-utils" ]] ||
    fail "Recommends: $recommends"
  local owned expected
  owned=$(rpm -qpl "$rpm")
  expected=$(printf '%s\n' /usr/bin/pavrin \
    /usr/share/applications/{brave,chrome,msedge}-pavrin.example__pavrin_app_-Default.desktop \
    /usr/share/doc/pavrin /usr/share/doc/pavrin/changelog.gz /usr/share/doc/pavrin/copyright \
    /usr/share/icons/hicolor/scalable/apps/pavrin.svg /usr/share/man/man1/pavrin.1.gz \
    /usr/share/metainfo/example.pavrin.pavrin.metainfo.xml)
  [[ "$owned" == "$expected" ]] || fail "the package owns:"$'\n'"$owned"

  local root=$1/root
  rm -rf "$root"
  mkdir "$root"
  rpm --root "$root" --initdb
  # Debian's rpm warns that it is meant for other systems; the root is one.
  rpm --root "$root" --install --nodeps --nosignature --ignorearch "$rpm" 2>&1 | grep -v '^rpm: ' || true
  [[ -x "$root/usr/bin/pavrin" ]] || fail "rpm did not install /usr/bin/pavrin"
  rpm --root "$root" --query pavrin
  rpm --root "$root" --erase pavrin 2>&1 | grep -v '^rpm: ' || true
  ! rpm --root "$root" --query pavrin >/dev/null || fail "pavrin is still installed"
  # Erasing leaves only the directories that packages which every system has own, or the one
  # that pavrin requires.
  local left owned_elsewhere
  left=$(find "$root/usr" -printf '/usr/%P\n' | sed 's|/$||' | sort)
  owned_elsewhere=$(printf '%s\n' /usr /usr/bin /usr/share /usr/share/applications /usr/share/doc \
    /usr/share/icons /usr/share/man /usr/share/man/man1 /usr/share/metainfo \
    /usr/share/icons/hicolor /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps |
    sort)
  left=$(comm -23 <(echo "$left") <(echo "$owned_elsewhere"))
  [[ -z "$left" ]] || fail "erasing left: $left"
}

# metainfo <file>: both validators of the field accept the software-centre metadata.
check_metainfo() {
  need appstreamcli appstream-util
  appstreamcli validate --no-net --pedantic "$1"
  appstream-util validate-relax --nonet "$1"
}

# reproducible <source dir> <work dir> <release epoch>: two clean builds in different directories,
# under different umasks, give byte-identical packages, with every timestamp the release date, and
# so does a third packaging under yet another umask; a SOURCE_DATE_EPOCH that the caller sets is
# honoured.
check_reproducible() {
  need cpack dpkg-deb rpmbuild rpm
  local source=$1 work=$2 epoch=$3 tree umask
  rm -rf "$work"
  for tree in "$work/one:022" "$work/a-second-build-tree:077"; do
    umask=${tree##*:}
    tree=${tree%:*}
    (umask "$umask" && fresh_build "$source" "$tree" &&
      cd "$tree" && env -u SOURCE_DATE_EPOCH cpack -B "$tree/packages" >/dev/null)
  done
  (umask 002 && cd "$work/one" && env -u SOURCE_DATE_EPOCH cpack -B "$work/umask-002" >/dev/null)
  local package other
  for package in 'pavrin_*.deb' 'pavrin-*.rpm'; do
    for other in "$work/a-second-build-tree/packages" "$work/umask-002"; do
      cmp "$(only_file "$work/one/packages" "$package")" "$(only_file "$other" "$package")" ||
        fail "$package differs between $work/one/packages and $other"
    done
    echo "$package: identical from both builds, under umasks 022, 077 and 002"
  done
  packaged_at "$work/one/packages" "$epoch"

  local later=$((epoch + 86400))
  (cd "$work/one" && SOURCE_DATE_EPOCH=$later cpack -B "$work/later" >/dev/null)
  packaged_at "$work/later" "$later"
}

# Fails unless every file of the .deb and the build time of the .rpm in dir are at epoch.
packaged_at() {
  local dir=$1 epoch=$2 times
  times=$(dpkg-deb --fsys-tarfile "$(only_file "$dir" 'pavrin_*.deb')" |
    tar -t --verbose --full-time --utc | awk '{print $4 " " $5}' | sort -u)
  [[ $times == "$(date --utc --date "@$epoch" '+%Y-%m-%d %H:%M:%S')" ]] ||
    fail "the .deb's files are dated $times, not $(date --utc --date "@$epoch")"
  [[ $(rpm -qp --queryformat '%{BUILDTIME}' "$(only_file "$dir" 'pavrin-*.rpm')") == "$epoch" ]] ||
    fail "the .rpm was not built at $epoch"
}

# Fedora's %optflags and linker flags for x86_64, less the -specs files that only Fedora has.
fedora_cflags="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall"
fedora_cflags+=" -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3"
fedora_cflags+=" -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -m64 -march=x86-64"
fedora_cflags+=" -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection"
fedora_cflags+=" -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
fedora_ldflags="-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -Wl,--build-id=sha1"

# distribution_flags <source dir> <work dir>: with Debian's build flags (for DEB_HOST_ARCH in a
# cross build), and on x86_64 with Fedora's, on top of its own, pavrin builds without a warning
# and is still hardened.
check_distribution_flags() {
  need dpkg-buildflags hardening-check
  local source=$1 work=$2
  echo "Debian: $(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    fresh_build "$source" "$work/debian" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  hardened "$work/debian/pavrin"
  if [[ $(uname -m) == x86_64 && -z ${PAVRIN_TOOLCHAIN_FILE:-} ]]; then
    echo "Fedora: $fedora_cflags"
    CFLAGS=$fedora_cflags CXXFLAGS=$fedora_cflags LDFLAGS=$fedora_ldflags \
      fresh_build "$source" "$work/fedora" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    hardened "$work/fedora/pavrin"
  fi
}

# Fails unless the binary needs libc alone, as the dynamic loader reads its needs.
libc_alone() {
  local needs interpreter
  needs=$(readelf --dynamic "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  # On some architectures, arm64 among them, a binary also names the dynamic loader, which is the
  # C library's own.
  interpreter=$(readelf --program-headers "$1" |
    sed -n 's|.*Requesting program interpreter: \(.*/\)\{0,1\}\([^/]*\)\]$|\2|p')
  needs=$(grep -vxF -- "${interpreter:-none}" <<<"$needs" || true)
  [[ $needs == libc.so.6 ]] || fail "$1 needs: $needs"
  echo "$1 needs libc.so.6 alone"
}

# needs <source dir> <work dir> <installed binary>: the installed launcher needs libc alone, and
# so does the one that a build of every other build type installs, optimised or not.
check_needs() {
  need readelf
  local source=$1 work=$2 type tree
  libc_alone "$3"
  for type in "" Debug RelWithDebInfo; do
    tree="$work/${type:-no-build-type}"
    fresh_build "$source" "$tree" "-DCMAKE_BUILD_TYPE=$type"
    cmake --install "$tree" --prefix "$tree/installed" >/dev/null
    libc_alone "$tree/installed/bin/pavrin"
  done
}

run_check "$@"
