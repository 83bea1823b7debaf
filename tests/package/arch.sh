#!/usr/bin/env bash
# The Arch packager's build of the release tarball, run by CTest as "arch.sh makepkg <args>"
# against the build's facts (tests/check_lib.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../check_lib.sh"

# The Arch packages that hold the libraries a binary may need, as "<soname>:<package>".
arch_libraries=(libc.so.6:glibc libm.so.6:glibc libstdc++.so.6:gcc-libs libgcc_s.so.1:gcc-libs)

# makepkg <tarball> <work dir>: makepkg builds packaging/arch/PKGBUILD, its pkgver set to the
# release's and the tarball's checksum appended by makepkg -g, as an ordinary user, with Arch's
# makepkg.conf (packaging/arch/makepkg.conf); the suite passes in check(). The package
# carries its licence in /usr/share/licenses/pavrin and depends on the packages of every library
# that the binary needs; the binary was compiled with _FORTIFY_SOURCE=3 and linked with LTO and
# packed relative relocations. pacman installs it into an empty root and removes it: -Qkk finds
# every file as packed (and one altered file altered), and the root is left as it was.
check_makepkg() {
  local tarball=$1 work=$2 version=$PAVRIN_VERSION
  [[ -f $tarball && -f $tarball.sha256 ]] ||
    skip "there is no release tarball $tarball (package_release_tarball makes it)"
  [[ $(uname -m) == x86_64 ]] || skip "Arch's makepkg.conf is x86_64's, and this machine is $(uname -m)"
  local builder=()
  if [[ $(id -u) == 0 ]]; then
    # makepkg refuses root: the build runs as nobody, which every Debian system has.
    builder=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    "${builder[@]}" true 2>/dev/null || skip "root cannot become nobody here, which makepkg builds as"
  fi
  local installer=()
  if [[ $(id -u) != 0 ]]; then
    installer=(unshare --map-root-user)
    "${installer[@]}" true 2>/dev/null ||
      skip "pacman installs as root, and no user namespace can be made here (unshare --map-root-user)"
  fi
  rm -rf "$work"
  mkdir -p "$work"

  # The build directory is the builder's own, below the scratch directory, which it may cross.
  local dir=$check_scratch/makepkg
  chmod 711 "$check_scratch"
  mkdir "$dir"
  sed "s/^pkgver=.*/pkgver=$version/" "$PAVRIN_SOURCE_DIR/packaging/arch/PKGBUILD" >"$dir/PKGBUILD"
  cp "$PAVRIN_SOURCE_DIR/packaging/arch/makepkg.conf" "$tarball" "$dir/"
  [[ ${builder[*]} == "" ]] || chown -R nobody:nogroup "$dir"
  as_builder() {
    (cd "$dir" && "${builder[@]}" env -i PATH="$PATH" HOME="$dir" LC_ALL=C.UTF-8 \
      CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=2 "$@")
  }
  as_builder makepkg --config makepkg.conf -g >"$work/sums" 2>"$work/sums.log" ||
    fail "makepkg -g failed: $(<"$work/sums.log")"
  [[ $(<"$work/sums") == "sha256sums=('$(cut -d ' ' -f 1 "$tarball.sha256")')" ]] ||
    fail "makepkg -g gives $(<"$work/sums"), not the checksum of $tarball.sha256"
  cat "$work/sums" >>"$dir/PKGBUILD"
  # The build dependencies are Debian's, which pacman's empty database does not know: --nodeps.
  as_builder makepkg --config makepkg.conf --nodeps --noconfirm >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log"; fail "makepkg failed"; }
  grep -E '^100% tests passed, 0 tests failed out of [0-9]+' "$work/build.log" &&
    grep -qE 'Test +#[0-9]+: Launcher\..* Passed' "$work/build.log" ||
    fail "check() did not run the launcher's suite and pass: $(tail -n 20 "$work/build.log")"
  cp "$dir/PKGBUILD" "$dir/pavrin-$version-1-x86_64.pkg.tar.zst" "$work/"

  local package=$work/pavrin-$version-1-x86_64.pkg.tar.zst
  built_with_arch_flags "$dir" "$work"
  depends_on_its_libraries "$package" "$dir/pkg/pavrin/usr/bin/pavrin"
  local members
  members=$(bsdtar -tf "$package")
  grep -qx 'usr/share/licenses/pavrin/copyright' <<<"$members" && ! grep -q '^usr/share/doc/pavrin/copyright' <<<"$members" ||
    fail "the licence is not in /usr/share/licenses/pavrin alone: $members"

  installed_and_removed "$package" "$work" "${installer[@]}"
}

