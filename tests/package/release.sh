#!/usr/bin/env bash
# Checks of the release packages, built against Debian 11, each run by CTest as "release.sh
# <check> <args>", against the build's facts (tests/check_lib.sh): the glibc they need, and an
# install into a Debian 11 root of their architecture.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/package_lib.sh"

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
