#!/usr/bin/env bash
# Checks of the release tarball and of the packages that Debian's and Fedora's own tools build
# from it, each run by CTest as "tarball.sh <check> <args>", against the build's facts
# (tests/check_lib.sh). "tarball.sh release_tarball" makes the tarball that the others build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/package_lib.sh"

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
  local tarball=$1 debian=$PAVRIN_SOURCE_DIR/packaging/debian work=$2 version=$PAVRIN_VERSION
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
  lintian_finds_nothing "$work"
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
  local tarball=$1 debian=$PAVRIN_SOURCE_DIR/packaging/debian work=$2 version=$PAVRIN_VERSION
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
  local tarball=$1 debian=$PAVRIN_SOURCE_DIR/packaging/debian work=$2 version=$PAVRIN_VERSION chroot=$3 user
  need_tarball "$tarball"
  [[ $(id -u) != 0 ]] || skip "sbuild's unshare mode refuses root: run it as an ordinary user"
  user=$(id -un)
  grep -q "^$user:" /etc/subuid && grep -q "^$user:" /etc/subgid ||
    skip "$user has no subordinate ids in /etc/subuid and /etc/subgid, which the unshare mode maps"
  if [[ ! -f $chroot ]]; then
    mkdir -p "$(dirname "$chroot")"
    mmdebstrap --mode=unshare --variant=buildd bookworm "$chroot" \
      "$(bash "$(dirname "${BASH_SOURCE[0]}")/../../tools/debian_archive.sh")" ||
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
  lintian_finds_nothing "$work"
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
  rpmlint_finds_nothing "$work"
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

run_check "$@"
