#!/usr/bin/env bash
# Debian's tests of the installed package, as Debian's CI runs them on every upload, run by CTest
# as "autopkgtest.sh autopkgtest <args>" against the build's facts (tests/check_lib.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../check_lib.sh"

# autopkgtest <tarball> <package dir> <work dir> <testbed root>: autopkgtest runs the tests of
# the example packaging's debian/tests/control, from the source package that the tarball and
# packaging/debian make, against the .deb in package dir (package_debhelper's), on a chroot
# testbed: a copy-on-write view of the Debian 12 root that tools/roots.sh bookworm-autopkgtest
# makes. Every test passes, and lintian finds nothing in the source package. A .deb whose pavrin
# does nothing and exits 0 fails the tests of the launcher, and only those.
check_autopkgtest() {
  local tarball=$1 packages=$2 work=$3 root=$4 version=$PAVRIN_VERSION deb
  [[ -f $tarball ]] || skip "there is no release tarball $tarball (package_release_tarball makes it)"
  deb=$(find "$packages" -maxdepth 1 -name 'pavrin_*.deb' 2>/dev/null)
  [[ -n $deb && $(wc -l <<<"$deb") == 1 ]] || skip "no single pavrin .deb in $packages (package_debhelper makes it)"
  [[ -x $root/usr/bin/desktop-file-validate && -x $root/usr/bin/apt-ftparchive ]] ||
    skip "there is no testbed root at $root (tools/roots.sh bookworm-autopkgtest makes it)"
  [[ $(id -u) == 0 ]] || skip "autopkgtest's chroot testbed needs root, for chroot and mount"
  need_root_view "$root"
  rm -rf "$work"
  mkdir -p "$work"

  local dsc
  dsc=$(source_package "$tarball" "$PAVRIN_SOURCE_DIR/packaging/debian" "$work/source" "$version")
  local output
  output=$(lintian --pedantic --display-info --tag-display-limit 0 "$dsc" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
  echo "lintian --pedantic of the source package: ${output:-no tags}"
  [[ -z $output ]] || fail "lintian: $output"

  testbed "$work/installed" 0 "$dsc" "$deb"
  expect_results "$work/installed" 'menu-entries PASS' 'no-browser PASS' 'stand-in-browser PASS'

  # The same package with a launcher that does nothing and succeeds.
  local unpacked=$work/does-nothing
  dpkg-deb --raw-extract "$deb" "$unpacked"
  printf '#!/bin/sh\nexit 0\n' >"$unpacked/usr/bin/pavrin"
  (cd "$unpacked" && find usr -type f -exec md5sum {} + | sort -k 2) >"$unpacked/DEBIAN/md5sums"
  dpkg-deb --build --root-owner-group "$unpacked" "$work/${deb##*/}" >/dev/null
  testbed "$work/does-nothing-results" 4 "$dsc" "$work/${deb##*/}"
  expect_results "$work/does-nothing-results" 'menu-entries PASS' 'no-browser FAIL non-zero exit status 1' \
    'stand-in-browser FAIL non-zero exit status 1'
  echo "autopkgtest: the package passes its tests as installed, and one whose pavrin does nothing fails them"
}

# source_package <tarball> <debian dir> <dir> <version>: the source package that a Debian
# packager makes of the tarball, as pavrin_<version>.orig.tar.gz, and the debian/ directory, with
# the changelog that dch starts for the Debian revision; prints the .dsc's path.
source_package() {
  local tarball=$1 debian=$2 dir=$3 version=$4
  mkdir -p "$dir"
  tar -C "$dir" -xzf "$tarball"
  cp "$tarball" "$dir/pavrin_$version.orig.tar.gz"
  cp -R "$debian" "$dir/pavrin-$version/debian"
  (cd "$dir/pavrin-$version" &&
    DEBFULLNAME="The pavrin developers" DEBEMAIL=dev@pavrin.example dch --create --package pavrin \
      --newversion "$version-1" --distribution unstable "Packaged from the release tarball." &&
    cd .. && dpkg-source -b "pavrin-$version") >"$dir/source.log" 2>&1 ||
    fail "the source package could not be made: $(<"$dir/source.log")"
  echo "$dir/pavrin_$version-1.dsc"
}

# testbed <results dir> <status> <autopkgtest argument>...: autopkgtest with the arguments, on a
# chroot testbed that is a copy-on-write view of the root, in a mount namespace of its own with a
# /proc and a /tmp of its own; the view names no apt source, so the tests' dependencies come from
# the packages under test and the root, and nothing is fetched. Fails unless autopkgtest exits
# with status.
testbed() {
  local results=$1 expected=$2 view status=0
  shift 2
  view=$(mktemp -d "$check_scratch/testbed-XXXXXX")
  mkdir "$view/upper" "$view/work" "$view/merged"
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    view=$1 root=$2 results=$3
    shift 3
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$view/upper,workdir=$view/work" "$view/merged"
    mount -t proc proc "$view/merged/proc"
    mount -t tmpfs tmpfs "$view/merged/tmp"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$view/merged/dev/pts"
    rm -f "$view/merged/etc/apt/sources.list" "$view/merged/etc/apt/sources.list.d/"*
    # The testbed runs with the environment of the check, whose TMPDIR and HOME it must hold.
    mkdir -p "$view/merged$TMPDIR" "$view/merged$HOME"
    autopkgtest --output-dir "$results" "$@" -- chroot "$view/merged"
  ' bash "$view" "$root" "$results" "$@" >"$results.log" 2>&1 || status=$?
  [[ $status == "$expected" ]] ||
    { tail -n 60 "$results.log"; fail "autopkgtest exited $status, not $expected"; }
}

# expect_results <results dir> <line>...: autopkgtest's summary holds these lines alone, each a
# test and its result, blanks squeezed.
expect_results() {
  local summary
  summary=$(tr -s ' ' <"$1/summary")
  echo "$summary"
  [[ $summary == "$(printf '%s\n' "${@:2}")" ]] || fail "autopkgtest's summary is not ${*:2}"
}

run_check "$@"
