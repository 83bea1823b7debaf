#!/usr/bin/env bash
# Checks of the packages and the install as distributions' own tools judge them, each run by CTest
# as "check.sh <check> <args>", against the build's facts (tests/check_lib.sh); the checks of the
# packages read them in PAVRIN_PACKAGES, where "check.sh build" makes them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../check_lib.sh"

# The one file in dir whose name matches pattern.
only_file() {
  local dir=$1 pattern=$2 found
  found=$(find "$dir" -maxdepth 1 -name "$pattern" -print)
  [[ -n "$found" && $(wc -l <<<"$found") -eq 1 ]] || fail "no single $pattern in $dir: $found"
  echo "$found"
}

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

# lintian [<dir>]: lintian, pedantic and with every tag shown, finds nothing in the .deb in dir,
# or in PAVRIN_PACKAGES.
check_lintian() {
  local deb output
  deb=$(only_file "${1:-$PAVRIN_PACKAGES}" 'pavrin_*.deb')
  output=$(lintian --pedantic --display-info --display-experimental --tag-display-limit 0 "$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
  echo "lintian --pedantic: ${output:-no tags}"
  [[ -z "$output" ]] || fail "lintian: $output"
}

# hardening: the binary that the .deb ships is hardened as distributions build theirs.
check_hardening() {
  local deb extracted=$PAVRIN_PACKAGES/extracted
  deb=$(only_file "$PAVRIN_PACKAGES" 'pavrin_*.deb')
  rm -rf "$extracted"
  dpkg-deb --extract "$deb" "$extracted"
  hardened "$extracted/usr/$(grep '^bin/' "$PAVRIN_INSTALLED_FILES")"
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

# rpmlint [<dir>]: rpmlint with Fedora's settings (rpmlint.toml) finds no error and no warning in
# the .rpm in dir, or in PAVRIN_PACKAGES, but its own false positive: it looks for the manual page
# under the uncompressed name.
check_rpmlint() {
  local rpm output unexpected
  rpm=$(only_file "${1:-$PAVRIN_PACKAGES}" 'pavrin-*.rpm')
  output=$(rpmlint -c "$here/rpmlint.toml" "$rpm" 2>&1 || true)
  echo "$output"
  unexpected=$(grep -E ': [EW]: ' <<<"$output" |
    grep -vxF "pavrin.$(rpm -qp --queryformat '%{ARCH}' "$rpm"): W: no-manual-page-for-binary pavrin" ||
    true)
  [[ -z "$unexpected" ]] || fail "rpmlint: $unexpected"
  grep -qE '^ *1 packages .* 0 errors' <<<"$output" || fail "rpmlint did not check the package"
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

# Fails unless the .rpm marks /usr/share/licenses/pavrin/copyright alone as its licence, and an
# install of it without documentation into root, whose rpm database exists, keeps the licence
# alone; erases it again.
licence_kept() {
  local rpm=$1 root=$2
  [[ $(rpm -qp --licensefiles "$rpm") == /usr/share/licenses/pavrin/copyright ]] ||
    fail "the licence files are: $(rpm -qp --licensefiles "$rpm")"
  # Debian's rpm warns that it is meant for other systems; the root is one.
  rpm --root "$root" --install --nodocs --nodeps --nosignature --ignorearch "$rpm" 2>&1 |
    grep -v '^rpm: ' || true
  [[ -f $root/usr/share/licenses/pavrin/copyright && ! -e $root/usr/share/doc/pavrin/changelog.gz ]] ||
    fail "an install with --nodocs did not keep the licence alone"
  rpm --root "$root" --erase pavrin 2>&1 | grep -v '^rpm: ' || true
}

# metainfo: appstream-util, the software centres' other validator, accepts the software-centre
# metadata that the build makes too (desktop_metainfo runs appstreamcli).
check_metainfo() {
  appstream-util validate-relax --nonet "$PAVRIN_BUILD_DIR/data/$PAVRIN_COMPONENT_ID.metainfo.xml"
}

# reproducible <work dir>: two clean builds of two copies of the
# source, in different directories and under different umasks, give byte-identical packages, with
# Debian's build flags and with Fedora-like ones, both with debugging information; every timestamp
# is the release date, a third packaging under yet another umask gives the same bytes, and a
# SOURCE_DATE_EPOCH that the caller sets is honoured.
check_reproducible() {
  local source=$PAVRIN_SOURCE_DIR work=$1 epoch=$PAVRIN_RELEASE_EPOCH copy=$1/another-source
  rm -rf "$work"
  copy_source "$source" "$copy"
  local flags
  for flags in debian fedora; do
    (umask 022 && "with_${flags}_flags" fresh_build "$source" "$work/$flags-one" &&
      packages_into "$work/$flags-one" "$work/$flags-one/made")
    (umask 077 && "with_${flags}_flags" fresh_build "$copy" "$work/$flags-a-second-build-tree" &&
      packages_into "$work/$flags-a-second-build-tree" "$work/$flags-a-second-build-tree/made")
    same_packages "$work/$flags-one/made" "$work/$flags-a-second-build-tree/made" \
      "from both sources and build trees with ${flags^}'s flags, under umasks 022 and 077"
  done
  (umask 002 && packages_into "$work/debian-one" "$work/umask-002")
  same_packages "$work/debian-one/made" "$work/umask-002" "packaged again under umask 002"
  packaged_at "$work/debian-one/made" "$epoch"

  local later=$((epoch + 86400))
  packages_into "$work/debian-one" "$work/later" "$later"
  packaged_at "$work/later" "$later"
}

# source_copy <work dir>: a copy of the source holds what git tracks; a copy of that
# copy, which is no git clone, leaves out a build tree inside it, of any name, even when the copy
# goes into that build tree, as a package build's checks would.
check_source_copy() {
  local source=$PAVRIN_SOURCE_DIR work=$1 expected copied
  git -C "$source" rev-parse --verify HEAD >/dev/null 2>&1 || skip "$source is no git clone"
  rm -rf "$work"
  copy_source "$source" "$work/tracked"
  expected=$(git -C "$source" ls-files | sort)
  copied=$(find "$work/tracked" ! -type d -printf '%P\n' | sort)
  [[ $copied == "$expected" ]] || fail "the copy differs from what git tracks:"$'\n'"$(diff <(echo "$expected") <(echo "$copied"))"
  local tree=$work/tracked/obj-x86_64-linux-gnu
  mkdir -p "$tree/tests" "$work/tracked/debian"
  touch "$tree/CMakeCache.txt" "$tree/tests/built" "$work/tracked/debian/rules"
  copy_source "$work/tracked" "$tree/tests/another-source"
  expected=$(printf '%s\n' "$expected" debian/rules | sort)
  copied=$(find "$tree/tests/another-source" ! -type d -printf '%P\n' | sort)
  [[ $copied == "$expected" ]] || fail "the copy of a copy holds:"$'\n'"$(diff <(echo "$expected") <(echo "$copied"))"
  echo "copied $(wc -l <<<"$copied") files, no build tree"
}

# Fails unless the .deb and the .rpm in dir and in other are the same bytes; says how they came
# to be where they are.
same_packages() {
  local dir=$1 other=$2 how=$3 package
  for package in 'pavrin_*.deb' 'pavrin-*.rpm'; do
    cmp "$(only_file "$dir" "$package")" "$(only_file "$other" "$package")" ||
      fail "$package differs between $dir and $other, $how"
    echo "$package: identical $how"
  done
}

# Runs the command with Debian's build flags (for DEB_HOST_ARCH in a cross build), debugging
# information included, in CFLAGS, CXXFLAGS and LDFLAGS.
with_debian_flags() {
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) "$@"
}

# Runs the command with the core of Fedora's, which every architecture has.
with_fedora_flags() {
  CFLAGS="-g -O2" CXXFLAGS="-g -O2" "$@"
}

# packages_into <build tree> <dir> [<epoch>]: makes the packages with the packages target, as
# README says, dated epoch where given and the release date where not, and moves them to dir.
packages_into() {
  local tree=$1 dir=$2 epoch=${3:-}
  if [[ -n $epoch ]]; then
    SOURCE_DATE_EPOCH=$epoch cmake --build "$tree" --target packages >/dev/null
  else
    env -u SOURCE_DATE_EPOCH cmake --build "$tree" --target packages >/dev/null
  fi
  mv "$tree/packages" "$dir"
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

# distribution_flags <work dir>: with Debian's build flags (for DEB_HOST_ARCH in a
# cross build), and on x86_64 with Fedora's, on top of its own, pavrin builds without a warning
# and is still hardened.
check_distribution_flags() {
  local source=$PAVRIN_SOURCE_DIR work=$1
  echo "Debian: $(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  with_debian_flags fresh_build "$source" "$work/debian" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  hardened "$work/debian/pavrin"
  if [[ $(uname -m) == x86_64 && -z ${PAVRIN_TOOLCHAIN_FILE:-} ]]; then
    echo "Fedora: $fedora_cflags"
    CFLAGS=$fedora_cflags CXXFLAGS=$fedora_cflags LDFLAGS=$fedora_ldflags \
      fresh_build "$source" "$work/fedora" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    hardened "$work/fedora/pavrin"
  fi
}

# test_target <work dir>: a build configured without the tests still has a test
# target, which runs none and succeeds.
check_test_target() {
  local source=$PAVRIN_SOURCE_DIR work=$1 output
  rm -rf "$work"
  cmake -S "$source" -B "$work" -G Ninja -DBUILD_TESTING=OFF >/dev/null
  output=$(cmake --build "$work" --target test 2>&1) || fail "the test target failed: $output"
  echo "$output"
  grep -q "No tests were found" <<<"$output" || fail "the test target ran tests: $output"
}

# Prints the programs and libraries that building the tree dir's default target links, one a line.
linked_by_default() {
  ninja -C "$1" -n | sed -n 's/.* Linking [A-Z]* \(executable\|static library\) \(.*\)$/\2/p' | sort
}

# presets <work dir>: the default preset, which the run workflow configures, builds
# what a user installs alone; the develop preset builds the suites and runs every check; a
# packager's plain configure step builds the suites and leaves the developers' checks out.
check_presets() {
  local source=$PAVRIN_SOURCE_DIR work=$1 linked
  rm -rf "$work"
  (cd "$source" && cmake --preset default -B "$work/default" >/dev/null)
  linked=$(linked_by_default "$work/default")
  [[ $linked == pavrin ]] || fail "the default preset builds:"$'\n'"$linked"
  (cd "$source" && cmake --preset develop -B "$work/develop" >/dev/null)
  linked=$(linked_by_default "$work/develop")
  grep -qx tests/launcher_test <<<"$linked" || fail "the develop preset builds no suite: $linked"
  grep -qx 'PAVRIN_DEVELOPER_CHECKS:BOOL=ON' "$work/develop/CMakeCache.txt" ||
    fail "the develop preset leaves the developers' checks out"
  cmake -S "$source" -B "$work/plain" -G Ninja >/dev/null
  linked=$(linked_by_default "$work/plain")
  grep -qx tests/launcher_test <<<"$linked" || fail "a plain configure step builds no suite: $linked"
  grep -qx 'PAVRIN_DEVELOPER_CHECKS:BOOL=OFF' "$work/plain/CMakeCache.txt" ||
    fail "a plain configure step runs the developers' checks"
  echo "default preset: pavrin alone; develop: the suites and every check; plain: the suites"
}

# without_googletest <work dir>: with the tests asked for and GoogleTest missing, the
# configure step passes, names GoogleTest with the suites it skips, and the suites skip.
check_without_googletest() {
  local source=$PAVRIN_SOURCE_DIR work=$1 output
  rm -rf "$work"
  output=$(cmake -S "$source" -B "$work" -G Ninja -DBUILD_TESTING=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) || fail "the configure step failed: $output"
  grep -E '^-- GoogleTest .* is not installed: skipping launcher_test, hostile_test, e2e_test$' \
    <<<"$output" || fail "the configure step does not name GoogleTest: $output"
  output=$(ctest --test-dir "$work" -R '^launcher_test$' 2>&1) || fail "ctest failed: $output"
  grep -qE 'launcher_test .*Skipped' <<<"$output" || fail "the suite did not skip: $output"
}

# build_dependencies <document>: the build dependencies that the document's table gives packagers,
# the launcher's and the suite's, are those that the working debian/ directory (a fixture) and
# pavrin.spec declare, by Debian's names and by Fedora's.
check_build_dependencies() {
  local document=$1 control=$here/../fixtures/debian/control
  local spec=$PAVRIN_SOURCE_DIR/data/pavrin.spec.in rows listed declared
  rows=$(grep -E '^\| (the launcher|with the suite on, besides) \|' "$document") ||
    fail "PACKAGING.md has no table of build dependencies"
  listed=$(awk -F'|' '{print $3}' <<<"$rows" | grep -o '`[^`]*`' | tr -d '`' | sort)
  declared=$(awk '/^Build-Depends:/ { field = 1; sub(/^Build-Depends:/, ""); print; next }
    field && /^ / { print; next } { field = 0 }' "$control" |
    tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v -e '^debhelper-compat' -e '^$' | sort)
  [[ $listed == "$declared" ]] ||
    fail "PACKAGING.md's Debian build dependencies differ from $control:"$'\n'"$(diff <(echo "$declared") <(echo "$listed"))"
  listed=$(awk -F'|' '{print $4}' <<<"$rows" | grep -o '`[^`]*`' | tr -d '`' | sort)
  declared=$(sed -n 's/^BuildRequires: *//p' "$spec" | sort)
  [[ $listed == "$declared" ]] ||
    fail "PACKAGING.md's Fedora build dependencies differ from $spec:"$'\n'"$(diff <(echo "$declared") <(echo "$listed"))"
  echo "PACKAGING.md's build dependencies are the fixture's and pavrin.spec's"
}

# release_tarball <work dir>: the dist target makes
# <name>.tar.gz and its checksum; two clones, in different folders, under different umasks and
# checked out at different times, give the same bytes, and one with an uncommitted change gives
# none; it holds the tracked files and pavrin.spec below <name>/, and nothing else, each dated
# epoch, or SOURCE_DATE_EPOCH where that is set; and the launcher builds from it unpacked. The tarball is left as <work dir>/<name>.tar.gz.
check_release_tarball() {
  local source=$PAVRIN_SOURCE_DIR work=$1 name=pavrin-$PAVRIN_VERSION epoch=$PAVRIN_RELEASE_EPOCH
  local commit
  commit=$(git -C "$source" rev-parse --verify HEAD 2>/dev/null) ||
    skip "$source is no git clone, which the release tarball is made from"
  rm -rf "$work"
  mkdir -p "$work"
  # The second clone's files are dated as if checked out a year earlier.
  local clone umask checked_out
  for clone in "$work/one:022:now" "$work/a second clone ü:077:last year"; do
    checked_out=${clone##*:}
    clone=${clone%:*}
    umask=${clone##*:}
    clone=${clone%:*}
    (umask "$umask" && git clone --quiet --no-hardlinks "$source" "$clone" &&
      git -C "$clone" checkout --quiet --detach "$commit" &&
      find "$clone" -path "$clone/.git" -prune -o -exec touch --date="$checked_out" {} + &&
      cmake -S "$clone" -B "$clone/build" -G Ninja -DBUILD_TESTING=OFF >/dev/null &&
      env -u SOURCE_DATE_EPOCH cmake --build "$clone/build" --target dist >/dev/null)
  done
  local tarball="$work/one/build/$name.tar.gz"
  cmp "$tarball" "$work/a second clone ü/build/$name.tar.gz" ||
    fail "$name.tar.gz differs between the clones"
  (cd "$work/one/build" && sha256sum --check "$name.tar.gz.sha256") || fail "the checksum does not match"
  # A tracked file changed since the commit keeps the tarball from being made, and is named.
  local output
  echo "an uncommitted edit" >>"$work/one/README.md"
  ! output=$(env -u SOURCE_DATE_EPOCH cmake --build "$work/one/build" --target dist 2>&1) ||
    fail "dist packed a tree with an uncommitted change"
  grep -q 'tracked files differ.*from it: README\.md\.' <<<"${output//$'\n'  / }" ||
    fail "dist did not name the changed file: $output"
  git -C "$work/one" checkout --quiet README.md

  local members expected
  members=$(tar -tzf "$tarball" | sort)
  expected=$({ git -C "$work/one" ls-files; echo pavrin.spec; } | sed "s|^|$name/|" | sort)
  [[ $members == "$expected" ]] ||
    fail "the tarball does not hold the tracked files alone:"$'\n'"$(diff <(echo "$expected") <(echo "$members"))"
  tarball_dated "$tarball" "$epoch"
  local later=$((epoch + 86400))
  SOURCE_DATE_EPOCH=$later cmake --build "$work/one/build" --target dist >/dev/null
  tarball_dated "$tarball" "$later"

  env -u SOURCE_DATE_EPOCH cmake --build "$work/one/build" --target dist >/dev/null
  tar -C "$work" -xzf "$tarball"
  fresh_build "$work/$name" "$work/$name-build"
  [[ -x "$work/$name-build/pavrin" ]] || fail "the unpacked tarball did not build the launcher"
  mv "$tarball" "$tarball.sha256" "$work/"
  echo "$name.tar.gz: the same from both clones, $(wc -l <<<"$members") files, builds unpacked"
}

# Fails unless every member of the tarball is dated epoch.
tarball_dated() {
  local times
  times=$(tar -tvzf "$1" --full-time --utc | awk '{print $4 " " $5}' | sort -u)
  [[ $times == "$(date --utc --date "@$2" '+%Y-%m-%d %H:%M:%S')" ]] ||
    fail "$1's members are dated $times, not $(date --utc --date "@$2")"
}

# Skips the check when the release tarball was not made, as where the source is no git clone.
need_tarball() {
  [[ -f $1 ]] || skip "there is no release tarball $1 (package_release_tarball makes it)"
}

# debian_tree <tarball> <debian dir> <dir> <version>: lays out in dir what a Debian packager
# builds from, the tarball as pavrin_<version>.orig.tar.gz and the tree that it unpacks to, with
# the debian/ directory and a changelog that gives the Debian revision; prints the tree's path.
debian_tree() {
  local tarball=$1 debian=$2 dir=$3 version=$4
  local tree=$dir/pavrin-$version
  mkdir -p "$dir"
  cp "$tarball" "$dir/pavrin_$version.orig.tar.gz"
  tar -C "$dir" -xzf "$tarball"
  cp -R "$debian" "$tree/debian"
  printf 'pavrin (%s-1) unstable; urgency=medium\n\n  * Packaged from the release tarball.\n\n -- %s  %s\n' \
    "$version" "The pavrin developers <dev@pavrin.example>" "$(date --utc --rfc-email)" \
    >"$tree/debian/changelog"
  echo "$tree"
}

# debhelper <tarball> <work dir> [<runner>...]: Debian's way, from the tarball unpacked with a
# debian/ directory of a packager's own (this test's fixture), whose rules give a host of its own:
# the build passes with the launcher's suite on, and lintian finds nothing in the package. With a
# runner (unshare -r, say), dpkg-buildpackage runs through it, as a sandboxed builder runs it;
# where the runner cannot run here, the check skips, naming it.
check_debhelper() {
  local tarball=$1 debian=$here/../fixtures/debian work=$2 version=$PAVRIN_VERSION
  local host=apps.example.org runner=("${@:3}")
  need_tarball "$tarball"
  if ((${#runner[@]} > 0)); then
    "${runner[@]}" true 2>/dev/null || skip "${runner[*]} cannot run here"
  fi
  rm -rf "$work"
  mkdir -p "$work"
  # Built in the scratch directory: debhelper's and CMake's own paths need no blank.
  local build=$check_scratch/debhelper tree
  tree=$(debian_tree "$tarball" "$debian" "$build" "$version")
  (cd "$tree" && DEB_BUILD_OPTIONS=parallel=2 "${runner[@]}" dpkg-buildpackage -us -uc -b -d) \
    >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage failed"; }
  ran_suite "$work/build.log"
  cp "$build"/*.deb "$work/"
  check_lintian "$work"
  local contents
  contents=$(dpkg-deb --contents "$(only_file "$work" 'pavrin_*.deb')")
  grep -qF "./usr/share/applications/chrome-${host}__pavrin_app_-Default.desktop" <<<"$contents" ||
    fail "the package has no entry for $host"
}

# reprotest <tarball> <work dir>: the packager's build of the tarball, as
# check_debhelper makes it, built twice by Debian's reproducibility tester with every variation
# that this machine can give (all but the kernel's and another user's, which need a virtual
# machine or a second user): the build path, the clock (faketime), the file order (disorderfs),
# the locale, the time zone, the umask, HOME, PATH, an added environment variable, the
# processors, ASLR and the host name (unshare -r --uts). Both builds pass with the suite on, and
# their packages are the same bytes; diffoscope names any difference.
check_reprotest() {
  local tarball=$1 debian=$here/../fixtures/debian work=$2 version=$PAVRIN_VERSION
  need_tarball "$tarball"
  rm -rf "$work"
  mkdir -p "$work/fuse-probe/from" "$work/fuse-probe/to"
  { disorderfs "$work/fuse-probe/from" "$work/fuse-probe/to" && fusermount -u "$work/fuse-probe/to"; } \
    >/dev/null 2>&1 || skip "disorderfs cannot mount here: it needs FUSE (/dev/fuse)"
  rmdir "$work/fuse-probe/from" "$work/fuse-probe/to" "$work/fuse-probe"
  unshare -r --uts true 2>/dev/null ||
    skip "the host-name variation needs a user namespace (unshare -r --uts), which is refused here"
  local tree
  tree=$(debian_tree "$tarball" "$debian" "$check_scratch/reprotest" "$version")
  (cd "$tree" && DEB_BUILD_OPTIONS=parallel=2 reprotest --verbosity 1 \
    --variations=+all,-kernel,-user_group --store-dir "$work/store" .) >"$work/reprotest.log" 2>&1 || {
    tail -n 60 "$work/reprotest.log"
    local named
    for named in "$work/store/"*.diffoscope.out; do
      [[ ! -s $named ]] || head -n 200 "$named"
    done
    fail "reprotest found the two builds different, or could not build them"
  }
  grep -qx 'Reproduction successful' "$work/reprotest.log" ||
    fail "reprotest did not say that the builds reproduce: $(tail -n 20 "$work/reprotest.log")"
  local suites
  suites=$(grep -cE '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' "$work/reprotest.log" || true)
  [[ $suites == 2 ]] || fail "the suite did not pass in both builds: $(tail -n 20 "$work/reprotest.log")"
  grep -E '^[0-9a-f]{64} +.*\.deb$' "$work/reprotest.log" || true
  echo "reprotest: the two builds' packages are the same bytes"
}

# sbuild <tarball> <work dir> <chroot tarball>: Debian's package builder
# in its unshare mode, with no root at all, from the source package that the tarball and the
# debian/ directory make, in a Debian 12 chroot tarball that mmdebstrap --mode=unshare makes where
# it is missing, from the archive that this machine's apt names: the build passes with the suite
# on, and lintian finds nothing in the package. Run by hand, as an ordinary user with subordinate
# user and group ids: the chroot and the build take minutes, more than CI gives them.
check_sbuild() {
  local tarball=$1 debian=$here/../fixtures/debian work=$2 version=$PAVRIN_VERSION chroot=$3 user
  need_tarball "$tarball"
  [[ $(id -u) != 0 ]] || skip "sbuild's unshare mode refuses root: run it as an ordinary user"
  user=$(id -un)
  grep -q "^$user:" /etc/subuid && grep -q "^$user:" /etc/subgid ||
    skip "$user has no subordinate ids in /etc/subuid and /etc/subgid, which the unshare mode maps"
  if [[ ! -f $chroot ]]; then
    mkdir -p "$(dirname "$chroot")"
    mmdebstrap --mode=unshare --variant=buildd bookworm "$chroot" \
      "$(bash "$(dirname "${BASH_SOURCE[0]}")/../../cmake/scripts/debian_archive.sh")" ||
      fail "mmdebstrap could not make the chroot $chroot"
  fi
  rm -rf "$work"
  mkdir -p "$work"
  local tree
  tree=$(debian_tree "$tarball" "$debian" "$work" "$version")
  (cd "$work" && dpkg-source -b "$(basename "$tree")") >"$work/source.log" 2>&1 ||
    fail "dpkg-source could not make the source package: $(cat "$work/source.log")"
  (cd "$work" && sbuild --chroot-mode=unshare --dist=bookworm --chroot="$chroot" --nolog \
    --no-run-lintian "pavrin_$version-1.dsc") >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log"; fail "sbuild failed"; }
  ran_suite "$work/build.log"
  check_lintian "$work"
}

# rpmbuild <tarball> <work dir>: the rpmbuild -ta way, from the tarball and its
# spec file alone, with a host of its own: the build passes with the launcher's suite on, rpmlint
# finds nothing in the package, and it keeps its licence apart, as cpack's .rpm does.
check_rpmbuild() {
  local tarball=$1 work=$2 host=packages.example.net
  need_tarball "$tarball"
  rm -rf "$work"
  mkdir -p "$work"
  # rpmbuild cannot build below a path with a blank, which the scratch directory's has not.
  local top=$check_scratch/rpmbuild
  rpmbuild -ta --nodeps --define "_topdir $top" --define "pavrin_host $host" "$tarball" \
    >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; fail "rpmbuild failed"; }
  ran_suite "$work/build.log"
  find "$top/RPMS" -name 'pavrin-[0-9]*.rpm' -exec cp {} "$work/" \;
  check_rpmlint "$work"
  local owned
  owned=$(rpm -qpl "$(only_file "$work" 'pavrin-*.rpm')")
  grep -qxF "/usr/share/applications/chrome-${host}__pavrin_app_-Default.desktop" <<<"$owned" ||
    fail "the package has no entry for $host"
  mkdir "$work/root"
  rpm --root "$work/root" --initdb
  licence_kept "$(only_file "$work" 'pavrin-*.rpm')" "$work/root"
}

# Fails unless the build whose log is given ran the launcher's suite, and it passed, and left the
# developers' checks out.
ran_suite() {
  grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' "$1" ||
    fail "the build did not run the suite: $(tail -n 20 "$1")"
  grep -qE 'Test +#[0-9]+: Launcher\..* Passed' "$1" || fail "the build did not run the launcher's suite"
  local ran
  ran=$(grep -E 'Test +#[0-9]+: (package|e2e|lint|bench)_[^ ]* \.*( |\*)*(Passed|Failed|Skipped)' "$1" || true)
  [[ -z $ran ]] || fail "the build ran the developers' checks:"$'\n'"$ran"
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

# needs <work dir>: the installed launcher needs libc alone, and so does the one that a build of
# every other build type installs, optimised or not.
check_needs() {
  local source=$PAVRIN_SOURCE_DIR work=$1 type tree
  libc_alone "$(installed '^bin/')"
  for type in "" Debug RelWithDebInfo; do
    tree="$work/${type:-no-build-type}"
    fresh_build "$source" "$tree" "-DCMAKE_BUILD_TYPE=$type"
    cmake --install "$tree" --prefix "$tree/installed" >/dev/null
    libc_alone "$tree/installed/bin/pavrin"
  done
}

# The highest of the versions given one a line, by version order.
highest() {
  sort -V | tail -n 1
}

# glibc_floor <arch> <floor>: the binary in the release .deb of arch, the .deb's Depends and the
# .rpm's Requires agree on the newest glibc that pavrin needs, and it is no newer than floor.
check_glibc_floor() {
  local dir=$PAVRIN_BUILD_DIR/release/$1/packages floor=$2 deb rpm binary depends requires
  local extracted=$dir/glibc-floor
  deb=$(only_file "$dir" 'pavrin_*.deb')
  rpm=$(only_file "$dir" 'pavrin-*.rpm')
  rm -rf "$extracted"
  dpkg-deb --extract "$deb" "$extracted"
  binary=$(readelf --version-info --wide "$extracted/usr/bin/pavrin" |
    sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | highest)
  depends=$(dpkg-deb --field "$deb" Depends)
  [[ $depends =~ ^libc6\ \(\>=\ ([0-9.]+)\)$ ]] || fail "Depends is not libc6 alone: $depends"
  depends=${BASH_REMATCH[1]}
  requires=$(rpm -qp --requires "$rpm" 2>/dev/null |
    sed -n 's/^libc\.so\.6(GLIBC_\([0-9.]*\)).*/\1/p' | highest)
  echo "the binary needs GLIBC_$binary; the .deb depends on libc6 >= $depends;" \
    "the .rpm requires GLIBC_$requires"
  [[ -n $binary && $binary == "$depends" && $binary == "$requires" ]] ||
    fail "the binary, the .deb and the .rpm disagree on the glibc needed"
  [[ $(printf '%s\n' "$binary" "$floor" | highest) == "$floor" ]] ||
    fail "the binary needs GLIBC_$binary, newer than $floor"
}

# minimal_build <root>: in a copy-on-write view of root, a Debian 12 root of
# debootstrap's minimal variant with cmake, ninja-build, g++, gzip and gettext alone, which
# tools/roots.sh bookworm-minimal makes, the files of the source build and start pavrin with
# the run workflow, and install to ~/.local, as README tells a user; with the tests asked for, the
# configure step names GoogleTest. The root itself is left as it was.
check_minimal_build() {
  local source=$PAVRIN_SOURCE_DIR root=$1 view
  [[ -x $root/usr/bin/cmake ]] ||
    skip "there is no minimal Debian 12 root at $root (tools/roots.sh bookworm-minimal makes it)"
  [[ $(id -u) == 0 ]] || skip "building in the minimal Debian 12 root needs root, for chroot and mount"
  need_root_view "$root"
  view=$(mktemp -d "$check_scratch/root-XXXXXX")
  mkdir "$view/upper" "$view/work" "$view/merged" "$view/browsers"
  copy_source "$source" "$view/pavrin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"$0.args"\n' >"$view/browsers/chromium"
  chmod 755 "$view/browsers/chromium"
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    view=$1 root=$2
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$view/upper,workdir=$view/work" "$view/merged"
    mount -t proc proc "$view/merged/proc"
    mount -t tmpfs tmpfs "$view/merged/tmp"
    cp -R "$view/pavrin" "$view/browsers" "$view/merged/tmp/"
    in_root() {
      chroot "$view/merged" env -i PATH=/tmp/browsers:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        sh -c "cd /tmp/pavrin && $1"
    }
    in_root "cmake --workflow --preset run"
    in_root "cmake --install build --prefix ~/.local"
    in_root "cmake -S . -B /tmp/with-tests -G Ninja -DBUILD_TESTING=ON" >"$view/with-tests"
    cp "$view/merged/tmp/browsers/chromium.args" "$view/args"
    ls -l "$view/merged/root/.local/bin" "$view/merged/root/.local/share/applications" >"$view/installed"
  ' bash "$view" "$root" || fail "pavrin did not build, start and install in $root"
  grep -qx -- '--app=https://pavrin.example/pavrin/app/' "$view/args" ||
    fail "the run workflow did not start the browser with the address: $(<"$view/args")"
  grep -qE '^-rwxr-xr-x .* pavrin$' "$view/installed" && grep -q ' chrome-.*\.desktop$' "$view/installed" ||
    fail "the install to ~/.local holds: $(<"$view/installed")"
  grep -E '^-- GoogleTest .* is not installed: skipping launcher_test' "$view/with-tests" ||
    fail "the configure step with the tests on did not name GoogleTest: $(<"$view/with-tests")"
  echo "built, started and installed in $root with its packages alone"
}

# old_root <arch> <root> <stand-in>: in a copy-on-write view of root, a Debian 11 root of arch
# that .ci/run makes, apt installs the release .deb of arch, and the installed pavrin starts the
# stand-in as chromium, with the address and with descriptors 0, 1 and 2 alone. The root itself is
# left as it was. A root of another architecture runs its programs through qemu-user's binfmt
# handler; the stand-in is this machine's.
check_old_root() {
  local dir=$PAVRIN_BUILD_DIR/release/$1/packages root=$2 stand_in=$3 deb view handler
  case $1 in
  arm64) handler=qemu-aarch64 ;;
  armhf) handler=qemu-arm ;;
  *) handler="" ;;
  esac
  [[ -x $root/usr/bin/apt-get ]] || skip "there is no Debian 11 root at $root (tools/roots.sh bullseye-root-$1 makes it)"
  [[ $(id -u) == 0 ]] || skip "installing into the Debian 11 root needs root, for chroot and mount"
  need_root_view "$root"
  if [[ -n $handler ]] && ! grep -qx enabled "/proc/sys/fs/binfmt_misc/$handler" 2>/dev/null; then
    skip "the binfmt handler $handler is not registered (qemu-user-static, binfmt-support)"
  fi
  deb=$(only_file "$dir" 'pavrin_*.deb')
  view=$(mktemp -d "$check_scratch/root-XXXXXX")
  mkdir "$view/upper" "$view/work" "$view/merged"
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    view=$1 root=$2 deb=$3 stand_in=$4
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$view/upper,workdir=$view/work" "$view/merged"
    mount -t proc proc "$view/merged/proc"
    mount -t tmpfs tmpfs "$view/merged/tmp"
    mkdir "$view/merged/tmp/browsers"
    cp "$deb" "$view/merged/tmp/pavrin.deb"
    cp "$stand_in" "$view/merged/tmp/browsers/chromium"
    in_root() {
      chroot "$view/merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
    }
    in_root apt-get install -y -q --no-install-recommends /tmp/pavrin.deb
    in_root env PATH=/tmp/browsers /usr/bin/pavrin
    tr "\0" "\n" <"$view/merged/tmp/browsers/chromium.record" >"$view/record"
  ' bash "$view" "$root" "$deb" "$stand_in" || fail "pavrin did not install and start in $root"
  grep -qx 'arg=/tmp/browsers/chromium' "$view/record" || fail "chromium was not started: $(<"$view/record")"
  grep -q '^arg=--app=https://' "$view/record" || fail "no address: $(<"$view/record")"
  [[ $(grep '^fd=' "$view/record") == $'fd=0 /dev/null r\nfd=1 /dev/null w\nfd=2 /dev/null w' ]] ||
    fail "the browser holds: $(grep '^fd=' "$view/record")"
  echo "installed with apt in $root and started the stand-in browser"
}

run_check "$@"
