#!/usr/bin/env bash
# Makes the Debian roots and sysroots that CI and the tests use, one kind at a time:
#   roots.sh <kind> [<dir>]         makes the root of that kind at dir, by default <folder>/<kind>
#   roots.sh folder                 prints <folder>: PAVRIN_ROOTS, or /var/cache/pavrin-ci
#   roots.sh run <dir> <command>... runs command as root in the root at dir, as a system of its own
# The folder is where CI keeps them between runs, and where the build looks for each by its kind's
# name (cmake/Roots.cmake), so that a root made here is found without a flag. The kinds:
#   bookworm-minimal         Debian 12 with only what README lists for a user's build
#   bookworm-autopkgtest     Debian 12 of mmdebstrap's apt variant with what autopkgtest and the
#                            Debian package's tests need there, the testbed where autopkgtest
#                            installs the package and tests it
#   trixie                   Debian 13 with what the build and the tests need (.ci/packages), where
#                            CI runs the loop again; brought up to date with the archive every time
#   trixie-plasma            Debian 13 with KWin, Plasma 6.3's task manager and Chromium
#   forky-plasma             the same of Debian testing, with Plasma 6.6 or later
#   bookworm-software        Debian 12 with GNOME Software 43 over PackageKit, AppStream and D-Bus,
#                            as Debian 12's GNOME desktop installs them, without the desktop
#   bullseye-root-<arch>     Debian 11 of debootstrap's minimal variant, which holds apt, for amd64,
#                            arm64 or armhf: the release packages are installed there
#   bullseye-sysroot-<arch>  Debian 11's C library, kernel headers, and GCC 10's start files and C++
#                            headers, which the release build compiles and links against
# Everything comes from the Debian archive that this machine's apt takes Debian from
# (tools/debian_archive.sh), through apt's proxy where one is set. A root that is whole is
# kept as it is: each is made beside its place or marked once it is whole, and one left half-made
# is made anew. The roots need root, debootstrap, and for ARM qemu-user's binfmt handlers; a
# sysroot needs neither, and exits 77 where the archive serves no Debian 11 for its architecture.
set -euo pipefail

here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
folder=${PAVRIN_ROOTS:-/var/cache/pavrin-ci}

fail() {
  echo "roots.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: roots.sh <kind> [<dir>] | roots.sh folder | roots.sh run <dir> <command>..." >&2
  echo "kinds: bookworm-minimal bookworm-autopkgtest bookworm-software trixie trixie-plasma forky-plasma bullseye-root-<arch>" \
    "bullseye-sysroot-<arch>, <arch> amd64, arm64 or armhf" >&2
  exit 2
}

archive() {
  bash "$here/debian_archive.sh"
}

# apt's proxy, where one is set, for debootstrap and apt-get alike.
export_apt_proxy() {
  local http_proxy_set=''
  eval "$(apt-config shell http_proxy_set Acquire::http::Proxy)"
  if [[ -n $http_proxy_set && $http_proxy_set != DIRECT ]]; then
    export http_proxy=$http_proxy_set
  fi
}

# What making a root takes: root and debootstrap.
need_debootstrap() {
  [[ $EUID -eq 0 ]] || fail "debootstrap and chroot need root"
  command -v debootstrap >/dev/null || fail "debootstrap is not installed (Debian package debootstrap)"
  export_apt_proxy
}

# Unmounts whatever is mounted at or below dir, deepest first, and removes dir, staying on its own
# file system all the same: an interrupted debootstrap leaves the root's /proc and /sys mounted,
# and in a container its /dev bound to the machine's devices.
remove_unfinished() {
  local dir=$1 mount_point
  while IFS= read -r mount_point; do
    umount --lazy "$mount_point"
  done < <(findmnt --list --noheadings --output TARGET |
    awk -v dir="$dir" '$0 == dir || index($0, dir "/") == 1' | sort -r)
  rm -rf --one-file-system "$dir"
}

# Has dpkg in the root at dir, made or to be made, write its files without syncing each: a root is
# whole or made anew, so a crash loses nothing that a sync would keep, and the syncs of the
# thousands of files that a root unpacks hold up every other writer on the machine.
unsynced() {
  mkdir -p "$1/etc/dpkg/dpkg.cfg.d"
  echo force-unsafe-io >"$1/etc/dpkg/dpkg.cfg.d/pavrin-unsafe-io"
}

