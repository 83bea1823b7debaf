#!/usr/bin/env bash
# Makes the Debian 12 root that package_minimal_build builds pavrin in:
#   prepare_minimal_root.sh <root>
# debootstrap's minimal variant with the packages that README lists for a user's build, and
# nothing else: no git, no GoogleTest, no package tools. The archive is the one this machine's apt
# takes Debian from. The root is made beside its place and moved there once whole, so a root that
# is there is complete, and kept as it is. Needs root and debootstrap, and that archive.
set -euo pipefail

root=${1:?usage: prepare_minimal_root.sh <root>}
packages=(cmake ninja-build g++ gzip gettext)

if [[ -x $root/usr/bin/cmake ]]; then
  echo "the minimal bookworm root at $root is ready"
  exit 0
fi
if [[ $EUID -ne 0 ]]; then
  echo "prepare_minimal_root.sh: debootstrap needs root" >&2
  exit 1
fi
command -v debootstrap >/dev/null ||
  { echo "prepare_minimal_root.sh: debootstrap is not installed" >&2; exit 1; }
archive=$(bash "$(dirname "${BASH_SOURCE[0]}")/../../cmake/scripts/debian_archive.sh")

# A proxy that apt uses serves debootstrap too.
http_proxy_set=''
eval "$(apt-config shell http_proxy_set Acquire::http::Proxy)"
if [[ -n $http_proxy_set && $http_proxy_set != DIRECT ]]; then
  export http_proxy=$http_proxy_set
fi

partial="$root.partial"
rm -rf --one-file-system "$partial"
mkdir -p "$partial"
(IFS=, && debootstrap --variant=minbase "--include=${packages[*]}" bookworm "$partial" "$archive")
chroot "$partial" apt-get clean
mv "$partial" "$root"
echo "the minimal bookworm root at $root is ready"
