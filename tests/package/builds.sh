#!/usr/bin/env bash
# Checks of how pavrin builds in trees of their own, each run by CTest as "builds.sh <check>
# <args>", against the build's facts (tests/check_lib.sh): reproducibly, with the distributions'
# flags, from each preset, without GoogleTest or the tests, and in a minimal Debian 12 root.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/package_lib.sh"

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

# package_configure <work dir>: a packager's configure step, with the tests on and off, asks
# tools/roots.sh nothing and leaves no root in its cache, whatever PAVRIN_ROOTS the environment
# names; the developers' configure step keeps that folder, which shows that the probe sees it.
check_package_configure() {
  local work=$1 ci=$1/ci-roots options kept
  rm -rf "$work"
  mkdir -p "$work"
  for options in -DBUILD_TESTING=ON -DBUILD_TESTING=OFF -DPAVRIN_DEVELOPER_CHECKS=ON; do
    rm -rf "$work/tree"
    PAVRIN_ROOTS=$ci cmake -S "$PAVRIN_SOURCE_DIR" -B "$work/tree" -G Ninja "$options" \
      >"$work/configure.log" 2>&1 || fail "the configure step with $options failed: $(<"$work/configure.log")"
    kept=$(grep -e "^PAVRIN_\([A-Z0-9]*_\)*ROOTS\?:" -e "$ci" "$work/tree/CMakeCache.txt" || true)
    if [[ $options == *DEVELOPER_CHECKS* ]]; then
      grep -qxF "PAVRIN_ROOTS:PATH=$ci" <<<"$kept" ||
        fail "the developers' configure step keeps no PAVRIN_ROOTS=$ci in its cache: the probe sees nothing"
    else
      [[ -z $kept ]] || fail "a packager's configure step with $options keeps a root in its cache: $kept"
    fi
    echo "the configure step with $options keeps ${kept:-no root}" | head -n 1
  done
  rm -rf "$work"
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
  local skipped="launcher_test, hostile_test, e2e_test, lint_documents_check, lint_documents_prove"
  rm -rf "$work"
  output=$(cmake -S "$source" -B "$work" -G Ninja -DBUILD_TESTING=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) || fail "the configure step failed: $output"
  grep -E "^-- GoogleTest .* is not installed: skipping $skipped\$" \
    <<<"$output" || fail "the configure step does not name GoogleTest: $output"
  output=$(ctest --test-dir "$work" -R '^launcher_test$' 2>&1) || fail "ctest failed: $output"
  grep -qE 'launcher_test .*Skipped' <<<"$output" || fail "the suite did not skip: $output"
}

# build_dependencies <document>: the build dependencies that the document's table gives packagers,
# the launcher's and the suite's, are those that the working debian/ directory (a fixture) and
# pavrin.spec declare, by Debian's names and by Fedora's.
check_build_dependencies() {
  local document=$1 control=$PAVRIN_SOURCE_DIR/packaging/debian/control
  local spec=$PAVRIN_SOURCE_DIR/packaging/pavrin.spec.in rows listed declared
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

run_check "$@"
