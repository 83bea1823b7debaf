#!/usr/bin/env bash
# publish_repository.sh <tree> <package dir>...
# Adds the .deb and .rpm files of each package dir to the repository tree (made where missing),
# which is then published as it is, below the address that the subscription packages name:
#   <tree>/deb/  an apt repository: pool/main/*.deb and dists/stable/ with main/binary-<arch>/
#                Packages(.gz), the AppStream catalogue in main/dep11/ (Components-<arch>.yml(.gz)
#                and icons-<size>.tar(.gz)), Release, InRelease and Release.gpg
#   <tree>/rpm/  an rpm repository: packages/*.rpm, each signed, and repodata/ with the AppStream
#                catalogue (types appstream and appstream-icons), repomd.xml and its signature
#                repomd.xml.asc
# The catalogue, which software centres list and install the apps by, is composed at every
# publishing from the newest package of each name in the tree, as it is unpacked, so that it says
# what the package installs and a tree published before it had one gains it.
# Where PAVRIN_SCREENSHOT_URL gives the https address of a picture of the application, which the
# publisher hosts, the catalogue names it as pavrin's screenshot; without it, there is none.
# The signed files (InRelease, Release.gpg, repomd.xml.asc) are signed with each key that
# PAVRIN_SIGNING_KEY names (one or more, separated by blanks), in that order, so that during a
# change of keys a client that trusts either the old or the new one takes the tree (zypper reads the
# last signature alone, so the old key comes last). An rpm holds one signature: the packages added
# are signed with the one key that PAVRIN_PACKAGE_KEY names, by default the first of
# PAVRIN_SIGNING_KEY. The keys come from the publisher's GnuPG home (GNUPGHOME, or gpg's default)
# or agent; the secret keys never leave it. A key that expires within PAVRIN_KEY_WINDOW_DAYS (183
# unless set: the window in which every user is expected to take an update) is named with its date
# in a warning, as its users would be stranded at that date.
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
read -r -a keys <<<"${PAVRIN_SIGNING_KEY:-}"
[[ ${#keys[@]} -gt 0 ]] || { echo "PAVRIN_SIGNING_KEY names no signing key (gpg --list-secret-keys)" >&2; exit 2; }
package_key=${PAVRIN_PACKAGE_KEY:-${keys[0]}}
[[ $package_key =~ ^[^[:space:]]+$ ]] || { echo "PAVRIN_PACKAGE_KEY '$package_key' is not one key" >&2; exit 2; }
window_days=${PAVRIN_KEY_WINDOW_DAYS:-183}
[[ $window_days =~ ^[0-9]+$ ]] || { echo "PAVRIN_KEY_WINDOW_DAYS '$window_days' is no number of days" >&2; exit 2; }
screenshot=${PAVRIN_SCREENSHOT_URL:-}
[[ -z $screenshot || $screenshot =~ ^https://[^[:space:]/]+/[^[:space:]]*$ ]] ||
  { echo "PAVRIN_SCREENSHOT_URL '$screenshot' is no https address" >&2; exit 2; }

suite=stable
component=main
architectures=(amd64 arm64 armhf)

for tool in apt-ftparchive dpkg dpkg-deb gpg createrepo_c modifyrepo_c rpmsign rpm rpm2archive appstreamcli \
  python3 gzip tar sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
appstreamcli compose --version >/dev/null 2>&1 ||
  { echo "appstreamcli compose is not installed (Debian package appstream-compose)" >&2; exit 2; }
# expiry_warnings <key>: a line for the key's primary key and each signing subkey that has an expiry
# date within the window, or past.
expiry_warnings() {
  local now limit
  now=$(date +%s)
  limit=$((now + window_days * 86400))
  gpg --batch --with-colons --fixed-list-mode --list-secret-keys "$1" | awk -F: -v key="$1" -v limit="$limit" \
    -v now="$now" -v days="$window_days" '
    /^fpr:/ && want { fpr = $10; want = 0; if (expires != "" && expires + 0 <= limit) {
        print "warning: the signing key " key ((fpr == key) ? "" : " (" fpr ")") \
          (expires + 0 <= now ? " expired on " : " expires on ") strftime("%Y-%m-%d", expires, 1) \
          ", within the window of " days " days: rotate to a key without expiry (PACKAGING.md)" } }
    /^(sec|ssb):/ { want = ($1 == "sec" || $12 ~ /s/); expires = $7 }'
}

for key in "${keys[@]}" "$package_key"; do
  gpg --batch --list-secret-keys "$key" >/dev/null ||
    { echo "no secret key $key in ${GNUPGHOME:-the default GnuPG home}" >&2; exit 2; }
done
for key in $(printf '%s\n' "${keys[@]}" "$package_key" | sort -u); do
  expiry_warnings "$key" >&2
done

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
  rpmsign --quiet --define "__gpg $(command -v gpg)" --define "_gpg_name $package_key" \
    --define "_gpg_sign_cmd_extra_args --batch" --addsign "$staging/new.rpm" >/dev/null
  put "$staging/new.rpm" "$dest"
  echo "added and signed $dest"
}

add_packages() {
  local package
  for package in "$1"/*.deb; do
    [[ ! -e $package ]] || add_deb "$package"
  done
  for package in "$1"/*.rpm; do
    [[ ! -e $package ]] || add_rpm "$package"
  done
}

# Runs gpg with the options given, signing with each of the publisher's keys: one signed file, one
# signature by each.
sign() {
  gpg --batch --yes --quiet "${keys[@]/#/--local-user=}" --digest-algo SHA512 "$@"
}

# The sizes of the icons that the catalogue names, rendered by appstreamcli compose from the
# package's own icon; software centres fetch those of 64 and 128 pixels.
icon_sizes=(48x48 64x64 128x128)

# Whether the file list names an AppStream metainfo file.
names_metainfo() {
  grep -qE '^(\./|/)?usr/share/(metainfo|appdata)/[^/]+\.xml$' <<<"$1"
}

# compose <work dir> <icons dir> <origin> <package>=<unpacked tree>...: the AppStream catalogue of
# what the unpacked packages install, in <work dir>/catalogue.xml, each component with the name of
# the package that installs it, and its icons added to <icons dir>/<size>/. appstreamcli compose
# reads directory trees and knows no packages, so the package's name, which a software centre
# installs the component by, and the origin, which it files the icons under, are added here.
compose() {
  local work=$1 icons=$2 origin=$3 entry name
  shift 3
  mkdir -p "$work/parts" "$icons"
  for entry in "$@"; do
    name=${entry%%=*}
    # compose leaves out a component whose metainfo it refuses, and says why in its report.
    appstreamcli compose --no-net --no-color --print-report=short --origin "$origin" \
      --data-dir "$work/parts/$name" --icons-dir "$icons" "${entry#*=}" >"$work/compose-$name.log" 2>&1 ||
      fail "appstreamcli compose of $name failed: $(<"$work/compose-$name.log")"
  done
  python3 - "$work" "$origin" "$screenshot" "$@" <<'PYTHON' || fail "appstreamcli compose made no component of a package"
import gzip, pathlib, re, sys
import xml.etree.ElementTree as ET
work, origin, screenshot = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]

# Each paragraph and list item of a description as one line of prose: compose keeps the line
# breaks and indentation of the metainfo's source, which software centres show as runs of blanks.
def as_prose(component):
    for block in component.iter():
        if block.tag not in ("p", "li"):
            continue
        block.text = re.sub(r"\s+", " ", block.text or "").lstrip()
        for inline in block.iter():
            if inline is not block:
                inline.text = re.sub(r"\s+", " ", inline.text or "")
                inline.tail = re.sub(r"\s+", " ", inline.tail or "")
        last = block[-1] if len(block) else None
        if last is None:
            block.text = block.text.rstrip()
        else:
            last.tail = last.tail.rstrip()
catalogue = ET.Element("components", version="0.16", origin=origin)
for entry in sys.argv[4:]:
    name = entry.split("=", 1)[0]
    # Where compose refuses every component, it writes an empty file.
    parts = [gzip.open(part).read() for part in sorted((work / "parts" / name).glob("*.xml.gz"))]
    components = [component for part in parts if part.strip()
                  for component in ET.fromstring(part).iter("component")]
    if not components:
        sys.exit((work / f"compose-{name}.log").read_text() + f"no component of {name}")
    for component in components:
        as_prose(component)
        pkgname = ET.Element("pkgname")
        pkgname.text = name
        component.insert(list(component).index(component.find("id")) + 1, pkgname)
        if screenshot and name == "pavrin":
            shot = ET.SubElement(ET.SubElement(component, "screenshots"), "screenshot", type="default")
            ET.SubElement(shot, "image", type="source").text = screenshot
        catalogue.append(component)
ET.ElementTree(catalogue).write(work / "catalogue.xml", encoding="utf-8", xml_declaration=True)
PYTHON
}

# icon_tar <dir>: writes the icons below dir as a tar, the same bytes every time.
icon_tar() {
  mkdir -p "$1"
  (cd "$1" && find . -mindepth 1 \( -type d -o -type f -name '*.png' \) -printf '%P\n' | sort |
    tar --owner=0 --group=0 --numeric-owner --mtime=@0 --mode=a+rX,u+w,go-w --no-recursion \
      -cf - -T -)
}

# newest <newer> <name> <version> <file>...: the file of the newest version of each name, one a
# line, where "<newer> <a> <b>" succeeds when version a is newer than version b.
newest() {
  local newer=$1 name version
  local -A best_version=() best_file=()
  shift
  while [[ $# -gt 0 ]]; do
    name=$1 version=$2
    if [[ -z ${best_version[$name]+set} ]] || "$newer" "$version" "${best_version[$name]}"; then
      best_version[$name]=$version
      best_file[$name]=$3
    fi
    shift 3
  done
  [[ ${#best_file[@]} -eq 0 ]] || printf '%s\n' "${best_file[@]}" | sort
}

# deb_newer <a> <b>, rpm_newer <a> <b>: whether version a is newer than version b, as dpkg and rpm
# compare them.
deb_newer() {
  dpkg --compare-versions "$1" gt "$2"
}

rpm_newer() {
  [[ $(rpm --eval "%{lua:print(rpm.vercmp('$1', '$2'))}") == 1 ]]
}

# deb_catalogue <Packages> <work dir> <icons dir> <origin>: the catalogue of the newest package of
# each name in the index that ships metainfo, as compose makes it, from the package in the pool.
deb_catalogue() {
  local index=$1 work=$2 deb name files listed=() entries=()
  mapfile -t listed < <(awk '/^Package: / { p = $2 } /^Version: / { v = $2 } /^Filename: / { f = $2 }
    /^$/ { if (p != "") { print p; print v; print f }; p = "" }' "$index")
  while read -r deb; do
    [[ -n $deb ]] || continue
    files=$(dpkg-deb --fsys-tarfile "$tree/deb/$deb" | tar -t) || fail "cannot list the files of $deb"
    names_metainfo "$files" || continue
    name=$(dpkg-deb --field "$tree/deb/$deb" Package)
    mkdir -p "$work/unpacked/$name"
    dpkg-deb --extract "$tree/deb/$deb" "$work/unpacked/$name"
    entries+=("$name=$work/unpacked/$name")
  done < <(newest deb_newer "${listed[@]}")
  compose "$work" "$3" "$4" "${entries[@]}"
}

# rpm_catalogue <work dir> <icons dir> <origin>: the same for the .rpm files in the tree.
rpm_catalogue() {
  local work=$1 rpm name files listed=() entries=()
  for rpm in "$tree/rpm/packages"/*.rpm; do
    [[ -e $rpm ]] || continue
    name=$(rpm -qp --nosignature --queryformat '%{NAME}' "$rpm" 2>/dev/null) || fail "cannot read $rpm"
    listed+=("$name" "$(rpm -qp --nosignature --queryformat '%{EVR}' "$rpm" 2>/dev/null)" "$rpm")
  done
  while read -r rpm; do
    [[ -n $rpm ]] || continue
    files=$(rpm -qlp --nosignature "$rpm" 2>/dev/null) || fail "cannot list the files of $rpm"
    names_metainfo "$files" || continue
    name=$(rpm -qp --nosignature --queryformat '%{NAME}' "$rpm" 2>/dev/null)
    mkdir -p "$work/unpacked/$name"
    (cd "$work/unpacked/$name" && rpm2archive - <"$rpm" | tar -xzf -)
    entries+=("$name=$work/unpacked/$name")
  done < <(newest rpm_newer "${listed[@]}")
  compose "$work" "$2" "$3" "${entries[@]}"
}

# The apt side: each architecture's Packages (with the packages of architecture all) and AppStream
# catalogue (DEP-11, as apt fetches it where the appstream package is installed), the icons of all
# architectures, each kept under by-hash as well, then the Release that names them, signed. Each
# index is there plain and compressed: apt fetches an index only where Release names its plain
# form, and then the compressed one.
index_deb() {
  local dists=$tree/deb/dists/$suite new=$staging/dists arch dir file sum size indexes=()
  local dep11=$component/dep11 icons=$staging/deb-icons origin=pavrin-$suite-$component yaml
  # SHA-256 alone, which apt then fetches the indexes by: it trusts neither MD5 nor SHA-1.
  local sums=(-o APT::FTPArchive::MD5=false -o APT::FTPArchive::SHA1=false
    -o APT::FTPArchive::SHA512=false)
  mkdir -p "$new/$dep11"
  for arch in "${architectures[@]}"; do
    dir=$component/binary-$arch
    mkdir -p "$new/$dir"
    (cd "$tree/deb" && apt-ftparchive "${sums[@]}" --arch "$arch" packages "pool/$component") >"$new/$dir/Packages"
    gzip -9 -n -k "$new/$dir/Packages"
    deb_catalogue "$new/$dir/Packages" "$staging/dep11-$arch" "$icons" "$origin"
    yaml=$new/$dep11/Components-$arch.yml
    appstreamcli convert --format=yaml "$staging/dep11-$arch/catalogue.xml" "$yaml" >/dev/null
    # convert writes nothing, not even the header, for an architecture without components.
    [[ -s $yaml ]] || printf -- "---\nFile: DEP-11\nVersion: '0.16'\nOrigin: %s\n" "$origin" >"$yaml"
    gzip -9 -n -k "$yaml"
    indexes+=("$dir/Packages" "$dir/Packages.gz" "$dep11/Components-$arch.yml" "$dep11/Components-$arch.yml.gz")
  done
  for size in "${icon_sizes[@]}"; do
    icon_tar "$icons/$size" >"$new/$dep11/icons-$size.tar"
    gzip -9 -n -k "$new/$dep11/icons-$size.tar"
    indexes+=("$dep11/icons-$size.tar" "$dep11/icons-$size.tar.gz")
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
  for file in "${indexes[@]}"; do
    sum=$(sha256sum "$new/$file" | cut -d' ' -f1)
    dir=$dists/$(dirname "$file")/by-hash/SHA256
    [[ -e $dir/$sum ]] || { cp "$new/$file" "$staging/by-hash" && put "$staging/by-hash" "$dir/$sum"; }
  done
  for file in "${indexes[@]}"; do
    put "$new/$file" "$dists/$file"
  done
  put "$staging/Release.gpg" "$dists/Release.gpg"
  put "$staging/Release" "$dists/Release"
  put "$staging/InRelease" "$dists/InRelease"
  echo "indexed $(find "$tree/deb/pool" -name '*.deb' | wc -l) .deb files in $dists"
}

# The rpm side: createrepo_c's metadata and the AppStream catalogue with its icons, as
# modifyrepo_c adds them for dnf and PackageKit, under hashed names beside the ones before, then
# repomd.xml, which names them, and its signature.
index_rpm() {
  local repodata=$tree/rpm/repodata file work=$staging/appstream-rpm
  mkdir "$staging/rpm"
  createrepo_c --quiet --outputdir "$staging/rpm" "$tree/rpm"
  rpm_catalogue "$work" "$work/icons" pavrin
  mv "$work/catalogue.xml" "$work/appstream.xml"
  icon_tar "$work/icons" >"$work/appstream-icons.tar"
  modifyrepo_c --mdtype appstream "$work/appstream.xml" "$staging/rpm/repodata" >/dev/null
  modifyrepo_c --mdtype appstream-icons "$work/appstream-icons.tar" "$staging/rpm/repodata" >/dev/null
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
