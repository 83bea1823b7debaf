#!/usr/bin/env bash
# publish_repository.sh <tree> <package dir>...
# Adds the .deb and .rpm files of each package dir to the repository tree (made where missing),
# which is then published as it is, below the address that the subscription packages name:
#   <tree>/deb/  an apt repository: pool/main/*.deb and dists/stable/ with main/binary-<arch>/
#                Packages(.gz), Release, InRelease and Release.gpg
#   <tree>/rpm/  an rpm repository: packages/*.rpm, each signed, and repodata/ with repomd.xml
#                and its signature repomd.xml.asc
# Everything is signed with the key that PAVRIN_SIGNING_KEY names, from the publisher's GnuPG home
# (GNUPGHOME, or gpg's default) or agent; the secret key never leaves it.
#
# A package already in the tree stays as it is: a release is added beside the ones before it, and a
# published file never changes. At every step the tree is a valid repository for a client that
# fetches half-way through: new packages are in place before the indexes that name them, indexes
# are under names of their own (apt's by-hash, createrepo_c's hashed names) before the signed
# files that name them, and each file appears whole, by a rename.
set -euo pipefail
export LC_ALL=C.UTF-8

tree=${1:?usage: publish_repository.sh <tree> <package dir>...}
shift
[[ $# -gt 0 ]] || { echo "usage: publish_repository.sh <tree> <package dir>..." >&2; exit 2; }
key=${PAVRIN_SIGNING_KEY:-}
[[ -n $key ]] || { echo "PAVRIN_SIGNING_KEY names no signing key (gpg --list-secret-keys)" >&2; exit 2; }

suite=stable
component=main
architectures=(amd64 arm64 armhf)

for tool in apt-ftparchive gpg createrepo_c rpmsign rpm gzip sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
gpg --batch --list-secret-keys "$key" >/dev/null ||
  { echo "no secret key $key in ${GNUPGHOME:-the default GnuPG home}" >&2; exit 2; }

fail() {
  echo "publish_repository.sh: $*" >&2
  exit 1
}

# Fails unless dir holds a package, before anything is added from any.
holds_packages() {
  compgen -G "$1/*.deb" >/dev/null || compgen -G "$1/*.rpm" >/dev/null ||
    fail "$1 holds no .deb and no .rpm"
}

for dir in "$@"; do
  holds_packages "$dir"
done

mkdir -p "$tree/deb/pool/$component" "$tree/rpm/packages" "$tree/rpm/repodata"
tree=$(realpath "$tree")
# Files are made whole in the staging directory, beside the tree, and renamed into it.
staging=$(mktemp -d "$tree.staging-XXXXXX")
trap 'rm -rf "$staging"' EXIT

# put <made> <dest>: moves the file made to dest, in one rename.
put() {
  mkdir -p "$(dirname "$2")"
  mv -f -T "$1" "$2"
}

# The rpm's identity apart from its signature: the digest of its header, which holds the payload's.
rpm_header_digest() {
  rpm -qp --nosignature --queryformat '%{SHA256HEADER}' "$1" 2>/dev/null
}

add_deb() {
  local deb=$1 dest
  dest=$tree/deb/pool/$component/$(basename "$deb")
  if [[ -e $dest ]]; then
    cmp -s "$deb" "$dest" || fail "$dest is published with other contents than $deb"
    return
  fi
  cp "$deb" "$staging/new.deb"
  put "$staging/new.deb" "$dest"
  echo "added $dest"
}

add_rpm() {
  local rpm=$1 dest
  dest=$tree/rpm/packages/$(basename "$rpm")
  if [[ -e $dest ]]; then
    [[ $(rpm_header_digest "$rpm") == "$(rpm_header_digest "$dest")" ]] ||
      fail "$dest is published with other contents than $rpm"
    return
  fi
  cp "$rpm" "$staging/new.rpm"
  # rpmsign names the terminal for gpg's passphrase prompt, and warns where there is none.
  [[ -t 0 ]] || export GPG_TTY=${GPG_TTY-}
  rpmsign --quiet --define "__gpg $(command -v gpg)" --define "_gpg_name $key" \
    --define "_gpg_sign_cmd_extra_args --batch" --addsign "$staging/new.rpm" >/dev/null
  put "$staging/new.rpm" "$dest"
  echo "added and signed $dest"
}

add_packages() {
  local package
  for package in "$1"/*.deb; do
    [[ -e $package ]] && add_deb "$package"
  done
  for package in "$1"/*.rpm; do
    [[ -e $package ]] && add_rpm "$package"
  done
}

# Runs gpg with the options given, signing with the publisher's key.
sign() {
  gpg --batch --yes --quiet --local-user "$key" --digest-algo SHA512 "$@"
}

# The apt side: each architecture's Packages (with the packages of architecture all), kept under
# by-hash as well, then the Release that names them, signed.
index_deb() {
  local dists=$tree/deb/dists/$suite new=$staging/dists arch dir file sum
  # SHA-256 alone, which apt then fetches the indexes by: it trusts neither MD5 nor SHA-1.
  local sums=(-o APT::FTPArchive::MD5=false -o APT::FTPArchive::SHA1=false
    -o APT::FTPArchive::SHA512=false)
  for arch in "${architectures[@]}"; do
    dir=$component/binary-$arch
    mkdir -p "$new/$dir"
    (cd "$tree/deb" && apt-ftparchive "${sums[@]}" --arch "$arch" packages "pool/$component") >"$new/$dir/Packages"
    gzip -9 -n -k "$new/$dir/Packages"
  done
  apt-ftparchive "${sums[@]}" -o "APT::FTPArchive::Release::Origin=pavrin" \
    -o "APT::FTPArchive::Release::Label=pavrin" \
    -o "APT::FTPArchive::Release::Suite=$suite" -o "APT::FTPArchive::Release::Codename=$suite" \
    -o "APT::FTPArchive::Release::Architectures=${architectures[*]}" \
    -o "APT::FTPArchive::Release::Components=$component" \
    -o "APT::FTPArchive::Release::Acquire-By-Hash=yes" \
    -o "APT::FTPArchive::Release::Description=pavrin's own packages" \
    release "$new" >"$staging/Release"
  sign --clearsign --output "$staging/InRelease" "$staging/Release"
  sign --detach-sign --armor --output "$staging/Release.gpg" "$staging/Release"

  # A client that read the InRelease before this one finds its indexes under their hashes.
  for arch in "${architectures[@]}"; do
    dir=$component/binary-$arch
    for file in Packages Packages.gz; do
      sum=$(sha256sum "$new/$dir/$file" | cut -d' ' -f1)
      [[ -e $dists/$dir/by-hash/SHA256/$sum ]] ||
        { cp "$new/$dir/$file" "$staging/by-hash" && put "$staging/by-hash" "$dists/$dir/by-hash/SHA256/$sum"; }
    done
  done
  for arch in "${architectures[@]}"; do
    dir=$component/binary-$arch
    put "$new/$dir/Packages" "$dists/$dir/Packages"
    put "$new/$dir/Packages.gz" "$dists/$dir/Packages.gz"
  done
  put "$staging/Release.gpg" "$dists/Release.gpg"
  put "$staging/Release" "$dists/Release"
  put "$staging/InRelease" "$dists/InRelease"
  echo "indexed $(find "$tree/deb/pool" -name '*.deb' | wc -l) .deb files in $dists"
}

# The rpm side: createrepo_c's metadata, under hashed names beside the ones before, then
# repomd.xml, which names them, and its signature.
index_rpm() {
  local repodata=$tree/rpm/repodata file
  mkdir "$staging/rpm"
  createrepo_c --quiet --outputdir "$staging/rpm" "$tree/rpm"
  for file in "$staging/rpm/repodata"/*; do
    [[ $(basename "$file") == repomd.xml ]] && continue
    [[ -e $repodata/$(basename "$file") ]] || put "$file" "$repodata/$(basename "$file")"
  done
  sign --detach-sign --armor --output "$staging/repomd.xml.asc" "$staging/rpm/repodata/repomd.xml"
  put "$staging/rpm/repodata/repomd.xml" "$repodata/repomd.xml"
  put "$staging/repomd.xml.asc" "$repodata/repomd.xml.asc"
  echo "indexed $(find "$tree/rpm/packages" -name '*.rpm' | wc -l) .rpm files in $repodata"
}

for dir in "$@"; do
  add_packages "$dir"
done
index_deb
index_rpm
