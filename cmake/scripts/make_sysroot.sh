#!/usr/bin/env bash
# make_sysroot.sh <arch> <dir>: makes in dir a sysroot of Debian 11 (bullseye) for the Debian
# architecture arch (amd64, arm64 or armhf): its C library, kernel headers, and GCC 10's start
# files and C++ headers, which is what the release build compiles and links against, so that the
# packages need nothing newer than glibc 2.31's oldest symbol versions that pavrin uses.
#
# The packages come from the archive that this machine's apt is set up for, fetched by apt-get
# into a scratch apt state and unpacked with dpkg-deb; nothing is installed into the system, and
# root is not needed. The sysroot is made beside dir and moved into place once it is whole, so a
# sysroot that exists is complete. Exits 77 where the archive does not serve bullseye for arch.
set -euo pipefail

arch=${1:?usage: make_sysroot.sh <arch> <dir>}
dir=${2:?usage: make_sysroot.sh <arch> <dir>}
suite=bullseye
packages=(libc6 libc6-dev linux-libc-dev libcrypt1 libcrypt-dev libgcc-s1 libgcc-10-dev
  libstdc++6 libstdc++-10-dev)

uri=$(bash "$(dirname "${BASH_SOURCE[0]}")/debian_archive.sh") || {
  echo "skipped: apt's sources name no Debian archive"
  exit 77
}
started=$SECONDS
rm -rf "$dir.partial"
state=$dir.partial.apt
rm -rf "$state"
mkdir -p "$state/lists/partial" "$state/archives/partial" "$dir.partial"
trap 'rm -rf "$state" "$dir.partial"' EXIT
: >"$state/status"
echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" \
  >"$state/sources.list"
apt_options=(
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

# Links that name an absolute path would leave the sysroot for this machine's own files: each is
# made relative to where it lies.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  if [[ $target == /* ]]; then
    ln -sfn "$(realpath --relative-to="$(dirname "$link")" -m "$dir.partial$target")" "$link"
  fi
done < <(find "$dir.partial" -type l -print0)

rm -rf "$dir"
mv "$dir.partial" "$dir"
echo "$dir: Debian 11 sysroot for $arch from $uri in $((SECONDS - started)) s"