# built_with_arch_flags <build dir> <work dir>: the launcher that makepkg built in build dir was
# compiled with makepkg.conf's _FORTIFY_SOURCE=3 and no other, as ninja's commands show (the
# binary cannot show the level), linked with LTO, as its debugging information shows, and with
# packed relative relocations (RELR), as its dynamic section shows.
built_with_arch_flags() {
  local dir=$1 work=$2 commands
  commands=$(ninja -C "$dir/src/build" -t commands pavrin | grep -F 'desktop/main.cpp')
  grep -q -- '-D_FORTIFY_SOURCE=3 ' <<<"$commands" && ! grep -q '_FORTIFY_SOURCE=2' <<<"$commands" ||
    fail "the launcher was not compiled with _FORTIFY_SOURCE=3 alone: $commands"
  bsdtar -xOf "$dir/pavrin-debug-$PAVRIN_VERSION-1-x86_64.pkg.tar.zst" usr/lib/debug/usr/bin/pavrin.debug \
    >"$work/pavrin.debug"
  # Counted, not merely matched: grep -q would stop reading, and readelf die of SIGPIPE.
  [[ $(readelf --debug-dump=info "$work/pavrin.debug" 2>/dev/null | grep -c 'DW_AT_producer.*GNU GIMPLE') -gt 0 ]] ||
    fail "the launcher was not linked with LTO: its debugging information names no GIMPLE"
  readelf --dynamic "$dir/pkg/pavrin/usr/bin/pavrin" | grep -q '(RELR)' ||
    fail "the launcher has no packed relative relocations (RELR)"
  echo "built with _FORTIFY_SOURCE=3, LTO and RELR"
}

# depends_on_its_libraries <package> <binary>: the package depends on the Arch package of every
# library that the binary needs.
depends_on_its_libraries() {
  local package=$1 binary=$2 depends soname entry holder
  depends=$(bsdtar -xOf "$package" .PKGINFO | sed -n 's/^depend = //p')
  for soname in $(readelf --dynamic "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    holder=""
    for entry in "${arch_libraries[@]}"; do
      [[ ${entry%%:*} != "$soname" ]] || holder=${entry#*:}
    done
    [[ -n $holder ]] || fail "the launcher needs $soname, whose Arch package is not known here"
    grep -qx "$holder" <<<"$depends" || fail "the launcher needs $soname, but the package does not depend on $holder"
  done
  echo "depends on $(tr '\n' ' ' <<<"$depends")"
}

# installed_and_removed <package> <work dir> [<runner>...]: pacman, through runner, installs the
# package into an empty root, with glibc and gcc-libs taken as installed, as no Arch root can be
# made here; -Qkk finds no file altered, and finds one that is; the removal leaves the root as it
# was, but for the version of pacman's database, written at the first install.
installed_and_removed() {
  local package=$1 work=$2 root=$2/root
  local runner=("${@:3}")
  mkdir -p "$root/var/lib/pacman"
  printf '[options]\nArchitecture = auto\n' >"$work/pacman.conf"
  local pacman=(pacman --config "$work/pacman.conf" --root "$root" --dbpath "$root/var/lib/pacman"
    --cachedir "$work/cache" --logfile "$work/pacman.log" --gpgdir "$work/gnupg" --hookdir "$work/hooks"
    --noconfirm)
  local before after
  before=$(cd "$root" && find . | sort)
  "${runner[@]}" "${pacman[@]}" --assume-installed glibc --assume-installed gcc-libs -U "$package" \
    >"$work/install.log" 2>&1 || fail "pacman -U failed: $(<"$work/install.log")"
  local verified
  verified=$("${runner[@]}" "${pacman[@]}" -Qkk pavrin 2>&1) || fail "pacman -Qkk: $verified"
  grep -qx 'pavrin: [0-9]* total files, 0 altered files' <<<"$verified" || fail "pacman -Qkk: $verified"
  echo "$verified"
  local entry
  entry=$(cd "$root" && find usr/share/applications -name '*.desktop' | head -n 1)
  echo "altered" >>"$root/$entry"
  ! verified=$("${runner[@]}" "${pacman[@]}" -Qkk pavrin 2>&1) && grep -qF "/$entry" <<<"$verified" ||
    fail "pacman -Qkk did not find the altered $entry: $verified"
  "${runner[@]}" "${pacman[@]}" -R pavrin >"$work/remove.log" 2>&1 ||
    fail "pacman -R failed: $(<"$work/remove.log")"
  after=$(cd "$root" && find . | sort | grep -vxF -e ./var/lib/pacman/local -e ./var/lib/pacman/local/ALPM_DB_VERSION)
  [[ $after == "$before" ]] || fail "pacman -R left behind: $(comm -13 <(echo "$before") <(echo "$after"))"
  echo "pacman installed it into an empty root and removed it, leaving nothing"
}

run_check "$@"