# Unmounts what mount_root mounted at dir.
unmount_root() {
  local dir=$1
  if mountpoint -q "$dir"; then
    umount --recursive "$dir" || umount --recursive --lazy "$dir"
  fi
}

# The root at dir as a system of its own: a mount point (as the tests that make mounts private
# want), with /proc, /sys, /dev and a /run of its own. Its mounts are slaves, so nothing done below
# reaches back.
mount_root() {
  local dir=$1
  unmount_root "$dir"
  mount --bind "$dir" "$dir"
  mount --make-private "$dir"
  mount -t proc proc "$dir/proc"
  mount --rbind /sys "$dir/sys"
  mount --make-rslave "$dir/sys"
  mount --rbind /dev "$dir/dev"
  mount --make-rslave "$dir/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$dir/run"
  chmod 1777 "$dir/tmp"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
}

# Runs command in the root that mount_root mounted, with a clean environment.
in_root() {
  chroot "$mounted" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# Mounts the root at dir as mount_root does until the script ends, even when a step fails.
enter() {
  mounted=$1
  trap 'unmount_root "$mounted"' EXIT
  mount_root "$mounted"
}

# Debian 12 with the packages that README lists for a user's build and nothing else: no git, no
# GoogleTest, no package tools. Made beside its place and moved there once whole.
make_bookworm_minimal() {
  local root=$1 packages=(cmake ninja-build g++ gzip gettext)
  [[ -x $root/usr/bin/cmake ]] && return
  need_debootstrap
  remove_unfinished "$root.partial"
  unsynced "$root.partial"
  (IFS=, && debootstrap --variant=minbase "--include=${packages[*]}" bookworm "$root.partial" "$(archive)")
  chroot "$root.partial" apt-get clean
  mv "$root.partial" "$root"
}

# Debian 12 as mmdebstrap makes the testbeds of Debian's own package tests (its apt variant: the
# essential packages and apt), with what autopkgtest needs there to unpack the source package
# (dpkg-dev) and to index the packages under test (apt-utils), and the one dependency of the
# package's tests that the package itself does not bring, so that autopkgtest installs from the
# packages under test alone. Made beside its place and moved there once whole; the file
# .pavrin-ci-made-for says what it was made with, and a root made with other packages is made anew.
make_bookworm_autopkgtest() {
  local root=$1 packages=dpkg-dev,apt-utils,desktop-file-utils
  [[ -f $root/.pavrin-ci-made-for && $(<"$root/.pavrin-ci-made-for") == "$packages" ]] && return
  [[ $EUID -eq 0 ]] || fail "mmdebstrap's root mode needs root"
  command -v mmdebstrap >/dev/null || fail "mmdebstrap is not installed (Debian package mmdebstrap)"
  export_apt_proxy
  remove_unfinished "$root.partial"
  mmdebstrap --mode=root --variant=apt --dpkgopt=force-unsafe-io "--include=$packages" bookworm \
    "$root.partial" "$(archive)"
  echo "$packages" >"$root.partial/.pavrin-ci-made-for"
  remove_unfinished "$root"
  mv "$root.partial" "$root"
}

# Debian 13 with what the build and the tests need, made afresh unless it was made, whole, for the
# packages wanted now, and brought up to date with the archive, so that it holds what a fresh one
# would. The file .pavrin-ci-made-for says what it was made for; written last, once it is whole.
make_trixie() {
  local root=$1 archive made listed packages
  need_debootstrap
  listed=$(bash "$here/packages.sh" build tests desktop package)
  mapfile -t packages <<<"$listed"
  archive=$(archive)
  made="debootstrap --variant=minbase trixie $archive; ${packages[*]}"
  if [[ ! -f $root/.pavrin-ci-made-for || $(<"$root/.pavrin-ci-made-for") != "$made" ]]; then
    remove_unfinished "$root"
    unsynced "$root"
    debootstrap --variant=minbase trixie "$root" "$archive"
  fi
  unsynced "$root"
  enter "$root"
  rm -f "$root/.pavrin-ci-made-for"
  in_root apt-get update -q
  in_root apt-get dist-upgrade -y -q
  in_root apt-get install -y -q --no-install-recommends "${packages[@]}"
  echo "$made" >"$root/.pavrin-ci-made-for"
}

# install_into <root> <package>...: installs the packages into the root from its own sources,
# without their recommendations, with services held down: the root is not a running system.
install_into() {
  local root=$1
  shift
  unsynced "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  export DEBIAN_FRONTEND=noninteractive
  chroot "$root" apt-get update -q
  chroot "$root" apt-get install -y -q --no-install-recommends "$@"
  chroot "$root" apt-get clean
}

# Unmounts what make_plasma mounted, deepest first.
release_plasma_mounts() {
  local index
  for ((index = ${#plasma_mounts[@]} - 1; index >= 0; index--)); do
    umount -R "${plasma_mounts[index]}" || echo "roots.sh: could not unmount ${plasma_mounts[index]}" >&2
  done
}

# Debian 13 (Plasma 6.3, about 2.6 GB) or testing (Plasma 6.6 or later, about 2.8 GB) with KWin on
# Wayland and X11, Plasma's task-manager library with its headers, Debian's Chromium and what
# builds and drives the probe. The file .pavrin-plasma-root holds the suite and the packages,
# written once the root is whole; a root made for others is completed.
make_plasma() {
  local root=$1 suite=$2 script accept_expired stamp=$1/.pavrin-plasma-root
  local packages=(
    kwin-wayland kwin-x11 xwayland xvfb qt6-wayland
    plasma-workspace libtaskmanager6 plasma-workspace-dev
    chromium fonts-dejavu-core
    cmake make g++ qt6-base-dev libkf6service-dev qdbus-qt6 libkf6config-bin dbus python3
  )
  # testing has no debootstrap script of its own name on every release of debootstrap, and a
  # mirror that is a snapshot serves a Release file past its Valid-Until: both are sid's case.
  case $suite in
    trixie) script=trixie accept_expired=false ;;
    forky) script=sid accept_expired=true ;;
  esac
  if [[ -f $stamp ]] && cmp -s "$stamp" <(printf '%s\n' "$suite" "${packages[@]}"); then
    return
  fi
  need_debootstrap
  if [[ ! -x $root/usr/bin/apt-get ]]; then
    remove_unfinished "$root"
    unsynced "$root"
    debootstrap --variant=minbase "$suite" "$root" "$(archive)" "/usr/share/debootstrap/scripts/$script"
  fi
  if [[ $accept_expired == true ]]; then
    printf 'Acquire::Check-Valid-Until "false";\n' >"$root/etc/apt/apt.conf.d/90pavrin-expired-release"
  fi
  # Only /proc and /dev, with a terminal of its own for dpkg's log, none of the machine's.
  plasma_mounts=()
  trap 'release_plasma_mounts' EXIT
  mount -t proc proc "$root/proc" && plasma_mounts+=("$root/proc")
  mount --bind /dev "$root/dev" && plasma_mounts+=("$root/dev")
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" && plasma_mounts+=("$root/dev/pts")
  install_into "$root" "${packages[@]}"
  printf '%s\n' "$suite" "${packages[@]}" >"$stamp"
}

# Debian 12 with GNOME Software and what it runs on (PackageKit's apt backend, AppStream, the icon
# targets that apt-config-icons enables for it, D-Bus), as Debian 12's GNOME desktop installs them,
# and Xvfb for the display that GTK opens, but none of the desktop. The file .pavrin-software-root
# holds the packages, written once the root is whole; a root made for others is completed.
make_software() {
  local root=$1 stamp=$1/.pavrin-software-root
  local packages=(gnome-software packagekit appstream apt-config-icons dbus xvfb)
  if [[ -f $stamp ]] && cmp -s "$stamp" <(printf '%s\n' "${packages[@]}"); then
    return
  fi
  need_debootstrap
  if [[ ! -x $root/usr/bin/apt-get ]]; then
    remove_unfinished "$root"
    unsynced "$root"
    debootstrap --variant=minbase bookworm "$root" "$(archive)"
  fi
  install_into "$root" "${packages[@]}"
  printf '%s\n' "${packages[@]}" >"$stamp"
}

# Debian 11 of debootstrap's minimal variant for arch. Another architecture's root is unpacked
# here and configured by its own programs under qemu-user's binfmt handler. Made beside its place
# and moved there once whole.
make_bullseye_root() {
  local root=$1 arch=$2 handler
  [[ -d $root ]] && return
  need_debootstrap
  remove_unfinished "$root.partial"
  unsynced "$root.partial"
  if [[ $arch == amd64 ]]; then
    debootstrap --variant=minbase bullseye "$root.partial" "$(archive)"
  else
    handler=qemu-aarch64
    [[ $arch == armhf ]] && handler=qemu-arm
    [[ $(head -n 1 "/proc/sys/fs/binfmt_misc/$handler" 2>/dev/null) == enabled ]] ||
      fail "the binfmt handler $handler is not enabled (update-binfmts --enable $handler)"
    debootstrap --variant=minbase --foreign "--arch=$arch" bullseye "$root.partial" "$(archive)"
    chroot "$root.partial" /debootstrap/debootstrap --second-stage
  fi
  mv "$root.partial" "$root"
}

# The packages of Debian 11 for arch that the release build needs, fetched by apt-get into a
# scratch apt state and unpacked with dpkg-deb: nothing is installed into the system, and root is
# not needed. Made beside its place and moved there once whole.
make_bullseye_sysroot() {
  local dir=$1 arch=$2 suite=bullseye uri started=$SECONDS state offered deb link target
  local packages=(libc6 libc6-dev linux-libc-dev libcrypt1 libcrypt-dev libgcc-s1 libgcc-10-dev
    libstdc++6 libstdc++-10-dev)
  [[ -d $dir ]] && return
  uri=$(archive) || {
    echo "skipped: apt's sources name no Debian archive"
    exit 77
  }
  state=$dir.partial.apt
  rm -rf "$dir.partial" "$state"
  mkdir -p "$state/lists/partial" "$state/archives/partial" "$dir.partial"
  # shellcheck disable=SC2064 # the scratch paths are fixed now, the function's locals gone by then
  trap "rm -rf $(printf '%q ' "$state" "$dir.partial")" EXIT
  : >"$state/status"
  echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" \
    >"$state/sources.list"
  local apt_options=(
    -o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
    -o "Dir::Cache=$state" -o "Dir::Cache::archives=$state/archives"
    -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
    -o Acquire::Languages=none -o Debug::NoLocking=1
  )
  apt-get "${apt_options[@]}" -q update
  # Read whole before it is searched: grep -q stops at the first match, and apt-cache, still
  # writing, would die of SIGPIPE and fail the pipeline.
  offered=$(apt-cache "${apt_options[@]}" show "libc6-dev:$arch" 2>/dev/null) || offered=""
  if ! grep -q '^Version: 2\.31' <<<"$offered"; then
    echo "skipped: $uri serves no $suite libc6-dev 2.31 for $arch"
    exit 77
  fi
  (cd "$state/archives" && apt-get "${apt_options[@]}" -q download "${packages[@]/%/:$arch}")
  for deb in "$state"/archives/*.deb; do
    dpkg-deb --extract "$deb" "$dir.partial"
  done
  # Links that name an absolute path would leave the sysroot for this machine's own files: each
  # is made relative to where it lies.
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    if [[ $target == /* ]]; then
      ln -sfn "$(realpath --relative-to="$(dirname "$link")" -m "$dir.partial$target")" "$link"
    fi
  done < <(find "$dir.partial" -type l -print0)
  mv "$dir.partial" "$dir"
  echo "$dir: Debian 11 sysroot for $arch from $uri in $((SECONDS - started)) s"
}

[[ $# -ge 1 ]] || usage
case $1 in
  folder)
    echo "$folder"
    exit 0
    ;;
  run)
    [[ $# -ge 3 ]] || usage
    enter "$(realpath -m -- "$2")"
    in_root "${@:3}"
    exit
    ;;
esac
[[ $# -le 2 ]] || usage
kind=$1
# Absolute, as the mount table names what is mounted below it.
dir=$(realpath -m -- "${2:-$folder/$kind}")
case $kind in
  bookworm-minimal) make_bookworm_minimal "$dir" ;;
  bookworm-autopkgtest) make_bookworm_autopkgtest "$dir" ;;
  trixie) make_trixie "$dir" ;;
  trixie-plasma) make_plasma "$dir" trixie ;;
  forky-plasma) make_plasma "$dir" forky ;;
  bookworm-software) make_software "$dir" ;;
  bullseye-root-amd64 | bullseye-root-arm64 | bullseye-root-armhf)
    make_bullseye_root "$dir" "${kind#bullseye-root-}"
    ;;
  bullseye-sysroot-amd64 | bullseye-sysroot-arm64 | bullseye-sysroot-armhf)
    make_bullseye_sysroot "$dir" "${kind#bullseye-sysroot-}"
    ;;
  *) usage ;;
esac
echo "roots.sh: $kind is ready at $dir"
