#!/usr/bin/env bash
# Makes the Debian root that the Plasma 6 task-manager test runs in:
#   prepare_root.sh <root> [trixie|forky]
# debootstrap lays a minimal Debian of that suite there (trixie, Plasma 6.3, by default; forky,
# Debian testing, with Plasma 6.6 or later), then apt-get adds KWin (Wayland and X11), Plasma's
# task-manager library with its headers, Debian's Chromium and what builds and drives the probe.
# The archive is the one this machine's apt takes Debian from, so that a local mirror or proxy
# serves it. A root that a previous run finished is kept as it is; one left half-made is made
# anew. Needs root and debootstrap, and that archive.
set -euo pipefail

root=${1:?usage: prepare_root.sh <root> [trixie|forky]}
suite=${2:-trixie}
packages=(
  kwin-wayland kwin-x11 xwayland xvfb qt6-wayland
  plasma-workspace libtaskmanager6 plasma-workspace-dev
  chromium fonts-dejavu-core
  cmake make g++ qt6-base-dev libkf6service-dev qdbus-qt6 libkf6config-bin dbus python3
)
stamp="$root/.pavrin-plasma-root"

# testing has no debootstrap script of its own name on every release of debootstrap, and a
# mirror that is a snapshot serves a Release file past its Valid-Until: both are sid's case.
case $suite in
  trixie) script=trixie accept_expired=false ;;
  forky) script=sid accept_expired=true ;;
  *)
    echo "prepare_root.sh: no root for the suite '$suite' (trixie or forky)" >&2
    exit 2
    ;;
esac

# apt's proxy, where one is set, for debootstrap and the root's apt alike.
export_apt_proxy() {
  local http_proxy_set=''
  eval "$(apt-config shell http_proxy_set Acquire::http::Proxy)"
  if [[ -n $http_proxy_set && $http_proxy_set != DIRECT ]]; then
    export http_proxy=$http_proxy_set
  fi
}

if [[ -f "$stamp" ]] && cmp -s "$stamp" <(printf '%s\n' "$suite" "${packages[@]}"); then
  echo "the $suite root at $root is ready"
  exit 0
fi
if [[ $EUID -ne 0 ]]; then
  echo "prepare_root.sh: debootstrap and chroot need root" >&2
  exit 1
fi
command -v debootstrap >/dev/null || { echo "prepare_root.sh: debootstrap is not installed" >&2; exit 1; }
archive=$(bash "$(dirname "${BASH_SOURCE[0]}")/../../../cmake/scripts/debian_archive.sh")
export_apt_proxy

# Whatever is mounted inside is let go on the way out, even when a step fails.
mounted=()
release() {
  local index
  for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
    umount -R "${mounted[index]}" || echo "prepare_root.sh: could not unmount ${mounted[index]}" >&2
  done
}
trap release EXIT

if [[ ! -x "$root/usr/bin/apt-get" ]]; then
  rm -rf --one-file-system "$root"
  mkdir -p "$(dirname "$root")"
  debootstrap --variant=minbase "$suite" "$root" "$archive" "/usr/share/debootstrap/scripts/$script"
fi
if [[ $accept_expired == true ]]; then
  printf 'Acquire::Check-Valid-Until "false";\n' > "$root/etc/apt/apt.conf.d/90pavrin-expired-release"
fi
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
# A terminal of its own for dpkg's log, none of the machine's.
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" && mounted+=("$root/dev/pts")
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Services stay down while packages install: the root is not a running system.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
export DEBIAN_FRONTEND=noninteractive
chroot "$root" apt-get update -q
chroot "$root" apt-get install -y -q --no-install-recommends "${packages[@]}"
chroot "$root" apt-get clean
printf '%s\n' "$suite" "${packages[@]}" > "$stamp"
echo "the $suite root at $root is ready"
