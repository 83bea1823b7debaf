#!/usr/bin/env bash
# Makes the Debian 13 root that the Plasma 6 task-manager test runs in:
#   prepare_root.sh <root>
# debootstrap lays a minimal trixie there, then apt-get adds KWin (Wayland and X11), Plasma's
# task-manager library with its headers, Debian's Chromium and what builds and drives the probe.
# A root that a previous run finished is kept as it is; one left half-made is made anew. Needs
# root and debootstrap, and Debian's archive.
set -euo pipefail

root=${1:?usage: prepare_root.sh <root>}
mirror=${PAVRIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages=(
  kwin-wayland kwin-x11 xwayland xvfb qt6-wayland
  plasma-workspace libtaskmanager6 plasma-workspace-dev
  chromium fonts-dejavu-core
  cmake make g++ qt6-base-dev libkf6service-dev qdbus-qt6 libkf6config-bin dbus python3
)
stamp="$root/.pavrin-plasma-root"

if [[ -f "$stamp" ]] && cmp -s "$stamp" <(printf '%s\n' "${packages[@]}"); then
  echo "the root at $root is ready"
  exit 0
fi
if [[ $EUID -ne 0 ]]; then
  echo "prepare_root.sh: debootstrap and chroot need root" >&2
  exit 1
fi
command -v debootstrap >/dev/null || { echo "prepare_root.sh: debootstrap is not installed" >&2; exit 1; }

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
  debootstrap --variant=minbase trixie "$root" "$mirror"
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
printf '%s\n' "${packages[@]}" > "$stamp"
echo "the root at $root is ready"
