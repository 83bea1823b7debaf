#!/usr/bin/env bash
# subscription_packages.sh <configured dir> <out dir> <key file> <version> <epoch> <licence>
#   <changelog.gz>
# Makes pavrin-apt-source_<version>_all.deb and pavrin-release-<version>-1.noarch.rpm in out dir
# from the files that the configure step wrote into configured dir (pavrin.sources, pavrin.repo,
# pavrin-release.spec) and the publisher's public key file. They hold a handful of text files and
# no program, so dpkg-deb and rpmbuild make them directly, as a distribution's release packages
# are made: every file dated epoch, owned by root, in a fixed order, so that the same bytes come
# out of every build.
set -euo pipefail

configured=$1 out=$2 key=$3 version=$4 epoch=$5 licence=$6 changelog=$7
export SOURCE_DATE_EPOCH=$epoch LC_ALL=C.UTF-8
umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/pavrin-subscription-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The key, read by a GnuPG home of its own, so that only public keys, in gpg's own export form,
# reach the packages: a binary keyring for apt, an armoured one for rpm.
gnupg=$work/gnupg
mkdir -m 0700 "$gnupg"
gpg --homedir "$gnupg" --batch --quiet --import "$key"
gpg --homedir "$gnupg" --batch --export --export-options export-minimal >"$work/keyring.pgp"
gpg --homedir "$gnupg" --batch --export --export-options export-minimal --armor >"$work/key.asc"
gpgconf --homedir "$gnupg" --kill all 2>/dev/null || true

# Dates every file below dir at the epoch.
date_tree() {
  find "$1" -exec touch --no-dereference --date="@$epoch" {} +
}

make_deb() {
  local root=$work/deb doc=$work/deb/usr/share/doc/pavrin-apt-source
  install -D -m 0644 "$configured/pavrin.sources" "$root/etc/apt/sources.list.d/pavrin.sources"
  install -D -m 0644 "$work/keyring.pgp" "$root/usr/share/keyrings/pavrin-archive-keyring.pgp"
  install -D -m 0644 "$licence" "$doc/copyright"
  install -D -m 0644 "$changelog" "$doc/changelog.gz"
  mkdir -p "$root/DEBIAN"
  echo /etc/apt/sources.list.d/pavrin.sources >"$root/DEBIAN/conffiles"
  (cd "$root" && find etc usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  local size
  size=$(du -k -s --apparent-size --exclude=DEBIAN "$root" | cut -f1)
  cat >"$root/DEBIAN/control" <<EOF
Package: pavrin-apt-source
Version: $version
Architecture: all
Multi-Arch: foreign
Maintainer: The pavrin developers <dev@pavrin.example>
Installed-Size: $size
Section: admin
Priority: optional
Homepage: $(sed -n 's/^URIs: //p' "$configured/pavrin.sources")
Description: apt source for updates of the pavrin launcher
 Subscribes apt to pavrin's signed repository, from which pavrin's updates
 arrive with the system's own, and holds the public key that the repository
 is signed with, which apt trusts for that repository alone.
EOF
  chmod 0644 "$root/DEBIAN/"*
  date_tree "$root"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/pavrin-apt-source_${version}_all.deb"
}

make_rpm() {
  local top=$work/rpm
  mkdir -p "$top/SOURCES" "$top/BUILD" "$top/RPMS" "$top/SRPMS" "$top/SPECS"
  install -m 0644 "$configured/pavrin.repo" "$top/SOURCES/pavrin.repo"
  install -m 0644 "$work/key.asc" "$top/SOURCES/RPM-GPG-KEY-pavrin"
  install -m 0644 "$licence" "$top/SOURCES/copyright"
  install -m 0644 "$changelog" "$top/SOURCES/changelog.gz"
  date_tree "$top/SOURCES"
  # The database path is rpmbuild's only use of HOME on Debian.
  HOME=$work rpmbuild --quiet -bb --define "_topdir $top" --define "_rpmdir $out" \
    --define '_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm' \
    "$configured/pavrin-release.spec"
}

rm -rf "$out"
mkdir -p "$out"
make_deb
make_rpm
ls -l "$out"
